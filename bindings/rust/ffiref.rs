// SPDX-License-Identifier: MIT
//! ffiref for Rust through `libloading`: the library is loaded by path at run
//! time, not linked. Copy this file into a crate that depends on `libloading`
//! (0.7 or 0.8) and write `mod ffiref;`.
//!
//! ```ignore
//! let lib = unsafe { ffiref::Ffiref::load("/path/to/libffiref.so") }?;
//! assert_eq!(unsafe { (lib.sumStdCall)(2, 3) }, 5);
//! ```
//!
//! The packed records are `#[repr(C, packed)]`: read and write their fields by
//! value (`record.halfword`), never through a reference (E0793). Rust has no
//! bit-fields, so `BitStructure` holds its 3 bytes and encodes the fields from
//! the target's byte order, the allocation GCC uses on every ABI measured.
#![allow(non_snake_case, dead_code)]

use libloading::Library;
use std::ffi::c_void;
use std::os::raw::c_char;

/// `wchar_t` on Linux: a UTF-32 code point.
pub type WChar = u32;

#[repr(C, packed)]
#[derive(Clone, Copy, Default)]
pub struct SampleStructure {
    pub firstByte: i8,
    pub halfword: i16,
    pub firstWord: i32,
    pub secondWord: i32,
    pub secondByte: i8,
    pub thirdWord: i32,
    pub singleFloat: f32,
    pub firstDoubleword: f64,
    pub secondDoubleword: f64,
}

#[repr(C)]
#[derive(Clone, Copy)]
pub union UnionContent {
    pub intValue: i32,
    pub floatValue: f32,
    pub bytes: [u8; 4],
}

#[repr(C, packed)]
#[derive(Clone, Copy)]
pub struct UnionStructure {
    pub tag: u8,
    pub content: UnionContent,
}

/// The five bit-fields' values, as the header names them.
#[derive(Clone, Copy, Default, Debug, PartialEq, Eq)]
pub struct BitFields {
    pub oneBit: u32,
    pub twoBitsA: u32,
    pub threeBits: u32,
    pub twoBitsB: u32,
    pub tenBits: u32,
}

/// The fields in declaration order: name and width.
pub const BIT_FIELDS: [(&str, u32); 5] =
    [("oneBit", 1), ("twoBitsA", 2), ("threeBits", 3), ("twoBitsB", 2), ("tenBits", 10)];

#[repr(C, packed)]
#[derive(Clone, Copy, Default, Debug, PartialEq, Eq)]
pub struct BitStructure {
    pub bytes: [u8; 3],
}

impl BitFields {
    pub fn get(&self, name: &str) -> Option<u32> {
        Some(match name {
            "oneBit" => self.oneBit,
            "twoBitsA" => self.twoBitsA,
            "threeBits" => self.threeBits,
            "twoBitsB" => self.twoBitsB,
            "tenBits" => self.tenBits,
            _ => return None,
        })
    }

    pub fn set(&mut self, name: &str, value: u32) -> Option<()> {
        *match name {
            "oneBit" => &mut self.oneBit,
            "twoBitsA" => &mut self.twoBitsA,
            "threeBits" => &mut self.threeBits,
            "twoBitsB" => &mut self.twoBitsB,
            "tenBits" => &mut self.tenBits,
            _ => return None,
        } = value;
        Some(())
    }
}

impl BitStructure {
    /// Where each field's least significant bit sits in the 24 bits of the
    /// record read as one number in the target's byte order: GCC allocates
    /// from the least significant bit on little-endian ABIs, from the most
    /// significant on big-endian ones.
    fn shift(index: usize) -> u32 {
        let start: u32 = BIT_FIELDS[..index].iter().map(|f| f.1).sum();
        if cfg!(target_endian = "little") {
            start
        } else {
            24 - start - BIT_FIELDS[index].1
        }
    }

    fn word(&self) -> u32 {
        let b = self.bytes.map(u32::from);
        if cfg!(target_endian = "little") {
            b[0] | b[1] << 8 | b[2] << 16
        } else {
            b[0] << 16 | b[1] << 8 | b[2]
        }
    }

    /// Values wider than their field are cut to its width, as C does.
    pub fn new(fields: &BitFields) -> Self {
        let mut word = 0u32;
        for (index, (name, width)) in BIT_FIELDS.iter().enumerate() {
            word |= (fields.get(name).unwrap() & ((1 << width) - 1)) << Self::shift(index);
        }
        let b = word.to_be_bytes();
        let bytes = if cfg!(target_endian = "little") { [b[3], b[2], b[1]] } else { [b[1], b[2], b[3]] };
        BitStructure { bytes }
    }

    pub fn fields(&self) -> BitFields {
        let mut fields = BitFields::default();
        for (index, (name, width)) in BIT_FIELDS.iter().enumerate() {
            fields.set(name, (self.word() >> Self::shift(index)) & ((1 << width) - 1));
        }
        fields
    }
}

#[repr(C)]
pub struct KeyValueStructure {
    pub key: *mut i32,
    pub value: *const c_char,
}

#[repr(C)]
pub struct LinkedStructure {
    pub value: i32,
    pub next: *mut LinkedStructure,
}

pub type CalculateSumCallback = extern "C" fn(operand: i32) -> i32;
pub type CreateArrayCallback = extern "C" fn(first: i32, second: i32, third: i32, slot: *mut *mut i32);
pub type FillArrayCallback = extern "C" fn(start: i32, count: i32, array: *mut i32);

