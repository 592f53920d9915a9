// SPDX-License-Identifier: MIT
// Makes every call of the call shapes through Koffi and reports what it sent
// and got back; conformance/judge_shapes.py judges.
//
// usage: node shapes.js --library PATH --shapes shapes-cases.json --report FILE [--after CASE]
'use strict';
const fs = require('fs');

try {
    require.resolve('koffi', { paths: [__dirname] });
} catch (error) {
    console.error(`koffi is not installed: run "npm ci" in ${__dirname} ` +
        '(it installs the version pinned by package-lock.json)');
    process.exit(1);
}
const koffi = require('koffi');

// What Koffi cannot express, with the reason.
const SKIPS = {
    'feature:long-double': 'Koffi has no long double type: a prototype that names one is refused ' +
        '("Unknown or invalid type name \'long double\'")',
};

// Koffi's names of the cases' scalars.
const SCALARS = {
    int8_t: 'int8_t', uint8_t: 'uint8_t', int16_t: 'int16_t', uint16_t: 'uint16_t', int32_t: 'int32_t',
    uint32_t: 'uint32_t', int64_t: 'int64_t', uint64_t: 'uint64_t', bool: 'bool', char: 'char', float: 'float',
    double: 'double', pointer: 'void *', size_t: 'size_t',
};
const WIDE = new Set(['int64_t', 'uint64_t', 'pointer', 'size_t']);

// ---------------------------------------------------------------- arguments

const USAGE = 'usage: node shapes.js --library PATH --shapes shapes-cases.json --report FILE [--after CASE]';
const options = {};
for (let i = 2; i < process.argv.length; i += 2) {
    const name = process.argv[i].replace(/^--/, '');
    if (!process.argv[i].startsWith('--') || !['library', 'shapes', 'report', 'after'].includes(name) ||
        i + 1 >= process.argv.length) {
        console.error(USAGE);
        process.exit(2);
    }
    options[name] = process.argv[i + 1];
}
for (const name of ['library', 'shapes', 'report']) {
    if (!options[name]) {
        console.error(`shapes.js: --${name} is needed\n${USAGE}`);
        process.exit(2);
    }
}
const cases = JSON.parse(fs.readFileSync(options.shapes, 'utf8'));
if (cases.format !== 1) throw new Error(`${options.shapes}: format ${cases.format}, this runner reads 1`);

// ---------------------------------------------------------------- values

// A float or double of the cases ("0x" and its bits) as a number, and back.
function number(bits, type) {
    const view = new DataView(new ArrayBuffer(8));
    if (type === 'float') view.setUint32(0, parseInt(bits.slice(2), 16));
    else view.setBigUint64(0, BigInt(bits));
    return type === 'float' ? view.getFloat32(0) : view.getFloat64(0);
}
function bitsOf(value, type) {
    const view = new DataView(new ArrayBuffer(8));
    let bits;
    if (type === 'float') {
        view.setFloat32(0, value);
        bits = view.getUint32(0).toString(16).padStart(8, '0');
    } else {
        view.setFloat64(0, value);
        bits = view.getBigUint64(0).toString(16).padStart(16, '0');
    }
    return '0x' + bits.toUpperCase();
}

const membersOf = (record) => (record.kind === 'union' ? record.members.slice(0, 1) : record.members);

// A value as the cases write it -> what Koffi takes for the type.
function make(type, value) {
    const record = cases.records[type];
    if (record) {
        const made = {};
        membersOf(record).forEach((member, i) => {
            made[member.name] = member.count ? value[i].map((v) => make(member.type, v)) : make(member.type, value[i]);
        });
        return made;
    }
    if (type === 'float' || type === 'double') return number(value, type);
    if (WIDE.has(type)) return BigInt(value);
    // Koffi's char is signed on every ABI.
    if (type === 'char') return value > 127 ? value - 256 : value;
    return value;
}

// What Koffi handed back -> a value as the cases write it.
function form(type, value) {
    const record = cases.records[type];
    if (record) {
        return membersOf(record).map((member) => (member.count ? Array.from(value[member.name], (v) => form(member.type, v))
            : form(member.type, value[member.name])));
    }
    if (type === 'float' || type === 'double') return bitsOf(value, type);
    if (WIDE.has(type)) return String(value === null ? 0 : value);
    return value;
}

// ---------------------------------------------------------------- types and calls

const library = koffi.load(options.library);
const seen = library.func(cases.seen, 'const char *', []);
const types = {};

// Koffi's type of a type of the cases; records and callbacks made on first use.
function type(name) {
    if (SCALARS[name]) return SCALARS[name];
    if (types[name]) return types[name];
    if (cases.records[name]) {
        const record = cases.records[name];
        const members = {};
        for (const member of record.members) {
            members[member.name] = member.count ? koffi.array(type(member.type), member.count, 'Array') : type(member.type);
        }
        types[name] = (record.kind === 'union' ? koffi.union : koffi.struct)(name, members);
    } else {
        const callback = cases.callbacks[name];
        types[name] = koffi.pointer(koffi.proto(name, type(callback.result), callback.args.map(type)));
    }
    return types[name];
}

const convention = (fn) => (fn.convention === 'stdcall' ? ['__stdcall'] : []);

function call(kase) {
    const fn = cases.functions[kase.function];
    const fixed = fn.fixed ?? fn.args.length;
    const parameters = fn.args.slice(0, fixed).map(type);
    if (fn.fixed !== undefined) parameters.push('...');
    const native = library.func(...convention(fn), kase.function, type(fn.result), parameters);
    let received = null;
    const args = [];
    fn.args.forEach((argType, i) => {
        if (i >= fixed) args.push(type(argType));
        if (cases.callbacks[argType]) {
            const callback = cases.callbacks[argType];
            args.push((...got) => {
                received = received ?? callback.args.map((t, j) => form(t, got[j]));
                return make(callback.result, kase.callback.result);
            });
        } else {
            args.push(make(argType, kase.args[i]));
        }
    });
    const result = native(...args);
    const line = { result: form(fn.result, result), seen: seen() };
    if (received) line.callback = received;
    return line;
}

// ---------------------------------------------------------------- report

function matches(pattern, kase) {
    if (pattern.startsWith('feature:')) return cases.functions[kase.function].features.includes(pattern.slice(8));
    const glob = new RegExp('^' + pattern.replace(/[.+^${}()|\\]/g, '\\$&').replace(/\*/g, '.*')
        .replace(/\?/g, '.') + '$');
    return glob.test(kase.name);
}

const report = fs.openSync(options.report, 'w');
const write = (line) => fs.writeSync(report, JSON.stringify(line) + '\n');
write({ ffi_version: koffi.version, skips: SKIPS });
let todo = cases.cases;
if (options.after) todo = todo.slice(todo.findIndex((kase) => kase.name === options.after) + 1);
for (const kase of todo) {
    const pattern = Object.keys(SKIPS).find((p) => matches(p, kase));
    if (pattern) {
        write({ case: kase.name, status: 'skip', reason: SKIPS[pattern] });
        continue;
    }
    let line;
    try {
        line = { case: kase.name, status: 'called', ...call(kase) };
    } catch (error) {
        line = { case: kase.name, status: 'error', reason: String(error && error.message || error) };
    }
    write(line);
}
fs.closeSync(report);
