// SPDX-License-Identifier: MIT
// Runs ffiref's case table through Swift's C interoperability (the binding
// FFIRefLibrary and the header's Clang module), in this one process.
//
//   swiftc -O -I DIR-WITH-ffiref.h-AND-module.modulemap FFIRefLibrary.swift main.swift -o runner
//   ./runner --library PREFIX/lib/libffiref.so \
//     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
//     --cases PREFIX/share/ffiref/conformance/cases.json [--results out.jsonl] [--known-faults F]
//
// Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
// FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
// failed, 1 when one did, 2 when the run could not start. The JSON is read
// with Foundation's JSONSerialization.

import FFIRef
import Foundation

#if canImport(Glibc)
    import Glibc
#endif

let ffiName = "swift"

/// The compiler's version, as its conditional compilation tells it (Swift
/// has no query at run time).
let ffiVersion: String = {
    #if compiler(>=6.1)
        return "6.1 or later"
    #elseif compiler(>=6.0.3)
        return "6.0.3"
    #elseif compiler(>=6.0)
        return "6.0"
    #else
        return "before 6.0"
    #endif
}()

/// Cases Swift cannot express, with the reason: none.
let skips: [(String, String)] = []

// MARK: - JSON values

indirect enum J: Equatable {
    case null
    case bool(Bool)
    case int(Int64)
    case double(Double)
    case string(String)
    case array([J])
    case object([String: J])

    static func from(_ any: Any) -> J {
        switch any {
        case is NSNull: return .null
        case let n as NSNumber:
            let type = String(cString: n.objCType)
            if type == "c" || type == "B" { return .bool(n.boolValue) }
            // Foundation keeps a long decimal fraction as an NSDecimalNumber,
            // whose doubleValue can miss by a unit; its digits, read by
            // Double(String), cannot.
            if n is NSDecimalNumber, n.stringValue.contains(where: { ".eE".contains($0) }),
               let exact = Double(n.stringValue) {
                return .double(exact)
            }
            if type == "d" || type == "f" { return .double(n.doubleValue) }
            return .int(n.int64Value)
        case let s as String: return .string(s)
        case let a as [Any]: return .array(a.map(J.from))
        case let o as [String: Any]: return .object(o.mapValues(J.from))
        default: return .string("\(any)")
        }
    }

    subscript(_ key: String) -> J {
        if case .object(let o) = self { return o[key] ?? .null }
        return .null
    }

    func has(_ key: String) -> Bool {
        if case .object(let o) = self { return o[key] != nil }
        return false
    }

    var keys: [String] {
        get throws {
        if case .object(let o) = self { return o.keys.sorted() }
        try bad("not an object: \(text)")
        }
    }

    var items: [J] {
        get throws {
        if case .array(let a) = self { return a }
        try bad("not an array: \(text)")
        }
    }

    var string: String {
        get throws {
        if case .string(let s) = self { return s }
        try bad("not a string: \(text)")
        }
    }

    var integer: Int64 {
        get throws {
        if case .int(let i) = self { return i }
        try bad("not an integer: \(text)")
        }
    }

    /// The value as JSON text.
    var text: String {
        switch self {
        case .null: return "null"
        case .bool(let b): return b ? "true" : "false"
        case .int(let i): return String(i)
        case .double(let d): return d == d.rounded() && abs(d) < 1e15 ? String(Int64(d)) : "\(d)"
        case .string(let s):
            var out = "\""
            for scalar in s.unicodeScalars {
                switch scalar {
                case "\"": out += "\\\""
                case "\\": out += "\\\\"
                case "\n": out += "\\n"
                case "\r": out += "\\r"
                case "\t": out += "\\t"
                default:
                    if scalar.value < 0x20 { out += String(format: "\\u%04x", scalar.value) } else { out.unicodeScalars.append(scalar) }
                }
            }
            return out + "\""
        case .array(let a): return "[" + a.map { $0.text }.joined(separator: ", ") + "]"
        case .object(let o): return "{" + o.keys.sorted().map { J.string($0).text + ": " + o[$0]!.text }.joined(separator: ", ") + "}"
        }
    }
}

/// Keys in the order given, for a results line.
func line(_ pairs: [(String, J)]) -> String {
    "{" + pairs.map { J.string($0.0).text + ": " + $0.1.text }.joined(separator: ", ") + "}"
}

// MARK: - failures

struct Failed: Error {
    let what: String
    let expected: J
    let actual: J
}

struct Bad: Error {
    let message: String
}

func bad(_ message: String) throws -> Never {
    throw Bad(message: message)
}

func check(_ what: String, _ expected: J, _ actual: J) throws {
    if expected != actual { throw Failed(what: what, expected: expected, actual: actual) }
}

// MARK: - values

func hexBytes(_ bytes: [UInt8]) -> J {
    .string(bytes.map { String(format: "%02X", $0) }.joined(separator: " "))
}

func unhex(_ text: String) throws -> [UInt8] {
    if text.isEmpty { return [] }
    return try text.split(separator: " ", omittingEmptySubsequences: false).map { word in
        guard word.count == 2, word.allSatisfy({ "0123456789ABCDEF".contains($0) }), let b = UInt8(word, radix: 16) else {
            try bad("not hexadecimal bytes: \(text)")
        }
        return b
    }
}

func num<T: BinaryInteger>(_ v: T) -> J { .int(Int64(v)) }

func int32(_ v: J) throws -> Int32 {
    guard let i = Int32(exactly: try v.integer) else { try bad("not a 32-bit integer: \(v.text)") }
    return i
}

func small(_ v: J) throws -> Int {
    let i = try v.integer
    guard abs(i) <= 0x3FFF_FFFF else { try bad("not a small integer: \(v.text)") }
    return Int(i)
}

func boolean(_ v: J) throws -> Bool {
    if case .bool(let b) = v { return b }
    try bad("not true or false: \(v.text)")
}

/// The bits of a value written as "0x" and n hexadecimal digits.
func bitsText(_ digits: Int, _ v: J) throws -> UInt64? {
    guard case .string(let s) = v, s.hasPrefix("0x") else { return nil }
    let hex = s.dropFirst(2)
    guard hex.count == digits, hex.allSatisfy({ "0123456789ABCDEF".contains($0) }), let b = UInt64(hex, radix: 16) else {
        try bad("not the bits of a \(digits / 2)-byte value: \(s)")
    }
    return b
}

func showBits64(_ b: UInt64) -> J { .string(String(format: "0x%016llX", b)) }
func showBits32(_ b: UInt32) -> J { .string(String(format: "0x%08X", b)) }