/// The exported names: 16 functions and the data object.
pub const EXPORTS: [&str; 17] = [
    "_data",
    "sumStdCall",
    "printStringCdeclCall",
    "copySampleStructure",
    "copyUnionStructure",
    "calculateSunFromBitStructure",
    "fillKeyValueStructure",
    "findValueByKey",
    "fillLinkedStructures",
    "findMinimum",
    "removeDuplicates",
    "calculateSum",
    "createArray",
    "fillArray",
    "removeDuplicatesFromString",
    "findLongest",
    "convert",
];

/// `char _data[13]`.
pub const DATA_SIZE: usize = 13;

/// The loaded library and its exports. The function pointers are valid while
/// this value lives.
pub struct Ffiref {
    library: Library,
    /// `_data`.
    pub data: *mut c_char,
    pub sumStdCall: unsafe extern "C" fn(a: i32, b: i32) -> i32,
    pub printStringCdeclCall: unsafe extern "C" fn(text: *const c_char) -> i32,
    pub copySampleStructure: unsafe extern "C" fn(source: *const SampleStructure, destination: *mut SampleStructure),
    pub copyUnionStructure: unsafe extern "C" fn(source: *const UnionStructure, destination: *mut UnionStructure),
    pub calculateSunFromBitStructure: unsafe extern "C" fn(record: *const BitStructure) -> i32,
    pub fillKeyValueStructure: unsafe extern "C" fn(record: *mut KeyValueStructure),
    pub findValueByKey:
        unsafe extern "C" fn(records: *const KeyValueStructure, count: i32, key: i32) -> *const c_char,
    pub fillLinkedStructures: unsafe extern "C" fn(head: *mut LinkedStructure),
    pub findMinimum: unsafe extern "C" fn(array: *const f64, count: i32) -> f64,
    pub removeDuplicates: unsafe extern "C" fn(array: *mut f64, count: *mut i32),
    pub calculateSum: unsafe extern "C" fn(callback: CalculateSumCallback, operand: i32) -> i32,
    pub createArray:
        unsafe extern "C" fn(first: i32, second: i32, third: i32, callback: CreateArrayCallback) -> *mut i32,
    pub fillArray: unsafe extern "C" fn(start: i32, count: i32, callback: FillArrayCallback) -> i32,
    pub removeDuplicatesFromString: unsafe extern "C" fn(input: *const c_char, output: *mut *mut c_char),
    pub findLongest: unsafe extern "C" fn(list: *const WChar) -> *const WChar,
    pub convert: unsafe extern "C" fn(list: *const WChar, output: *mut c_char),
    /// The C++ runtime's `operator delete(void *)`, for the nodes of `fillLinkedStructures`.
    pub operator_delete: unsafe extern "C" fn(pointer: *mut c_void),
    /// `operator delete[](void *)`, for the string of `removeDuplicatesFromString`.
    pub operator_delete_array: unsafe extern "C" fn(pointer: *mut c_void),
}

macro_rules! symbol {
    ($library:expr, $name:literal) => {
        *$library.get(concat!($name, "\0").as_bytes())?
    };
}

impl Ffiref {
    /// Loads the library by path and resolves every export.
    ///
    /// # Safety
    /// Loading runs the library's initialisers; `path` must be ffiref.
    pub unsafe fn load(path: &str) -> Result<Ffiref, libloading::Error> {
        let library = Library::new(path)?;
        Ok(Ffiref {
            data: symbol!(library, "_data"),
            sumStdCall: symbol!(library, "sumStdCall"),
            printStringCdeclCall: symbol!(library, "printStringCdeclCall"),
            copySampleStructure: symbol!(library, "copySampleStructure"),
            copyUnionStructure: symbol!(library, "copyUnionStructure"),
            calculateSunFromBitStructure: symbol!(library, "calculateSunFromBitStructure"),
            fillKeyValueStructure: symbol!(library, "fillKeyValueStructure"),
            findValueByKey: symbol!(library, "findValueByKey"),
            fillLinkedStructures: symbol!(library, "fillLinkedStructures"),
            findMinimum: symbol!(library, "findMinimum"),
            removeDuplicates: symbol!(library, "removeDuplicates"),
            calculateSum: symbol!(library, "calculateSum"),
            createArray: symbol!(library, "createArray"),
            fillArray: symbol!(library, "fillArray"),
            removeDuplicatesFromString: symbol!(library, "removeDuplicatesFromString"),
            findLongest: symbol!(library, "findLongest"),
            convert: symbol!(library, "convert"),
            // Found through the library's handle: dlsym searches its dependencies.
            operator_delete: symbol!(library, "_ZdlPv"),
            operator_delete_array: symbol!(library, "_ZdaPv"),
            library,
        })
    }

    /// The address of any symbol of the library, by name.
    pub fn address(&self, name: &str) -> Option<*mut c_void> {
        let name = format!("{}\0", name);
        unsafe { self.library.get::<*mut c_void>(name.as_bytes()).ok().map(|symbol| *symbol) }
    }
}

/// A wide string list in memory: each string and its zero, then one more zero.
pub fn wide_list<S: AsRef<str>>(strings: &[S]) -> Vec<WChar> {
    let mut list = Vec::new();
    for string in strings {
        list.extend(string.as_ref().chars().map(|c| c as WChar));
        list.push(0);
    }
    list.push(0);
    list
}

/// The code points of a zero-terminated wide string.
///
/// # Safety
/// `string` points at a zero-terminated wide string.
pub unsafe fn read_wide(string: *const WChar) -> Vec<WChar> {
    let mut points = Vec::new();
    while *string.add(points.len()) != 0 {
        points.push(*string.add(points.len()));
    }
    points
}
