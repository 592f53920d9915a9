// SPDX-License-Identifier: MIT
//! Runs ffiref's case table through the Rust binding (ffiref.rs, libloading),
//! in this one process.
//!
//!   runner --library PREFIX/lib/libffiref.so \
//!     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
//!     --cases PREFIX/share/ffiref/cases.json [--results out.jsonl] [--known-faults F]
//!
//! Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
//! FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
//! failed, 1 when one did, 2 when the run could not start.

mod ffiref;

use ffiref::{BitFields, BitStructure, Ffiref, KeyValueStructure, LinkedStructure, SampleStructure, UnionStructure};
use serde_json::{json, Map, Value};
use std::cell::{Cell, RefCell};
use std::ffi::{c_void, CStr};
use std::io::{Read, Write};
use std::mem::{align_of, size_of, MaybeUninit};
use std::os::raw::{c_char, c_int};
use std::os::unix::io::AsRawFd;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::ptr::addr_of;

const FFI_NAME: &str = "rust";
/// rustc's version and libloading's, as the build found them (build.rs).
const FFI_VERSION: &str = concat!(env!("FFIREF_RUSTC_VERSION"), " (libloading ", env!("FFIREF_LIBLOADING_VERSION"), ")");

/// Cases Rust cannot express, with the reason. None.
const SKIPS: [(&str, &str); 0] = [];

extern "C" {
    fn fflush(stream: *mut c_void) -> c_int;
    fn dup(fd: c_int) -> c_int;
    fn dup2(from: c_int, to: c_int) -> c_int;
    fn close(fd: c_int) -> c_int;
    fn setlocale(category: c_int, locale: *const c_char) -> *mut c_char;
}
/// glibc's LC_CTYPE.
const LC_CTYPE: c_int = 0;

/// Why a case did not pass: a check with the values results show, or an error.
enum Failure {
    Check { what: String, expected: Value, actual: Value },
    Error(String),
}
type Outcome<T = ()> = Result<T, Failure>;

impl From<String> for Failure {
    fn from(message: String) -> Self {
        Failure::Error(message)
    }
}

fn error<T>(message: impl Into<String>) -> Outcome<T> {
    Err(Failure::Error(message.into()))
}

fn check<T: PartialEq + Into<Value>>(what: &str, expected: T, actual: T) -> Outcome {
    if expected == actual {
        return Ok(());
    }
    Err(Failure::Check { what: what.into(), expected: expected.into(), actual: actual.into() })
}

fn check_bytes(what: &str, expected: &[u8], actual: &[u8]) -> Outcome {
    check(what, hex(expected), hex(actual))
}

// ---------------------------------------------------------------- values

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{:02X}", b)).collect::<Vec<_>>().join(" ")
}

fn unhex(value: &Value) -> Outcome<Vec<u8>> {
    let text = value.as_str().ok_or_else(|| format!("not hexadecimal bytes: {}", value))?;
    let words: Vec<&str> = text.split(' ').filter(|w| !text.is_empty() || !w.is_empty()).collect();
    words
        .iter()
        .map(|w| match (w.len(), u8::from_str_radix(w, 16)) {
            (2, Ok(b)) if w.chars().all(|c| !c.is_ascii_lowercase()) => Ok(b),
            _ => error(format!("not hexadecimal bytes: {:?}", text)),
        })
        .collect()
}

fn int32(value: &Value) -> Outcome<i32> {
    match value.as_i64() {
        Some(n) if i32::try_from(n).is_ok() => Ok(n as i32),
        _ => error(format!("not a 32-bit integer: {}", value)),
    }
}

/// The digits of a double or float written as its bits ("0x" and 16 or 8 hexadecimal digits).
fn bits(value: &Value) -> Option<&str> {
    let digits = value.as_str()?.strip_prefix("0x")?;
    let hexadecimal = digits.chars().all(|c| c.is_ascii_hexdigit());
    if hexadecimal && (digits.len() == 8 || digits.len() == 16) {
        Some(digits)
    } else {
        None
    }
}

/// A double of the table; a float's bits give that float exactly.
fn double(value: &Value) -> Outcome<f64> {
    if let Some(n) = value.as_f64() {
        return Ok(n);
    }
    if let Some(digits) = bits(value) {
        let word = u64::from_str_radix(digits, 16).unwrap();
        return Ok(if digits.len() == 16 { f64::from_bits(word) } else { f32::from_bits(word as u32) as f64 });
    }
    match value.as_str() {
        Some("nan") => Ok(f64::NAN),
        Some("inf") => Ok(f64::INFINITY),
        Some("-inf") => Ok(f64::NEG_INFINITY),
        Some("-0") => Ok(-0.0),
        _ => error(format!("not a double: {}", value)),
    }
}

/// A float of the table: its bits go into memory as they are (no trip through a double).
fn float(value: &Value) -> Outcome<f32> {
    match bits(value) {
        Some(digits) if digits.len() == 8 => Ok(f32::from_bits(u32::from_str_radix(digits, 16).unwrap())),
        _ => Ok(double(value)? as f32),
    }
}

fn show_double(x: f64) -> Value {
    if x.is_nan() {
        json!("nan")
    } else if x.is_infinite() {
        json!(if x > 0.0 { "inf" } else { "-inf" })
    } else if x == 0.0 && x.is_sign_negative() {
        json!("-0")
    } else {
        json!(x)
    }
}

fn same_double(a: f64, b: f64) -> bool {
    if a.is_nan() || b.is_nan() {
        return a.is_nan() && b.is_nan();
    }
    a == b && a.is_sign_negative() == b.is_sign_negative()
}

/// Compares a double read back with the table's value; `digits` is 8 for a float.
fn check_double(what: &str, expected: &Value, actual: f64, digits: usize) -> Outcome {
    if let Some(want) = bits(expected) {
        let got = if digits == 16 {
            format!("0x{:016X}", actual.to_bits())
        } else {
            format!("0x{:08X}", (actual as f32).to_bits())
        };
        return check(what, format!("0x{}", want.to_uppercase()), got);
    }
    let mut want = double(expected)?;
    if digits == 8 {
        want = want as f32 as f64;
    }
    if same_double(want, actual) {
        return Ok(());
    }
    Err(Failure::Check { what: what.into(), expected: show_double(want), actual: show_double(actual) })
}

/// A float's bits as the table writes them: checked bit for bit where the table gives bits.
fn check_float(what: &str, expected: &Value, actual: f32) -> Outcome {
    match bits(expected) {
        Some(want) if want.len() == 8 => {
            check(what, format!("0x{}", want.to_uppercase()), format!("0x{:08X}", actual.to_bits()))
        }
        _ => check_double(what, expected, actual as f64, 8),
    }
}

fn show_address<T>(pointer: *const T) -> String {
    if pointer.is_null() {
        "null".into()
    } else {
        format!("0x{:x}", pointer as usize)
    }
}

/// The raw bytes of a value.
fn bytes_of<T>(value: &T) -> Vec<u8> {
    unsafe { std::slice::from_raw_parts(value as *const T as *const u8, size_of::<T>()).to_vec() }
}

/// A record read from bytes (of at least its size).
fn from_bytes<T: Copy>(bytes: &[u8]) -> Outcome<T> {
    if bytes.len() < size_of::<T>() {
        return error(format!("{} bytes, the record has {}", bytes.len(), size_of::<T>()));
    }
    Ok(unsafe { std::ptr::read_unaligned(bytes.as_ptr() as *const T) })
}

