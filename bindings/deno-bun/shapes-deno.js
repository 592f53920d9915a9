// SPDX-License-Identifier: MIT
// Makes every call of the call shapes through Deno.dlopen and reports what it
// sent and got back; conformance/judge_shapes.py judges.
//
// usage: deno run --allow-all shapes-deno.js --library PATH --shapes shapes-cases.json --report FILE
//                 [--after CASE]
import { formScalar, membersOf, run, scalar } from './shapes.js';

// What Deno.dlopen cannot express, with the reason (its error when asked).
const KINDS = '("unknown variant `NAME`, expected one of `void`, `bool`, `u8`, `i8`, `u16`, `i16`, `u32`, `i32`, ' +
    '`u64`, `i64`, `usize`, `isize`, `f32`, `f64`, `pointer`, `buffer`, `function`, `struct`")';
const SKIPS = {
    'feature:long-double': 'Deno.dlopen has no long double type ' + KINDS.replace('NAME', 'long double'),
    'feature:union': 'Deno.dlopen has no union type, only structs whose fields follow one another ' +
        KINDS.replace('NAME', 'union'),
    'feature:variadic': 'Deno.dlopen declares a fixed list of parameters and has no variadic form ' +
        KINDS.replace('NAME', '...'),
};

// Deno's names of the cases' scalars; char is i8 or u8 as C's char is on
// this ABI (Deno has no char). Deno runs on 64-bit ABIs only, where
// __stdcall means nothing: those functions are plain calls.
const SCALARS = {
    int8_t: 'i8', uint8_t: 'u8', int16_t: 'i16', uint16_t: 'u16', int32_t: 'i32', uint32_t: 'u32',
    int64_t: 'i64', uint64_t: 'u64', bool: 'bool', float: 'f32', double: 'f64', pointer: 'pointer', size_t: 'usize',
};
const SIZES = { i8: 1, u8: 1, bool: 1, i16: 2, u16: 2, i32: 4, u32: 4, f32: 4, i64: 8, u64: 8, f64: 8, pointer: 8, usize: 8 };
const little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

function open(cases, path) {
    const seenAt = Deno.dlopen(path, { [cases.seen]: { parameters: [], result: 'pointer' } }).symbols[cases.seen];
    const seen = () => Deno.UnsafePointerView.getCString(seenAt());
    const native = (type) => {
        if (type === 'char') return cases.char_signed ? 'i8' : 'u8';
        if (SCALARS[type]) return SCALARS[type];
        const record = cases.records[type];
        if (record) return { struct: record.members.flatMap((m) => Array(m.count ?? 1).fill(native(m.type))) };
        return 'function';
    };

    // A record is bytes at C's natural offsets, which Deno's structs follow.
    const layouts = {};
    function layout(type) {
        if (!cases.records[type]) {
            const size = SIZES[native(type)];
            return { size, align: size };
        }
        if (layouts[type]) return layouts[type];
        let size = 0, align = 1;
        const offsets = {};
        for (const member of cases.records[type].members) {
            const inner = layout(member.type);
            size = Math.ceil(size / inner.align) * inner.align;
            offsets[member.name] = size;
            size += inner.size * (member.count ?? 1);
            align = Math.max(align, inner.align);
        }
        layouts[type] = { size: Math.ceil(size / align) * align, align, offsets };
        return layouts[type];
    }
    // Scalars go into a record as their bits, a float's too.
    function put(view, at, type, value) {
        const record = cases.records[type];
        if (record) {
            const { offsets } = layout(type);
            membersOf(record).forEach((member, i) => {
                const step = layout(member.type).size;
                const values = member.count ? value[i] : [value[i]];
                values.forEach((v, j) => put(view, at + offsets[member.name] + j * step, member.type, v));
            });
            return;
        }
        switch (native(type)) {
        case 'i8': case 'u8': view.setUint8(at, value & 0xFF); break;
        case 'bool': view.setUint8(at, value ? 1 : 0); break;
        case 'i16': case 'u16': view.setUint16(at, value & 0xFFFF, little); break;
        case 'i32': case 'u32': view.setUint32(at, value >>> 0, little); break;
        case 'f32': view.setUint32(at, parseInt(value.slice(2), 16), little); break;
        default: view.setBigUint64(at, BigInt.asUintN(64, BigInt(value)), little);
        }
    }
    function get(view, at, type) {
        const record = cases.records[type];
        if (record) {
            const { offsets } = layout(type);
            return membersOf(record).map((member) => {
                const step = layout(member.type).size;
                const values = Array.from({ length: member.count ?? 1 },
                    (_, j) => get(view, at + offsets[member.name] + j * step, member.type));
                return member.count ? values : values[0];
            });
        }
        const hex = (bits, digits) => '0x' + bits.toString(16).toUpperCase().padStart(digits, '0');
        switch (type) {
        case 'int8_t': return view.getInt8(at);
        case 'uint8_t': case 'char': return view.getUint8(at);
        case 'bool': { const byte = view.getUint8(at); return byte > 1 ? byte : byte === 1; }
        case 'int16_t': return view.getInt16(at, little);
        case 'uint16_t': return view.getUint16(at, little);
        case 'int32_t': return view.getInt32(at, little);
        case 'uint32_t': return view.getUint32(at, little);
        case 'float': return hex(view.getUint32(at, little), 8);
        case 'double': return hex(view.getBigUint64(at, little), 16);
        case 'int64_t': return String(view.getBigInt64(at, little));
        default: return String(view.getBigUint64(at, little));
        }
    }

    // A value as the cases write it -> what Deno takes, and back.
    function make(type, value) {
        if (cases.records[type]) {
            const bytes = new Uint8Array(layout(type).size);
            put(new DataView(bytes.buffer), 0, type, value);
            return bytes;
        }
        if (type === 'pointer') return Deno.UnsafePointer.create(BigInt(value));
        if (type === 'char' && cases.char_signed && value > 127) return value - 256;
        return scalar(type, value);
    }
    function form(type, value) {
        if (cases.records[type]) return get(new DataView(value.buffer, value.byteOffset, value.byteLength), 0, type);
        if (type === 'pointer') return String(value === null ? 0 : Deno.UnsafePointer.value(value));
        return formScalar(type, value);
    }

    return function call(kase) {
        const fn = cases.functions[kase.function];
        const library = Deno.dlopen(path, {
            [kase.function]: { parameters: fn.args.map(native), result: native(fn.result) },
        });
        const callbacks = [];
        try {
            let received = null;
            const args = fn.args.map((type, i) => {
                const callback = cases.callbacks[type];
                if (!callback) return make(type, kase.args[i]);
                const made = new Deno.UnsafeCallback(
                    { parameters: callback.args.map(native), result: native(callback.result) },
                    (...got) => {
                        received = received ?? callback.args.map((t, j) => form(t, got[j]));
                        return make(callback.result, kase.callback.result);
                    });
                callbacks.push(made);
                return made.pointer;
            });
            const result = library.symbols[kase.function](...args);
            const line = { result: form(fn.result, result), seen: seen() };
            if (received) line.callback = received;
            return line;
        } finally {
            callbacks.forEach((made) => made.close());
            library.close();
        }
    };
}

run({ argv: Deno.args, version: Deno.version.deno, skips: SKIPS, open });
