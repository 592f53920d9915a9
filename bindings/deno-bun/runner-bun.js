// SPDX-License-Identifier: MIT
// Runs the case table through bun:ffi (ffiref-bun.js), one result per case.
//
// usage: bun runner-bun.js --library PATH --layout PATH --cases PATH [--results PATH]
//                          [--known-faults PATH]
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... in the environment.
import { dlopen, ptr } from 'bun:ffi';
import * as binding from './ffiref-bun.js';
import { run } from './runner.js';

const ffi = {
    open: (path, symbols) => dlopen(path, symbols).symbols,
    signature: (args, returns) => ({ args, returns }),
    int: 'i32',
    pointer: 'ptr',
    at: (array) => ptr(array),
};
run({ binding, name: 'bun', ffi, here: import.meta.dir, argv: process.argv.slice(2) });
