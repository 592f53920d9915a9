// SPDX-License-Identifier: MIT
// ffiref for Bun through bun:ffi: the declarations and a loader. Copy this
// file with ffiref-records.js (the records as bytes); runner-bun.js beside it
// shows every export in use.
//
//   import * as ffiref from './ffiref-bun.js';
//   const lib = ffiref.load('/path/to/libffiref.so');
//   console.log(lib.sumStdCall(2, 3));
//
// Pointers are numbers (ffiref.pointer(typedArray) gives one, null is the
// null pointer); records are Uint8Arrays at the header's offsets
// (ffiref-records.js), since Bun has neither packed records nor bit-fields.
import { dlopen, JSCallback, ptr, read, toArrayBuffer, CString } from 'bun:ffi';
import { readWide as readUnits } from './ffiref-records.js';

export * from './ffiref-records.js';

export const version = Bun.version;
export const WINDOWS = process.platform === 'win32';
// Windows' wchar_t is a UTF-16 unit.
export const WCHAR_SIZE = WINDOWS ? 2 : 4;

const P = 'ptr';
export const CALLBACKS = {
    CalculateSumCallback: { args: ['i32'], returns: 'i32' },
    CreateArrayCallback: { args: ['i32', 'i32', 'i32', P], returns: 'void' },
    FillArrayCallback: { args: ['i32', 'i32', P], returns: 'void' },
};

export const SYMBOLS = {
    sumStdCall: { args: ['i32', 'i32'], returns: 'i32' },
    printStringCdeclCall: { args: [P], returns: 'i32' },
    copySampleStructure: { args: [P, P], returns: 'void' },
    copyUnionStructure: { args: [P, P], returns: 'void' },
    calculateSunFromBitStructure: { args: [P], returns: 'i32' },
    fillKeyValueStructure: { args: [P], returns: 'void' },
    findValueByKey: { args: [P, 'i32', 'i32'], returns: P },
    fillLinkedStructures: { args: [P], returns: 'void' },
    findMinimum: { args: [P, 'i32'], returns: 'f64' },
    removeDuplicates: { args: [P, P], returns: 'void' },
    calculateSum: { args: ['function', 'i32'], returns: 'i32' },
    createArray: { args: ['i32', 'i32', 'i32', 'function'], returns: P },
    fillArray: { args: ['i32', 'i32', 'function'], returns: 'i32' },
    // The string handed out is the caller's: release it with releaseArray.
    removeDuplicatesFromString: { args: [P, P], returns: 'void' },
    // The library's static buffer.
    findLongest: { args: [P], returns: P },
    convert: { args: [P, P], returns: 'void' },
    // Bun has no data symbols: char _data[13] is declared as a function that
    // is never called, for the address Bun resolved (its .ptr).
    _data: { args: [], returns: 'void' },
};

// Memory the library hands out comes from C++ operator new / new[]. On Linux
// the C++ runtime it needs has the matching operators, found through its
// handle by their mangled names; the Windows DLL carries its C++ runtime
// inside, whose operator new takes memory from the C runtime it shares
// (msvcrt.dll), so there that C runtime's free releases it.
const FREE = { args: [P], returns: 'void' };
const RELEASE = WINDOWS ? ['msvcrt.dll', { free: FREE }] : [null, { _ZdlPv: FREE, _ZdaPv: FREE }];

// Loads the library by path: its functions by name, data (the address of
// _data), release(pointer) for a node of fillLinkedStructures,
// releaseArray(pointer) for the string of removeDuplicatesFromString, and
// unload().
export function load(path) {
    const [runtime, release] = RELEASE;
    const library = dlopen(path, { ...SYMBOLS, ...(runtime ? {} : release) });
    const freeing = runtime ? dlopen(runtime, release) : library;
    const { _data, ...functions } = library.symbols;
    const { free, _ZdlPv = free, _ZdaPv = free } = freeing.symbols;
    return {
        ...functions, data: _data.ptr, release: _ZdlPv, releaseArray: _ZdaPv,
        unload: () => [...new Set([library, freeing])].forEach((opened) => opened.close()),
    };
}

// A callback of one of the CALLBACKS types: pass .pointer, then close() it.
export function callback(type, fn) {
    const made = new JSCallback(fn, CALLBACKS[type]);
    return { pointer: made.ptr, close: () => made.close() };
}

// The address of a typed array's memory; the array must outlive its use.
export const pointer = (array) => ptr(array);
export const offset = (at, bytes) => at + bytes;
// A pointer's address as a BigInt (0n for null), and back.
export const address = (at) => BigInt(at ?? 0);
export const fromAddress = (value) => Number(value);
// length bytes of memory at a pointer, read and written in place.
export const bytesAt = (at, length) => new Uint8Array(toArrayBuffer(at, 0, length));
export const readCString = (at) => new CString(at).toString();
export const readWide = (at) => readUnits((i) => (WCHAR_SIZE === 2 ? read.u16(at, 2 * i) : read.u32(at, 4 * i)),
    WCHAR_SIZE);
