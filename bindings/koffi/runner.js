// SPDX-License-Identifier: MIT
// Runs the case table through the Koffi binding (ffiref.js beside it), one
// result per case.
//
// usage: node runner.js --library PATH --layout PATH --cases PATH [--results PATH]
//                       [--known-faults PATH]
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... in the environment.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const util = require('util');

try {
    require.resolve('koffi', { paths: [__dirname] });
} catch (error) {
    console.error(`koffi is not installed: run "npm ci" in ${__dirname} ` +
        '(it installs the version pinned by package-lock.json)');
    process.exit(1);
}
const ffiref = require('./ffiref');

const { koffi } = ffiref;

// What Koffi cannot express, with the reason: bit-fields, but the binding
// encodes BitStructure itself, so nothing is skipped.
const SKIPS = {};

// ---------------------------------------------------------------- arguments

const OPTIONS = ['library', 'layout', 'cases', 'results', 'known-faults'];
const options = {};
for (const name of OPTIONS) options[name] = process.env['FFIREF_' + name.toUpperCase().replace('-', '_')];
for (let i = 2; i < process.argv.length; i += 2) {
    const name = process.argv[i].replace(/^--/, '');
    if (!process.argv[i].startsWith('--') || !OPTIONS.includes(name) || i + 1 >= process.argv.length) {
        console.error('usage: node runner.js --library PATH --layout PATH --cases PATH [--results PATH] ' +
            '[--known-faults PATH]');
        process.exit(2);
    }
    options[name] = process.argv[i + 1];
}
for (const name of ['library', 'layout', 'cases']) {
    if (!options[name]) {
        console.error(`runner.js: --${name} is needed`);
        process.exit(2);
    }
}

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const table = readJson(options.cases);
if (table.format !== 1) throw new Error(`${options.cases}: format ${table.format}, this runner reads 1`);
const layout = readJson(options.layout);
const abi = layout.abi;
// On a Windows ABI a case's on_windows replaces its keys (KEY or KEY_hex both forms of KEY).
const windowsAbi = abi.endsWith('-mingw32');
function onThisAbi(kase) {
    if (!windowsAbi || !kase.on_windows) return kase;
    const replaced = { ...kase };
    for (const [key, value] of Object.entries(kase.on_windows)) {
        if (key === 'note') continue;
        delete replaced[key.replace(/_hex$/, '')];
        delete replaced[key.replace(/_hex$/, '') + '_hex'];
        replaced[key] = value;
    }
    return replaced;
}
const version = koffi.version;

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
    const x = versionNumbers(a), y = versionNumbers(b);
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
        if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) < (y[i] || 0) ? -1 : 1;
    }
    return 0;
}

function knownFaults(file) {
    if (!file) {
        file = path.join(__dirname, '..', '..', 'conformance', 'known-faults.json');
        if (!fs.existsSync(file)) return [];
    }
    const faults = readJson(file);
    if (faults.format !== 1) throw new Error(`${file}: format ${faults.format}, this runner reads 1`);
    return faults.faults.filter((fault) => {
        const versions = fault.versions || {};
        return fault.ffi === 'koffi' && (!fault.abis || fault.abis.includes(abi)) &&
            (versions.from === undefined || compareVersions(version, versions.from) >= 0) &&
            (versions.before === undefined || compareVersions(version, versions.before) < 0);
    });
}

// A known fault's case: EXPORT/NAME, or EXPORT/* for every case of an export.
const namesCase = (pattern, name) => pattern === name || (pattern.endsWith('/*') && name.startsWith(pattern.slice(0, -1)));
const known = knownFaults(options['known-faults']);

// ---------------------------------------------------------------- results

// Written with writeSync so that nothing is left queued when stdout is redirected.
const say = (text) => fs.writeSync(1, text + '\n');
const counts = { pass: 0, fail: 0, skip: 0, 'known-fault': 0 };
const LABELS = { fail: 'FAIL', skip: 'SKIP', 'known-fault': 'KNOWN FAULT' };
const results = options.results ? fs.openSync(options.results, 'w') : null;
const ran = new Set();

const hex = (bytes) => [...bytes].map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

