// SPDX-License-Identifier: MIT
// ffiref for Deno through Deno.dlopen: the declarations and a loader. Copy
// this file with ffiref-records.js (the records as bytes); runner-deno.js
// beside it shows every export in use.
//
//   import * as ffiref from './ffiref-deno.js';
//   const lib = ffiref.load('/path/to/libffiref.so');
//   console.log(lib.sumStdCall(2, 3));
//
// Pointers are Deno's pointer values (ffiref.pointer(typedArray) gives one);
// records are Uint8Arrays at the header's offsets (ffiref-records.js), since
// Deno has neither packed records nor bit-fields. Run with --allow-ffi.
import { readWide as readUnits } from './ffiref-records.js';

export * from './ffiref-records.js';

export const version = Deno.version.deno;
export const WINDOWS = Deno.build.os === 'windows';
// Windows' wchar_t is a UTF-16 unit.
export const WCHAR_SIZE = WINDOWS ? 2 : 4;

const P = 'pointer';
export const CALLBACKS = {
    CalculateSumCallback: { parameters: ['i32'], result: 'i32' },
    CreateArrayCallback: { parameters: ['i32', 'i32', 'i32', P], result: 'void' },
    FillArrayCallback: { parameters: ['i32', 'i32', P], result: 'void' },
};

export const SYMBOLS = {
    sumStdCall: { parameters: ['i32', 'i32'], result: 'i32' },
    printStringCdeclCall: { parameters: [P], result: 'i32' },
    copySampleStructure: { parameters: [P, P], result: 'void' },
    copyUnionStructure: { parameters: [P, P], result: 'void' },
    calculateSunFromBitStructure: { parameters: [P], result: 'i32' },
    fillKeyValueStructure: { parameters: [P], result: 'void' },
    findValueByKey: { parameters: [P, 'i32', 'i32'], result: P },
    fillLinkedStructures: { parameters: [P], result: 'void' },
    findMinimum: { parameters: [P, 'i32'], result: 'f64' },
    removeDuplicates: { parameters: [P, P], result: 'void' },
    calculateSum: { parameters: ['function', 'i32'], result: 'i32' },
    createArray: { parameters: ['i32', 'i32', 'i32', 'function'], result: P },
    fillArray: { parameters: ['i32', 'i32', 'function'], result: 'i32' },
    // The string handed out is the caller's: release it with releaseArray.
    removeDuplicatesFromString: { parameters: [P, P], result: 'void' },
    // The library's static buffer.
    findLongest: { parameters: [P], result: P },
    convert: { parameters: [P, P], result: 'void' },
    // A static of type pointer is the symbol's address: char _data[13].
    _data: { type: P },
};

// Memory the library hands out comes from C++ operator new / new[]. On Linux
// the C++ runtime it needs has the matching operators, found through its
// handle by their mangled names; the Windows DLL carries its C++ runtime
// inside, whose operator new takes memory from the C runtime it shares
// (msvcrt.dll), so there that C runtime's free releases it.
const FREE = { parameters: [P], result: 'void' };
const RELEASE = WINDOWS ? ['msvcrt.dll', { free: FREE }] : [null, { _ZdlPv: FREE, _ZdaPv: FREE }];

// Loads the library by path: its functions by name, data (the address of
// _data), release(pointer) for a node of fillLinkedStructures,
// releaseArray(pointer) for the string of removeDuplicatesFromString, and
// unload().
export function load(path) {
    const [runtime, release] = RELEASE;
    const library = Deno.dlopen(path, { ...SYMBOLS, ...(runtime ? {} : release) });
    const freeing = runtime ? Deno.dlopen(runtime, release) : library;
    const { free, _ZdlPv = free, _ZdaPv = free } = freeing.symbols;
    return {
        ...library.symbols, data: library.symbols._data, release: _ZdlPv, releaseArray: _ZdaPv,
        unload: () => [...new Set([library, freeing])].forEach((opened) => opened.close()),
    };
}

// A callback of one of the CALLBACKS types: pass .pointer, then close() it.
export const callback = (type, fn) => new Deno.UnsafeCallback(CALLBACKS[type], fn);

// The address of a typed array's memory; the array must outlive its use.
export const pointer = (array) => Deno.UnsafePointer.of(array);
export const offset = (at, bytes) => Deno.UnsafePointer.offset(at, bytes);
// A pointer's address as a BigInt (0n for null), and back.
export const address = (at) => BigInt(Deno.UnsafePointer.value(at));
export const fromAddress = (value) => Deno.UnsafePointer.create(BigInt(value));
// length bytes of memory at a pointer, read and written in place.
export const bytesAt = (at, length) => new Uint8Array(Deno.UnsafePointerView.getArrayBuffer(at, length));
export const readCString = (at) => new Deno.UnsafePointerView(at).getCString();
export function readWide(at) {
    const view = new Deno.UnsafePointerView(at);
    return readUnits((i) => (WCHAR_SIZE === 2 ? view.getUint16(2 * i) : view.getUint32(4 * i)), WCHAR_SIZE);
}
