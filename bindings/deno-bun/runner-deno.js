// SPDX-License-Identifier: MIT
// Runs the case table through Deno.dlopen (ffiref-deno.js), one result per case.
//
// usage: deno run --allow-all runner-deno.js --library PATH --layout PATH --cases PATH
//                 [--results PATH] [--known-faults PATH]
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... in the environment.
import * as binding from './ffiref-deno.js';
import { run } from './runner.js';

const [I, P] = ['i32', 'pointer'];
const fn = (parameters, result) => ({ parameters, result });
const text = (value) => new TextEncoder().encode(value + '\0');

// What the runner needs of the C runtime. On Linux the C library, found
// through the library's handle (dlsym searches its dependencies); on Windows
// the C runtime the DLL shares (msvcrt.dll) and kernel32's symbol lookup.
function system(path) {
    const at = (value) => Deno.UnsafePointer.of(text(value));
    if (!binding.WINDOWS) {
        const c = Deno.dlopen(path, {
            fflush: fn([P], I), dup: fn([I], I), dup2: fn([I, I], I), close: fn([I], I), open: fn([P, I, I], I),
            dlopen: fn([P, I], P), dlsym: fn([P, P], P),
        }).symbols;
        const handle = c.dlopen(at(path), 1 | 4); // RTLD_LAZY | RTLD_NOLOAD
        return {
            ...c, symbol: (name) => c.dlsym(handle, at(name)),
            create: (file) => c.open(at(file), 0o1101, 0o600), // O_WRONLY | O_CREAT | O_TRUNC
        };
    }
    const c = Deno.dlopen('msvcrt.dll', {
        fflush: fn([P], I), _dup: fn([I], I), _dup2: fn([I, I], I), _close: fn([I], I), _open: fn([P, I, I], I),
    }).symbols;
    const k = Deno.dlopen('kernel32.dll', { LoadLibraryA: fn([P], P), GetProcAddress: fn([P, P], P) }).symbols;
    const handle = k.LoadLibraryA(at(path));
    return {
        fflush: c.fflush, dup: c._dup, dup2: c._dup2, close: c._close,
        symbol: (name) => k.GetProcAddress(handle, at(name)),
        create: (file) => c._open(at(file), 0x8301, 0o600), // _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY
    };
}

run({ binding, ffi: 'deno', system, here: import.meta.dirname, argv: Deno.args });