// A value as a JSON line shows it: bytes in hexadecimal, doubles JSON cannot write by name.
function plain(value) {
    if (Buffer.isBuffer(value) || value instanceof Uint8Array) return hex(value);
    if (typeof value === 'number') {
        if (Number.isNaN(value)) return 'nan';
        if (!Number.isFinite(value)) return value > 0 ? 'inf' : '-inf';
        if (Object.is(value, -0)) return '-0';
        return value;
    }
    if (typeof value === 'bigint') return '0x' + value.toString(16);
    if (Array.isArray(value)) return value.map(plain);
    if (value && typeof value === 'object') {
        return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
    }
    return value === undefined ? null : value;
}

function write(name, status, reason, expected, actual, failure) {
    counts[status]++;
    const shown = failure ? `${reason} (here: ${failure.split('\n')[0]})` : reason;
    if (status !== 'pass') say(`${LABELS[status]} koffi: ${name}${shown ? ': ' + shown : ''}`);
    if (results !== null) {
        const line = { ffi: 'koffi', ffi_version: version, abi, case: name, status, reason };
        if (status === 'fail' || status === 'known-fault') Object.assign(line, { expected, actual });
        if (failure) line.failure = failure;
        fs.writeSync(results, JSON.stringify(line) + '\n');
    }
}

class CheckFailed extends Error {
    constructor(what, expected, actual) {
        super(what);
        this.what = what;
        this.expected = expected;
        this.actual = actual;
    }
}

function expect(what, actual, expected) {
    const same = Buffer.isBuffer(expected) ? Buffer.isBuffer(actual) && expected.equals(actual)
        : util.isDeepStrictEqual(actual, expected);
    if (!same) throw new CheckFailed(what, expected, actual);
}

// expected is a value of the table: NaN matches NaN and the sign of a zero counts, but a value
// the table writes as bits ("0x7FC00123", "0xFFF80000DEADBEEF") must have exactly those bits.
const expectDouble = (what, actual, expected) => {
    if (isBits(expected)) {
        const got = bitsOf(actual, expected.length - 2);
        if (got !== expected) throw new CheckFailed(what, expected, got);
    } else if (!Object.is(actual, double(expected))) {
        throw new CheckFailed(what, double(expected), actual);
    }
};