func toDouble(_ v: J) throws -> Double {
    if let b = try bitsText(16, v) { return Double(bitPattern: b) }
    switch v {
    case .int(let i): return Double(i)
    case .double(let d): return d
    case .string("nan"): return .nan
    case .string("inf"): return .infinity
    case .string("-inf"): return -.infinity
    case .string("-0"): return -0.0
    default: try bad("not a double: \(v.text)")
    }
}

func toFloat(_ v: J) throws -> Float {
    if let b = try bitsText(8, v) { return Float(bitPattern: UInt32(b)) }
    return Float(try toDouble(v))
}

func showDouble(_ x: Double) -> J {
    if x.isNaN { return .string("nan") }
    if x.isInfinite { return .string(x > 0 ? "inf" : "-inf") }
    if x == 0 && x.sign == .minus { return .string("-0") }
    return .double(x)
}

func sameDouble(_ a: Double, _ b: Double) -> Bool {
    if a.isNaN || b.isNaN { return a.isNaN && b.isNaN }
    return a == b && a.sign == b.sign
}

func checkDouble(_ what: String, _ expected: J, _ actual: Double) throws {
    if let b = try bitsText(16, expected) {
        try check(what, showBits64(b), showBits64(actual.bitPattern))
    } else {
        let e = try toDouble(expected)
        if !sameDouble(e, actual) { throw Failed(what: what, expected: showDouble(e), actual: showDouble(actual)) }
    }
}

func checkFloat(_ what: String, _ expected: J, _ actual: Float) throws {
    if let b = try bitsText(8, expected) {
        try check(what, showBits32(UInt32(b)), showBits32(actual.bitPattern))
    } else {
        let e = Double(Float(try toDouble(expected)))
        if !sameDouble(e, Double(actual)) { throw Failed(what: what, expected: showDouble(e), actual: showDouble(Double(actual))) }
    }
}

func address(_ p: UnsafeRawPointer?) -> UInt { p.map { UInt(bitPattern: $0) } ?? 0 }

func showAddress(_ a: UInt) -> J { a == 0 ? .string("null") : .string("0x" + String(a, radix: 16)) }

/// The bytes of a value as it lies in memory.
func bytesOf<T>(_ value: T) -> [UInt8] {
    withUnsafeBytes(of: value) { Array($0) }
}

/// A value of T made from bytes (zeros after them).
func from<T>(_ bytes: [UInt8], as _: T.Type) -> T {
    let p = UnsafeMutableRawPointer.allocate(byteCount: max(MemoryLayout<T>.size, bytes.count), alignment: 16)
    defer { p.deallocate() }
    p.initializeMemory(as: UInt8.self, repeating: 0, count: MemoryLayout<T>.size)
    p.copyMemory(from: bytes, byteCount: bytes.count)
    return p.load(as: T.self)
}

func zero<T>(_: T.Type) -> T { from([], as: T.self) }

/// What body wrote to file descriptor 1, and its result.
func captureStdout<T>(_ body: () throws -> T) throws -> (T, [UInt8]) {
    fflush(nil)
    var template = Array("/tmp/ffiref-stdout-XXXXXX".utf8CString)
    let file = mkstemp(&template)
    guard file >= 0 else { throw Bad(message: "mkstemp failed") }
    let path = String(cString: template)
    defer { unlink(path) }
    let saved = dup(1)
    dup2(file, 1)
    let result: T
    do {
        defer {
            fflush(nil)
            dup2(saved, 1)
            close(saved)
            close(file)
        }
        result = try body()
    }
    let printed = FileManager.default.contents(atPath: path) ?? Data()
    return (result, [UInt8](printed))
}

// MARK: - case keys

func keysOfCase(_ c: J, _ required: [String], either: [String] = []) throws {
    // on_windows applies on Windows ABIs only, where this runner never runs.
    let allowed = ["name", "on_windows"] + required + either.flatMap { [$0, $0 + "_hex"] }
    let stray = try c.keys.filter { !allowed.contains($0) }
    if !stray.isEmpty { throw Bad(message: "unknown keys " + stray.joined(separator: ", ")) }
    let missing = required.filter { !c.has($0) }
    if !missing.isEmpty { throw Bad(message: "missing keys " + missing.joined(separator: ", ")) }
    for k in either where c.has(k) == c.has(k + "_hex") {
        throw Bad(message: "needs exactly one of \(k), \(k)_hex")
    }
}

/// A narrow string's bytes, given as ASCII or as hexadecimal.
func narrow(_ c: J, _ key: String) throws -> [UInt8] {
    if c.has(key) {
        let s = try c[key].string
        guard s.unicodeScalars.allSatisfy({ $0.value > 0 && $0.value < 0x80 }) else { try bad("\(key) is not ASCII without a zero") }
        return Array(s.utf8)
    }
    return try unhex(c[key + "_hex"].string)
}

func codePoints(_ s: String) -> [Int] { s.unicodeScalars.map { Int($0.value) } }

// MARK: - fields

/// A field of a record: its name in the layout JSON, how a table value is
/// written into a record and checked against one read back, and how to set
/// it to a value whose every byte is 0x11 (to find it in the record).
struct Field<R> {
    let name: String
    let set: (inout R, J) throws -> Void
    let check: (R, J) throws -> Void
    let pattern: (inout R) -> Void
}

func intField<R, T: FixedWidthInteger>(_ name: String, _ path: WritableKeyPath<R, T>) -> Field<R> {
    Field(
        name: name,
        set: { r, v in
            guard let x = T(exactly: try v.integer) else { try bad("\(name): out of range: \(v.text)") }
            r[keyPath: path] = x
        },
        check: { r, v in try check(name + " read back", num(v.integer), num(r[keyPath: path])) },
        pattern: { r in r[keyPath: path] = T(truncatingIfNeeded: 0x1111_1111_1111_1111 as UInt64) })
}

func floatField<R>(_ name: String, _ path: WritableKeyPath<R, Float>) -> Field<R> {
    Field(
        name: name, set: { r, v in r[keyPath: path] = try toFloat(v) },
        check: { r, v in try checkFloat(name + " read back", v, r[keyPath: path]) },
        pattern: { r in r[keyPath: path] = Float(bitPattern: 0x1111_1111) })
}

func doubleField<R>(_ name: String, _ path: WritableKeyPath<R, Double>) -> Field<R> {
    Field(
        name: name, set: { r, v in r[keyPath: path] = try toDouble(v) },
        check: { r, v in try checkDouble(name + " read back", v, r[keyPath: path]) },
        pattern: { r in r[keyPath: path] = Double(bitPattern: 0x1111_1111_1111_1111) })
}