// ---------------------------------------------------------------- case data

fn key<'a>(case: &'a Value, name: &str) -> Outcome<&'a Value> {
    case.get(name).ok_or_else(|| Failure::Error(format!("missing key {}", name)))
}

/// A case holds its name, `required` and exactly one of each `either` pair (KEY, KEY_hex).
fn keys(case: &Value, required: &[&str], either: &[&str]) -> Outcome {
    let object = case.as_object().ok_or_else(|| "a case is an object".to_string())?;
    for name in object.keys() {
        // on_windows applies on Windows ABIs only, where this runner never runs.
        let known = name == "name"
            || name == "on_windows"
            || required.contains(&name.as_str())
            || either.iter().any(|e| name == e || *name == format!("{}_hex", e));
        if !known {
            return error(format!("unknown key {}", name));
        }
    }
    for name in required {
        key(case, name)?;
    }
    for name in either {
        if object.contains_key(*name) == object.contains_key(&format!("{}_hex", name)) {
            return error(format!("needs exactly one of {}, {}_hex", name, name));
        }
    }
    Ok(())
}

/// A narrow string's bytes, given as ASCII (KEY) or as hexadecimal (KEY_hex).
fn narrow(case: &Value, name: &str) -> Outcome<Vec<u8>> {
    let bytes = match case.get(name) {
        Some(text) => {
            let text = text.as_str().ok_or_else(|| format!("{} is not a string", name))?;
            if !text.bytes().all(|b| (1..0x80).contains(&b)) {
                return error(format!("{} is not ASCII without a zero", name));
            }
            text.as_bytes().to_vec()
        }
        None => unhex(key(case, &format!("{}_hex", name))?)?,
    };
    Ok(bytes)
}

/// Zero-terminated: a narrow string never holds a zero byte.
fn cstring(bytes: &[u8]) -> Outcome<Vec<u8>> {
    if bytes.contains(&0) {
        return error("a narrow string holds no zero byte");
    }
    Ok([bytes, &[0u8][..]].concat())
}

fn array<'a>(case: &'a Value, name: &str) -> Outcome<&'a Vec<Value>> {
    key(case, name)?.as_array().ok_or_else(|| Failure::Error(format!("{} is not an array", name)))
}

fn int32s(case: &Value, name: &str) -> Outcome<Vec<i32>> {
    array(case, name)?.iter().map(int32).collect()
}

fn doubles(case: &Value, name: &str) -> Outcome<Vec<f64>> {
    array(case, name)?.iter().map(double).collect()
}

fn boolean(case: &Value, name: &str) -> Outcome<bool> {
    key(case, name)?.as_bool().ok_or_else(|| Failure::Error(format!("{} is not true or false", name)))
}

// ---------------------------------------------------------------- records and fields

/// The offset and size of a field, from the record's declaration.
macro_rules! place {
    ($record:ty, $($field:tt)+) => {{
        fn size_of_pointee<T>(_: *const T) -> usize {
            size_of::<T>()
        }
        let record = MaybeUninit::<$record>::uninit();
        let base = record.as_ptr();
        let field = unsafe { addr_of!((*base).$($field)+) };
        (field as usize - base as usize, size_of_pointee(field))
    }};
}

