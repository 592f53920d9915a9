// SPDX-License-Identifier: MIT
// Runs the case table through a binding of this folder (ffiref-deno.js or
// ffiref-bun.js), one result per case. runner-deno.js and runner-bun.js call
// run() with their binding; everything here is the same for both.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import util from 'node:util';

const USAGE = 'usage: RUNNER --library PATH --layout PATH --cases PATH [--results PATH] [--known-faults PATH]';
const OPTIONS = ['library', 'layout', 'cases', 'results', 'known-faults'];

// ---------------------------------------------------------------- results

const hex = (bytes) => [...bytes].map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

// A value as a JSON line shows it: bytes in hexadecimal, doubles JSON cannot
// write by name, addresses in hexadecimal.
function plain(value) {
    if (value instanceof Uint8Array) return hex(value);
    if (typeof value === 'number') {
        if (Number.isNaN(value)) return 'nan';
        if (!Number.isFinite(value)) return value > 0 ? 'inf' : '-inf';
        return Object.is(value, -0) ? '-0' : value;
    }
    if (typeof value === 'bigint') return '0x' + value.toString(16);
    if (Array.isArray(value)) return value.map(plain);
    if (value && typeof value === 'object') {
        return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
    }
    return value === undefined ? null : value;
}

class CheckFailed extends Error {
    constructor(what, expected, actual) {
        super(what);
        Object.assign(this, { what, expected, actual });
    }
}

const sameBytes = (a, b) => a instanceof Uint8Array && b instanceof Uint8Array && a.length === b.length &&
    a.every((byte, i) => byte === b[i]);

function expect(what, actual, expected) {
    const same = expected instanceof Uint8Array ? sameBytes(actual, expected) : util.isDeepStrictEqual(actual, expected);
    if (!same) throw new CheckFailed(what, expected, actual);
}

// ---------------------------------------------------------------- values of the table

const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const hexBytes = (text) => Uint8Array.from(text.match(/[0-9A-Fa-f]{2}/g) ?? [], (pair) => parseInt(pair, 16));
const narrow = (kase, key) => (kase[key + '_hex'] !== undefined ? hexBytes(kase[key + '_hex']) : ascii(kase[key]));
const withZero = (bytes) => Uint8Array.from([...bytes, 0]);
const SPECIALS = { nan: NaN, inf: Infinity, '-inf': -Infinity, '-0': -0 };
const isBits = (value) => typeof value === 'string' && value.startsWith('0x');
// A double of the table: a number, "nan", "inf", "-inf", "-0", or the bits
// of a double ("0x" and 16 hex digits) or of a float (8 digits).
function double(value) {
    if (!isBits(value)) return typeof value === 'string' ? SPECIALS[value] : value;
    const view = new DataView(hexBytes(value.slice(2)).buffer);
    return value.length === 18 ? view.getFloat64(0) : view.getFloat32(0);
}
// The bits of a float or double at offset of bytes, as the table writes them.
function bitsIn(bytes, offset, size, littleEndian) {
    const view = new DataView(bytes.buffer, bytes.byteOffset + offset, size);
    const bits = size === 8 ? view.getBigUint64(0, littleEndian) : BigInt(view.getUint32(0, littleEndian));
    return '0x' + bits.toString(16).toUpperCase().padStart(2 * size, '0');
}
// The bits of a number as a float (4) or double (8), as the table writes them.
function bitsOf(value, size) {
    const bytes = new Uint8Array(size);
    const view = new DataView(bytes.buffer);
    if (size === 8) view.setFloat64(0, value);
    else view.setFloat32(0, value);
    return bitsIn(bytes, 0, size, false);
}
// NaN matches NaN and the sign of a zero counts; a value written as bits must
// have exactly those bits.
function expectDouble(what, actual, expected, size = 8) {
    if (isBits(expected)) {
        const got = bitsOf(actual, size);
        if (got !== expected) throw new CheckFailed(what, expected, got);
    } else if (!Object.is(actual, double(expected))) {
        throw new CheckFailed(what, double(expected), actual);
    }
}

// ---------------------------------------------------------------- known faults