func pointerField<R, P>(_ name: String, _ path: WritableKeyPath<R, P?>, _ make: (UInt) -> P?) -> Field<R> {
    let pattern = make(UInt(truncatingIfNeeded: 0x1111_1111_1111_1111 as UInt64))
    return Field(
        name: name, set: { _, _ in try bad("\(name): no table value") }, check: { _, _ in try bad("\(name): no table value") },
        pattern: { r in r[keyPath: path] = pattern })
}

let sampleFields: [Field<SampleStructure>] = [
    intField("firstByte", \.firstByte), intField("halfword", \.halfword), intField("firstWord", \.firstWord),
    intField("secondWord", \.secondWord), intField("secondByte", \.secondByte), intField("thirdWord", \.thirdWord),
    floatField("singleFloat", \.singleFloat), doubleField("firstDoubleword", \.firstDoubleword),
    doubleField("secondDoubleword", \.secondDoubleword),
]

/// The union's bytes member: a C array, which Swift imports as a tuple.
let unionBytes = Field<UnionContent>(
    name: "bytes",
    set: { r, v in
        let b = try v.items.map { x -> UInt8 in
            guard let y = UInt8(exactly: try x.integer) else { try bad("bytes: out of range: \(x.text)") }
            return y
        }
        guard b.count == 4 else { try bad("bytes: four of them") }
        r.bytes = (b[0], b[1], b[2], b[3])
    },
    check: { r, v in
        try check("bytes read back", .array(v.items.map { num(try $0.integer) }), .array([r.bytes.0, r.bytes.1, r.bytes.2, r.bytes.3].map(num)))
    },
    pattern: { r in r.bytes = (0x11, 0x11, 0x11, 0x11) })

let unionMembers: [Field<UnionContent>] = [intField("intValue", \.intValue), floatField("floatValue", \.floatValue), unionBytes]

/// UnionStructure's fields by the layout's names: tag and content.MEMBER.
let unionFields: [Field<UnionStructure>] =
    [intField("tag", \UnionStructure.tag)]
    + unionMembers.map { m in
        Field(
            name: "content." + m.name, set: { r, v in try m.set(&r.content, v) }, check: { r, v in try m.check(r.content, v) },
            pattern: { r in m.pattern(&r.content) })
    }

func field<R>(_ fields: [Field<R>], _ name: String) throws -> Field<R> {
    guard let f = fields.first(where: { $0.name == name }) else { try bad("no field \(name)") }
    return f
}

func setAll<R>(_ fields: [Field<R>], _ values: J, _ record: inout R) throws {
    for k in try values.keys { try field(fields, k).set(&record, values[k]) }
}

/// Where a field lands in the record as Clang laid it out: the offset and
/// size of the bytes a 0x11-pattern in that field alone makes nonzero.
func measure<R>(_ f: Field<R>) -> J {
    // In zeroed memory, written in place: a copy's padding bytes are undefined.
    let p = UnsafeMutableRawPointer.allocate(byteCount: MemoryLayout<R>.size, alignment: 16)
    defer { p.deallocate() }
    p.initializeMemory(as: UInt8.self, repeating: 0, count: MemoryLayout<R>.size)
    f.pattern(&p.assumingMemoryBound(to: R.self).pointee)
    let touched = Array(UnsafeRawBufferPointer(start: p, count: MemoryLayout<R>.size)).enumerated().filter { $0.element != 0 }.map { $0.offset }
    guard let first = touched.first, let last = touched.last else { return .object(["offset": .null, "size": num(0)]) }
    return .object(["offset": num(first), "size": num(last - first + 1)])
}

/// The bit-fields, each a getter and setter that Clang's importer makes.
/// (Key paths to these properties crash swiftc 6.0.3 with -O: "SIL
/// verification failed: public/package/shared function must have a body".)
let bitFields: [(String, (BitStructure) -> UInt32, (inout BitStructure, UInt32) -> Void)] = [
    ("oneBit", { $0.oneBit }, { $0.oneBit = $1 }), ("twoBitsA", { $0.twoBitsA }, { $0.twoBitsA = $1 }),
    ("threeBits", { $0.threeBits }, { $0.threeBits = $1 }), ("twoBitsB", { $0.twoBitsB }, { $0.twoBitsB = $1 }),
    ("tenBits", { $0.tenBits }, { $0.tenBits = $1 }),
]

func bitRecord(_ values: J) throws -> BitStructure {
    var r = zero(BitStructure.self)
    for k in try values.keys {
        guard let (_, _, set) = bitFields.first(where: { $0.0 == k }) else { try bad("no bit-field \(k)") }
        set(&r, UInt32(try small(values[k])))
    }
    return r
}

func bitValues(_ r: BitStructure) -> J { .object(Dictionary(uniqueKeysWithValues: bitFields.map { ($0.0, num($0.1(r))) })) }

// MARK: - the run

final class Run {
    let lib: FFIRefLibrary
    let layout: J
    let byteOrder: String
    var firstLongest: UInt? = nil

    init(lib: FFIRefLibrary, layout: J) throws {
        self.lib = lib
        self.layout = layout
        byteOrder = try layout["byte_order"].string
    }

    func image(_ c: J) throws -> [UInt8] { try unhex(try c["image"][byteOrder].string) }
    var records: J { layout["records"] }

    func exportFound(_ name: String) throws {
        if lib.missingExports.contains(name) { throw Failed(what: name + " in the library", expected: .string("found"), actual: .string("missing")) }
        if !FFIRefLibrary.exportNames.contains(name) {
            throw Failed(what: name + " declared by the binding", expected: .string("declared"), actual: .string("not declared"))
        }
    }

    /// Offsets and sizes of the fields and of a union's members.
    func checkFields(_ prefix: String, _ measured: J, _ declared: [String: J]) throws {
        try check(prefix + "fields", .array(measured.keys.map(J.string)), .array(declared.keys.sorted().map(J.string)))
        for name in try measured.keys {
            let m = measured[name]
            let d = declared[name] ?? .null
            try check(prefix + name + " offset", num(small(m["offset"])), d["offset"])
            try check(prefix + name + " size", num(small(m["size"])), d["size"])
            if m.has("members"), case .object(let members) = d["members"] { try checkFields(prefix + name + ".", m["members"], members) }
        }
    }