/// (size, alignment, fields) of a record as the binding declares it.
fn declared_record(name: &str) -> Outcome<(usize, usize, Vec<(&'static str, (usize, usize))>)> {
    Ok(match name {
        "SampleStructure" => (
            size_of::<SampleStructure>(),
            align_of::<SampleStructure>(),
            vec![
                ("firstByte", place!(SampleStructure, firstByte)),
                ("halfword", place!(SampleStructure, halfword)),
                ("firstWord", place!(SampleStructure, firstWord)),
                ("secondWord", place!(SampleStructure, secondWord)),
                ("secondByte", place!(SampleStructure, secondByte)),
                ("thirdWord", place!(SampleStructure, thirdWord)),
                ("singleFloat", place!(SampleStructure, singleFloat)),
                ("firstDoubleword", place!(SampleStructure, firstDoubleword)),
                ("secondDoubleword", place!(SampleStructure, secondDoubleword)),
            ],
        ),
        "UnionStructure" => (
            size_of::<UnionStructure>(),
            align_of::<UnionStructure>(),
            vec![("tag", place!(UnionStructure, tag)), ("content", place!(UnionStructure, content))],
        ),
        "KeyValueStructure" => (
            size_of::<KeyValueStructure>(),
            align_of::<KeyValueStructure>(),
            vec![("key", place!(KeyValueStructure, key)), ("value", place!(KeyValueStructure, value))],
        ),
        "LinkedStructure" => (
            size_of::<LinkedStructure>(),
            align_of::<LinkedStructure>(),
            vec![("value", place!(LinkedStructure, value)), ("next", place!(LinkedStructure, next))],
        ),
        _ => return error(format!("no declaration of record {}", name)),
    })
}

/// The union's members, each at offset 0 of the union.
fn declared_members() -> Vec<(&'static str, (usize, usize))> {
    vec![
        ("intValue", place!(ffiref::UnionContent, intValue)),
        ("floatValue", place!(ffiref::UnionContent, floatValue)),
        ("bytes", place!(ffiref::UnionContent, bytes)),
    ]
}

fn set_sample_field(record: &mut SampleStructure, field: &str, value: &Value) -> Outcome {
    let integer = || value.as_i64().ok_or_else(|| Failure::Error(format!("{} is not an integer", field)));
    match field {
        "firstByte" => record.firstByte = i8::try_from(integer()?).map_err(|_| format!("{} out of range", field))?,
        "halfword" => record.halfword = i16::try_from(integer()?).map_err(|_| format!("{} out of range", field))?,
        "firstWord" => record.firstWord = int32(value)?,
        "secondWord" => record.secondWord = int32(value)?,
        "secondByte" => record.secondByte = i8::try_from(integer()?).map_err(|_| format!("{} out of range", field))?,
        "thirdWord" => record.thirdWord = int32(value)?,
        "singleFloat" => record.singleFloat = float(value)?,
        "firstDoubleword" => record.firstDoubleword = double(value)?,
        "secondDoubleword" => record.secondDoubleword = double(value)?,
        _ => return error(format!("SampleStructure has no field {}", field)),
    }
    Ok(())
}

fn check_sample_field(record: &SampleStructure, field: &str, value: &Value) -> Outcome {
    let what = format!("{} read back", field);
    let r = *record;
    let integer = |actual: i64| check(&what, value.clone(), json!(actual));
    match field {
        "firstByte" => integer(r.firstByte as i64),
        "halfword" => integer(r.halfword as i64),
        "firstWord" => integer(r.firstWord as i64),
        "secondWord" => integer(r.secondWord as i64),
        "secondByte" => integer(r.secondByte as i64),
        "thirdWord" => integer(r.thirdWord as i64),
        "singleFloat" => check_float(&what, value, r.singleFloat),
        "firstDoubleword" => check_double(&what, value, r.firstDoubleword, 16),
        "secondDoubleword" => check_double(&what, value, r.secondDoubleword, 16),
        _ => error(format!("SampleStructure has no field {}", field)),
    }
}

/// Writes a union member (`intValue`, `floatValue`, `bytes`) or the tag.
fn set_union_field(record: &mut UnionStructure, field: &str, value: &Value) -> Outcome {
    match field.strip_prefix("content.").unwrap_or(field) {
        "tag" => record.tag = u8::try_from(value.as_u64().unwrap_or(256)).map_err(|_| "tag: not a byte".to_string())?,
        "intValue" => record.content = ffiref::UnionContent { intValue: int32(value)? },
        "floatValue" => record.content = ffiref::UnionContent { floatValue: float(value)? },
        "bytes" => {
            let list = value.as_array().ok_or_else(|| "bytes: not an array".to_string())?;
            let bytes: Vec<u8> = list.iter().filter_map(|b| b.as_u64().and_then(|b| u8::try_from(b).ok())).collect();
            let bytes: [u8; 4] = bytes.try_into().map_err(|_| "bytes: four bytes".to_string())?;
            record.content = ffiref::UnionContent { bytes };
        }
        other => return error(format!("UnionStructure has no member {}", other)),
    }
    Ok(())
}

fn check_union_field(record: &UnionStructure, field: &str, value: &Value) -> Outcome {
    let what = format!("{} read back", field);
    let content = record.content;
    unsafe {
        match field.strip_prefix("content.").unwrap_or(field) {
            "tag" => check(&what, value.clone(), json!(record.tag)),
            "intValue" => check(&what, value.clone(), json!(content.intValue)),
            "floatValue" => check_float(&what, value, content.floatValue),
            "bytes" => check(&what, value.clone(), json!(content.bytes)),
            other => error(format!("UnionStructure has no member {}", other)),
        }
    }
}

fn bit_fields(values: &Value) -> Outcome<BitFields> {
    let object = values.as_object().ok_or_else(|| "values: not an object".to_string())?;
    let mut fields = BitFields::default();
    for (name, value) in object {
        let value = value.as_u64().and_then(|v| u32::try_from(v).ok()).ok_or_else(|| format!("{}: not unsigned", name))?;
        fields.set(name, value).ok_or_else(|| format!("BitStructure has no field {}", name))?;
    }
    Ok(fields)
}

fn bit_values(fields: &BitFields, names: &[&str]) -> Value {
    let map: Map<String, Value> = names.iter().map(|name| (name.to_string(), json!(fields.get(name)))).collect();
    Value::Object(map)
}

// ---------------------------------------------------------------- stdout and callbacks

/// What the library wrote to file descriptor 1 while `call` ran.
fn capture_stdout<T>(call: impl FnOnce() -> T) -> Outcome<(T, Vec<u8>)> {
    let path = std::env::temp_dir().join(format!("ffiref-rust-stdout-{}", std::process::id()));
    let mut file = std::fs::OpenOptions::new().read(true).write(true).create(true).truncate(true).open(&path)
        .map_err(|e| format!("{}: {}", path.display(), e))?;
    let _ = std::fs::remove_file(&path);
    std::io::stdout().flush().ok();
    unsafe {
        fflush(std::ptr::null_mut());
        let saved = dup(1);
        if saved < 0 || dup2(file.as_raw_fd(), 1) < 0 {
            return error("cannot point descriptor 1 at a file");
        }
        let result = call();
        fflush(std::ptr::null_mut());
        dup2(saved, 1);
        close(saved);
        let mut printed = Vec::new();
        use std::io::Seek;
        file.seek(std::io::SeekFrom::Start(0)).map_err(|e| e.to_string())?;
        file.read_to_end(&mut printed).map_err(|e| e.to_string())?;
        Ok((result, printed))
    }
}

thread_local! {
    /// What the current case's callback saw, and what it is to do.
    static CALLS: RefCell<Vec<Vec<Value>>> = RefCell::new(Vec::new());
    static ADD: Cell<i32> = Cell::new(0);
    static STORE: RefCell<Vec<i32>> = RefCell::new(Vec::new());
    static STORE_ADDRESS: Cell<usize> = Cell::new(0);
    static CALLBACK_ERROR: RefCell<Option<String>> = RefCell::new(None);
}

/// Runs a callback's body without letting a panic unwind into the library's
/// C frames: the panic is kept for the case and `neutral` returned.
fn guarded<T>(neutral: T, body: impl FnOnce() -> T) -> T {
    catch_unwind(AssertUnwindSafe(body)).unwrap_or_else(|panic| {
        CALLBACK_ERROR.with(|e| *e.borrow_mut() = Some(panic_message(&panic)));
        neutral
    })
}

fn start_callback() {
    CALLS.with(|c| c.borrow_mut().clear());
    CALLBACK_ERROR.with(|e| *e.borrow_mut() = None);
}

/// The calls the callback saw; an error in it fails the case.
fn callback_calls() -> Outcome<Value> {
    if let Some(message) = CALLBACK_ERROR.with(|e| e.borrow_mut().take()) {
        return error(format!("in the callback: {}", message));
    }
    Ok(json!(CALLS.with(|c| c.borrow().clone())))
}

extern "C" fn add_operand(operand: i32) -> i32 {
    guarded(0, || {
        CALLS.with(|c| c.borrow_mut().push(vec![json!(operand)]));
        operand.wrapping_add(ADD.with(Cell::get))
    })
}

extern "C" fn store_array(first: i32, second: i32, third: i32, slot: *mut *mut i32) {
    guarded((), || {
        let held = unsafe { *slot };
        CALLS.with(|c| c.borrow_mut().push(vec![json!(first), json!(second), json!(third), json!(show_address(held))]));
        let address = STORE_ADDRESS.with(Cell::get);
        if address != 0 {
            unsafe { *slot = address as *mut i32 };
        }
    })
}

extern "C" fn fill_array(start: i32, count: i32, array: *mut i32) {
    guarded((), || {
        CALLS.with(|c| c.borrow_mut().push(vec![json!(start), json!(count)]));
        STORE.with(|store| {
            for (i, value) in store.borrow().iter().enumerate() {
                unsafe { *array.add(i) = *value };
            }
        })
    })
}

fn panic_message(panic: &Box<dyn std::any::Any + Send>) -> String {
    if let Some(text) = panic.downcast_ref::<&str>() {
        text.to_string()
    } else if let Some(text) = panic.downcast_ref::<String>() {
        text.clone()
    } else {
        "a panic".into()
    }
}

// ---------------------------------------------------------------- the run

struct Runner {
    lib: Ffiref,
    layout: Value,
    big_endian: bool,
    first_longest: Cell<usize>,
}

impl Runner {
    fn image(&self, case: &Value) -> Outcome<Vec<u8>> {
        unhex(key(key(case, "image")?, if self.big_endian { "big" } else { "little" })?)
    }

    fn measured(&self, record: &str) -> Outcome<&Value> {
        key(key(&self.layout, "records")?, record)
    }

    // --- the runner's own cases

    fn export_found(&self, name: &str) -> Outcome {
        if self.lib.address(name).is_none() {
            return check(&format!("{} in the library", name), "found", "missing");
        }
        if !ffiref::EXPORTS.contains(&name) {
            return check(&format!("{} declared by the binding", name), "declared", "not declared");
        }
        Ok(())
    }

    fn layout_scalar(&self, name: &str, declared: Value) -> Outcome {
        check(name, key(&self.layout, name)?.clone(), declared)
    }

    fn layout_record(&self, name: &str) -> Outcome {
        let measured = self.measured(name)?;
        let (size, alignment, fields) = declared_record(name)?;
        check("size", key(measured, "size")?.clone(), json!(size))?;
        check("alignment", key(measured, "alignment")?.clone(), json!(alignment))?;
        let places = key(measured, "fields")?.as_object().ok_or_else(|| "fields: not an object".to_string())?;
        let mut names: Vec<&str> = fields.iter().map(|f| f.0).collect();
        names.sort_unstable();
        check("fields", json!(places.keys().collect::<Vec<_>>()), json!(names))?;
        for (field, (offset, size)) in &fields {
            let place = key(&places[*field], "offset").map(|_| &places[*field])?;
            check(&format!("{} offset", field), key(place, "offset")?.clone(), json!(offset))?;
            check(&format!("{} size", field), key(place, "size")?.clone(), json!(size))?;
            if let Some(members) = place.get("members") {
                for (member, (offset, size)) in declared_members() {
                    let at = key(members, member)?;
                    check(&format!("{}.{} offset", field, member), key(at, "offset")?.clone(), json!(offset))?;
                    check(&format!("{}.{} size", field, member), key(at, "size")?.clone(), json!(size))?;
                }
            }
        }
        Ok(())
    }

    fn layout_bit_structure(&self) -> Outcome {
        let measured = self.measured("BitStructure")?;
        check("size", key(measured, "size")?.clone(), json!(size_of::<BitStructure>()))?;
        check("alignment", key(measured, "alignment")?.clone(), json!(align_of::<BitStructure>()))?;
        check("array stride", key(measured, "size")?.clone(), json!(size_of::<[BitStructure; 2]>() / 2))?;
        let fields = key(measured, "fields")?.as_object().ok_or_else(|| "fields: not an object".to_string())?;
        let mut names: Vec<&str> = ffiref::BIT_FIELDS.iter().map(|f| f.0).collect();
        names.sort_unstable();
        check("fields", json!(fields.keys().collect::<Vec<_>>()), json!(names))
    }

    /// The record's bytes with `value` in `field` alone, as the layout JSON's
    /// segments place it: the field's bits, most significant first, fill each
    /// segment from high_bit down to low_bit.
    fn segments_image(&self, field: &str, value: u32) -> Outcome<Vec<u8>> {
        let measured = self.measured("BitStructure")?;
        let size = key(measured, "size")?.as_u64().ok_or_else(|| "size: not a number".to_string())? as usize;
        let place = key(key(measured, "fields")?, field)?;
        let mut remaining = key(place, "width")?.as_i64().unwrap_or(0);
        let mut bytes = vec![0u8; size];
        for segment in array(place, "segments")? {
            let number = |name: &str| key(segment, name).map(|v| v.as_i64().unwrap_or(-1));
            let (byte, high, low) = (number("byte")?, number("high_bit")?, number("low_bit")?);
            let count = high - low + 1;
            remaining -= count;
            if remaining < 0 || byte < 0 || byte as usize >= size || low < 0 || high > 7 {
                return error(format!("{}: segments do not fit the record and the width", field));
            }
            bytes[byte as usize] |= (((value >> remaining) & ((1 << count) - 1)) << low) as u8;
        }
        if remaining != 0 {
            return error(format!("{}: segments hold {} bits fewer than its width", field, remaining));
        }
        Ok(bytes)
    }

    fn layout_bit_field(&self, field: &str) -> Outcome {
        let width = key(key(key(self.measured("BitStructure")?, "fields")?, field)?, "width")?.clone();
        let declared = ffiref::BIT_FIELDS.iter().find(|f| f.0 == field).map(|f| f.1);
        check("width", width, json!(declared))?;
        let width = declared.unwrap();
        let largest = (1u32 << width) - 1;
        // A pattern that does not repeat tells segments taken in the wrong
        // order; each bit alone places every bit.
        let mut values = vec![largest, (0b10_1101_0011 & largest) | 1];
        values.extend((0..width).map(|bit| 1 << bit));
        let names: Vec<&str> = ffiref::BIT_FIELDS.iter().map(|f| f.0).collect();
        for value in values {
            let mut only = BitFields::default();
            only.set(field, value);
            let expected = self.segments_image(field, value)?;
            check_bytes(&format!("{} = {}", field, value), &expected, &BitStructure::new(&only).bytes)?;
            let read = from_bytes::<BitStructure>(&expected)?.fields();
            check(&format!("{} = {} read back", field, value), bit_values(&only, &names), bit_values(&read, &names))?;
        }
        Ok(())
    }

    fn layout_sample(&self, sample: &Value) -> Outcome {
        let bytes = unhex(key(sample, "bytes")?)?;
        let values = key(sample, "values")?;
        let object = values.as_object().ok_or_else(|| "values: not an object".to_string())?;
        match key(sample, "record")?.as_str() {
            Some("BitStructure") => {
                let fields = bit_fields(values)?;
                check_bytes("bytes", &bytes, &BitStructure::new(&fields).bytes)?;
                let names: Vec<&str> = object.keys().map(String::as_str).collect();
                let read = from_bytes::<BitStructure>(&bytes)?.fields();
                check("read back", values.clone(), bit_values(&read, &names))?;
                if let Some(sum) = sample.get("sum") {
                    let record = from_bytes::<BitStructure>(&bytes)?;
                    check("sum", sum.clone(), json!(unsafe { (self.lib.calculateSunFromBitStructure)(&record) }))?;
                }
                Ok(())
            }
            Some("SampleStructure") => {
                let mut record = SampleStructure::default();
                for (field, value) in object {
                    set_sample_field(&mut record, field, value)?;
                }
                check_bytes("bytes", &bytes, &bytes_of(&record))?;
                let read = from_bytes::<SampleStructure>(&bytes)?;
                object.iter().try_for_each(|(field, value)| check_sample_field(&read, field, value))
            }
            Some("UnionStructure") => {
                let mut record = UnionStructure { tag: 0, content: ffiref::UnionContent { intValue: 0 } };
                for (field, value) in object {
                    set_union_field(&mut record, field, value)?;
                }
                check_bytes("bytes", &bytes, &bytes_of(&record))?;
                let read = from_bytes::<UnionStructure>(&bytes)?;
                object.iter().try_for_each(|(field, value)| check_union_field(&read, field, value))
            }
            other => error(format!("no sample code for record {:?}", other)),
        }
    }

    // --- the table's cases, one method per export

    fn sum_std_call(&self, c: &Value) -> Outcome {
        keys(c, &["a", "b", "expect"], &[])?;
        let result = unsafe { (self.lib.sumStdCall)(int32(&c["a"])?, int32(&c["b"])?) };
        check("result", int32(&c["expect"])?, result)
    }

    fn print_string_cdecl_call(&self, c: &Value) -> Outcome {
        keys(c, &[], &["text", "stdout"])?;
        let text = cstring(&narrow(c, "text")?)?;
        let (result, printed) = capture_stdout(|| unsafe { (self.lib.printStringCdeclCall)(text.as_ptr() as *const c_char) })?;
        check_bytes("stdout", &narrow(c, "stdout")?, &printed)?;
        if result < 0 {
            return check("result", json!("not negative"), json!(result));
        }
        Ok(())
    }

    fn data(&self, c: &Value) -> Outcome {
        keys(c, &["initial", "size", "alignment", "write"], &[])?;
        let initial = narrow(&json!({"initial": c["initial"]}), "initial")?;
        let written = narrow(&json!({"write": c["write"]}), "write")?;
        let size = key(c, "size")?.as_u64().ok_or_else(|| "size: not a count".to_string())? as usize;
        let alignment = key(c, "alignment")?.as_u64().filter(|a| *a > 0).ok_or_else(|| "alignment: not a count".to_string())?;
        if initial.len() >= size || written.len() >= size {
            return error("initial or write longer than size");
        }
        check("size as the binding declares it", size, ffiref::DATA_SIZE)?;
        let address = self.lib.data as *mut u8;
        check(&format!("address modulo {}", alignment), 0, address as u64 % alignment)?;
        let read = |length: usize| unsafe {
            let again = self.lib.address("_data").unwrap_or(std::ptr::null_mut()) as *const u8;
            std::slice::from_raw_parts(again, length).to_vec()
        };
        let before = read(size);
        check_bytes("initial", &cstring(&initial)?, &before[..initial.len() + 1])?;
        let mut restored = cstring(&initial)?;
        restored.extend_from_slice(&before[initial.len() + 1..]);
        let written = cstring(&written)?;
        unsafe { std::ptr::copy_nonoverlapping(written.as_ptr(), address, written.len()) };
        let after = read(written.len());
        unsafe { std::ptr::copy_nonoverlapping(restored.as_ptr(), address, size) };
        check_bytes("after the write", &written, &after)?;
        check_bytes("put back", &restored, &read(size))
    }

    fn copy_sample_structure(&self, c: &Value) -> Outcome {
        let size = size_of::<SampleStructure>();
        if let Some(fields) = c.get("fields") {
            keys(c, &["fields", "image"], &[])?;
            let object = fields.as_object().ok_or_else(|| "fields: not an object".to_string())?;
            let (_, _, declared) = declared_record("SampleStructure")?;
            let mut names: Vec<&str> = declared.iter().map(|f| f.0).collect();
            names.sort_unstable();
            check("fields given", json!(names), json!(object.keys().collect::<Vec<_>>()))?;
            let mut source = SampleStructure::default();
            for (field, value) in object {
                set_sample_field(&mut source, field, value)?;
            }
            check_bytes("image", &self.image(c)?, &bytes_of(&source))?;
            let mut destination: SampleStructure = from_bytes(&vec![0x5A; size])?;
            unsafe { (self.lib.copySampleStructure)(&source, &mut destination) };
            check_bytes("destination", &bytes_of(&source), &bytes_of(&destination))?;
            object.iter().try_for_each(|(field, value)| check_sample_field(&destination, field, value))
        } else {
            keys(c, &["bytes"], &[])?;
            let bytes = unhex(&c["bytes"])?;
            if bytes.len() != size {
                return error(format!("bytes: {}, not {}", bytes.len(), size));
            }
            let mut memory = vec![0x5Au8; 80];
            memory[1..1 + size].copy_from_slice(&bytes);
            let base = memory.as_mut_ptr();
            // Odd addresses: the record needs no alignment.
            unsafe {
                (self.lib.copySampleStructure)(base.add(1) as *const SampleStructure, base.add(41) as *mut SampleStructure)
            };
            let mut expected = vec![0x5Au8; 80];
            expected[1..1 + size].copy_from_slice(&bytes);
            expected[41..41 + size].copy_from_slice(&bytes);
            check_bytes("buffer after the copy from 1 to 41", &expected, &memory)?;
            let base = memory.as_mut_ptr();
            unsafe {
                (self.lib.copySampleStructure)(base.add(41) as *const SampleStructure, base.add(41) as *mut SampleStructure)
            };
            check_bytes("buffer after copying 41 onto itself", &expected, &memory)
        }
    }

    fn copy_union_structure(&self, c: &Value) -> Outcome {
        keys(c, &["tag", "member", "value", "image"], &[])?;
        let member = key(c, "member")?.as_str().ok_or_else(|| "member: not a name".to_string())?;
        if !matches!(member, "intValue" | "floatValue" | "bytes") {
            return error(format!("no member {}", member));
        }
        let mut source = UnionStructure { tag: 0, content: ffiref::UnionContent { intValue: 0 } };
        set_union_field(&mut source, "tag", &c["tag"])?;
        set_union_field(&mut source, member, &c["value"])?;
        check_bytes("image", &self.image(c)?, &bytes_of(&source))?;
        let mut destination: UnionStructure = from_bytes(&[0x5A; 5])?;
        unsafe { (self.lib.copyUnionStructure)(&source, &mut destination) };
        check_bytes("destination", &bytes_of(&source), &bytes_of(&destination))?;
        check_union_field(&destination, "tag", &c["tag"])?;
        check_union_field(&destination, member, &c["value"])
    }

    fn calculate_sun_from_bit_structure(&self, c: &Value) -> Outcome {
        if let Some(values) = c.get("values") {
            keys(c, &["values", "sum", "image"], &[])?;
            let names: Vec<&str> = ffiref::BIT_FIELDS.iter().map(|f| f.0).collect();
            let given = values.as_object().ok_or_else(|| "values: not an object".to_string())?;
            let mut sorted = names.clone();
            sorted.sort_unstable();
            check("values given", json!(sorted), json!(given.keys().collect::<Vec<_>>()))?;
            let record = BitStructure::new(&bit_fields(values)?);
            check_bytes("image", &self.image(c)?, &record.bytes)?;
            check("read back", values.clone(), bit_values(&record.fields(), &names))?;
            check("sum", key(c, "sum")?.clone(), json!(unsafe { (self.lib.calculateSunFromBitStructure)(&record) }))
        } else {
            keys(c, &["image", "sum"], &[])?;
            // The record just before a 0xFF byte, which counts for nothing.
            let mut memory = self.image(c)?;
            memory.push(0xFF);
            let sum = unsafe { (self.lib.calculateSunFromBitStructure)(memory.as_ptr() as *const BitStructure) };
            check("sum", key(c, "sum")?.clone(), json!(sum))
        }
    }

    fn fill_key_value_structure(&self, c: &Value) -> Outcome {
        keys(c, &["key", "text"], &[])?;
        let text = narrow(&json!({"text": c["text"]}), "text")?;
        let key = int32(&c["key"])?;
        let mut integer = Box::new(!key);
        let mut record = KeyValueStructure { key: &mut *integer, value: std::ptr::null() };
        unsafe { (self.lib.fillKeyValueStructure)(&mut record) };
        check("your integer", key, *integer)?;
        check("record.key", show_address(&*integer), show_address(record.key))?;
        let value = record.value;
        if value.is_null() {
            return check("record.value", json!(hex(&text)), Value::Null);
        }
        check_bytes("record.value", &text, unsafe { CStr::from_ptr(value) }.to_bytes())?;
        unsafe { (self.lib.fillKeyValueStructure)(&mut record) };
        check("record.value on a second call", show_address(value), show_address(record.value))
    }

    fn find_value_by_key(&self, c: &Value) -> Outcome {
        keys(c, &["keys", "count", "key", "expect"], &[])?;
        let mut keys = int32s(c, "keys")?;
        let count = int32(&c["count"])?;
        let expect = match &c["expect"] {
            Value::Null => None,
            index => Some(index.as_u64().map(|i| i as usize).filter(|i| *i < keys.len()).ok_or_else(|| "expect names no record".to_string())?),
        };
        if count > keys.len() as i32 {
            return error("count beyond keys");
        }
        // A different text at a different address for each record.
        let texts: Vec<Vec<u8>> = (0..keys.len()).map(|i| format!("record {}\0", i).into_bytes()).collect();
        let records: Vec<KeyValueStructure> = keys
            .iter_mut()
            .zip(&texts)
            .map(|(key, text)| KeyValueStructure { key, value: text.as_ptr() as *const c_char })
            .collect();
        let result = unsafe { (self.lib.findValueByKey)(records.as_ptr(), count, int32(&c["key"])?) };
        let describe = |address: *const c_char| match texts.iter().position(|t| t.as_ptr() as *const c_char == address) {
            Some(index) => format!("value of record {}", index),
            None => show_address(address),
        };
        let wanted = expect.map_or(std::ptr::null(), |i| texts[i].as_ptr() as *const c_char);
        check("result", describe(wanted), describe(result))
    }

    fn fill_linked_structures(&self, c: &Value) -> Outcome {
        keys(c, &["values"], &[])?;
        let values = int32s(c, "values")?;
        let mut head = Box::new(LinkedStructure { value: -1, next: std::ptr::null_mut() });
        unsafe { (self.lib.fillLinkedStructures)(&mut *head) };
        let mut seen = vec![head.value];
        let mut nodes: Vec<*mut LinkedStructure> = Vec::new();
        let mut next = head.next;
        // A chain longer than expected is wrong already: stop before a loop.
        while !next.is_null() && seen.len() <= values.len() && !nodes.contains(&next) {
            nodes.push(next);
            seen.push(unsafe { (*next).value });
            next = unsafe { (*next).next };
        }
        for node in nodes {
            unsafe { (self.lib.operator_delete)(node as *mut c_void) };
        }
        check("values along the chain", values, seen)
    }

    fn find_minimum(&self, c: &Value) -> Outcome {
        keys(c, &["array", "count", "expect"], &[])?;
        let array = doubles(c, "array")?;
        let count = int32(&c["count"])?;
        if count > array.len() as i32 {
            return error("count beyond array");
        }
        let result = unsafe { (self.lib.findMinimum)(array.as_ptr(), count) };
        check_double("result", &c["expect"], result, 16)
    }

    fn remove_duplicates(&self, c: &Value) -> Outcome {
        keys(c, &["array", "count", "expect"], &[])?;
        let entry = doubles(c, "array")?;
        let count = int32(&c["count"])?;
        if count > entry.len() as i32 {
            return error("count beyond array");
        }
        let mut array = entry.clone();
        let mut new_count = count;
        unsafe { (self.lib.removeDuplicates)(array.as_mut_ptr(), &mut new_count) };
        let bytes = |values: &[f64]| values.iter().flat_map(|v| v.to_ne_bytes()).collect::<Vec<u8>>();
        let expect = match &c["expect"] {
            Value::Null => {
                check("count", count, new_count)?;
                return check_bytes("array", &bytes(&entry), &bytes(&array));
            }
            expect => expect.as_array().ok_or_else(|| "expect: not an array".to_string())?,
        };
        check("count", expect.len() as i32, new_count)?;
        for (i, value) in expect.iter().enumerate() {
            check_double(&format!("array[{}]", i), value, array[i], 16)?;
        }
        let from = count.max(0) as usize;
        check_bytes(&format!("array from element {} on", count), &bytes(&entry[from..]), &bytes(&array[from..]))
    }

    fn calculate_sum(&self, c: &Value) -> Outcome {
        keys(c, &["operand", "add", "expect"], &[])?;
        let operand = int32(&c["operand"])?;
        ADD.with(|a| a.set(int32(&c["add"]).unwrap_or(0)));
        int32(&c["add"])?;
        start_callback();
        let result = unsafe { (self.lib.calculateSum)(add_operand, operand) };
        check("callback calls with", json!([[operand]]), callback_calls()?)?;
        check("result", int32(&c["expect"])?, result)
    }

    fn create_array(&self, c: &Value) -> Outcome {
        keys(c, &["args", "store"], &[])?;
        let args = int32s(c, "args")?;
        if args.len() != 3 {
            return error("args: three integers");
        }
        let store = boolean(c, "store")?;
        let yours = args.clone();
        STORE_ADDRESS.with(|a| a.set(if store { yours.as_ptr() as usize } else { 0 }));
        start_callback();
        let result = unsafe { (self.lib.createArray)(args[0], args[1], args[2], store_array) };
        let calls = callback_calls()?;
        check("callback calls with (first, second, third, slot holding)", json!([[args[0], args[1], args[2], "null"]]), calls)?;
        let wanted = if store { yours.as_ptr() } else { std::ptr::null() };
        check("result", show_address(wanted), show_address(result))?;
        check("your array", args, yours)
    }

    fn fill_array(&self, c: &Value) -> Outcome {
        keys(c, &["start", "count", "store", "expect", "stdout"], &[])?;
        let store = int32s(c, "store")?;
        let (start, count) = (int32(&c["start"])?, int32(&c["count"])?);
        if store.len() as i64 > count as i64 {
            return error("store longer than count");
        }
        STORE.with(|s| *s.borrow_mut() = store);
        start_callback();
        let (result, printed) = capture_stdout(|| unsafe { (self.lib.fillArray)(start, count, fill_array) })?;
        check("callback calls with (start, count)", json!([[start, count]]), callback_calls()?)?;
        check_bytes("stdout", &narrow(&json!({"stdout": c["stdout"]}), "stdout")?, &printed)?;
        check("result", key(c, "expect")?.clone(), json!(result))
    }

    fn remove_duplicates_from_string(&self, c: &Value) -> Outcome {
        keys(c, &[], &["input", "expect"])?;
        let input = narrow(c, "input")?;
        let source = cstring(&input)?;
        let garbage = usize::from_ne_bytes([0x5A; size_of::<usize>()]) as *mut c_char;
        let mut output = garbage;
        unsafe { (self.lib.removeDuplicatesFromString)(source.as_ptr() as *const c_char, &mut output) };
        let expect = narrow(c, "expect")?;
        if output == garbage {
            return check("output pointer", "written", "left as it was");
        }
        if output.is_null() {
            return check("output", json!(hex(&expect)), Value::Null);
        }
        let result = unsafe { CStr::from_ptr(output) }.to_bytes().to_vec();
        unsafe { (self.lib.operator_delete_array)(output as *mut c_void) };
        check_bytes("output", &expect, &result)?;
        check_bytes("input afterwards", &cstring(&input)?, &source)
    }

    fn wide_strings(c: &Value, name: &str) -> Outcome<Vec<String>> {
        array(c, name)?
            .iter()
            .map(|s| s.as_str().map(String::from).ok_or_else(|| Failure::Error(format!("{}: not strings", name))))
            .collect()
    }

    fn find_longest(&self, c: &Value) -> Outcome {
        keys(c, &["list", "expect"], &[])?;
        let list = ffiref::wide_list(&Self::wide_strings(c, "list")?);
        let expect = key(c, "expect")?.as_str().ok_or_else(|| "expect: not a string".to_string())?;
        let address = unsafe { (self.lib.findLongest)(list.as_ptr()) };
        if address.is_null() {
            return check("result", json!(expect), Value::Null);
        }
        let points: Vec<u32> = expect.chars().map(|ch| ch as u32).collect();
        check("result as code points", json!(points), json!(unsafe { ffiref::read_wide(address) }))?;
        if self.first_longest.get() == 0 {
            self.first_longest.set(address as usize);
        }
        check("address (the first call's)", show_address(self.first_longest.get() as *const u8), show_address(address))
    }

    fn convert(&self, c: &Value) -> Outcome {
        keys(c, &["list", "expect"], &[])?;
        if unsafe { setlocale(LC_CTYPE, b"C\0".as_ptr() as *const c_char) }.is_null() {
            return error("setlocale(LC_CTYPE, \"C\") failed");
        }
        let list = ffiref::wide_list(&Self::wide_strings(c, "list")?);
        let mut expected: Vec<u8> = Vec::new();
        for string in Self::wide_strings(c, "expect")? {
            expected.extend(cstring(string.as_bytes())?);
        }
        // Each string lands at its wide offset: never beyond the list's length.
        let mut output = vec![0xAAu8; list.len() + 8];
        unsafe { (self.lib.convert)(list.as_ptr(), output.as_mut_ptr() as *mut c_char) };
        expected.push(0xAA);
        check_bytes("output", &expected, &output[..expected.len()])
    }

    fn run_export(&self, export: &str, case: &Value) -> Outcome {
        match export {
            "sumStdCall" => self.sum_std_call(case),
            "printStringCdeclCall" => self.print_string_cdecl_call(case),
            "_data" => self.data(case),
            "copySampleStructure" => self.copy_sample_structure(case),
            "copyUnionStructure" => self.copy_union_structure(case),
            "calculateSunFromBitStructure" => self.calculate_sun_from_bit_structure(case),
            "fillKeyValueStructure" => self.fill_key_value_structure(case),
            "findValueByKey" => self.find_value_by_key(case),
            "fillLinkedStructures" => self.fill_linked_structures(case),
            "findMinimum" => self.find_minimum(case),
            "removeDuplicates" => self.remove_duplicates(case),
            "calculateSum" => self.calculate_sum(case),
            "createArray" => self.create_array(case),
            "fillArray" => self.fill_array(case),
            "removeDuplicatesFromString" => self.remove_duplicates_from_string(case),
            "findLongest" => self.find_longest(case),
            "convert" => self.convert(case),
            _ => error(format!("no code for export {}", export)),
        }
    }
}

// ---------------------------------------------------------------- known faults

fn version_numbers(text: &str) -> Vec<u64> {
    text.split('.').map_while(|part| part.parse().ok().filter(|_| part.bytes().all(|b| b.is_ascii_digit()))).collect()
}

fn compare_versions(a: &str, b: &str) -> std::cmp::Ordering {
    let (mut a, mut b) = (version_numbers(a), version_numbers(b));
    let length = a.len().max(b.len());
    a.resize(length, 0);
    b.resize(length, 0);
    a.cmp(&b)
}

fn version_included(range: Option<&Value>) -> bool {
    let range = match range {
        Some(range) => range,
        None => return true,
    };
    let from = range.get("from").and_then(Value::as_str).map_or(true, |f| compare_versions(FFI_VERSION, f).is_ge());
    let before = range.get("before").and_then(Value::as_str).map_or(true, |b| compare_versions(FFI_VERSION, b).is_lt());
    from && before
}

fn names_case(pattern: &str, name: &str) -> bool {
    match pattern.strip_suffix('*') {
        Some(prefix) if pattern.ends_with("/*") => name.starts_with(prefix),
        _ => pattern == name,
    }
}

// ---------------------------------------------------------------- main

struct Paths {
    library: String,
    layout: String,
    cases: String,
    results: Option<String>,
    known_faults: String,
    explicit_faults: bool,
}

fn options() -> Result<Paths, String> {
    let mut given: Map<String, Value> = Map::new();
    for name in ["library", "layout", "cases", "results", "known-faults"] {
        let variable = format!("FFIREF_{}", name.replace('-', "_").to_uppercase());
        if let Ok(value) = std::env::var(variable) {
            given.insert(name.into(), json!(value));
        }
    }
    let mut explicit_faults = given.contains_key("known-faults");
    let mut arguments = std::env::args().skip(1);
    while let Some(option) = arguments.next() {
        let name = option.strip_prefix("--").filter(|n| ["library", "layout", "cases", "results", "known-faults"].contains(n));
        let name = name.ok_or_else(|| format!("unexpected argument {}", option))?;
        let value = arguments.next().ok_or_else(|| format!("{} needs a path", option))?;
        explicit_faults |= name == "known-faults";
        given.insert(name.into(), json!(value));
    }
    let path = |name: &str| given.get(name).and_then(Value::as_str).filter(|p| !p.is_empty()).map(String::from);
    let needed = |name: &str| path(name).ok_or_else(|| format!("--{} or FFIREF_{} is needed", name, name.to_uppercase()));
    // The kit's copy, from the runner's source folder (FFIREF_SOURCE_DIR when
    // the build compiled a copy of it elsewhere).
    let folder = option_env!("FFIREF_SOURCE_DIR").unwrap_or(env!("CARGO_MANIFEST_DIR"));
    let default_faults = format!("{}/../../conformance/known-faults.json", folder);
    Ok(Paths {
        library: needed("library")?,
        layout: needed("layout")?,
        cases: needed("cases")?,
        results: path("results"),
        known_faults: path("known-faults").unwrap_or(default_faults),
        explicit_faults,
    })
}

fn read_json(path: &str) -> Result<Value, String> {
    let text = std::fs::read_to_string(path).map_err(|e| format!("{}: {}", path, e))?;
    serde_json::from_str(&text).map_err(|e| format!("{}: {}", path, e))
}

type Case<'a> = (String, Box<dyn Fn() -> Outcome + 'a>);

