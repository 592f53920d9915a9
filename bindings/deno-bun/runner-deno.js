// SPDX-License-Identifier: MIT
// Runs the case table through Deno.dlopen (ffiref-deno.js), one result per case.
//
// usage: deno run --allow-all runner-deno.js --library PATH --layout PATH --cases PATH
//                 [--results PATH] [--known-faults PATH]
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... in the environment.
import * as binding from './ffiref-deno.js';
import { run } from './runner.js';

const ffi = {
    open: (path, symbols) => Deno.dlopen(path, symbols).symbols,
    signature: (parameters, result) => ({ parameters, result }),
    int: 'i32',
    pointer: 'pointer',
    at: (array) => Deno.UnsafePointer.of(array),
};
run({ binding, name: 'deno', ffi, here: import.meta.dirname, argv: Deno.args });
