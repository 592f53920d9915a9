// SPDX-License-Identifier: MIT
// The records of ffiref as bytes at the header's offsets, for JavaScript FFIs
// that have neither packed records nor bit-fields (Deno, Bun): a record is a
// Uint8Array that the functions take by address. Both bindings beside this
// file import it; copy it with the one you use.
//
//   const record = encodeRecord('SampleStructure', { firstByte: 1, singleFloat: 1.5 });
//   decodeRecord('SampleStructure', record).singleFloat; // 1.5
//
// Deno and Bun exist for 64-bit little-endian processors only, where pointers
// take 8 bytes.

export const POINTER_SIZE = 8;
export const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// Field -> [offset, DataView type, count]; 'content.intValue' is a member of
// the union at offset 1, and 'content' the union as a whole.
export const RECORDS = {
    SampleStructure: {
        size: 36, alignment: 1, fields: {
            firstByte: [0, 'Int8'], halfword: [1, 'Int16'], firstWord: [3, 'Int32'], secondWord: [7, 'Int32'],
            secondByte: [11, 'Int8'], thirdWord: [12, 'Int32'], singleFloat: [16, 'Float32'],
            firstDoubleword: [20, 'Float64'], secondDoubleword: [28, 'Float64'],
        },
    },
    UnionStructure: {
        size: 5, alignment: 1, fields: {
            tag: [0, 'Uint8'], content: [1, 'Uint8', 4],
            'content.intValue': [1, 'Int32'], 'content.floatValue': [1, 'Float32'], 'content.bytes': [1, 'Uint8', 4],
        },
    },
    KeyValueStructure: {
        size: 2 * POINTER_SIZE, alignment: POINTER_SIZE,
        fields: { key: [0, 'BigUint64'], value: [POINTER_SIZE, 'BigUint64'] },
    },
    LinkedStructure: {
        size: 2 * POINTER_SIZE, alignment: POINTER_SIZE,
        fields: { value: [0, 'Int32'], next: [POINTER_SIZE, 'BigUint64'] },
    },
};

export const TYPE_SIZES = { Int8: 1, Uint8: 1, Int16: 2, Int32: 4, Float32: 4, Float64: 8, BigUint64: 8 };

function field(name, key) {
    const place = RECORDS[name].fields[key];
    if (!place) throw new Error(`${name} has no field ${key}`);
    return place;
}

// Writes values (pointers as BigInt addresses, arrays for arrays) into bytes
// at offset at; returns bytes.
export function encodeRecord(name, values, bytes = new Uint8Array(RECORDS[name].size), at = 0) {
    const view = new DataView(bytes.buffer, bytes.byteOffset + at, RECORDS[name].size);
    for (const [key, value] of Object.entries(values)) {
        const [offset, type, count] = field(name, key);
        if (count) value.forEach((item, i) => view['set' + type](offset + i * TYPE_SIZES[type], item));
        else view['set' + type](offset, value, LITTLE_ENDIAN);
    }
    return bytes;
}

// Every field of the record in bytes at offset at.
export function decodeRecord(name, bytes, at = 0) {
    const view = new DataView(bytes.buffer, bytes.byteOffset + at, RECORDS[name].size);
    const values = {};
    for (const [key, [offset, type, count]] of Object.entries(RECORDS[name].fields)) {
        values[key] = count ? Array.from({ length: count }, (_, i) => view['get' + type](offset + i * TYPE_SIZES[type]))
            : view['get' + type](offset, LITTLE_ENDIAN);
    }
    return values;
}

// BitStructure's five bit-fields as GCC allocates them on a little-endian
// ABI: byte 0 from bit 0 upwards, tenBits in byte 1 (low 8 bits) and bits
// 0-1 of byte 2.
export const BIT_FIELDS = [['oneBit', 1], ['twoBitsA', 2], ['threeBits', 3], ['twoBitsB', 2], ['tenBits', 10]];
export const BIT_STRUCTURE_SIZE = 3;

export function encodeBitStructure(values) {
    const bytes = new Uint8Array(BIT_STRUCTURE_SIZE);
    let position = 0;
    for (const [name, width] of BIT_FIELDS) {
        const value = (values[name] ?? 0) & ((1 << width) - 1);
        if (name === 'tenBits') bytes.set([value & 0xff, value >> 8], 1);
        else bytes[0] |= value << position;
        position += width;
    }
    return bytes;
}

export function decodeBitStructure(bytes) {
    const values = {};
    let position = 0;
    for (const [name, width] of BIT_FIELDS) {
        values[name] = name === 'tenBits' ? bytes[1] | ((bytes[2] & 3) << 8) : (bytes[0] >> position) & ((1 << width) - 1);
        position += width;
    }
    return values;
}

// A wide string list in memory: each string and its zero wchar_t, then one
// more zero; wchar_t is a UTF-32 unit (4 bytes) on Linux, a UTF-16 unit on
// Windows (the JavaScript string's own units).
export function wideList(strings, wcharSize) {
    const text = strings.map((item) => item + '\0').join('') + '\0';
    return wcharSize === 2 ? Uint16Array.from({ length: text.length }, (_, i) => text.charCodeAt(i))
        : Uint32Array.from(text, (character) => character.codePointAt(0));
}

// The wide string whose units unitAt(0), unitAt(1), ... gives, up to the zero.
export function readWide(unitAt, wcharSize) {
    const units = [];
    for (let i = 0, unit; (unit = unitAt(i)) !== 0; i++) units.push(unit);
    return wcharSize === 2 ? String.fromCharCode(...units) : String.fromCodePoint(...units);
}