/// Every case, the runner's own first, then the table's in its order.
fn plan<'a>(runner: &'a Runner, table: &'a Value, layout: &'a Value) -> Result<Vec<Case<'a>>, String> {
    let mut cases: Vec<Case<'a>> = Vec::new();
    let list = |value: Option<&'a Value>, what: &str| value.and_then(Value::as_array).ok_or_else(|| format!("{}: not a list", what));
    for name in list(table.get("exports"), "exports")? {
        let name = name.as_str().unwrap_or("");
        cases.push((format!("exports/{}", name), Box::new(move || runner.export_found(name))));
    }
    let pointer_size = size_of::<*const c_void>();
    let byte_order = if cfg!(target_endian = "little") { "little" } else { "big" };
    cases.push(("layout/byte_order".into(), Box::new(move || runner.layout_scalar("byte_order", json!(byte_order)))));
    cases.push(("layout/pointer_size".into(), Box::new(move || runner.layout_scalar("pointer_size", json!(pointer_size)))));
    cases.push((
        "layout/wchar_size".into(),
        Box::new(move || runner.layout_scalar("wchar_size", json!(size_of::<ffiref::WChar>()))),
    ));
    for record in ["SampleStructure", "UnionStructure", "KeyValueStructure", "LinkedStructure"] {
        cases.push((format!("layout/{}", record), Box::new(move || runner.layout_record(record))));
    }
    cases.push(("layout/BitStructure".into(), Box::new(move || runner.layout_bit_structure())));
    let bits = layout.pointer("/records/BitStructure/fields").and_then(Value::as_object).ok_or("layout: no BitStructure fields")?;
    for field in bits.keys() {
        cases.push((format!("layout/BitStructure.{}", field), Box::new(move || runner.layout_bit_field(field))));
    }
    for (i, sample) in list(layout.get("samples"), "samples")?.iter().enumerate() {
        cases.push((format!("layout/sample-{}", i), Box::new(move || runner.layout_sample(sample))));
    }
    let exports = table.get("cases").and_then(Value::as_object).ok_or("cases: not an object")?;
    for (export, list) in exports {
        let mut seen = Vec::new();
        for case in list.as_array().ok_or("a case list is an array")? {
            let name = format!("{}/{}", export, case.get("name").and_then(Value::as_str).unwrap_or(""));
            if seen.contains(&name) {
                cases.push((name, Box::new(|| error("a second case of this name"))));
                continue;
            }
            seen.push(name.clone());
            cases.push((name, Box::new(move || runner.run_export(export, case))));
        }
    }
    Ok(cases)
}

