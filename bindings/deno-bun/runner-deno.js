// SPDX-License-Identifier: MIT
// Runs the case table through Deno.dlopen (ffiref-deno.js), one result per case.
//
// usage: deno run --allow-all runner-deno.js --library PATH --layout PATH --cases PATH
//                 [--results PATH] [--known-faults PATH]
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... in the environment.
import * as binding from './ffiref-deno.js';
import { run } from './runner.js';

// What the runner needs of the C library, found through the library's handle.
const libc = {
    fflush: { parameters: ['pointer'], result: 'i32' },
    dup: { parameters: ['i32'], result: 'i32' },
    dup2: { parameters: ['i32', 'i32'], result: 'i32' },
    close: { parameters: ['i32'], result: 'i32' },
    dlopen: { parameters: ['pointer', 'i32'], result: 'pointer' },
    dlsym: { parameters: ['pointer', 'pointer'], result: 'pointer' },
};

run({ binding, ffi: 'deno', libc, here: import.meta.dirname, argv: Deno.args });
