// SPDX-License-Identifier: MIT
// Runs the case table through bun:ffi (ffiref-bun.js), one result per case.
//
// usage: bun runner-bun.js --library PATH --layout PATH --cases PATH [--results PATH]
//                          [--known-faults PATH]
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... in the environment.
import * as binding from './ffiref-bun.js';
import { run } from './runner.js';

// What the runner needs of the C library, found through the library's handle.
const libc = {
    fflush: { args: ['ptr'], returns: 'i32' },
    dup: { args: ['i32'], returns: 'i32' },
    dup2: { args: ['i32', 'i32'], returns: 'i32' },
    close: { args: ['i32'], returns: 'i32' },
    dlopen: { args: ['ptr', 'i32'], returns: 'ptr' },
    dlsym: { args: ['ptr', 'ptr'], returns: 'ptr' },
};

run({ binding, ffi: 'bun', libc, here: import.meta.dir, argv: process.argv.slice(2) });