// Up to the first part that is not all digits: 2.1.0-beta3 reads as 2.1.0.
function versionNumbers(text) {
    const numbers = [];
    for (const part of String(text).split('.')) {
        const digits = /^\d*/.exec(part)[0];
        numbers.push(Number(digits || 0));
        if (digits.length < part.length) break;
    }
    return numbers;
}

function compareVersions(a, b) {
    const [x, y] = [versionNumbers(a), versionNumbers(b)];
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
        if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) < (y[i] || 0) ? -1 : 1;
    }
    return 0;
}

// A known fault's case: EXPORT/NAME, or EXPORT/* for every case of an export.
const namesCase = (pattern, name) => pattern === name || (pattern.endsWith('/*') && name.startsWith(pattern.slice(0, -1)));

// ---------------------------------------------------------------- the run

// What the runner needs of the C runtime: fflush, dup, dup2, close,
// create(file) (a descriptor open for writing) and symbol(name) (the address
// of a symbol of the library at path, loaded already). On Linux the C
// library's, found through the library's handle (dlsym searches its
// dependencies); on Windows those of the C runtime the DLL shares
// (msvcrt.dll), and kernel32's symbol lookup. ffi: how the FFI opens a
// library (open), writes a function's type (signature) and its int and
// pointer types.
function system(ffi, path, windows) {
    const { open, signature: fn, int: I, pointer: P } = ffi;
    const text = (value) => new TextEncoder().encode(value + '\0');
    const at = (value) => ffi.at(text(value));
    if (!windows) {
        const c = open(path, {
            fflush: fn([P], I), dup: fn([I], I), dup2: fn([I, I], I), close: fn([I], I), open: fn([P, I, I], I),
            dlopen: fn([P, I], P), dlsym: fn([P, P], P),
        });
        const handle = c.dlopen(at(path), 1 | 4); // RTLD_LAZY | RTLD_NOLOAD
        return {
            ...c, symbol: (name) => c.dlsym(handle, at(name)),
            create: (file) => c.open(at(file), 0o1101, 0o600), // O_WRONLY | O_CREAT | O_TRUNC
        };
    }
    const c = open('msvcrt.dll', {
        fflush: fn([P], I), _dup: fn([I], I), _dup2: fn([I, I], I), _close: fn([I], I), _open: fn([P, I, I], I),
    });
    const k = open('kernel32.dll', { LoadLibraryA: fn([P], P), GetProcAddress: fn([P, P], P) });
    const handle = k.LoadLibraryA(at(path));
    return {
        fflush: c.fflush, dup: c._dup, dup2: c._dup2, close: c._close,
        symbol: (name) => k.GetProcAddress(handle, at(name)),
        create: (file) => c._open(at(file), 0x8301, 0o600), // _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY
    };
}