// Runs one case. A failed check or any exception fails it; only the skip table skips.
function runCase(name, fn) {
    ran.add(name);
    const fault = known.find((entry) => namesCase(entry.case, name));
    if (fault && fault.crashes) {
        // It would end the run: reported from its entry, not run.
        const evidence = fault.evidence || {};
        write(name, 'known-fault', fault.reason, evidence.expected ?? null, evidence.actual ?? null,
            'not run: known-faults.json says it kills the process');
        return;
    }
    let status = 'pass', reason = '', expected = null, actual = null;
    if (name in SKIPS) {
        status = 'skip';
        reason = SKIPS[name];
    } else {
        try {
            fn();
        } catch (error) {
            status = 'fail';
            if (error instanceof CheckFailed) {
                expected = plain(error.expected);
                actual = plain(error.actual);
                reason = `${error.what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`;
            } else {
                // The message and the line of the runner it came from.
                reason = String(error && error.stack || error).split('\n').slice(0, 2).join('\n');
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

// ---------------------------------------------------------------- helpers

const hexBytes = (text) => Buffer.from(text.replace(/\s/g, ''), 'hex');
const narrow = (kase, key) => (kase[key + '_hex'] !== undefined ? hexBytes(kase[key + '_hex']) : Buffer.from(kase[key], 'ascii'));
const image = (images) => hexBytes(images[layout.byte_order]);
const SPECIALS = { nan: NaN, inf: Infinity, '-inf': -Infinity, '-0': -0 };
const isBits = (value) => typeof value === 'string' && value.startsWith('0x');
// A double of the table: a number, "nan", "inf", "-inf", "-0", or the bits of a double ("0x" and
// 16 hex digits) or of a float (8 digits).
function double(value) {
    if (!isBits(value)) return typeof value === 'string' ? SPECIALS[value] : value;
    const bytes = hexBytes(value.slice(2));
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
    return bytes.length === 8 ? view.getFloat64(0) : view.getFloat32(0);
}
// The IEEE 754 bits of a number as the table writes them: 16 hex digits for a double, 8 for a float.
function bitsOf(value, digits) {
    const view = new DataView(new ArrayBuffer(digits / 2));
    if (digits === 16) view.setFloat64(0, value);
    else view.setFloat32(0, value);
    return '0x' + hex(new Uint8Array(view.buffer)).replace(/ /g, '');
}
// An array of the table's doubles in memory, values written as bits stored as exactly those bits.
const littleEndian = os.endianness() === 'LE';
function doubles(values) {
    const array = new Float64Array(values.length);
    const view = new DataView(array.buffer);
    values.forEach((value, i) => {
        if (isBits(value)) view.setBigUint64(8 * i, BigInt(value), littleEndian);
        else array[i] = double(value);
    });
    return array;
}
// The bits of element i of an array of doubles, read from memory, not through a number.
const bitsAt = (array, i) => '0x' + new DataView(array.buffer).getBigUint64(8 * i, littleEndian)
    .toString(16).toUpperCase().padStart(16, '0');
const withZero = (bytes) => Buffer.concat([bytes, Buffer.alloc(1)]);
const bytesAt = (pointer, size) => Buffer.from(koffi.decode(pointer, 'uint8_t', size));
const encoded = (type, value) => {
    const buffer = Buffer.alloc(koffi.sizeof(type));
    koffi.encode(buffer, type, value);
    return buffer;
};

const lib = ffiref.load(options.library);

// The C library's stdout and descriptors, looked up through the library's own
// handle: dlsym searches its dependencies too, and the C library is one. The
// DLL writes to msvcrt.dll's stdout, whose descriptors are its own (Node's are
// another C runtime's): there the file is opened by msvcrt too.
const windows = process.platform === 'win32';
const crt = windows ? koffi.load('msvcrt.dll') : lib.handle;
const prefix = windows ? '_' : '';
const fflush = crt.func('int fflush(void *stream)');
const dup = crt.func(`int ${prefix}dup(int fd)`);
const dup2 = crt.func(`int ${prefix}dup2(int from, int to)`);
const close = crt.func(`int ${prefix}close(int fd)`);
// _O_WRONLY | _O_BINARY, the file exists already.
const openSink = windows ? (file) => crt.func('int _open(const char *path, int flags)')(file, 0x8001)
    : (file) => fs.openSync(file, 'w');

// Runs call() with file descriptor 1 on a temporary file; returns its result
// and the bytes written. The library writes through C's stdout, so that is
// flushed on both sides.
function captured(call) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'ffiref-koffi-'));
    const file = path.join(directory, 'stdout');
    fs.writeFileSync(file, '');
    const sink = openSink(file);
    if (sink < 0) throw new Error(`cannot open ${file} for the C runtime's stdout`);
    fflush(null);
    const saved = dup(1);
    dup2(sink, 1);
    let result;
    try {
        result = call();
    } finally {
        fflush(null);
        dup2(saved, 1);
        close(saved);
        close(sink);
    }
    const written = fs.readFileSync(file);
    fs.rmSync(directory, { recursive: true });
    return [result, written];
}

// Field name -> [offset, size] of a declared record; path may reach into a member.
function fieldOf(type, fieldPath) {
    let offset = 0, member;
    for (const name of fieldPath.split('.')) {
        const members = koffi.type(type).members || {};
        member = members[name];
        if (!member) return null;
        offset += member.offset;
        type = member.type;
    }
    return [offset, koffi.sizeof(type)];
}

// A record's values as Koffi takes them: "content.intValue" becomes nested objects.
function nested(values) {
    const result = {};
    for (const [key, value] of Object.entries(values)) {
        const parts = key.split('.');
        let target = result;
        for (const member of parts.slice(0, -1)) target = target[member] ??= {};
        target[parts[parts.length - 1]] = double(value);
    }
    return result;
}

// The bytes a bit-field record holds for values, from the layout JSON's
// segments: each field's bits go most significant first into its segments,
// each segment from its high bit down to its low bit.
function segmentsImage(fields, values, size) {
    const bytes = Buffer.alloc(size);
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

// ---------------------------------------------------------------- exports

for (const name of table.exports) {
    runCase(`exports/${name}`, () => {
        if (!lib.handle.symbol(name)) throw new CheckFailed('found', name, null);
    });
}

// ---------------------------------------------------------------- layout

const RECORDS = ['SampleStructure', 'UnionStructure', 'KeyValueStructure', 'LinkedStructure'];
runCase('layout/byte_order', () => expect('byte_order', os.endianness() === 'LE' ? 'little' : 'big', layout.byte_order));
runCase('layout/pointer_size', () => expect('pointer_size', koffi.sizeof('void *'), layout.pointer_size));
runCase('layout/wchar_size', () => expect('wchar_size', koffi.sizeof('wchar_t'), layout.wchar_size));
for (const [name, record] of Object.entries(layout.records)) {
    if (name === 'BitStructure') continue;
    runCase(`layout/${name}`, () => {
        if (!RECORDS.includes(name)) throw new CheckFailed('declared', name, null);
        const type = ffiref[name];
        expect('size', koffi.sizeof(type), record.size);
        expect('alignment', koffi.alignof(type), record.alignment);
        const wanted = {}, got = {};
        for (const [field, place] of Object.entries(record.fields)) {
            wanted[field] = [place.offset, place.size];
            got[field] = fieldOf(type, field);
        }
        for (const field of Object.keys(koffi.type(type).members)) got[field] ??= fieldOf(type, field);
        expect('fields', got, wanted);
    });
}
const bits = layout.records.BitStructure;
runCase('layout/BitStructure', () => expect('size', ffiref.BIT_STRUCTURE_SIZE, bits.size));
for (const [field, bitField] of Object.entries(bits.fields)) {
    runCase(`layout/BitStructure.${field}`, () => {
        const largest = (1 << bitField.width) - 1;
        for (const value of [largest, (0b1011010011 & largest) | 1]) {
            const values = { [field]: value };
            expect(`${field}=${value} image`, ffiref.encodeBitStructure(values),
                segmentsImage(bits.fields, values, bits.size));
        }
    });
}
(layout.samples || []).forEach((sample, index) => {
    runCase(`layout/sample-${index}`, () => {
        if (sample.record === 'BitStructure') {
            const record = ffiref.encodeBitStructure(sample.values);
            expect('image', record, hexBytes(sample.bytes));
            if (sample.sum !== undefined) expect('sum', lib.calculateSunFromBitStructure(record), sample.sum);
            return;
        }
        if (!RECORDS.includes(sample.record)) throw new CheckFailed('declared', sample.record, null);
        for (const key of Object.keys(sample.values)) {
            if (!fieldOf(ffiref[sample.record], key)) throw new CheckFailed('a declared field', key, null);
        }
        expect('image', encoded(ffiref[sample.record], nested(sample.values)), hexBytes(sample.bytes));
    });
});

// ---------------------------------------------------------------- the case table

const byExport = {};

byExport.sumStdCall = (kase) => expect('result', lib.sumStdCall(kase.a, kase.b), kase.expect);

byExport.printStringCdeclCall = (kase) => {
    const [result, written] = captured(() => lib.printStringCdeclCall(withZero(narrow(kase, 'text'))));
    expect('stdout', written, narrow(kase, 'stdout'));
    expect('result is not negative', result >= 0, true);
};

byExport._data = (kase) => {
    const initial = withZero(Buffer.from(kase.initial));
    expect('initial', bytesAt(lib.data, kase.size), initial);
    expect('address modulo alignment', lib.data % BigInt(kase.alignment), 0n);
    const written = withZero(Buffer.from(kase.write));
    try {
        koffi.encode(lib.data, 'uint8_t', [...written], written.length);
        expect('after a write', koffi.decode(lib.handle.symbol('_data'), 'char', -1), kase.write);
    } finally {
        new Uint8Array(koffi.view(lib.data, initial.length)).set(initial); // the same bytes, through a view
    }
    expect('restored', bytesAt(lib.data, kase.size), initial);
};

byExport.copySampleStructure = (kase) => {
    if (kase.bytes !== undefined) {
        // Odd addresses on both sides, guard bytes around the destination.
        const raw = hexBytes(kase.bytes);
        const memory = koffi.alloc('uint8_t', 80);
        try {
            koffi.encode(memory, 'uint8_t', [...Buffer.alloc(80, 0x5a)], 80);
            koffi.encode(memory + 1n, 'uint8_t', [...raw], raw.length);
            lib.copySampleStructure(memory + 1n, memory + 41n);
            expect('copy with the bytes around it', bytesAt(memory + 40n, 38),
                Buffer.concat([Buffer.from([0x5a]), raw, Buffer.from([0x5a])]));
            lib.copySampleStructure(memory + 41n, memory + 41n);
            expect('copied onto itself', bytesAt(memory + 41n, 36), raw);
        } finally {
            koffi.free(memory);
        }
        return;
    }
    const source = nested(kase.fields);
    expect('image', encoded(ffiref.SampleStructure, source), image(kase.image));
    const destination = {};
    lib.copySampleStructure(source, destination);
    expect('copy', encoded(ffiref.SampleStructure, destination), encoded(ffiref.SampleStructure, source));
    for (const [name, value] of Object.entries(kase.fields)) expectDouble(`${name} read back`, destination[name], value);
};

byExport.copyUnionStructure = (kase) => {
    const value = kase.member === 'floatValue' ? double(kase.value) : kase.value;
    const source = { tag: kase.tag, content: { [kase.member]: value } };
    expect('image', encoded(ffiref.UnionStructure, source), image(kase.image));
    // The union comes back as raw bytes: read it through the member you want.
    const destination = {};
    lib.copyUnionStructure(source, destination);
    expect('tag read back', destination.tag, kase.tag);
    const got = destination.content[kase.member];
    if (kase.member === 'bytes') expect('bytes read back', [...got], value);
    else expectDouble(`${kase.member} read back`, got, kase.value);
};

byExport.calculateSunFromBitStructure = (kase) => {
    if (kase.values === undefined) {
        // The record as the 3 bytes before a 0xFF byte.
        const memory = Buffer.concat([image(kase.image), Buffer.from([0xff])]);
        expect('sum', lib.calculateSunFromBitStructure(memory), kase.sum);
        return;
    }
    const record = ffiref.encodeBitStructure(kase.values);
    expect('image', record, image(kase.image));
    expect('read back', ffiref.decodeBitStructure(record), kase.values);
    expect('sum', lib.calculateSunFromBitStructure(record), kase.sum);
};

byExport.fillKeyValueStructure = (kase) => {
    // Records whose pointers the library follows live at stable addresses.
    const key = koffi.alloc('int32_t', 1);
    const record = koffi.alloc(ffiref.KeyValueStructure, 1);
    try {
        koffi.encode(key, 'int32_t', 0);
        koffi.encode(record, ffiref.KeyValueStructure, { key, value: null });
        lib.fillKeyValueStructure(record);
        expect('key', koffi.decode(key, 'int32_t'), kase.key);
        const filled = koffi.decode(record, ffiref.KeyValueStructure);
        expect('key pointer kept', filled.key, key);
        expect('text', filled.value, kase.text);
        const valueOffset = koffi.offsetof(ffiref.KeyValueStructure, 'value');
        const text = koffi.decode(record, valueOffset, 'void *');
        lib.fillKeyValueStructure(record);
        expect('text address on a second call', koffi.decode(record, valueOffset, 'void *'), text);
    } finally {
        koffi.free(record);
        koffi.free(key);
    }
};

byExport.findValueByKey = (kase) => {
    const size = koffi.sizeof(ffiref.KeyValueStructure);
    const valueOffset = koffi.offsetof(ffiref.KeyValueStructure, 'value');
    const keys = koffi.alloc('int32_t', kase.keys.length);
    const records = koffi.alloc(ffiref.KeyValueStructure, kase.keys.length);
    try {
        koffi.encode(keys, 'int32_t', kase.keys, kase.keys.length);
        kase.keys.forEach((_, i) => koffi.encode(records, i * size, ffiref.KeyValueStructure,
            { key: keys + BigInt(4 * i), value: `value ${i}` }));
        // The text pointers as Koffi stored them, to compare the result with.
        const texts = kase.keys.map((_, i) => koffi.decode(records, i * size + valueOffset, 'void *'));
        const found = lib.findValueByKey(records, kase.count, kase.key);
        expect('value pointer', found, kase.expect === null ? null : texts[kase.expect]);
    } finally {
        koffi.free(records);
        koffi.free(keys);
    }
};

byExport.fillLinkedStructures = (kase) => {
    const head = koffi.alloc(ffiref.LinkedStructure, 1);
    let values;
    try {
        koffi.encode(head, ffiref.LinkedStructure, { value: -1, next: null });
        lib.fillLinkedStructures(head);
        let node = koffi.decode(head, ffiref.LinkedStructure);
        values = [node.value];
        const nodes = [];
        while (node.next) {
            nodes.push(node.next);
            node = koffi.decode(node.next, ffiref.LinkedStructure);
            values.push(node.value);
        }
        for (const allocated of nodes) lib.deleteNode(allocated);
    } finally {
        koffi.free(head);
    }
    expect('values', values, kase.values);
};

byExport.findMinimum = (kase) => {
    expectDouble('result', lib.findMinimum(doubles(kase.array), kase.count), kase.expect);
};

byExport.removeDuplicates = (kase) => {
    const array = doubles(kase.array);
    const before = Buffer.from(array.buffer.slice(0));
    const count = new Int32Array([kase.count]);
    lib.removeDuplicates(array, count);
    if (kase.expect === null) {
        expect('count', count[0], kase.count);
        expect('array', Buffer.from(array.buffer), before);
        return;
    }
    expect('count', count[0], kase.expect.length);
    kase.expect.forEach((value, i) => {
        if (isBits(value)) expect(`element ${i}`, bitsAt(array, i), value);
        else expectDouble(`element ${i}`, array[i], value);
    });
    const tail = 8 * Math.max(kase.count, 0);
    expect('elements from the entry count on', Buffer.from(array.buffer).subarray(tail), before.subarray(tail));
};

// A JS function passed for a callback parameter lives for the call only,
// which is all the library needs: it never keeps a callback.
byExport.calculateSum = (kase) => {
    const seen = [];
    const result = lib.calculateSum((operand) => {
        seen.push(operand);
        return (operand + kase.add) | 0;
    }, kase.operand);
    expect('callback arguments', seen, [kase.operand]);
    expect('result', result, kase.expect);
};

byExport.createArray = (kase) => {
    const seen = [];
    const array = koffi.alloc('int32_t', 3);
    try {
        koffi.encode(array, 'int32_t', kase.args, 3);
        const result = lib.createArray(...kase.args, (first, second, third, slot) => {
            seen.push([first, second, third, koffi.decode(slot, 'void *')]);
            if (kase.store) koffi.encode(slot, 'int32_t *', array);
        });
        expect('callback arguments and slot', seen, [[...kase.args, null]]);
        expect('result', result, kase.store ? array : null);
        expect('array', [...koffi.decode(array, 'int32_t', 3)], kase.args);
    } finally {
        koffi.free(array);
    }
};

byExport.fillArray = (kase) => {
    const seen = [];
    const [result, written] = captured(() => lib.fillArray(kase.start, kase.count, (start, count, array) => {
        seen.push([start, count]);
        if (kase.store.length) koffi.encode(array, 'int32_t', kase.store, kase.store.length);
    }));
    expect('callback arguments', seen, [[kase.start, kase.count]]);
    expect('stdout', written, Buffer.from(kase.stdout, 'ascii'));
    expect('result', result, kase.expect);
};

byExport.removeDuplicatesFromString = (kase) => {
    const text = narrow(kase, 'input');
    const source = withZero(text);
    const output = [1n]; // whatever is there is overwritten
    lib.removeDuplicatesFromString(source, output);
    const expected = narrow(kase, 'expect');
    const result = bytesAt(output[0], expected.length + 1);
    lib.deleteString(output[0]); // new char[] in the library, released here
    expect('result', result, withZero(expected));
    expect('input', source, withZero(text));
};

let firstBuffer = null;
byExport.findLongest = (kase) => {
    const found = lib.findLongest(ffiref.wideList(kase.list));
    expect('result', ffiref.readWide(found), kase.expect);
    firstBuffer ??= found;
    expect("the address of every call's result", found, firstBuffer);
};

byExport.convert = (kase) => {
    const strings = kase.expect_hex ? kase.expect_hex.map(hexBytes) : kase.expect.map((text) => Buffer.from(text, 'ascii'));
    const expected = Buffer.concat([...strings.flatMap((bytes) => [bytes, Buffer.alloc(1)]), Buffer.from([0xaa])]);
    const output = Buffer.alloc(expected.length + 3, 0xaa);
    lib.convert(ffiref.wideList(kase.list), output);
    expect('output', output.subarray(0, expected.length), expected);
};

for (const [name, cases] of Object.entries(table.cases)) {
    for (const kase of cases) {
        runCase(`${name}/${kase.name}`, () => {
            if (!Object.hasOwn(byExport, name)) throw new Error(`this runner has no code for ${name}`);
            byExport[name](onThisAbi(kase));
        });
    }
}

// Declared skips and known faults that name no case run here fail: the tables stay true.
const unused = Object.keys(SKIPS).filter((name) => !ran.has(name)).map((name) => [name, 'the skip table']).concat(
    known.filter((fault) => ![...ran].some((name) => namesCase(fault.case, name))).map((fault) => [fault.case, 'known-faults.json']));
for (const [name, source] of unused) write(name, 'fail', `${source} names a case this runner does not have`, null, null);
if (results !== null) fs.closeSync(results);
say(`${counts.pass} passed, ${counts.fail} failed` + (counts.skip ? `, ${counts.skip} skipped` : '') +
    (counts['known-fault'] ? `, ${counts['known-fault']} known faults` : ''));
process.exitCode = counts.fail ? 1 : 0;
