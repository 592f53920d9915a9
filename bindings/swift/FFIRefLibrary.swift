// SPDX-License-Identifier: MIT
// ffiref for Swift (5.9 or later) on Linux. The header comes in as a Clang
// module (module.modulemap beside ffiref.h): SampleStructure,
// UnionStructure, BitStructure and the pointer records are the C types
// themselves, laid out by Clang (packed records at alignment 1, the union's
// members overlapping, bit-fields as properties), and the callback types are
// @convention(c) function types. The library is loaded by path with dlopen;
// each export is looked up with dlsym and cast to its C function type.
//
//   let lib = try FFIRefLibrary(path: "/path/to/libffiref.so")
//   lib.sumStdCall(2, 3)   // 5
//
// Build: swiftc -I DIR-WITH-ffiref.h-AND-module.modulemap FFIRefLibrary.swift yours.swift

import FFIRef

#if canImport(Glibc)
    import Glibc
#endif

public struct FFIRefLoadError: Error, CustomStringConvertible {
    public let description: String
}

public final class FFIRefLibrary {
    public typealias SumStdCall = @convention(c) (Int32, Int32) -> Int32
    public typealias PrintStringCdeclCall = @convention(c) (UnsafePointer<CChar>?) -> Int32
    public typealias CopySampleStructure =
        @convention(c) (UnsafePointer<SampleStructure>?, UnsafeMutablePointer<SampleStructure>?) -> Void
    public typealias CopyUnionStructure =
        @convention(c) (UnsafePointer<UnionStructure>?, UnsafeMutablePointer<UnionStructure>?) -> Void
    public typealias CalculateSunFromBitStructure = @convention(c) (UnsafePointer<BitStructure>?) -> Int32
    public typealias FillKeyValueStructure = @convention(c) (UnsafeMutablePointer<KeyValueStructure>?) -> Void
    public typealias FindValueByKey =
        @convention(c) (UnsafePointer<KeyValueStructure>?, Int32, Int32) -> UnsafePointer<CChar>?
    public typealias FillLinkedStructures = @convention(c) (UnsafeMutablePointer<LinkedStructure>?) -> Void
    public typealias FindMinimum = @convention(c) (UnsafePointer<Double>?, Int32) -> Double
    public typealias RemoveDuplicates = @convention(c) (UnsafeMutablePointer<Double>?, UnsafeMutablePointer<Int32>?) -> Void
    public typealias CalculateSum = @convention(c) (CalculateSumCallback?, Int32) -> Int32
    public typealias CreateArray = @convention(c) (Int32, Int32, Int32, CreateArrayCallback?) -> UnsafeMutablePointer<Int32>?
    public typealias FillArray = @convention(c) (Int32, Int32, FillArrayCallback?) -> Int32
    public typealias RemoveDuplicatesFromString =
        @convention(c) (UnsafePointer<CChar>?, UnsafeMutablePointer<UnsafeMutablePointer<CChar>?>?) -> Void
    public typealias FindLongest = @convention(c) (UnsafePointer<wchar_t>?) -> UnsafePointer<wchar_t>?
    public typealias Convert = @convention(c) (UnsafePointer<wchar_t>?, UnsafeMutablePointer<CChar>?) -> Void
    public typealias Release = @convention(c) (UnsafeMutableRawPointer?) -> Void

    public static let exportNames = [
        "sumStdCall", "printStringCdeclCall", "copySampleStructure", "copyUnionStructure",
        "calculateSunFromBitStructure", "fillKeyValueStructure", "findValueByKey", "fillLinkedStructures",
        "findMinimum", "removeDuplicates", "calculateSum", "createArray", "fillArray",
        "removeDuplicatesFromString", "findLongest", "convert", "_data",
    ]
    /// char _data[13]
    public static let dataSize = 13

    // Nil only for an export the library lacks (missingExports names them).
    public let sumStdCall: SumStdCall!
    public let printStringCdeclCall: PrintStringCdeclCall!
    public let copySampleStructure: CopySampleStructure!
    public let copyUnionStructure: CopyUnionStructure!
    public let calculateSunFromBitStructure: CalculateSunFromBitStructure!
    public let fillKeyValueStructure: FillKeyValueStructure!
    public let findValueByKey: FindValueByKey!
    public let fillLinkedStructures: FillLinkedStructures!
    public let findMinimum: FindMinimum!
    public let removeDuplicates: RemoveDuplicates!
    public let calculateSum: CalculateSum!
    public let createArray: CreateArray!
    public let fillArray: FillArray!
    public let removeDuplicatesFromString: RemoveDuplicatesFromString!
    public let findLongest: FindLongest!
    public let convert: Convert!
    /// The exported array itself.
    public let data: UnsafeMutablePointer<CChar>!
    /// C++ operator delete and delete[], for the memory the library hands out.
    public let operatorDelete: Release!
    public let operatorDeleteArray: Release!
    public let missingExports: [String]

    public init(path: String) throws {
        guard let handle = dlopen(path, RTLD_NOW | RTLD_LOCAL) else {
            throw FFIRefLoadError(description: dlerror().map { String(cString: $0) } ?? "dlopen failed: \(path)")
        }
        var missing: [String] = []
        func symbol<T>(_ name: String, _: T.Type) -> T? {
            guard let address = dlsym(handle, name) else {
                missing.append(name)
                return nil
            }
            return unsafeBitCast(address, to: T.self)
        }
        sumStdCall = symbol("sumStdCall", SumStdCall.self)
        printStringCdeclCall = symbol("printStringCdeclCall", PrintStringCdeclCall.self)
        copySampleStructure = symbol("copySampleStructure", CopySampleStructure.self)
        copyUnionStructure = symbol("copyUnionStructure", CopyUnionStructure.self)
        calculateSunFromBitStructure = symbol("calculateSunFromBitStructure", CalculateSunFromBitStructure.self)
        fillKeyValueStructure = symbol("fillKeyValueStructure", FillKeyValueStructure.self)
        findValueByKey = symbol("findValueByKey", FindValueByKey.self)
        fillLinkedStructures = symbol("fillLinkedStructures", FillLinkedStructures.self)
        findMinimum = symbol("findMinimum", FindMinimum.self)
        removeDuplicates = symbol("removeDuplicates", RemoveDuplicates.self)
        calculateSum = symbol("calculateSum", CalculateSum.self)
        createArray = symbol("createArray", CreateArray.self)
        fillArray = symbol("fillArray", FillArray.self)
        removeDuplicatesFromString = symbol("removeDuplicatesFromString", RemoveDuplicatesFromString.self)
        findLongest = symbol("findLongest", FindLongest.self)
        convert = symbol("convert", Convert.self)
        data = dlsym(handle, "_data")?.assumingMemoryBound(to: CChar.self)
        if data == nil { missing.append("_data") }
        operatorDelete = symbol("_ZdlPv", Release.self)
        operatorDeleteArray = symbol("_ZdaPv", Release.self)
        missingExports = missing
    }
}