    func layoutRecord<R>(_ name: String, _: R.Type, _ declared: [String: J]) throws {
        let m = records[name]
        try check("size", num(small(m["size"])), num(MemoryLayout<R>.size))
        try check("alignment", num(small(m["alignment"])), num(MemoryLayout<R>.alignment))
        try checkFields("", m["fields"], declared)
    }

    func measured<R>(_ fields: [Field<R>]) -> [String: J] {
        Dictionary(uniqueKeysWithValues: fields.map { ($0.name, measure($0)) })
    }

    var bitLayout: J { records["BitStructure"] }

    func layoutCases() throws -> [(String, () throws -> Void)] {
        var cases: [(String, () throws -> Void)] = [
            ("layout/byte_order", { try check("byte_order", self.layout["byte_order"], .string(1.littleEndian == 1 ? "little" : "big")) }),
            ("layout/pointer_size", { try check("pointer_size", num(small(self.layout["pointer_size"])), num(MemoryLayout<UnsafeRawPointer>.size)) }),
            ("layout/wchar_size", { try check("wchar_size", num(small(self.layout["wchar_size"])), num(MemoryLayout<wchar_t>.size)) }),
            ("layout/SampleStructure", { try self.layoutRecord("SampleStructure", SampleStructure.self, self.measured(sampleFields)) }),
            (
                "layout/UnionStructure",
                {
                    guard case .object(var content) = measure(try field(unionFields, "content.intValue")) else { return }
                    content["members"] = .object(self.measured(unionMembers))
                    try self.layoutRecord(
                        "UnionStructure", UnionStructure.self, ["tag": measure(field(unionFields, "tag")), "content": .object(content)])
                }
            ),
            (
                "layout/KeyValueStructure",
                {
                    try self.layoutRecord(
                        "KeyValueStructure", KeyValueStructure.self,
                        self.measured([
                            pointerField("key", \KeyValueStructure.key) { UnsafeMutablePointer<Int32>(bitPattern: $0) },
                            pointerField("value", \KeyValueStructure.value) { UnsafePointer<CChar>(bitPattern: $0) },
                        ]))
                }
            ),
            (
                "layout/LinkedStructure",
                {
                    try self.layoutRecord(
                        "LinkedStructure", LinkedStructure.self,
                        self.measured([
                            intField("value", \LinkedStructure.value),
                            pointerField("next", \LinkedStructure.next) { UnsafeMutablePointer<LinkedStructure>(bitPattern: $0) },
                        ]))
                }
            ),
            ("layout/BitStructure", layoutBitStructure),
        ]
        cases += try bitLayout["fields"].keys.map { f in ("layout/BitStructure." + f, { try self.layoutBitField(f) }) }
        cases += try layout["samples"].items.enumerated().map { i, s in ("layout/sample-\(i)", { try self.layoutSample(s) }) }
        return cases
    }

    func layoutBitStructure() throws {
        let m = bitLayout
        try check("size", num(small(m["size"])), num(MemoryLayout<BitStructure>.size))
        try check("alignment", num(small(m["alignment"])), num(MemoryLayout<BitStructure>.alignment))
        try check("array stride", num(small(m["size"])), num(MemoryLayout<BitStructure>.stride))
        try check("fields", .array(m["fields"].keys.map(J.string)), .array(bitFields.map { $0.0 }.sorted().map(J.string)))
    }

    /// The record's bytes with value in field and nothing else, as the
    /// layout JSON's segments place it.
    func segmentsImage(_ name: String, _ value: Int) throws -> [UInt8] {
        let f = bitLayout["fields"][name]
        var bytes = [UInt8](repeating: 0, count: try small(bitLayout["size"]))
        var remaining = try small(f["width"])
        for segment in try f["segments"].items {
            let high = try small(segment["high_bit"])
            let low = try small(segment["low_bit"])
            let count = high - low + 1
            remaining -= count
            if remaining < 0 { try bad("\(name): segments hold more bits than its width") }
            bytes[try small(segment["byte"])] |= UInt8(((value >> remaining) & ((1 << count) - 1)) << low)
        }
        if remaining != 0 { try bad("\(name): segments hold fewer bits than its width") }
        return bytes
    }

    func layoutBitField(_ name: String) throws {
        let width = try small(bitLayout["fields"][name]["width"])
        guard let (_, get, set) = bitFields.first(where: { $0.0 == name }) else {
            throw Failed(what: "declared", expected: .string(name), actual: .null)
        }
        // The widest value Clang's bit-field keeps tells the declared width.
        var widest = zero(BitStructure.self)
        set(&widest, UInt32.max)
        try check("width", num(width), num(get(widest).nonzeroBitCount))
        let largest = 1 << width - 1
        // The largest, 1011010011 cut to the width with bit 0 set, then each
        // bit alone: a repeating pattern cannot tell segments apart.
        let values = Set([largest, (0x2D3 & largest) | 1] + (0..<width).map { 1 << $0 }).sorted()
        for v in values {
            var record = zero(BitStructure.self)
            set(&record, UInt32(v))
            let expected = try segmentsImage(name, v)
            try check("\(name) = \(v)", hexBytes(expected), hexBytes(bytesOf(record)))
            try check("\(name) = \(v) read back", bitValues(record), bitValues(from(expected, as: BitStructure.self)))
        }
    }

    func layoutSample(_ sample: J) throws {
        let values = sample["values"]
        let bytes = try unhex(try sample["bytes"].string)
        switch try sample["record"].string {
        case "BitStructure":
            var record = try bitRecord(values)
            try check("bytes", hexBytes(bytes), hexBytes(bytesOf(record)))
            try check("read back", bitValues(record), bitValues(from(bytes, as: BitStructure.self)))
            if sample.has("sum") { try check("sum", num(int32(sample["sum"])), num(lib.calculateSunFromBitStructure(&record))) }
        case "SampleStructure": try sampleOf(sampleFields, values, bytes)
        case "UnionStructure": try sampleOf(unionFields, values, bytes)
        case let other: throw Failed(what: "record", expected: .string("a record with sample code"), actual: .string(other))
        }
    }

    func sampleOf<R>(_ fields: [Field<R>], _ values: J, _ bytes: [UInt8]) throws {
        var record = zero(R.self)
        try setAll(fields, values, &record)
        try check("bytes", hexBytes(bytes), hexBytes(bytesOf(record)))
        let back = from(bytes, as: R.self)
        for k in try values.keys { try field(fields, k).check(back, values[k]) }
    }

    // MARK: exports

    func sumStdCall(_ c: J) throws {
        try keysOfCase(c, ["a", "b", "expect"])
        try check("result", num(int32(c["expect"])), num(lib.sumStdCall(int32(c["a"]), int32(c["b"]))))
    }

