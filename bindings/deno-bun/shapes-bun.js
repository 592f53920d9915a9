// SPDX-License-Identifier: MIT
// Makes every call of the call shapes through bun:ffi and reports what it sent
// and got back; conformance/judge_shapes.py judges.
//
// usage: bun shapes-bun.js --library PATH --shapes shapes-cases.json --report FILE [--after CASE]
import { dlopen, JSCallback } from 'bun:ffi';
import { formScalar, run, scalar } from './shapes.js';

// What bun:ffi cannot express, with the reason (its error when asked).
const SKIPS = {
    'feature:record': 'bun:ffi has no records by value: its types are names of scalars, and a struct is refused ' +
        '("param must be a string (type name) or number" for {struct: [...]}, "Unknown type struct")',
    'feature:long-double': 'bun:ffi has no long double type ("Unknown type long double")',
    'feature:variadic': 'bun:ffi declares a fixed list of arguments and has no variadic form ("Unknown type ...")',
};

// Bun's names of the cases' scalars. Bun runs on 64-bit ABIs only, where
// __stdcall means nothing: those functions are plain calls.
const SCALARS = {
    int8_t: 'i8', uint8_t: 'u8', int16_t: 'i16', uint16_t: 'u16', int32_t: 'i32', uint32_t: 'u32',
    int64_t: 'i64', uint64_t: 'u64', bool: 'bool', char: 'char', float: 'f32', double: 'f64', pointer: 'ptr',
    size_t: 'usize',
};

function open(cases, path) {
    const seenAt = dlopen(path, { [cases.seen]: { args: [], returns: 'cstring' } }).symbols[cases.seen];
    const native = (type) => SCALARS[type] ?? 'function';
    // A value as the cases write it -> what Bun takes (a char in the range of
    // this ABI's C char), and back.
    function make(type, value) {
        if (type === 'pointer') return BigInt(value);
        if (type === 'char' && cases.char_signed && value > 127) return value - 256;
        return scalar(type, value);
    }
    const form = (type, value) => (type === 'pointer' ? String(value ?? 0) : formScalar(type, value));

    return function call(kase) {
        const fn = cases.functions[kase.function];
        const library = dlopen(path, { [kase.function]: { args: fn.args.map(native), returns: native(fn.result) } });
        const callbacks = [];
        try {
            let received = null;
            const args = fn.args.map((type, i) => {
                const callback = cases.callbacks[type];
                if (!callback) return make(type, kase.args[i]);
                const made = new JSCallback((...got) => {
                    received = received ?? callback.args.map((t, j) => form(t, got[j]));
                    return make(callback.result, kase.callback.result);
                }, { args: callback.args.map(native), returns: native(callback.result) });
                callbacks.push(made);
                return made.ptr;
            });
            const result = library.symbols[kase.function](...args);
            const line = { result: form(fn.result, result), seen: String(seenAt()) };
            if (received) line.callback = received;
            return line;
        } finally {
            callbacks.forEach((made) => made.close());
            library.close();
        }
    };
}

run({ argv: process.argv.slice(2), version: Bun.version, skips: SKIPS, open });
