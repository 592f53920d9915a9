// SPDX-License-Identifier: MIT
// What the shape runners of Deno and Bun (shapes-deno.js, shapes-bun.js)
// share: the command line, the cases, skips by pattern, floats from and to
// their bits, and the report, one JSON line per case. Each runner maps the
// cases' types to its FFI's and makes the calls; conformance/judge_shapes.py
// judges.
import fs from 'node:fs';
import process from 'node:process';

const USAGE = 'usage: RUNNER --library PATH --shapes shapes-cases.json --report FILE [--after CASE]';

// A float or double of the cases ("0x" and its bits) as a number, and back.
export function number(bits, type) {
    const view = new DataView(new ArrayBuffer(8));
    if (type === 'float') view.setUint32(0, parseInt(bits.slice(2), 16));
    else view.setBigUint64(0, BigInt(bits));
    return type === 'float' ? view.getFloat32(0) : view.getFloat64(0);
}
export function bitsOf(value, type) {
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

// The members a record's value lists: a union's first only.
export const membersOf = (record) => (record.kind === 'union' ? record.members.slice(0, 1) : record.members);

// The integers that go to both FFIs as BigInt.
export const WIDE = new Set(['int64_t', 'uint64_t', 'size_t']);

// A scalar of the cases as both FFIs take it (a pointer and a char are
// each FFI's own), and what they hand back as the cases write it.
export function scalar(type, value) {
    if (type === 'float' || type === 'double') return number(value, type);
    return WIDE.has(type) ? BigInt(value) : value;
}
export function formScalar(type, value) {
    if (type === 'float' || type === 'double') return bitsOf(value, type);
    return WIDE.has(type) ? String(value) : value;
}

function matches(pattern, kase, cases) {
    if (pattern.startsWith('feature:')) return cases.functions[kase.function].features.includes(pattern.slice(8));
    const glob = new RegExp('^' + pattern.replace(/[.+^${}()|\\]/g, '\\$&').replace(/\*/g, '.*')
        .replace(/\?/g, '.') + '$');
    return glob.test(kase.name);
}

// Reads the command line and the cases, then writes the report: the version
// and the declared skips, then one line per case from --after on: skip,
// called (what call(kase) returned: result, seen, callback) or error.
// open(cases, library) gives call.
export function run({ argv, version, skips, open }) {
    const options = {};
    for (let i = 0; i < argv.length; i += 2) {
        const name = argv[i].replace(/^--/, '');
        if (!argv[i].startsWith('--') || !['library', 'shapes', 'report', 'after'].includes(name) ||
            i + 1 >= argv.length) {
            console.error(USAGE);
            process.exit(2);
        }
        options[name] = argv[i + 1];
    }
    for (const name of ['library', 'shapes', 'report']) {
        if (!options[name]) {
            console.error(`--${name} is needed\n${USAGE}`);
            process.exit(2);
        }
    }
    const cases = JSON.parse(fs.readFileSync(options.shapes, 'utf8'));
    if (cases.format !== 1) throw new Error(`${options.shapes}: format ${cases.format}, this runner reads 1`);
    const call = open(cases, options.library);
    const report = fs.openSync(options.report, 'w');
    const write = (line) => fs.writeSync(report, JSON.stringify(line) + '\n');
    write({ ffi_version: version, skips });
    let todo = cases.cases;
    if (options.after) todo = todo.slice(todo.findIndex((kase) => kase.name === options.after) + 1);
    for (const kase of todo) {
        const pattern = Object.keys(skips).find((p) => matches(p, kase, cases));
        if (pattern) {
            write({ case: kase.name, status: 'skip', reason: skips[pattern] });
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
}