    func printStringCdeclCall(_ c: J) throws {
        try keysOfCase(c, [], either: ["text", "stdout"])
        let text = try narrow(c, "text").map { CChar(bitPattern: $0) } + [0]
        let (r, printed) = try captureStdout { lib.printStringCdeclCall(text) }
        try check("stdout", hexBytes(narrow(c, "stdout")), hexBytes(printed))
        if r < 0 { throw Failed(what: "result", expected: .string("not negative"), actual: num(r)) }
    }

    func data(_ c: J) throws {
        try keysOfCase(c, ["initial", "size", "alignment", "write"])
        let initial = try narrow(c, "initial")
        let written = try narrow(c, "write")
        let size = try small(c["size"])
        let align = try small(c["alignment"])
        if initial.count >= size || written.count >= size { throw Bad(message: "initial or write longer than size") }
        try check("size as the binding declares it", num(size), num(FFIRefLibrary.dataSize))
        let p = UnsafeMutableRawPointer(lib.data!)
        let read = { (n: Int) in Array(UnsafeRawBufferPointer(start: p, count: n)) }
        try check("address modulo \(align)", num(0), num(address(p) % UInt(align)))
        let before = read(size)
        try check("initial", hexBytes(initial + [0]), hexBytes(Array(before.prefix(initial.count + 1))))
        let restored = initial + [0] + before.dropFirst(initial.count + 1)
        do {
            defer { p.copyMemory(from: restored, byteCount: size) }
            p.copyMemory(from: written + [0], byteCount: written.count + 1)
            try check("after the write", hexBytes(written + [0]), hexBytes(read(written.count + 1)))
        }
        try check("put back", hexBytes(restored), hexBytes(read(size)))
    }

    func copySampleStructure(_ c: J) throws {
        if c.has("fields") {
            try keysOfCase(c, ["fields", "image"])
            let fields = c["fields"]
            try check("fields given", .array(sampleFields.map { $0.name }.sorted().map(J.string)), .array(fields.keys.map(J.string)))
            var source = zero(SampleStructure.self)
            try setAll(sampleFields, fields, &source)
            try check("image", hexBytes(image(c)), hexBytes(bytesOf(source)))
            var destination = from([UInt8](repeating: 0x5A, count: 36), as: SampleStructure.self)
            lib.copySampleStructure(&source, &destination)
            try check("destination", hexBytes(bytesOf(source)), hexBytes(bytesOf(destination)))
            for k in try fields.keys { try field(sampleFields, k).check(destination, fields[k]) }
        } else {
            try keysOfCase(c, ["bytes"])
            let bytes = try unhex(try c["bytes"].string)
            if bytes.count != 36 { throw Bad(message: "bytes: \(bytes.count), not 36") }
            // Odd addresses in one buffer: the record needs no alignment.
            let memory = UnsafeMutableRawPointer.allocate(byteCount: 80, alignment: 8)
            defer { memory.deallocate() }
            let start = [0x5A] + bytes + [UInt8](repeating: 0x5A, count: 43)
            memory.copyMemory(from: start, byteCount: 80)
            let at = { (o: Int) in (memory + o).assumingMemoryBound(to: SampleStructure.self) }
            let expected = [0x5A] + bytes + [UInt8](repeating: 0x5A, count: 4) + bytes + [UInt8](repeating: 0x5A, count: 3)
            let all = { Array(UnsafeRawBufferPointer(start: memory, count: 80)) }
            lib.copySampleStructure(at(1), at(41))
            try check("buffer after the copy from 1 to 41", hexBytes(expected), hexBytes(all()))
            lib.copySampleStructure(at(41), at(41))
            try check("buffer after copying 41 onto itself", hexBytes(expected), hexBytes(all()))
        }
    }

    func copyUnionStructure(_ c: J) throws {
        try keysOfCase(c, ["tag", "member", "value", "image"])
        let member = try "content." + c["member"].string
        var source = zero(UnionStructure.self)
        try field(unionFields, "tag").set(&source, c["tag"])
        try field(unionFields, member).set(&source, c["value"])
        try check("image", hexBytes(image(c)), hexBytes(bytesOf(source)))
        var destination = from([UInt8](repeating: 0x5A, count: 5), as: UnionStructure.self)
        lib.copyUnionStructure(&source, &destination)
        try check("destination", hexBytes(bytesOf(source)), hexBytes(bytesOf(destination)))
        try field(unionFields, "tag").check(destination, c["tag"])
        try field(unionFields, member).check(destination, c["value"])
    }

    func calculateSunFromBitStructure(_ c: J) throws {
        if c.has("values") {
            try keysOfCase(c, ["values", "sum", "image"])
            let values = c["values"]
            try check("values given", .array(bitFields.map { $0.0 }.sorted().map(J.string)), .array(values.keys.map(J.string)))
            var record = try bitRecord(values)
            try check("image", hexBytes(image(c)), hexBytes(bytesOf(record)))
            try check("read back", .object(Dictionary(uniqueKeysWithValues: values.keys.map { ($0, num(try small(values[$0]))) })), bitValues(record))
            try check("sum", num(int32(c["sum"])), num(lib.calculateSunFromBitStructure(&record)))
        } else {
            try keysOfCase(c, ["image", "sum"])
            // The record just before a 0xFF byte.
            let memory = UnsafeMutableRawPointer.allocate(byteCount: 4, alignment: 4)
            defer { memory.deallocate() }
            try memory.copyMemory(from: image(c) + [0xFF], byteCount: 4)
            try check("sum", num(int32(c["sum"])), num(lib.calculateSunFromBitStructure(memory.assumingMemoryBound(to: BitStructure.self))))
        }
    }

    func fillKeyValueStructure(_ c: J) throws {
        try keysOfCase(c, ["key", "text"])
        let k = try int32(c["key"])
        let text = try narrow(c, "text")
        let integer = UnsafeMutablePointer<Int32>.allocate(capacity: 1)
        defer { integer.deallocate() }
        integer.pointee = ~k
        var record = KeyValueStructure(key: integer, value: nil)
        lib.fillKeyValueStructure(&record)
        try check("your integer", num(k), num(integer.pointee))
        try check("record.key", showAddress(address(integer)), showAddress(address(record.key)))
        guard let value = record.value else { throw Failed(what: "record.value", expected: hexBytes(text), actual: .null) }
        try check("record.value", hexBytes(text), hexBytes(Array(UnsafeRawBufferPointer(start: value, count: strlen(value)))))
        lib.fillKeyValueStructure(&record)
        try check("record.value on a second call", showAddress(address(value)), showAddress(address(record.value)))
    }