fn run() -> Result<i32, String> {
    let paths = options()?;
    let table = read_json(&paths.cases)?;
    if table.get("format") != Some(&json!(1)) {
        return Err(format!("{}: format {}, not 1", paths.cases, table.get("format").unwrap_or(&Value::Null)));
    }
    let layout = read_json(&paths.layout)?;
    let abi = layout.get("abi").and_then(Value::as_str).ok_or("layout: no abi")?.to_string();
    let faults: Vec<Value> = if std::path::Path::new(&paths.known_faults).exists() || paths.explicit_faults {
        let data = read_json(&paths.known_faults)?;
        if data.get("format") != Some(&json!(1)) {
            return Err(format!("{}: format is not 1", paths.known_faults));
        }
        let all = data.get("faults").and_then(Value::as_array).ok_or("known faults: no list")?;
        all.iter()
            .filter(|f| f.get("ffi") == Some(&json!(FFI_NAME)) && version_included(f.get("versions")))
            .filter(|f| f.get("abis").and_then(Value::as_array).map_or(true, |abis| abis.contains(&json!(abi))))
            .cloned()
            .collect()
    } else {
        Vec::new()
    };
    let lib = unsafe { Ffiref::load(&paths.library) }.map_err(|e| format!("{}: {}", paths.library, e))?;
    let big_endian = layout.get("byte_order") == Some(&json!("big"));
    let runner = Runner { lib, layout: layout.clone(), big_endian, first_longest: Cell::new(0) };
    let cases = plan(&runner, &table, &layout)?;

    let mut results = match &paths.results {
        Some(path) => Some(std::fs::File::create(path).map_err(|e| format!("{}: {}", path, e))?),
        None => None,
    };
    let mut counts = std::collections::BTreeMap::<&str, usize>::new();
    let mut report = |name: &str, status: &'static str, reason: &str, extra: Value| {
        *counts.entry(status).or_default() += 1;
        let mut line = json!({"ffi": FFI_NAME, "ffi_version": FFI_VERSION, "abi": abi, "case": name, "status": status, "reason": reason});
        if let (Some(line), Some(extra)) = (line.as_object_mut(), extra.as_object()) {
            line.extend(extra.clone());
        }
        if let Some(file) = results.as_mut() {
            writeln!(file, "{}", line).and_then(|_| file.flush()).expect("cannot write the results");
        }
        if status != "pass" {
            match extra.get("failure") {
                Some(failure) => println!("{} {}: {} (this time: {})", status.to_uppercase(), name, reason, failure.as_str().unwrap_or("")),
                None => println!("{} {}: {}", status.to_uppercase(), name, reason),
            }
            std::io::stdout().flush().ok();
        }
    };
    let names: Vec<&str> = cases.iter().map(|c| c.0.as_str()).collect();
    let nothing = json!({"expected": null, "actual": null});
    for (pattern, _) in SKIPS.iter() {
        if !names.iter().any(|name| names_case(pattern, name)) {
            report(pattern, "fail", "declared skip names no case", nothing.clone());
        }
    }
    for entry in &faults {
        let pattern = entry.get("case").and_then(Value::as_str).unwrap_or("");
        if !names.iter().any(|name| names_case(pattern, name)) {
            report(pattern, "fail", "known fault entry names no case", nothing.clone());
        }
    }
    // A panic in a case (a bug of this runner) fails that case, quietly.
    std::panic::set_hook(Box::new(|_| {}));
    for (name, code) in &cases {
        if let Some((_, reason)) = SKIPS.iter().find(|(pattern, _)| names_case(pattern, name)) {
            report(name, "skip", reason, json!({}));
            continue;
        }
        let entry = faults.iter().find(|f| names_case(f.get("case").and_then(Value::as_str).unwrap_or(""), name));
        let reason = entry.and_then(|e| e.get("reason")).and_then(Value::as_str).unwrap_or("");
        if let Some(entry) = entry.filter(|e| e.get("crashes") == Some(&json!(true))) {
            let evidence = entry.get("evidence").cloned().unwrap_or(Value::Null);
            let extra = json!({"failure": "not run: it crashes the process", "expected": evidence["expected"], "actual": evidence["actual"]});
            report(name, "known-fault", reason, extra);
            continue;
        }
        let outcome = catch_unwind(AssertUnwindSafe(code)).unwrap_or_else(|panic| error(format!("panic: {}", panic_message(&panic))));
        let failed = match outcome {
            Ok(()) => None,
            Err(Failure::Check { what, expected, actual }) => {
                Some((format!("{}: expected {}, got {}", what, expected, actual), expected, actual))
            }
            Err(Failure::Error(message)) => Some((format!("error: {}", message), Value::Null, Value::Null)),
        };
        match (entry, failed) {
            (Some(_), Some((failure, expected, actual))) => {
                report(name, "known-fault", reason, json!({"failure": failure, "expected": expected, "actual": actual}))
            }
            (Some(_), None) => {
                report(name, "fail", "passes: the known fault entry is out of date (narrow or remove it)", nothing.clone())
            }
            (None, Some((failure, expected, actual))) => {
                report(name, "fail", &failure, json!({"expected": expected, "actual": actual}))
            }
            (None, None) => report(name, "pass", "", json!({})),
        }
    }
    let count = |status: &str| counts.get(status).copied().unwrap_or(0);
    let mut summary = format!("{} passed, {} failed", count("pass"), count("fail"));
    if count("skip") > 0 {
        summary += &format!(", {} skipped", count("skip"));
    }
    if count("known-fault") > 0 {
        summary += &format!(", {} known faults", count("known-fault"));
    }
    println!("{}", summary);
    Ok(if count("fail") > 0 { 1 } else { 0 })
}

fn main() {
    match run() {
        Ok(status) => std::process::exit(status),
        Err(message) => {
            eprintln!("runner: {}", message);
            std::process::exit(2);
        }
    }
}