// binding: the module of ffiref-deno.js or ffiref-bun.js. name: the FFI's
// name. ffi: see system() above. here: the runner's folder.
export function run({ binding: b, name: ffi, ffi: native, here, argv }) {
    const options = {};
    for (const name of OPTIONS) options[name] = process.env['FFIREF_' + name.toUpperCase().replace('-', '_')];
    for (let i = 0; i < argv.length; i += 2) {
        const name = argv[i].replace(/^--/, '');
        if (!argv[i].startsWith('--') || !OPTIONS.includes(name) || i + 1 >= argv.length) {
            console.error(USAGE);
            process.exit(2);
        }
        options[name] = argv[i + 1];
    }
    for (const name of ['library', 'layout', 'cases']) {
        if (!options[name]) {
            console.error(`${ffi} runner: --${name} is needed`);
            process.exit(2);
        }
    }

    const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
    const table = readJson(options.cases);
    if (table.format !== 1) throw new Error(`${options.cases}: format ${table.format}, this runner reads 1`);
    const layout = readJson(options.layout);
    const { abi } = layout;
    const version = b.version;
    const little = b.LITTLE_ENDIAN;

    let faultsFile = options['known-faults'] ?? path.join(here, '..', '..', 'conformance', 'known-faults.json');
    const faults = fs.existsSync(faultsFile) || options['known-faults'] ? readJson(faultsFile) : { format: 1, faults: [] };
    if (faults.format !== 1) throw new Error(`${faultsFile}: format ${faults.format}, this runner reads 1`);
    const known = faults.faults.filter(({ ffi: name, abis, versions = {} }) => name === ffi &&
        (!abis || abis.includes(abi)) &&
        (versions.from === undefined || compareVersions(version, versions.from) >= 0) &&
        (versions.before === undefined || compareVersions(version, versions.before) < 0));

    // Written with writeSync so that nothing is left queued when stdout is redirected.
    const say = (text) => fs.writeSync(1, text + '\n');
    const counts = { pass: 0, fail: 0, skip: 0, 'known-fault': 0 };
    const LABELS = { fail: 'FAIL', skip: 'SKIP', 'known-fault': 'KNOWN FAULT' };
    const results = options.results ? fs.openSync(options.results, 'w') : null;
    const ran = new Set();
    // What Deno and Bun cannot express, with the reason: nothing (the
    // bindings encode the packed records and BitStructure themselves).
    const SKIPS = {};

    function write(name, status, reason, expected, actual, failure) {
        counts[status]++;
        const shown = failure ? `${reason} (here: ${failure.split('\n')[0]})` : reason;
        if (status !== 'pass') say(`${LABELS[status]} ${ffi}: ${name}${shown ? ': ' + shown : ''}`);
        if (results !== null) {
            const line = { ffi, ffi_version: version, abi, case: name, status, reason };
            if (status === 'fail' || status === 'known-fault') Object.assign(line, { expected, actual });
            if (failure) line.failure = failure;
            fs.writeSync(results, JSON.stringify(line) + '\n');
        }
    }

    // Runs one case. A failed check or any exception fails it; only the skip table skips.
    function runCase(name, fn) {
        ran.add(name);
        const fault = known.find((entry) => namesCase(entry.case, name));
        if (fault?.crashes) {
            // It would end the run: reported from its entry, not run.
            const evidence = fault.evidence || {};
            write(name, 'known-fault', fault.reason, evidence.expected ?? null, evidence.actual ?? null,
                'not run: known-faults.json says it kills the process');
            return;
        }
        let [status, reason, expected, actual] = ['pass', '', null, null];
        if (name in SKIPS) {
            [status, reason] = ['skip', SKIPS[name]];
        } else {
            try {
                fn();
            } catch (error) {
                status = 'fail';
                if (error instanceof CheckFailed) {
                    [expected, actual] = [plain(error.expected), plain(error.actual)];
                    reason = `${error.what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`;
                } else {
                    // The message and the line of the runner it came from.
                    reason = String(error?.stack || error).split('\n').slice(0, 2).join('\n');
                }
            }
        }
        let failure = null;
        if (fault && status === 'fail') {
            [status, reason, failure] = ['known-fault', fault.reason, reason];
        } else if (fault && status === 'pass') {
            status = 'fail';
            reason = 'declared a known fault in known-faults.json, but it passed: narrow or remove the entry';
        }
        write(name, status, reason, expected, actual, failure);
    }

    const lib = b.load(options.library);
    const c = system(native, options.library, b.WINDOWS);
    const { pointer: at, address, fromAddress, bytesAt } = b;
    const symbol = (name) => address(c.symbol(name));

    // Runs call() with file descriptor 1 on a temporary file; returns its
    // result and the bytes written. The library writes through C's stdout, so
    // that is flushed on both sides.
    function captured(call) {
        const directory = fs.mkdtempSync(path.join(os.tmpdir(), `ffiref-${ffi}-`));
        const file = path.join(directory, 'stdout');
        const sink = c.create(file);
        c.fflush(null);
        const saved = c.dup(1);
        c.dup2(sink, 1);
        let result;
        try {
            result = call();
        } finally {
            c.fflush(null);
            c.dup2(saved, 1);
            c.close(saved);
            c.close(sink);
        }
        const written = new Uint8Array(fs.readFileSync(file));
        fs.rmSync(directory, { recursive: true });
        return [result, written];
    }

    // A callback of the binding whose errors stay in JavaScript: an error
    // returns neutral to the library and is thrown again after the call.
    function guarded(type, neutral, body, call) {
        let thrown = null;
        const made = b.callback(type, (...args) => {
            try {
                return body(...args);
            } catch (error) {
                thrown ??= error;
                return neutral;
            }
        });
        try {
            const result = call(made.pointer);
            if (thrown) throw thrown;
            return result;
        } finally {
            made.close();
        }
    }

    // A record of the table's values; a float or double written as bits is
    // stored as exactly those bits.
    function record(name, values) {
        const bytes = b.encodeRecord(name, Object.fromEntries(Object.entries(values).map(([k, v]) => [k, double(v)])));
        for (const [key, value] of Object.entries(values)) {
            if (!isBits(value)) continue;
            const [offset, type] = b.RECORDS[name].fields[key];
            const view = new DataView(bytes.buffer, offset);
            if (type === 'Float64') view.setBigUint64(0, BigInt(value), little);
            else view.setUint32(0, Number(value), little);
        }
        return bytes;
    }
    // Field key of record bytes against the table's value: bits from memory
    // where the table writes bits.
    function expectField(what, name, bytes, key, expected) {
        const [offset, type] = b.RECORDS[name].fields[key];
        if (isBits(expected)) expect(what, bitsIn(bytes, offset, b.TYPE_SIZES[type], little), expected);
        else if (Array.isArray(expected)) expect(what, b.decodeRecord(name, bytes)[key], expected);
        else expectDouble(what, b.decodeRecord(name, bytes)[key], expected);
    }
    const image = (images) => hexBytes(images[layout.byte_order]);
    // An array of the table's doubles, values written as bits stored as exactly those bits.
    function doubles(values) {
        const array = new Float64Array(Math.max(values.length, 1));
        const view = new DataView(array.buffer);
        values.forEach((value, i) => {
            if (isBits(value)) view.setBigUint64(8 * i, BigInt(value), little);
            else array[i] = double(value);
        });
        return array;
    }
    const bytesOf = (array) => new Uint8Array(array.buffer, array.byteOffset, array.byteLength);

    // The bytes a bit-field record holds for values, from the layout JSON's
    // segments: each field's bits go most significant first into its
    // segments, each segment from its high bit down to its low bit.
    function segmentsImage(fields, values, size) {
        const bytes = new Uint8Array(size);
        for (const [name, value] of Object.entries(values)) {
            let remaining = fields[name].width;
            for (const segment of fields[name].segments) {
                for (let bit = segment.high_bit; bit >= segment.low_bit; bit--) {
                    remaining--;
                    if ((value >> remaining) & 1) bytes[segment.byte] |= 1 << bit;
                }
            }
        }
        return bytes;
    }

    // ------------------------------------------------------------ exports

    for (const name of table.exports) {
        runCase(`exports/${name}`, () => {
            if (!symbol(name)) throw new CheckFailed('found', name, null);
        });
    }

    // ------------------------------------------------------------ layout

    runCase('layout/byte_order', () => expect('byte_order', little ? 'little' : 'big', layout.byte_order));
    runCase('layout/pointer_size', () => expect('pointer_size', b.POINTER_SIZE, layout.pointer_size));
    runCase('layout/wchar_size', () => expect('wchar_size', b.WCHAR_SIZE, layout.wchar_size));
    for (const [name, wanted] of Object.entries(layout.records)) {
        if (name === 'BitStructure') continue;
        runCase(`layout/${name}`, () => {
            const declared = b.RECORDS[name];
            if (!declared) throw new CheckFailed('declared', name, null);
            expect('size', declared.size, wanted.size);
            expect('alignment', declared.alignment, wanted.alignment);
            const got = {};
            for (const [field, [offset, type, count = 1]] of Object.entries(declared.fields)) {
                if (!field.includes('.')) got[field] = [offset, b.TYPE_SIZES[type] * count];
            }
            const fields = Object.fromEntries(Object.entries(wanted.fields).map(([f, p]) => [f, [p.offset, p.size]]));
            expect('fields', got, fields);
        });
    }
    const bits = layout.records.BitStructure;
    runCase('layout/BitStructure', () => expect('size', b.BIT_STRUCTURE_SIZE, bits.size));
    for (const [field, bitField] of Object.entries(bits.fields)) {
        runCase(`layout/BitStructure.${field}`, () => {
            const largest = (1 << bitField.width) - 1;
            for (const value of [largest, (0b1011010011 & largest) | 1]) {
                const values = { [field]: value };
                expect(`${field}=${value} image`, b.encodeBitStructure(values), segmentsImage(bits.fields, values, bits.size));
            }
        });
    }
    (layout.samples || []).forEach((sample, index) => {
        runCase(`layout/sample-${index}`, () => {
            if (sample.record === 'BitStructure') {
                const bytes = b.encodeBitStructure(sample.values);
                expect('image', bytes, hexBytes(sample.bytes));
                if (sample.sum !== undefined) expect('sum', lib.calculateSunFromBitStructure(at(bytes)), sample.sum);
                return;
            }
            if (!b.RECORDS[sample.record]) throw new CheckFailed('declared', sample.record, null);
            expect('image', record(sample.record, sample.values), hexBytes(sample.bytes));
        });
    });

    // ------------------------------------------------------------ the case table

    const byExport = {};

    byExport.sumStdCall = (kase) => expect('result', lib.sumStdCall(kase.a, kase.b), kase.expect);

    byExport.printStringCdeclCall = (kase) => {
        const text = withZero(narrow(kase, 'text'));
        const [result, written] = captured(() => lib.printStringCdeclCall(at(text)));
        expect('stdout', written, narrow(kase, 'stdout'));
        expect('result is not negative', result >= 0, true);
    };

    byExport._data = (kase) => {
        const initial = withZero(ascii(kase.initial));
        expect('initial', bytesAt(lib.data, kase.size).slice(), initial);
        expect('address modulo alignment', address(lib.data) % BigInt(kase.alignment), 0n);
        try {
            bytesAt(lib.data, kase.write.length + 1).set(withZero(ascii(kase.write)));
            expect('after a write', b.readCString(fromAddress(symbol('_data'))), kase.write);
        } finally {
            bytesAt(lib.data, initial.length).set(initial);
        }
        expect('restored', bytesAt(lib.data, kase.size).slice(), initial);
    };

    byExport.copySampleStructure = (kase) => {
        if (kase.bytes !== undefined) {
            // Odd addresses on both sides, guard bytes around the destination.
            const raw = hexBytes(kase.bytes);
            const memory = new Uint8Array(80).fill(0x5a);
            memory.set(raw, 1);
            lib.copySampleStructure(b.offset(at(memory), 1), b.offset(at(memory), 41));
            expect('copy with the bytes around it', memory.slice(40, 78), Uint8Array.from([0x5a, ...raw, 0x5a]));
            lib.copySampleStructure(b.offset(at(memory), 41), b.offset(at(memory), 41));
            expect('copied onto itself', memory.slice(41, 77), raw);
            return;
        }
        const source = record('SampleStructure', kase.fields);
        expect('image', source, image(kase.image));
        const destination = new Uint8Array(source.length);
        lib.copySampleStructure(at(source), at(destination));
        expect('copy', destination, source);
        for (const [key, value] of Object.entries(kase.fields)) {
            expectField(`${key} read back`, 'SampleStructure', destination, key, value);
        }
    };

    byExport.copyUnionStructure = (kase) => {
        const member = `content.${kase.member}`;
        const source = record('UnionStructure', { tag: kase.tag, [member]: kase.value });
        expect('image', source, image(kase.image));
        const destination = new Uint8Array(source.length);
        lib.copyUnionStructure(at(source), at(destination));
        expect('tag read back', b.decodeRecord('UnionStructure', destination).tag, kase.tag);
        expectField(`${kase.member} read back`, 'UnionStructure', destination, member, kase.value);
    };

    byExport.calculateSunFromBitStructure = (kase) => {
        if (kase.values === undefined) {
            // The record as the 3 bytes before a 0xFF byte.
            const memory = Uint8Array.from([...image(kase.image), 0xff]);
            expect('sum', lib.calculateSunFromBitStructure(at(memory)), kase.sum);
            return;
        }
        const bytes = b.encodeBitStructure(kase.values);
        expect('image', bytes, image(kase.image));
        expect('read back', b.decodeBitStructure(bytes), kase.values);
        expect('sum', lib.calculateSunFromBitStructure(at(bytes)), kase.sum);
    };

    byExport.fillKeyValueStructure = (kase) => {
        const key = Int32Array.of(~kase.key);
        const keyAddress = address(at(key));
        const bytes = b.encodeRecord('KeyValueStructure', { key: keyAddress, value: 0n });
        lib.fillKeyValueStructure(at(bytes));
        expect('key', key[0], kase.key);
        const filled = b.decodeRecord('KeyValueStructure', bytes);
        expect('key pointer kept', filled.key, keyAddress);
        expect('text', b.readCString(fromAddress(filled.value)), kase.text);
        lib.fillKeyValueStructure(at(bytes));
        expect('text address on a second call', b.decodeRecord('KeyValueStructure', bytes).value, filled.value);
    };

    byExport.findValueByKey = (kase) => {
        const size = b.RECORDS.KeyValueStructure.size;
        const keys = Int32Array.from([...kase.keys, 0]);
        const texts = kase.keys.map((_, i) => withZero(ascii(`value ${i}`)));
        const textAddresses = texts.map((text) => address(at(text)));
        const records = new Uint8Array(size * (kase.keys.length + 1));
        textAddresses.forEach((value, i) => b.encodeRecord('KeyValueStructure',
            { key: address(at(keys)) + BigInt(4 * i), value }, records, i * size));
        const found = address(lib.findValueByKey(at(records), kase.count, kase.key));
        expect('value pointer', found, kase.expect === null ? 0n : textAddresses[kase.expect]);
    };

    byExport.fillLinkedStructures = (kase) => {
        const size = b.RECORDS.LinkedStructure.size;
        const head = b.encodeRecord('LinkedStructure', { value: -1, next: 0n });
        lib.fillLinkedStructures(at(head));
        let node = b.decodeRecord('LinkedStructure', head);
        const values = [node.value];
        const nodes = [];
        while (node.next !== 0n) {
            nodes.push(node.next);
            node = b.decodeRecord('LinkedStructure', bytesAt(fromAddress(node.next), size));
            values.push(node.value);
        }
        for (const allocated of nodes) lib.release(fromAddress(allocated));
        expect('values', values, kase.values);
    };

    byExport.findMinimum = (kase) => {
        expectDouble('result', lib.findMinimum(at(doubles(kase.array)), kase.count), kase.expect);
    };

    byExport.removeDuplicates = (kase) => {
        const array = doubles(kase.array);
        const before = bytesOf(array).slice();
        const count = Int32Array.of(kase.count);
        lib.removeDuplicates(at(array), at(count));
        if (kase.expect === null) {
            expect('count', count[0], kase.count);
            expect('array', bytesOf(array), before);
            return;
        }
        expect('count', count[0], kase.expect.length);
        kase.expect.forEach((value, i) => {
            if (isBits(value)) expect(`element ${i}`, bitsIn(bytesOf(array), 8 * i, 8, little), value);
            else expectDouble(`element ${i}`, array[i], value);
        });
        const tail = 8 * Math.max(kase.count, 0);
        expect('elements from the entry count on', bytesOf(array).slice(tail), before.slice(tail));
    };

    byExport.calculateSum = (kase) => {
        const seen = [];
        const result = guarded('CalculateSumCallback', 0, (operand) => {
            seen.push(operand);
            return (operand + kase.add) | 0;
        }, (callback) => lib.calculateSum(callback, kase.operand));
        expect('callback arguments', seen, [kase.operand]);
        expect('result', result, kase.expect);
    };

    const pointerView = (where) => new DataView(bytesAt(where, b.POINTER_SIZE).buffer);
    byExport.createArray = (kase) => {
        const seen = [];
        const array = Int32Array.from(kase.args);
        const result = guarded('CreateArrayCallback', undefined, (first, second, third, slot) => {
            seen.push([first, second, third, pointerView(slot).getBigUint64(0, little)]);
            if (kase.store) pointerView(slot).setBigUint64(0, address(at(array)), little);
        }, (callback) => lib.createArray(...kase.args, callback));
        expect('callback arguments and slot', seen, [[...kase.args, 0n]]);
        expect('result', address(result), kase.store ? address(at(array)) : 0n);
        expect('array', [...array], kase.args);
    };

    byExport.fillArray = (kase) => {
        const seen = [];
        const [result, written] = captured(() => guarded('FillArrayCallback', undefined, (start, count, array) => {
            seen.push([start, count]);
            if (kase.store.length) {
                const view = new DataView(bytesAt(array, 4 * kase.store.length).buffer);
                kase.store.forEach((value, i) => view.setInt32(4 * i, value, little));
            }
        }, (callback) => lib.fillArray(kase.start, kase.count, callback)));
        expect('callback arguments', seen, [[kase.start, kase.count]]);
        expect('stdout', written, ascii(kase.stdout));
        expect('result', result, kase.expect);
    };

    byExport.removeDuplicatesFromString = (kase) => {
        const text = narrow(kase, 'input');
        const source = withZero(text);
        const output = BigUint64Array.of(1n); // a known non-null value, overwritten
        lib.removeDuplicatesFromString(at(source), at(output));
        expect('output pointer changed', output[0] !== 1n, true);
        const expected = narrow(kase, 'expect');
        const result = bytesAt(fromAddress(output[0]), expected.length + 1).slice();
        lib.releaseArray(fromAddress(output[0])); // new char[] in the library
        expect('result', result, withZero(expected));
        expect('input', source, withZero(text));
    };

    let firstBuffer = null;
    byExport.findLongest = (kase) => {
        const list = b.wideList(kase.list, b.WCHAR_SIZE);
        const found = lib.findLongest(at(list));
        expect('result', b.readWide(found), kase.expect);
        firstBuffer ??= address(found);
        expect("the address of every call's result", address(found), firstBuffer);
    };

    byExport.convert = (kase) => {
        const strings = kase.expect_hex ? kase.expect_hex.map(hexBytes) : kase.expect.map(ascii);
        const expected = Uint8Array.from([...strings.flatMap((text) => [...text, 0]), 0xaa]);
        const output = new Uint8Array(expected.length + 3).fill(0xaa);
        lib.convert(at(b.wideList(kase.list, b.WCHAR_SIZE)), at(output));
        expect('output', output.slice(0, expected.length), expected);
    };

    // On Windows a case's on_windows keys replace its own (KEY_hex and KEY both).
    function onThisAbi(kase) {
        if (!kase.on_windows || !abi.endsWith('-mingw32')) return kase;
        const result = { ...kase };
        for (const [key, value] of Object.entries(kase.on_windows)) {
            if (key === 'note') continue;
            const base = key.replace(/_hex$/, '');
            delete result[base];
            delete result[base + '_hex'];
            result[key] = value;
        }
        return result;
    }

    for (const [name, cases] of Object.entries(table.cases)) {
        for (const kase of cases.map(onThisAbi)) {
            runCase(`${name}/${kase.name}`, () => {
                if (!Object.hasOwn(byExport, name)) throw new Error(`this runner has no code for ${name}`);
                byExport[name](kase);
            });
        }
    }

    // Declared skips and known faults that name no case run here fail: the tables stay true.
    const unused = Object.keys(SKIPS).filter((name) => !ran.has(name)).map((name) => [name, 'the skip table']).concat(
        known.filter((fault) => ![...ran].some((name) => namesCase(fault.case, name)))
            .map((fault) => [fault.case, 'known-faults.json']));
    for (const [name, source] of unused) write(name, 'fail', `${source} names a case this runner does not have`, null, null);
    if (results !== null) fs.closeSync(results);
    say(`${counts.pass} passed, ${counts.fail} failed` + (counts.skip ? `, ${counts.skip} skipped` : '') +
        (counts['known-fault'] ? `, ${counts['known-fault']} known faults` : ''));
    lib.unload();
    process.exit(counts.fail ? 1 : 0);
}