    func findValueByKey(_ c: J) throws {
        try keysOfCase(c, ["keys", "count", "key", "expect"])
        let keys = try c["keys"].items.map(int32)
        let count = try int32(c["count"])
        let expect: Int? = c["expect"] == .null ? nil : try small(c["expect"])
        if Int(count) > keys.count { throw Bad(message: "count beyond keys") }
        if let e = expect, e < 0 || e >= keys.count { throw Bad(message: "expect names no record") }
        let integers = UnsafeMutablePointer<Int32>.allocate(capacity: max(keys.count, 1))
        integers.initialize(from: keys, count: keys.count)
        // A text of its own for each record: the address is what is compared.
        let texts = keys.indices.map { strdup("record \($0)")! }
        defer {
            integers.deallocate()
            texts.forEach { free($0) }
        }
        var records = keys.indices.map { KeyValueStructure(key: integers + $0, value: UnsafePointer(texts[$0])) }
        if records.isEmpty { records = [KeyValueStructure(key: nil, value: nil)] }
        let result = lib.findValueByKey(records, count, try int32(c["key"]))
        let describe = { (a: UInt) -> J in
            if a != 0, let i = texts.firstIndex(where: { address($0) == a }) { return .string("value of record \(i)") }
            return showAddress(a)
        }
        try check("result", describe(expect.map { address(texts[$0]) } ?? 0), describe(address(result)))
    }

    func fillLinkedStructures(_ c: J) throws {
        try keysOfCase(c, ["values"])
        let values = try c["values"].items.map(int32)
        var head = LinkedStructure(value: -1, next: nil)
        lib.fillLinkedStructures(&head)
        var seen = [head.value]
        var nodes: [UnsafeMutablePointer<LinkedStructure>] = []
        defer { nodes.forEach { lib.operatorDelete(UnsafeMutableRawPointer($0)) } }
        var next = head.next
        // A chain longer than expected is wrong already; stop before a loop.
        while let node = next, seen.count <= values.count, !nodes.contains(node) {
            nodes.append(node)
            seen.append(node.pointee.value)
            next = node.pointee.next
        }
        try check("values along the chain", .array(values.map(num)), .array(seen.map(num)))
    }

    func findMinimum(_ c: J) throws {
        try keysOfCase(c, ["array", "count", "expect"])
        let array = try c["array"].items.map(toDouble)
        let count = try int32(c["count"])
        if Int(count) > array.count { throw Bad(message: "count beyond array") }
        try checkDouble("result", c["expect"], lib.findMinimum(array.isEmpty ? [0] : array, count))
    }

    func removeDuplicates(_ c: J) throws {
        try keysOfCase(c, ["array", "count", "expect"])
        var array = try c["array"].items.map(toDouble)
        let n = array.count
        let count = try int32(c["count"])
        if Int(count) > n { throw Bad(message: "count beyond array") }
        let entry = array.flatMap { bytesOf($0) }
        var newCount = count
        array.withUnsafeMutableBufferPointer { lib.removeDuplicates($0.baseAddress, &newCount) }
        let after = array.flatMap { bytesOf($0) }
        if c["expect"] == .null {
            try check("count", num(count), num(newCount))
            try check("array", hexBytes(entry), hexBytes(after))
        } else {
            let expect = try c["expect"].items
            try check("count", num(expect.count), num(newCount))
            for (i, e) in expect.enumerated() { try checkDouble("array[\(i)]", e, array[i]) }
            let from = 8 * max(0, Int(count))
            try check("array from element \(count) on", hexBytes(Array(entry.dropFirst(from))), hexBytes(Array(after.dropFirst(from))))
        }
    }

    func calculateSum(_ c: J) throws {
        try keysOfCase(c, ["operand", "add", "expect"])
        let operand = try int32(c["operand"])
        // A C function pointer captures nothing: its state is global.
        Callbacks.add = try int32(c["add"])
        Callbacks.calls = []
        let result = lib.calculateSum({ x in
            Callbacks.calls.append(.array([num(x)]))
            return x &+ Callbacks.add
        }, operand)
        try check("callback calls with", .array([.array([num(operand)])]), .array(Callbacks.calls))
        try check("result", num(int32(c["expect"])), num(result))
    }

    func createArray(_ c: J) throws {
        try keysOfCase(c, ["args", "store"])
        let args = try c["args"].items.map(int32)
        guard args.count == 3 else { throw Bad(message: "args: three integers") }
        let yours = UnsafeMutablePointer<Int32>.allocate(capacity: 3)
        defer { yours.deallocate() }
        yours.initialize(from: args, count: 3)
        Callbacks.calls = []
        Callbacks.array = try boolean(c["store"]) ? yours : nil
        let result = lib.createArray(args[0], args[1], args[2]) { a, b, d, slot in
            Callbacks.calls.append(.array([num(a), num(b), num(d), showAddress(address(slot?.pointee))]))
            if let array = Callbacks.array { slot?.pointee = array }
        }
        try check("callback calls with (first, second, third, slot holding)", .array([.array(args.map(num) + [showAddress(0)])]), .array(Callbacks.calls))
        try check("result", showAddress(address(Callbacks.array)), showAddress(address(result)))
        try check("your array", .array(args.map(num)), .array((0..<3).map { num(yours[$0]) }))
    }

    func fillArray(_ c: J) throws {
        try keysOfCase(c, ["start", "count", "store", "expect", "stdout"])
        let start = try int32(c["start"])
        let count = try int32(c["count"])
        Callbacks.store = try c["store"].items.map(int32)
        if Callbacks.store.count > Int(count) { throw Bad(message: "store longer than count") }
        Callbacks.calls = []
        let (result, printed) = try captureStdout {
            lib.fillArray(start, count) { s, n, array in
                Callbacks.calls.append(.array([num(s), num(n)]))
                for (i, v) in Callbacks.store.enumerated() { array?[i] = v }
            }
        }
        try check("callback calls with (start, count)", .array([.array([num(start), num(count)])]), .array(Callbacks.calls))
        try check("stdout", hexBytes(narrow(c, "stdout")), hexBytes(printed))
        try check("result", num(int32(c["expect"])), num(result))
    }

    func removeDuplicatesFromString(_ c: J) throws {
        try keysOfCase(c, [], either: ["input", "expect"])
        let input = try narrow(c, "input").map { CChar(bitPattern: $0) } + [0]
        let expect = try narrow(c, "expect")
        // Not null, pointing nowhere: the library must overwrite it.
        let garbage = UnsafeMutablePointer<CChar>(bitPattern: UInt(truncatingIfNeeded: 0x5A5A_5A5A_5A5A_5A5A as UInt64))
        var output = garbage
        var given = input
        lib.removeDuplicatesFromString(&given, &output)
        if output == garbage { throw Failed(what: "output pointer", expected: .string("written"), actual: .string("left as it was")) }
        guard let p = output else { throw Failed(what: "output", expected: hexBytes(expect), actual: .null) }
        let got = Array(UnsafeRawBufferPointer(start: p, count: strlen(p)))
        lib.operatorDeleteArray(p)
        try check("output", hexBytes(expect), hexBytes(got))
        try check("input", hexBytes(input.map { UInt8(bitPattern: $0) }), hexBytes(given.map { UInt8(bitPattern: $0) }))
    }

    /// A wide string list: each string and its zero wchar_t, then one more.
    func wideList(_ v: J) throws -> [wchar_t] {
        try v.items.flatMap { codePoints(try $0.string).map { wchar_t($0) } + [0] } + [0]
    }

    func findLongest(_ c: J) throws {
        try keysOfCase(c, ["list", "expect"])
        let expect = codePoints(try c["expect"].string)
        guard let p = lib.findLongest(try wideList(c["list"])) else {
            throw Failed(what: "result", expected: .array(expect.map(num)), actual: .null)
        }
        var got: [Int] = []
        while p[got.count] != 0 { got.append(Int(p[got.count])) }
        try check("result as code points", .array(expect.map(num)), .array(got.map(num)))
        let first = firstLongest ?? address(p)
        firstLongest = first
        try check("address (the first call's)", showAddress(first), showAddress(address(p)))
    }

    func convert(_ c: J) throws {
        try keysOfCase(c, ["list", "expect"])
        // The cases hold in the C locale; Foundation may have set another.
        if setlocale(LC_CTYPE, "C") == nil { throw Bad(message: "setlocale(LC_CTYPE, \"C\") failed") }
        let list = try wideList(c["list"])
        let expected = try c["expect"].items.flatMap { v -> [UInt8] in Array(try v.string.utf8) + [0] }
        var output = [CChar](repeating: CChar(bitPattern: 0xAA), count: list.count + 9)
        lib.convert(list, &output)
        try check("output", hexBytes(expected + [0xAA]), hexBytes(output.prefix(expected.count + 1).map { UInt8(bitPattern: $0) }))
    }

    lazy var exportCases: [String: (J) throws -> Void] = [
        "sumStdCall": sumStdCall, "printStringCdeclCall": printStringCdeclCall, "_data": data,
        "copySampleStructure": copySampleStructure, "copyUnionStructure": copyUnionStructure,
        "calculateSunFromBitStructure": calculateSunFromBitStructure, "fillKeyValueStructure": fillKeyValueStructure,
        "findValueByKey": findValueByKey, "fillLinkedStructures": fillLinkedStructures, "findMinimum": findMinimum,
        "removeDuplicates": removeDuplicates, "calculateSum": calculateSum, "createArray": createArray, "fillArray": fillArray,
        "removeDuplicatesFromString": removeDuplicatesFromString, "findLongest": findLongest, "convert": convert,
    ]

    /// Every case: the runner's own, then the table's.
    func plan(_ table: J) throws -> [(String, () throws -> Void)] {
        var cases: [(String, () throws -> Void)] = try table["exports"].items.map { e -> (String, () throws -> Void) in
            let name = try e.string
            return ("exports/" + name, { try self.exportFound(name) })
        }
        cases += try layoutCases()
        for export in try table["cases"].keys {
            var seen = Set<String>()
            for c in try table["cases"][export].items {
                let name = export + "/" + (c.has("name") ? (c["name"] == .null ? "" : (try? nameOf(c)) ?? "") : "")
                if seen.contains(name) {
                    cases.append((name, { throw Bad(message: "a second case of this name") }))
                    continue
                }
                seen.insert(name)
                cases.append(
                    (
                        name,
                        {
                            guard let run = self.exportCases[export] else { throw Bad(message: "no code for export \(export)") }
                            if self.lib.missingExports.contains(export) { throw Bad(message: "\(export) is not in the library") }
                            try run(c)
                        }
                    ))
            }
        }
        return cases
    }
}

func nameOf(_ c: J) throws -> String {
    if case .string(let s) = c["name"] { return s }
    return ""
}

/// The state of the callbacks: @convention(c) closures capture nothing.
enum Callbacks {
    static var add: Int32 = 0
    static var calls: [J] = []
    static var array: UnsafeMutablePointer<Int32>? = nil
    static var store: [Int32] = []
}

// MARK: - known faults

/// Up to the first part that is not all digits: 6.0.3-rc1 reads as 6.0.
func versionNumbers(_ text: String) -> [Int] {
    var numbers: [Int] = []
    for part in text.split(separator: ".", omittingEmptySubsequences: false) {
        let digits = part.prefix(while: { $0.isASCII && $0.isNumber })
        guard let n = Int(digits) else { break }
        numbers.append(n)
        if digits.count < part.count { break }
    }
    return numbers
}

func compareVersions(_ a: String, _ b: String) -> Int {
    let x = versionNumbers(a)
    let y = versionNumbers(b)
    for i in 0..<max(x.count, y.count) {
        let p = i < x.count ? x[i] : 0
        let q = i < y.count ? y[i] : 0
        if p != q { return p < q ? -1 : 1 }
    }
    return 0
}

func versionIncluded(_ range: J) -> Bool {
    if range == .null { return true }
    if case .string(let from) = range["from"], compareVersions(ffiVersion, from) < 0 { return false }
    if case .string(let before) = range["before"], compareVersions(ffiVersion, before) >= 0 { return false }
    return true
}

func namesCase(_ pattern: String, _ name: String) -> Bool {
    pattern.hasSuffix("/*") ? name.hasPrefix(String(pattern.dropLast())) : pattern == name
}

func readJson(_ path: String) throws -> J {
    guard let data = FileManager.default.contents(atPath: path) else { throw Bad(message: "cannot read \(path)") }
    do {
        return J.from(try JSONSerialization.jsonObject(with: data, options: [.fragmentsAllowed]))
    } catch {
        throw Bad(message: "\(path): \(error)")
    }
}

func loadKnownFaults(_ path: String, explicit: Bool, abi: String) throws -> [J] {
    guard FileManager.default.fileExists(atPath: path) else {
        if explicit { throw Bad(message: "no known faults file \(path)") }
        return []
    }
    let data = try readJson(path)
    if data["format"] != .int(1) { throw Bad(message: "\(path): format \(data["format"].text), not 1") }
    return try data["faults"].items.filter { e in
        try e["ffi"] == .string(ffiName) && versionIncluded(e["versions"])
            && (e["abis"] == .null || e["abis"].items.contains(.string(abi)))
    }
}

// MARK: - main

func options() throws -> ([String: String], Bool) {
    let names = ["library", "layout", "cases", "results", "known-faults"]
    let variable = { (n: String) in "FFIREF_" + n.uppercased().replacingOccurrences(of: "-", with: "_") }
    let usage = "usage: runner --library PATH --layout PATH --cases PATH [--results PATH] [--known-faults PATH]"
    var paths: [String: String] = [:]
    for n in names { if let v = ProcessInfo.processInfo.environment[variable(n)] { paths[n] = v } }
    var args = Array(CommandLine.arguments.dropFirst())[...]
    while let arg = args.popFirst() {
        guard arg.hasPrefix("--") else { throw Bad(message: "unexpected argument: \(arg)") }
        var name = String(arg.dropFirst(2))
        var value: String
        if let eq = name.firstIndex(of: "=") {
            value = String(name[name.index(after: eq)...])
            name = String(name[..<eq])
        } else {
            guard let v = args.popFirst() else { throw Bad(message: usage) }
            value = v
        }
        guard names.contains(name) else { throw Bad(message: usage) }
        paths[name] = value
    }
    for n in ["library", "layout", "cases"] where (paths[n] ?? "").isEmpty {
        throw Bad(message: "--\(n) or \(variable(n)) is needed")
    }
    let explicit = paths["known-faults"] != nil
    if !explicit {
        let dir = URL(fileURLWithPath: CommandLine.arguments[0]).deletingLastPathComponent()
        paths["known-faults"] = dir.appendingPathComponent("../../conformance/known-faults.json").path
    }
    return (paths, explicit)
}

/// Runs one case: nil when it passed, else (reason, expected, actual).
func outcome(_ code: () throws -> Void) -> (String, J, J)? {
    do {
        try code()
        return nil
    } catch let f as Failed {
        return ("\(f.what): expected \(f.expected.text), got \(f.actual.text)", f.expected, f.actual)
    } catch let b as Bad {
        return ("error: " + b.message, .null, .null)
    } catch {
        return ("error: \(error)", .null, .null)
    }
}

func run() throws -> Int32 {
    let (paths, explicitFaults) = try options()
    let table = try readJson(paths["cases"]!)
    if table["format"] != .int(1) { throw Bad(message: "\(paths["cases"]!): format \(table["format"].text), not 1") }
    let layout = try readJson(paths["layout"]!)
    guard case .string(let abi) = layout["abi"], case .string = layout["byte_order"] else {
        throw Bad(message: "\(paths["layout"]!): no abi or byte_order")
    }
    let lib: FFIRefLibrary
    do { lib = try FFIRefLibrary(path: paths["library"]!) } catch { throw Bad(message: "\(error)") }
    let faults = try loadKnownFaults(paths["known-faults"]!, explicit: explicitFaults, abi: abi)
    let runner = try Run(lib: lib, layout: layout)
    let cases = try runner.plan(table)
    let names = cases.map { $0.0 }
    var results: FileHandle? = nil
    if let path = paths["results"], !path.isEmpty {
        guard FileManager.default.createFile(atPath: path, contents: nil), let h = FileHandle(forWritingAtPath: path) else {
            throw Bad(message: "cannot write \(path)")
        }
        results = h
    }
    var counts: [String: Int] = [:]
    let noValues: [(String, J)] = [("expected", .null), ("actual", .null)]
    func report(_ name: String, _ status: String, _ reason: String, _ extra: [(String, J)] = []) {
        counts[status, default: 0] += 1
        let text = line(
            [("ffi", .string(ffiName)), ("ffi_version", .string(ffiVersion)), ("abi", .string(abi)), ("case", .string(name)),
             ("status", .string(status)), ("reason", .string(reason))] + extra)
        results?.write((text + "\n").data(using: .utf8)!)
        if status != "pass" {
            var shown = reason
            if let failure = extra.first(where: { $0.0 == "failure" }), case .string(let f) = failure.1 { shown += " (this time: \(f))" }
            print("\(status.uppercased()) \(name): \(shown)")
            fflush(stdout)
        }
    }
    for (pattern, _) in skips where !names.contains(where: { namesCase(pattern, $0) }) {
        report(pattern, "fail", "declared skip names no case", noValues)
    }
    for e in faults {
        let pattern = try e["case"].string
        if !names.contains(where: { namesCase(pattern, $0) }) { report(pattern, "fail", "known fault entry names no case", noValues) }
    }
    for (name, code) in cases {
        if let (_, reason) = skips.first(where: { namesCase($0.0, name) }) {
            report(name, "skip", reason)
            continue
        }
        let entry = try faults.first { try namesCase($0["case"].string, name) }
        if let e = entry, e["crashes"] == .bool(true) {
            report(
                name, "known-fault", try e["reason"].string,
                [("failure", .string("not run: it crashes the process")), ("expected", e["evidence"]["expected"]), ("actual", e["evidence"]["actual"])])
            continue
        }
        switch (entry, outcome(code)) {
        case (let e?, let (failure, expected, actual)?):
            report(name, "known-fault", try e["reason"].string, [("failure", .string(failure)), ("expected", expected), ("actual", actual)])
        case (_?, nil): report(name, "fail", "passes: the known fault entry is out of date (narrow or remove it)", noValues)
        case (nil, let (failure, expected, actual)?): report(name, "fail", failure, [("expected", expected), ("actual", actual)])
        case (nil, nil): report(name, "pass", "")
        }
    }
    try? results?.close()
    let count = { (s: String) in counts[s] ?? 0 }
    var summary = "\(count("pass")) passed, \(count("fail")) failed"
    if count("skip") > 0 { summary += ", \(count("skip")) skipped" }
    if count("known-fault") > 0 { summary += ", \(count("known-fault")) known faults" }
    print(summary)
    return count("fail") > 0 ? 1 : 0
}

do {
    exit(try run())
} catch let b as Bad {
    FileHandle.standardError.write("runner: \(b.message)\n".data(using: .utf8)!)
    exit(2)
} catch {
    FileHandle.standardError.write("runner: \(error)\n".data(using: .utf8)!)
    exit(2)
}
