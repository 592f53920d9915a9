// SPDX-License-Identifier: MIT
//
// Runs ffiref's case table through the P/Invoke binding (FFIRef.cs beside
// it), in this one process, one result per case.
//
//   mcs -noconfig -unsafe -out:runner.exe Runner.cs Json.cs FFIRef.cs
//   mono runner.exe --library PREFIX/lib/libffiref.so \
//     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
//     --cases PREFIX/share/ffiref/conformance/cases.json [--results out.jsonl] [--known-faults F]
//
// Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
// FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
// failed, 1 when one did, 2 when the run could not start.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;

namespace FFIRef.Conformance
{
    // A check that did not hold: what, and the expected and actual values as
    // results show them.
    sealed class CheckFailed : Exception
    {
        public readonly object Expected;
        public readonly object Actual;

        public CheckFailed(string what, object expected, object actual)
            : base(what + ": expected " + Json.Write(expected) + ", got " + Json.Write(actual))
        {
            Expected = expected;
            Actual = actual;
        }
    }

    sealed class SetupError : Exception
    {
        public SetupError(string message) : base(message) { }
    }

    // A double or float as the table writes it: a number or a word ("nan",
    // "-0", ...) is compared as the same double; "0x" and its hexadecimal bits
    // are written and compared bit for bit.
    struct Floating
    {
        public long Bits; // a float's in the low 32 bits
        public bool Exact;
    }

    static class LibC
    {
        // <locale.h> on glibc.
        public const int LC_CTYPE = 0;

        [DllImport("libc.so.6")]
        public static extern int fflush(IntPtr stream);

        [DllImport("libc.so.6")]
        public static extern int dup(int fd);

        [DllImport("libc.so.6")]
        public static extern int dup2(int fd, int fd2);

        [DllImport("libc.so.6")]
        public static extern int close(int fd);

        [DllImport("libc.so.6")]
        public static extern int mkstemp(byte[] template);

        [DllImport("libc.so.6")]
        public static extern IntPtr setlocale(int category, string locale);
    }

    // Where alignment shows: a byte, then the record.
    [StructLayout(LayoutKind.Sequential)]
    struct SampleProbe { public byte before; public SampleStructure record; }

    [StructLayout(LayoutKind.Sequential)]
    struct UnionProbe { public byte before; public UnionStructure record; }

    [StructLayout(LayoutKind.Sequential)]
    struct BitProbe { public byte before; public BitStructure record; }

    [StructLayout(LayoutKind.Sequential)]
    struct KeyValueProbe { public byte before; public KeyValueStructure record; }

    [StructLayout(LayoutKind.Sequential)]
    struct LinkedProbe { public byte before; public LinkedStructure record; }

    // A BitStructure followed by a byte of its own.
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    struct BitStructureAndByte { public BitStructure record; public byte after; }

    unsafe sealed class Runner
    {
        readonly Library lib;
        readonly JsonObject layout;
        readonly string byteOrder;
        IntPtr firstLongest;

        public Runner(Library lib, JsonObject layout)
        {
            this.lib = lib;
            this.layout = layout;
            byteOrder = (string)layout["byte_order"];
        }

        // ------------------------------------------------------------ values

        static string Hex(byte[] bytes)
        {
            var parts = new string[bytes.Length];
            for (int i = 0; i < bytes.Length; i++)
                parts[i] = bytes[i].ToString("X2", CultureInfo.InvariantCulture);
            return string.Join(" ", parts);
        }

        static byte[] Unhex(object value)
        {
            var text = value as string;
            if (text == null)
                throw new FormatException("not hexadecimal bytes: " + Json.Write(value));
            if (text.Length == 0)
                return new byte[0];
            string[] parts = text.Split(' ');
            var bytes = new byte[parts.Length];
            for (int i = 0; i < parts.Length; i++)
            {
                if (parts[i].Length != 2 || !IsUpperHex(parts[i]))
                    throw new FormatException("not hexadecimal bytes: " + text);
                bytes[i] = byte.Parse(parts[i], NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture);
            }
            return bytes;
        }

        static bool IsUpperHex(string text)
        {
            foreach (char c in text)
            {
                if (!(c >= '0' && c <= '9' || c >= 'A' && c <= 'F'))
                    return false;
            }
            return true;
        }

        static long Integer(object value)
        {
            var number = value as JsonNumber;
            if (number == null)
                throw new FormatException("not an integer: " + Json.Write(value));
            return number.ToInt64();
        }

        static int Int32(object value)
        {
            long integer = Integer(value);
            if (integer < int.MinValue || integer > int.MaxValue)
                throw new FormatException("not a 32-bit integer: " + integer);
            return (int)integer;
        }

        static long Ranged(object value, long lowest, long highest)
        {
            long integer = Integer(value);
            if (integer < lowest || integer > highest)
                throw new FormatException(integer + " is not within " + lowest + " to " + highest);
            return integer;
        }

        static bool Boolean(object value)
        {
            if (!(value is bool))
                throw new FormatException("not true or false: " + Json.Write(value));
            return (bool)value;
        }

        static List<object> List(object value)
        {
            var list = value as List<object>;
            if (list == null)
                throw new FormatException("not an array: " + Json.Write(value));
            return list;
        }

        static JsonObject Object(object value)
        {
            var record = value as JsonObject;
            if (record == null)
                throw new FormatException("not an object: " + Json.Write(value));
            return record;
        }

        static long DoubleBits(double value)
        {
            return BitConverter.DoubleToInt64Bits(value);
        }

        static int FloatBits(float value)
        {
            return *(int*)&value;
        }

        // The words JSON cannot write, as a double's bits: made from bits, not
        // from C# literals (Mono's s390x JIT compiles the literal -0.0 as 0.0).
        static readonly Dictionary<string, long> Words = new Dictionary<string, long> {
            { "nan", 0x7FF8000000000000 },
            { "inf", 0x7FF0000000000000 },
            { "-inf", unchecked((long)0xFFF0000000000000) },
            { "-0", long.MinValue },
        };

        // hexDigits: 16 for a double, 8 for a float.
        static Floating Parse(object value, int hexDigits)
        {
            var text = value as string;
            var number = value as JsonNumber;
            long bits;
            if (number != null)
            {
                bits = DoubleBits(number.ToDouble());
            }
            else if (text == null || !Words.TryGetValue(text, out bits))
            {
                if (text == null || !text.StartsWith("0x", StringComparison.Ordinal) || text.Length != 2 + hexDigits ||
                    !IsUpperHex(text.Substring(2)))
                    throw new FormatException((hexDigits == 8 ? "not a float: " : "not a double: ") + Json.Write(value));
                return new Floating { Exact = true, Bits = long.Parse(text.Substring(2), NumberStyles.AllowHexSpecifier,
                                                                      CultureInfo.InvariantCulture) };
            }
            return new Floating { Bits = hexDigits == 8 ? FloatBits((float)BitConverter.Int64BitsToDouble(bits)) : bits };
        }

        static Floating Double(object value)
        {
            return Parse(value, 16);
        }

        static Floating Float(object value)
        {
            return Parse(value, 8);
        }

        static bool IsNaN(long bits, bool single)
        {
            return single ? ((bits & 0x7F800000) == 0x7F800000 && (bits & 0x007FFFFF) != 0)
                          : ((bits & 0x7FF0000000000000) == 0x7FF0000000000000 && (bits & 0x000FFFFFFFFFFFFF) != 0);
        }

        static double AsDouble(long bits, bool single)
        {
            if (!single)
                return BitConverter.Int64BitsToDouble(bits);
            int word = (int)bits;
            return *(float*)&word;
        }

        static object Show(long bits, bool single, bool exact)
        {
            if (exact)
                return "0x" + (single ? ((int)bits).ToString("X8", CultureInfo.InvariantCulture)
                                      : bits.ToString("X16", CultureInfo.InvariantCulture));
            if (IsNaN(bits, single))
                return "nan";
            double value = AsDouble(bits, single);
            if (double.IsPositiveInfinity(value))
                return "inf";
            if (double.IsNegativeInfinity(value))
                return "-inf";
            if (value == 0 && bits != 0)
                return "-0";
            return value;
        }

        // Same double: any NaN matches any NaN, else equal with the same sign.
        // Bits given as bits must match exactly.
        static void CheckFloating(string what, Floating expected, long actual, bool single)
        {
            if (single)
                actual &= 0xFFFFFFFF;
            bool same;
            if (expected.Exact)
                same = expected.Bits == actual;
            else if (IsNaN(expected.Bits, single) || IsNaN(actual, single))
                same = IsNaN(expected.Bits, single) && IsNaN(actual, single);
            else
                same = AsDouble(expected.Bits, single) == AsDouble(actual, single) &&
                       (expected.Bits < 0) == (single ? (int)actual < 0 : actual < 0);
            if (!same)
                throw new CheckFailed(what, Show(expected.Bits, single, expected.Exact),
                                      Show(actual, single, expected.Exact));
        }

        static void Check(string what, object expected, object actual)
        {
            if (Json.Write(expected) != Json.Write(actual))
                throw new CheckFailed(what, expected, actual);
        }

        static void CheckBytes(string what, byte[] expected, byte[] actual)
        {
            Check(what, Hex(expected), Hex(actual));
        }

        static string ShowAddress(IntPtr address)
        {
            return address == IntPtr.Zero ? "null" : "0x" + address.ToInt64().ToString("x", CultureInfo.InvariantCulture);
        }

        // A case holds exactly its name and these keys (the table never has
        // others, so a stray key is a misspelt one). either: narrow-string
        // keys of which exactly one of KEY and KEY_hex is present.
        static void Keys(JsonObject c, string[] required, params string[] either)
        {
            // on_windows applies on Windows ABIs only, where this runner never runs.
            var allowed = new List<string> { "name", "on_windows" };
            allowed.AddRange(required);
            foreach (string key in either)
            {
                allowed.Add(key);
                allowed.Add(key + "_hex");
            }
            foreach (string key in c.Keys)
            {
                if (!allowed.Contains(key))
                    throw new FormatException("unknown key " + key);
            }
            foreach (string key in required)
            {
                if (!c.Has(key))
                    throw new KeyNotFoundException("missing key " + key);
            }
            foreach (string key in either)
            {
                if (c.Has(key) == c.Has(key + "_hex"))
                    throw new FormatException("needs exactly one of " + key + ", " + key + "_hex");
            }
        }

        static string[] Required(params string[] keys)
        {
            return keys;
        }

        // A narrow string's bytes, given as ASCII or as hexadecimal.
        static byte[] Narrow(JsonObject c, string key)
        {
            if (!c.Has(key))
                return Unhex(c[key + "_hex"]);
            return Ascii(c, key);
        }

        static byte[] Ascii(JsonObject c, string key)
        {
            var text = c[key] as string;
            if (text == null)
                throw new FormatException(key + " is not a string");
            var bytes = new byte[text.Length];
            for (int i = 0; i < text.Length; i++)
            {
                if (text[i] == 0 || text[i] > 0x7F)
                    throw new FormatException(key + " is not ASCII without a zero");
                bytes[i] = (byte)text[i];
            }
            return bytes;
        }

        byte[] Image(JsonObject c)
        {
            return Unhex(Object(c["image"])[byteOrder]);
        }

        static byte[] Concat(params byte[][] parts)
        {
            var all = new List<byte>();
            foreach (byte[] part in parts)
                all.AddRange(part);
            return all.ToArray();
        }

        static byte[] Filled(int count, byte value)
        {
            var bytes = new byte[count];
            for (int i = 0; i < count; i++)
                bytes[i] = value;
            return bytes;
        }

        static byte[] Read(IntPtr address, int count)
        {
            var bytes = new byte[count];
            Marshal.Copy(address, bytes, 0, count);
            return bytes;
        }

        // Records go by reference: Mono's s390x JIT passes a 3- or 5-byte
        // record by value with an 8-byte copy that overwrites its neighbours.
        static byte[] Bytes(ref SampleStructure record)
        {
            fixed (SampleStructure* place = &record)
                return Read((IntPtr)place, sizeof(SampleStructure));
        }

        static byte[] Bytes(ref UnionStructure record)
        {
            fixed (UnionStructure* place = &record)
                return Read((IntPtr)place, sizeof(UnionStructure));
        }

        static byte[] Bytes(ref BitStructure record)
        {
            fixed (BitStructure* place = &record)
                return Read((IntPtr)place, sizeof(BitStructure));
        }

        // The zero-terminated string at address.
        static byte[] CString(IntPtr address)
        {
            var bytes = new List<byte>();
            for (int i = 0;; i++)
            {
                byte b = Marshal.ReadByte(address, i);
                if (b == 0)
                    return bytes.ToArray();
                bytes.Add(b);
            }
        }

        // Code points of a string as C# holds it (UTF-16), as a wide string.
        static List<object> CodePoints(string text)
        {
            var points = new List<object>();
            int[] wide = Library.Wide(text);
            for (int i = 0; i < wide.Length - 1; i++)
                points.Add(wide[i]);
            return points;
        }

        // What file descriptor 1 received while action ran.
        static byte[] CaptureStdout(Action action)
        {
            Console.Out.Flush();
            LibC.fflush(IntPtr.Zero);
            byte[] template = Encoding.ASCII.GetBytes(Path.Combine(Path.GetTempPath(), "ffiref-stdout-XXXXXX") + "\0");
            int file = LibC.mkstemp(template);
            if (file < 0)
                throw new IOException("mkstemp failed");
            string path = Encoding.ASCII.GetString(template, 0, template.Length - 1);
            try
            {
                int saved = LibC.dup(1);
                if (saved < 0)
                    throw new IOException("dup(1) failed");
                try
                {
                    if (LibC.dup2(file, 1) < 0)
                        throw new IOException("dup2 failed");
                    try
                    {
                        action();
                    }
                    finally
                    {
                        LibC.fflush(IntPtr.Zero);
                        LibC.dup2(saved, 1);
                    }
                }
                finally
                {
                    LibC.close(saved);
                }
                return File.ReadAllBytes(path);
            }
            finally
            {
                LibC.close(file);
                File.Delete(path);
            }
        }

        // ------------------------------------------------------------ records by field name

        static void Set(ref SampleStructure r, string field, object value)
        {
            switch (field)
            {
            case "firstByte": r.firstByte = (sbyte)Ranged(value, sbyte.MinValue, sbyte.MaxValue); break;
            case "halfword": r.halfword = (short)Ranged(value, short.MinValue, short.MaxValue); break;
            case "firstWord": r.firstWord = Int32(value); break;
            case "secondWord": r.secondWord = Int32(value); break;
            case "secondByte": r.secondByte = (sbyte)Ranged(value, sbyte.MinValue, sbyte.MaxValue); break;
            case "thirdWord": r.thirdWord = Int32(value); break;
            case "singleFloat": r.singleFloat = Single(Float(value)); break;
            case "firstDoubleword": r.firstDoubleword = BitConverter.Int64BitsToDouble(Double(value).Bits); break;
            case "secondDoubleword": r.secondDoubleword = BitConverter.Int64BitsToDouble(Double(value).Bits); break;
            default: throw new ArgumentException("SampleStructure has no field " + field);
            }
        }

        // A floating-point field is written and read as C# code does, through
        // a float or double made from the value's bits.
        static float Single(Floating value)
        {
            int bits = (int)value.Bits;
            return *(float*)&bits;
        }

        static void CheckField(ref SampleStructure r, string field, object value)
        {
            string what = field + " read back";
            switch (field)
            {
            case "firstByte": Check(what, Integer(value), (long)r.firstByte); break;
            case "halfword": Check(what, Integer(value), (long)r.halfword); break;
            case "firstWord": Check(what, Integer(value), (long)r.firstWord); break;
            case "secondWord": Check(what, Integer(value), (long)r.secondWord); break;
            case "secondByte": Check(what, Integer(value), (long)r.secondByte); break;
            case "thirdWord": Check(what, Integer(value), (long)r.thirdWord); break;
            case "singleFloat": CheckFloating(what, Float(value), FloatBits(r.singleFloat), true); break;
            case "firstDoubleword": CheckFloating(what, Double(value), DoubleBits(r.firstDoubleword), false); break;
            case "secondDoubleword": CheckFloating(what, Double(value), DoubleBits(r.secondDoubleword), false); break;
            default: throw new ArgumentException("SampleStructure has no field " + field);
            }
        }

        static void Set(ref UnionStructure r, string field, object value)
        {
            switch (field)
            {
            case "tag": r.tag = (byte)Ranged(value, 0, 255); break;
            case "content.intValue": r.content.intValue = Int32(value); break;
            case "content.floatValue": r.content.floatValue = Single(Float(value)); break;
            case "content.bytes":
                List<object> bytes = List(value);
                if (bytes.Count != 4)
                    throw new FormatException("bytes: four integers");
                fixed (byte* place = r.content.bytes)
                {
                    for (int i = 0; i < 4; i++)
                        place[i] = (byte)Ranged(bytes[i], 0, 255);
                }
                break;
            default: throw new ArgumentException("UnionStructure has no field " + field);
            }
        }

        static void CheckField(ref UnionStructure r, string field, object value)
        {
            string what = field + " read back";
            switch (field)
            {
            case "tag": Check(what, Integer(value), (long)r.tag); break;
            case "content.intValue": Check(what, Integer(value), (long)r.content.intValue); break;
            case "content.floatValue": CheckFloating(what, Float(value), FloatBits(r.content.floatValue), true); break;
            case "content.bytes":
                var read = new List<object>();
                fixed (byte* bytes = r.content.bytes)
                {
                    for (int i = 0; i < 4; i++)
                        read.Add((long)bytes[i]);
                }
                var expected = new List<object>();
                foreach (object b in List(value))
                    expected.Add(Integer(b));
                Check(what, expected, read);
                break;
            default: throw new ArgumentException("UnionStructure has no field " + field);
            }
        }

        static BitStructure Bits(JsonObject values)
        {
            var record = new BitStructure();
            foreach (string field in values.Keys)
                record[field] = (uint)Ranged(values[field], 0, uint.MaxValue);
            return record;
        }

        static void CheckBits(ref BitStructure record, JsonObject values)
        {
            foreach (string field in values.Keys)
                Check(field + " read back", Integer(values[field]), (long)record[field]);
        }

        // ------------------------------------------------------------ the runner's own cases

        public void ExportFound(string name)
        {
            if (lib.Symbol(name) == IntPtr.Zero)
                throw new CheckFailed(name + " in the library", "found", "missing");
            if (Array.IndexOf(Library.Functions, name) < 0 && name != Library.DataSymbol)
                throw new CheckFailed(name + " declared by the binding", "declared", "not declared");
        }

        public void LayoutScalar(string key, object declared)
        {
            Check(key, layout[key], declared);
        }

        JsonObject Measured(string record)
        {
            return Object(Object(layout["records"])[record]);
        }

        // Mono's layout of a record: Marshal's, which must agree with the
        // bytes in managed memory that a by-reference call hands over.
        public void LayoutRecord(string name)
        {
            Type type;
            long size, alignment;
            switch (name)
            {
            case "SampleStructure":
                type = typeof(SampleStructure);
                size = sizeof(SampleStructure);
                alignment = (long)Marshal.OffsetOf(typeof(SampleProbe), "record");
                break;
            case "UnionStructure":
                type = typeof(UnionStructure);
                size = sizeof(UnionStructure);
                alignment = (long)Marshal.OffsetOf(typeof(UnionProbe), "record");
                break;
            case "KeyValueStructure":
                type = typeof(KeyValueStructure);
                size = sizeof(KeyValueStructure);
                alignment = (long)Marshal.OffsetOf(typeof(KeyValueProbe), "record");
                break;
            case "LinkedStructure":
                type = typeof(LinkedStructure);
                size = sizeof(LinkedStructure);
                alignment = (long)Marshal.OffsetOf(typeof(LinkedProbe), "record");
                break;
            default:
                throw new ArgumentException("no layout code for " + name);
            }
            JsonObject measured = Measured(name);
            Check("size", measured["size"], size);
            Check("size as marshalled", measured["size"], (long)Marshal.SizeOf(type));
            Check("alignment", measured["alignment"], alignment);
            JsonObject fields = Object(measured["fields"]);
            var measuredNames = new List<string>(fields.Keys);
            var declaredNames = new List<string>();
            foreach (FieldInfo field in type.GetFields(BindingFlags.Public | BindingFlags.Instance))
                declaredNames.Add(field.Name);
            measuredNames.Sort(string.CompareOrdinal);
            declaredNames.Sort(string.CompareOrdinal);
            Check("fields", measuredNames, declaredNames);
            foreach (string field in fields.Keys)
            {
                JsonObject place = Object(fields[field]);
                Type fieldType = type.GetField(field).FieldType;
                Check(field + " offset", place["offset"], (long)Marshal.OffsetOf(type, field));
                Check(field + " size", place["size"], (long)Marshal.SizeOf(fieldType));
                if (!place.Has("members"))
                    continue;
                JsonObject members = Object(place["members"]);
                foreach (string member in members.Keys)
                {
                    JsonObject memberPlace = Object(members[member]);
                    FieldInfo declared = fieldType.GetField(member);
                    if (declared == null)
                        throw new CheckFailed(field + "." + member, "declared", "not declared");
                    Check(field + "." + member + " offset", memberPlace["offset"],
                          (long)Marshal.OffsetOf(fieldType, member));
                    Check(field + "." + member + " size", memberPlace["size"], (long)Marshal.SizeOf(declared.FieldType));
                }
            }
        }

        public void LayoutBitStructure()
        {
            JsonObject measured = Measured("BitStructure");
            Check("size", measured["size"], (long)sizeof(BitStructure));
            Check("size as marshalled", measured["size"], (long)Marshal.SizeOf(typeof(BitStructure)));
            Check("alignment", measured["alignment"], (long)Marshal.OffsetOf(typeof(BitProbe), "record"));
            var array = new BitStructure[2];
            fixed (BitStructure* first = &array[0])
            fixed (BitStructure* second = &array[1])
                Check("array stride", measured["size"], (long)((byte*)second - (byte*)first));
            var measuredNames = new List<string>(Object(measured["fields"]).Keys);
            var declaredNames = new List<string>(BitStructure.Fields);
            measuredNames.Sort(string.CompareOrdinal);
            declaredNames.Sort(string.CompareOrdinal);
            Check("fields", measuredNames, declaredNames);
        }

        // The record's bytes with value in field and nothing else, as the
        // layout's segments place it: the field's bits, most significant
        // first, fill each segment from high_bit down to low_bit.
        byte[] SegmentsImage(string field, uint value)
        {
            JsonObject measured = Measured("BitStructure");
            JsonObject bitField = Object(Object(measured["fields"])[field]);
            var bytes = new byte[Int32(measured["size"])];
            int remaining = Int32(bitField["width"]);
            foreach (object item in List(bitField["segments"]))
            {
                JsonObject segment = Object(item);
                int high = Int32(segment["high_bit"]);
                int low = Int32(segment["low_bit"]);
                int count = high - low + 1;
                remaining -= count;
                if (remaining < 0)
                    throw new FormatException(field + ": segments hold more bits than its width");
                bytes[Int32(segment["byte"])] |= (byte)(((value >> remaining) & ((1u << count) - 1)) << low);
            }
            if (remaining != 0)
                throw new FormatException(field + ": segments hold " + remaining + " bits fewer than its width");
            return bytes;
        }

        public void LayoutBitField(string field)
        {
            int index = Array.IndexOf(BitStructure.Fields, field);
            if (index < 0)
                throw new CheckFailed("field " + field, "declared", "not declared");
            int width = Int32(Object(Object(Measured("BitStructure")["fields"])[field])["width"]);
            Check("width", (long)width, (long)BitStructure.Widths[index]);
            uint largest = (1u << width) - 1;
            // 0b1011010011 cut to the width: no two segments look alike; then
            // each bit alone places every bit.
            var values = new List<uint> { largest, (0x2D3u & largest) | 1 };
            for (int bit = 0; bit < width; bit++)
                values.Add(1u << bit);
            foreach (uint value in values)
            {
                var record = new BitStructure();
                record[field] = value;
                CheckBytes(field + " = " + value, SegmentsImage(field, value), Bytes(ref record));
                foreach (string other in BitStructure.Fields)
                    Check(field + " = " + value + ": " + other + " read back", (long)(other == field ? value : 0),
                          (long)record[other]);
            }
        }

        public void LayoutSample(JsonObject sample)
        {
            string name = (string)sample["record"];
            byte[] bytes = Unhex(sample["bytes"]);
            JsonObject values = Object(sample["values"]);
            switch (name)
            {
            case "BitStructure":
                BitStructure bits = Bits(values);
                CheckBytes("bytes", bytes, Bytes(ref bits));
                CheckBits(ref bits, values);
                if (sample.Has("sum"))
                    Check("sum", sample["sum"], (long)lib.calculateSunFromBitStructure(ref bits));
                break;
            case "SampleStructure":
                var record = new SampleStructure();
                foreach (string field in values.Keys)
                    Set(ref record, field, values[field]);
                CheckBytes("bytes", bytes, Bytes(ref record));
                foreach (string field in values.Keys)
                    CheckField(ref record, field, values[field]);
                break;
            case "UnionStructure":
                var union = new UnionStructure();
                foreach (string field in values.Keys)
                    Set(ref union, field, values[field]);
                CheckBytes("bytes", bytes, Bytes(ref union));
                foreach (string field in values.Keys)
                    CheckField(ref union, field, values[field]);
                break;
            default:
                throw new ArgumentException("no sample code for record " + name);
            }
        }

        // ------------------------------------------------------------ the table's cases, one method per export

        public void sumStdCall(JsonObject c)
        {
            Keys(c, Required("a", "b", "expect"));
            Check("result", (long)Int32(c["expect"]), (long)lib.sumStdCall(Int32(c["a"]), Int32(c["b"])));
        }

        // ASCII text goes as a C# string, other bytes as they are.
        public void printStringCdeclCall(JsonObject c)
        {
            Keys(c, Required(), "text", "stdout");
            int result = 0;
            byte[] printed;
            if (c.Has("text"))
            {
                string text = Encoding.ASCII.GetString(Ascii(c, "text"));
                printed = CaptureStdout(() => result = lib.printStringCdeclCall(text));
            }
            else
            {
                byte[] text = Narrow(c, "text");
                printed = CaptureStdout(() => result = lib.printStringCdeclCall(text));
            }
            CheckBytes("stdout", Narrow(c, "stdout"), printed);
            if (result < 0)
                throw new CheckFailed("result", "not negative", (long)result);
        }

        public void _data(JsonObject c)
        {
            Keys(c, Required("initial", "size", "alignment", "write"));
            byte[] initial = Ascii(c, "initial");
            byte[] written = Ascii(c, "write");
            int size = Int32(c["size"]);
            int alignment = Int32(c["alignment"]);
            if (initial.Length >= size || written.Length >= size)
                throw new FormatException("initial or write longer than size");
            Check("size as the binding declares it", (long)size, (long)Library.DataSize);
            IntPtr address = lib.Data;
            Check("address modulo " + alignment, 0L, address.ToInt64() % alignment);
            byte[] before = Read(address, size);
            CheckBytes("initial", Concat(initial, new byte[1]), Read(address, initial.Length + 1));
            byte[] restored = (byte[])before.Clone();
            Array.Copy(Concat(initial, new byte[1]), restored, initial.Length + 1);
            try
            {
                Marshal.Copy(Concat(written, new byte[1]), 0, address, written.Length + 1);
                CheckBytes("after the write", Concat(written, new byte[1]), Read(lib.Data, written.Length + 1));
            }
            finally
            {
                Marshal.Copy(restored, 0, address, size);
            }
            CheckBytes("put back", restored, Read(lib.Data, size));
        }

        public void copySampleStructure(JsonObject c)
        {
            if (c.Has("fields"))
            {
                Keys(c, Required("fields", "image"));
                JsonObject fields = Object(c["fields"]);
                var given = new List<string>(fields.Keys);
                var declared = new List<string>();
                foreach (FieldInfo field in typeof(SampleStructure).GetFields())
                    declared.Add(field.Name);
                given.Sort(string.CompareOrdinal);
                declared.Sort(string.CompareOrdinal);
                Check("fields given", declared, given);
                var source = new SampleStructure();
                foreach (string field in fields.Keys)
                    Set(ref source, field, fields[field]);
                byte[] bytes = Bytes(ref source);
                CheckBytes("image", Image(c), bytes);
                SampleStructure destination;
                lib.copySampleStructure(ref source, out destination);
                CheckBytes("destination", bytes, Bytes(ref destination));
                foreach (string field in fields.Keys)
                    CheckField(ref destination, field, fields[field]);
                return;
            }
            Keys(c, Required("bytes"));
            byte[] record = Unhex(c["bytes"]);
            int size = sizeof(SampleStructure);
            if (record.Length != size)
                throw new FormatException("bytes: " + record.Length + ", not " + size);
            byte[] buffer = Concat(new byte[] { 0x5A }, record, Filled(43, 0x5A));
            byte[] expected = Concat(new byte[] { 0x5A }, record, Filled(4, 0x5A), record, Filled(3, 0x5A));
            fixed (byte* memory = buffer)
            {
                lib.copySampleStructure((IntPtr)(memory + 1), (IntPtr)(memory + 41));
                CheckBytes("buffer after the copy from 1 to 41", expected, (byte[])buffer.Clone());
                lib.copySampleStructure((IntPtr)(memory + 41), (IntPtr)(memory + 41));
                CheckBytes("buffer after copying 41 onto itself", expected, (byte[])buffer.Clone());
            }
        }

        public void copyUnionStructure(JsonObject c)
        {
            Keys(c, Required("tag", "member", "value", "image"));
            string member = "content." + c["member"];
            var source = new UnionStructure();
            Set(ref source, "tag", c["tag"]);
            Set(ref source, member, c["value"]);
            byte[] bytes = Bytes(ref source);
            CheckBytes("image", Image(c), bytes);
            UnionStructure destination;
            lib.copyUnionStructure(ref source, out destination);
            CheckBytes("destination", bytes, Bytes(ref destination));
            CheckField(ref destination, "tag", c["tag"]);
            CheckField(ref destination, member, c["value"]);
        }

        public void calculateSunFromBitStructure(JsonObject c)
        {
            if (c.Has("values"))
            {
                Keys(c, Required("values", "sum", "image"));
                JsonObject values = Object(c["values"]);
                var given = new List<string>(values.Keys);
                var declared = new List<string>(BitStructure.Fields);
                given.Sort(string.CompareOrdinal);
                declared.Sort(string.CompareOrdinal);
                Check("values given", declared, given);
                BitStructure record = Bits(values);
                CheckBytes("image", Image(c), Bytes(ref record));
                CheckBits(ref record, values);
                Check("sum", c["sum"], (long)lib.calculateSunFromBitStructure(ref record));
                return;
            }
            Keys(c, Required("image", "sum"));
            byte[] image = Image(c);
            if (image.Length != sizeof(BitStructure))
                throw new FormatException("image: " + image.Length + " bytes, not " + sizeof(BitStructure));
            var memory = new BitStructureAndByte { after = 0xFF };
            Marshal.Copy(image, 0, (IntPtr)(&memory.record), image.Length);
            Check("sum", c["sum"], (long)lib.calculateSunFromBitStructure(ref memory.record));
        }

        public void fillKeyValueStructure(JsonObject c)
        {
            Keys(c, Required("key", "text"));
            byte[] text = Ascii(c, "text");
            int key = Int32(c["key"]);
            IntPtr integer = Marshal.AllocHGlobal(4);
            try
            {
                Marshal.WriteInt32(integer, ~key);
                var record = new KeyValueStructure { key = integer, value = IntPtr.Zero };
                lib.fillKeyValueStructure(ref record);
                Check("your integer", (long)key, (long)Marshal.ReadInt32(integer));
                Check("record.key", ShowAddress(integer), ShowAddress(record.key));
                if (record.value == IntPtr.Zero)
                    throw new CheckFailed("record.value", Encoding.ASCII.GetString(text), null);
                CheckBytes("record.value", text, CString(record.value));
                IntPtr first = record.value;
                lib.fillKeyValueStructure(ref record);
                Check("record.value on a second call", ShowAddress(first), ShowAddress(record.value));
            }
            finally
            {
                Marshal.FreeHGlobal(integer);
            }
        }

        public void findValueByKey(JsonObject c)
        {
            Keys(c, Required("keys", "count", "key", "expect"));
            List<object> keys = List(c["keys"]);
            int count = Int32(c["count"]);
            int key = Int32(c["key"]);
            object expect = c["expect"];
            if (count > keys.Count)
                throw new FormatException("count beyond keys");
            int expected = expect == null ? -1 : Int32(expect);
            if (expect != null && (expected < 0 || expected >= keys.Count))
                throw new FormatException("expect names no record");
            var memory = new List<IntPtr>();
            try
            {
                var records = new KeyValueStructure[keys.Count];
                var texts = new IntPtr[keys.Count];
                for (int i = 0; i < keys.Count; i++)
                {
                    IntPtr integer = Marshal.AllocHGlobal(4);
                    memory.Add(integer);
                    Marshal.WriteInt32(integer, Int32(keys[i]));
                    texts[i] = Marshal.StringToHGlobalAnsi("record " + i);
                    memory.Add(texts[i]);
                    records[i] = new KeyValueStructure { key = integer, value = texts[i] };
                }
                IntPtr result = lib.findValueByKey(records, count, key);
                Func<IntPtr, string> describe = address => {
                    int index = Array.IndexOf(texts, address);
                    return index >= 0 ? "value of record " + index : ShowAddress(address);
                };
                Check("result", describe(expect == null ? IntPtr.Zero : texts[expected]), describe(result));
            }
            finally
            {
                foreach (IntPtr address in memory)
                    Marshal.FreeHGlobal(address);
            }
        }

        public void fillLinkedStructures(JsonObject c)
        {
            Keys(c, Required("values"));
            List<object> values = List(c["values"]);
            var head = new LinkedStructure { value = -1, next = IntPtr.Zero };
            lib.fillLinkedStructures(ref head);
            var seen = new List<object> { (long)head.value };
            var nodes = new List<IntPtr>();
            try
            {
                IntPtr next = head.next;
                // A chain longer than expected is wrong already; stop before a loop.
                while (next != IntPtr.Zero && seen.Count <= values.Count && !nodes.Contains(next))
                {
                    nodes.Add(next);
                    var node = (LinkedStructure)Marshal.PtrToStructure(next, typeof(LinkedStructure));
                    seen.Add((long)node.value);
                    next = node.next;
                }
            }
            finally
            {
                foreach (IntPtr node in nodes)
                    lib.OperatorDelete(node);
            }
            var expected = new List<object>();
            foreach (object value in values)
                expected.Add(Integer(value));
            Check("values along the chain", expected, seen);
        }

        static double[] Doubles(List<object> values)
        {
            var array = new double[values.Count];
            for (int i = 0; i < values.Count; i++)
                array[i] = BitConverter.Int64BitsToDouble(Double(values[i]).Bits);
            return array;
        }

        static long[] BitsOf(double[] array)
        {
            var bits = new long[array.Length];
            for (int i = 0; i < array.Length; i++)
                bits[i] = BitConverter.DoubleToInt64Bits(array[i]);
            return bits;
        }

        public void findMinimum(JsonObject c)
        {
            Keys(c, Required("array", "count", "expect"));
            double[] array = Doubles(List(c["array"]));
            int count = Int32(c["count"]);
            if (count > array.Length)
                throw new FormatException("count beyond array");
            double result = lib.findMinimum(array, count);
            CheckFloating("result", Double(c["expect"]), BitConverter.DoubleToInt64Bits(result), false);
        }

        public void removeDuplicates(JsonObject c)
        {
            Keys(c, Required("array", "count", "expect"));
            double[] array = Doubles(List(c["array"]));
            long[] entry = BitsOf(array);
            int count = Int32(c["count"]);
            if (count > array.Length)
                throw new FormatException("count beyond array");
            int newCount = count;
            lib.removeDuplicates(array, ref newCount);
            long[] after = BitsOf(array);
            if (c["expect"] == null)
            {
                Check("count", (long)count, (long)newCount);
                Check("array", entry, after);
                return;
            }
            List<object> expect = List(c["expect"]);
            Check("count", (long)expect.Count, (long)newCount);
            for (int i = 0; i < expect.Count; i++)
                CheckFloating("array[" + i + "]", Double(expect[i]), after[i], false);
            int from = Math.Max(count, 0);
            for (int i = from; i < after.Length; i++)
                Check("array[" + i + "] (from element " + count + " on, unchanged)", Show(entry[i], false, true),
                      Show(after[i], false, true));
        }

        // An exception in a callback must not unwind through the library:
        // the first one is kept and thrown once the call has returned.
        sealed class CallbackErrors
        {
            Exception first;

            public void Keep(Exception error)
            {
                if (first == null)
                    first = error;
            }

            public void Throw()
            {
                if (first != null)
                    throw new TargetInvocationException("in the callback: " + first.Message, first);
            }
        }

        public void calculateSum(JsonObject c)
        {
            Keys(c, Required("operand", "add", "expect"));
            int add = Int32(c["add"]);
            int operand = Int32(c["operand"]);
            var operands = new List<object>();
            var errors = new CallbackErrors();
            CalculateSumCallback callback = given => {
                try
                {
                    operands.Add((long)given);
                    return unchecked(given + add);
                }
                catch (Exception error)
                {
                    errors.Keep(error);
                    return 0;
                }
            };
            int result = lib.calculateSum(callback, operand);
            errors.Throw();
            Check("callback calls with", new List<object> { (long)operand }, operands);
            Check("result", (long)Int32(c["expect"]), (long)result);
        }

        public void createArray(JsonObject c)
        {
            Keys(c, Required("args", "store"));
            List<object> given = List(c["args"]);
            if (given.Count != 3)
                throw new FormatException("args: three integers");
            var args = new[] { Int32(given[0]), Int32(given[1]), Int32(given[2]) };
            bool store = Boolean(c["store"]);
            IntPtr yours = Marshal.AllocHGlobal(12);
            try
            {
                Marshal.Copy(args, 0, yours, 3);
                var calls = new List<object>();
                var errors = new CallbackErrors();
                CreateArrayCallback callback = (int first, int second, int third, ref IntPtr slot) => {
                    try
                    {
                        calls.Add(new List<object> { (long)first, (long)second, (long)third, ShowAddress(slot) });
                        if (store)
                            slot = yours;
                    }
                    catch (Exception error)
                    {
                        errors.Keep(error);
                    }
                };
                IntPtr result = lib.createArray(args[0], args[1], args[2], callback);
                errors.Throw();
                Check("callback calls with (first, second, third, slot holding)",
                      new List<object> { new List<object> { (long)args[0], (long)args[1], (long)args[2], "null" } },
                      calls);
                Check("result", ShowAddress(store ? yours : IntPtr.Zero), ShowAddress(result));
                var after = new int[3];
                Marshal.Copy(yours, after, 0, 3);
                Check("your array", args, after);
            }
            finally
            {
                Marshal.FreeHGlobal(yours);
            }
        }

        public void fillArray(JsonObject c)
        {
            Keys(c, Required("start", "count", "store", "expect", "stdout"));
            List<object> given = List(c["store"]);
            var store = new int[given.Count];
            for (int i = 0; i < store.Length; i++)
                store[i] = Int32(given[i]);
            int start = Int32(c["start"]);
            int count = Int32(c["count"]);
            if (store.Length > count)
                throw new FormatException("store longer than count");
            var calls = new List<object>();
            var errors = new CallbackErrors();
            FillArrayCallback callback = (first, length, array) => {
                try
                {
                    calls.Add(new List<object> { (long)first, (long)length });
                    if (store.Length > 0)
                        Marshal.Copy(store, 0, array, store.Length);
                }
                catch (Exception error)
                {
                    errors.Keep(error);
                }
            };
            int result = 0;
            byte[] printed = CaptureStdout(() => result = lib.fillArray(start, count, callback));
            errors.Throw();
            Check("callback calls with (start, count)",
                  new List<object> { new List<object> { (long)start, (long)count } }, calls);
            CheckBytes("stdout", Ascii(c, "stdout"), printed);
            Check("result", c["expect"], (long)result);
        }

        // ASCII input goes as a C# string, other bytes as they are.
        public void removeDuplicatesFromString(JsonObject c)
        {
            Keys(c, Required(), "input", "expect");
            byte[] input = Narrow(c, "input");
            var garbage = new IntPtr(0x5A5A5A5A);
            IntPtr output = garbage;
            if (c.Has("input"))
                lib.removeDuplicatesFromString(Encoding.ASCII.GetString(input), ref output);
            else
                lib.removeDuplicatesFromString(input, ref output);
            if (output == garbage)
                throw new CheckFailed("output pointer", "written", "left as it was");
            if (output == IntPtr.Zero)
                throw new CheckFailed("output", Hex(Narrow(c, "expect")), null);
            byte[] result;
            try
            {
                result = CString(output);
            }
            finally
            {
                lib.OperatorDeleteArray(output);
            }
            CheckBytes("output", Narrow(c, "expect"), result);
        }

        public void findLongest(JsonObject c)
        {
            Keys(c, Required("list", "expect"));
            var strings = new List<string>();
            foreach (object item in List(c["list"]))
                strings.Add((string)item);
            int[] list = Library.WideList(strings);
            int[] entry = (int[])list.Clone();
            IntPtr address = lib.findLongest(list);
            var expect = c["expect"] as string;
            if (expect == null)
                throw new FormatException("expect is not a string");
            if (address == IntPtr.Zero)
                throw new CheckFailed("result", CodePoints(expect), null);
            var points = new List<object>();
            foreach (int point in Library.ReadWide(address))
                points.Add(point);
            Check("result as code points", CodePoints(expect), points);
            Check("the list afterwards", entry, list);
            if (firstLongest == IntPtr.Zero)
                firstLongest = address;
            Check("address (the first call's)", ShowAddress(firstLongest), ShowAddress(address));
        }

        public void convert(JsonObject c)
        {
            Keys(c, Required("list", "expect"));
            if (LibC.setlocale(LibC.LC_CTYPE, "C") == IntPtr.Zero)
                throw new InvalidOperationException("setlocale(LC_CTYPE, \"C\") failed");
            var strings = new List<string>();
            foreach (object item in List(c["list"]))
                strings.Add((string)item);
            int[] list = Library.WideList(strings);
            var expected = new List<byte>();
            foreach (object item in List(c["expect"]))
            {
                var text = item as string;
                if (text == null)
                    throw new FormatException("expect holds a string that is not one");
                expected.AddRange(Encoding.ASCII.GetBytes(text));
                expected.Add(0);
            }
            // Each string lands at its wide offset: never beyond the list's length.
            byte[] output = Filled(list.Length + 8, 0xAA);
            lib.convert(list, output);
            expected.Add(0xAA);
            byte[] written = new byte[expected.Count];
            Array.Copy(output, written, written.Length);
            CheckBytes("output", expected.ToArray(), written);
        }
    }

    static class Program
    {
        const string FfiName = "mono";

        // Mono's version, from the runtime it runs on.
        static string Version()
        {
            Type runtime = Type.GetType("Mono.Runtime");
            MethodInfo displayName = runtime == null ? null :
                runtime.GetMethod("GetDisplayName", BindingFlags.NonPublic | BindingFlags.Static);
            if (displayName == null)
                throw new SetupError("not running on Mono");
            string version = ((string)displayName.Invoke(null, null)).Split(' ')[0];
            return version;
        }

        // ------------------------------------------------------------ known faults

        // Numbers up to the first part that is not all digits: 2.1.0-beta3 reads as 2.1.0.
        static List<long> VersionNumbers(string text)
        {
            var numbers = new List<long>();
            foreach (string part in text.Split('.'))
            {
                long number;
                if (part.Length == 0 || !long.TryParse(part, NumberStyles.None, CultureInfo.InvariantCulture, out number))
                    break;
                numbers.Add(number);
            }
            return numbers;
        }

        static int CompareVersions(string a, string b)
        {
            List<long> x = VersionNumbers(a);
            List<long> y = VersionNumbers(b);
            for (int i = 0; i < Math.Max(x.Count, y.Count); i++)
            {
                long left = i < x.Count ? x[i] : 0;
                long right = i < y.Count ? y[i] : 0;
                if (left != right)
                    return left < right ? -1 : 1;
            }
            return 0;
        }

        static bool VersionIncluded(object versions, string version)
        {
            var range = versions as JsonObject;
            if (range == null)
                return true;
            if (range.Has("from") && CompareVersions(version, (string)range["from"]) < 0)
                return false;
            if (range.Has("before") && CompareVersions(version, (string)range["before"]) >= 0)
                return false;
            return true;
        }

        static bool NamesCase(string pattern, string name)
        {
            return pattern.EndsWith("/*", StringComparison.Ordinal)
                ? name.StartsWith(pattern.Substring(0, pattern.Length - 1), StringComparison.Ordinal)
                : pattern == name;
        }

        static List<JsonObject> KnownFaults(string path, bool explicitPath, string abi, string version)
        {
            var faults = new List<JsonObject>();
            if (!File.Exists(path))
            {
                if (explicitPath)
                    throw new SetupError("no known faults file " + path);
                return faults;
            }
            var data = (JsonObject)Json.Parse(File.ReadAllText(path, Encoding.UTF8));
            if (Json.Write(data.Get("format", null)) != "1")
                throw new SetupError(path + ": format " + Json.Write(data.Get("format", null)) + ", not 1");
            foreach (object item in (List<object>)data["faults"])
            {
                var entry = (JsonObject)item;
                var abis = entry.Get("abis", null) as List<object>;
                if ((string)entry["ffi"] == FfiName && VersionIncluded(entry.Get("versions", null), version) &&
                    (abis == null || abis.Contains(abi)))
                    faults.Add(entry);
            }
            return faults;
        }

        // ------------------------------------------------------------ main

        static readonly string[] Options = { "library", "layout", "cases", "results", "known-faults" };

        static Dictionary<string, string> Arguments(string[] args)
        {
            var paths = new Dictionary<string, string>();
            foreach (string option in Options)
            {
                string value = Environment.GetEnvironmentVariable("FFIREF_" + option.ToUpperInvariant().Replace('-', '_'));
                if (!string.IsNullOrEmpty(value))
                    paths[option] = value;
            }
            for (int i = 0; i < args.Length; i += 2)
            {
                string option = args[i].StartsWith("--", StringComparison.Ordinal) ? args[i].Substring(2) : null;
                if (option == null || Array.IndexOf(Options, option) < 0 || i + 1 >= args.Length)
                    throw new SetupError("usage: mono runner.exe --library PATH --layout PATH --cases PATH " +
                                         "[--results PATH] [--known-faults PATH]");
                paths[option] = args[i + 1];
                if (option == "known-faults")
                    paths["explicit-faults"] = "yes";
            }
            foreach (string option in new[] { "library", "layout", "cases" })
            {
                if (!paths.ContainsKey(option))
                    throw new SetupError("--" + option + " or FFIREF_" + option.ToUpperInvariant() + " is needed");
            }
            if (paths.ContainsKey("known-faults"))
                paths["explicit-faults"] = "yes";
            else
                paths["known-faults"] = Path.Combine(AppDomain.CurrentDomain.BaseDirectory,
                                                     "../../conformance/known-faults.json");
            return paths;
        }

        sealed class Case
        {
            public string Name;
            public Action Code;
        }

        static List<Case> Plan(Runner runner, JsonObject table, JsonObject layout)
        {
            var cases = new List<Case>();
            Action<string, Action> add = (name, code) => cases.Add(new Case { Name = name, Code = code });
            foreach (object export in (List<object>)table["exports"])
            {
                string name = (string)export;
                add("exports/" + name, () => runner.ExportFound(name));
            }
            add("layout/byte_order", () => runner.LayoutScalar("byte_order", BitConverter.IsLittleEndian ? "little" : "big"));
            add("layout/pointer_size", () => runner.LayoutScalar("pointer_size", (long)IntPtr.Size));
            add("layout/wchar_size", () => runner.LayoutScalar("wchar_size", (long)Library.WcharSize));
            foreach (string record in new[] { "SampleStructure", "UnionStructure", "KeyValueStructure", "LinkedStructure" })
                add("layout/" + record, () => runner.LayoutRecord(record));
            add("layout/BitStructure", runner.LayoutBitStructure);
            var records = (JsonObject)layout["records"];
            foreach (string field in ((JsonObject)((JsonObject)records["BitStructure"])["fields"]).Keys)
                add("layout/BitStructure." + field, () => runner.LayoutBitField(field));
            var samples = (List<object>)layout["samples"];
            for (int i = 0; i < samples.Count; i++)
            {
                var sample = (JsonObject)samples[i];
                add("layout/sample-" + i, () => runner.LayoutSample(sample));
            }

            var tableCases = (JsonObject)table["cases"];
            foreach (string export in tableCases.Keys)
            {
                MethodInfo method = typeof(Runner).GetMethod(export, new[] { typeof(JsonObject) });
                bool declared = Array.IndexOf(Library.Functions, export) >= 0 || export == Library.DataSymbol;
                var seen = new Dictionary<string, bool>();
                foreach (object item in (List<object>)tableCases[export])
                {
                    var c = (JsonObject)item;
                    string name = export + "/" + c.Get("name", null);
                    if (seen.ContainsKey(name))
                    {
                        add(name, () => { throw new FormatException("a second case of this name"); });
                        continue;
                    }
                    seen[name] = true;
                    add(name, () => {
                        if (method == null || !declared)
                            throw new NotImplementedException("no code for export " + export);
                        try
                        {
                            method.Invoke(runner, new object[] { c });
                        }
                        catch (TargetInvocationException error)
                        {
                            throw error.InnerException;
                        }
                    });
                }
            }
            return cases;
        }

        // Runs one case: null when it passed, else the exception.
        static Exception Outcome(Action code)
        {
            try
            {
                code();
                return null;
            }
            catch (Exception error)
            {
                return error;
            }
        }

        static string Reason(Exception error)
        {
            if (error is CheckFailed)
                return error.Message;
            return "error: " + error.GetType().Name + ": " + error.Message;
        }

        static int Run(string[] args)
        {
            Dictionary<string, string> paths = Arguments(args);
            var table = (JsonObject)Json.Parse(File.ReadAllText(paths["cases"], Encoding.UTF8));
            if (Json.Write(table.Get("format", null)) != "1")
                throw new SetupError(paths["cases"] + ": format " + Json.Write(table.Get("format", null)) + ", not 1");
            var layout = (JsonObject)Json.Parse(File.ReadAllText(paths["layout"], Encoding.UTF8));
            var abi = (string)layout["abi"];
            string version = Version();
            Library lib = Library.Load(paths["library"]);
            List<JsonObject> faults = KnownFaults(paths["known-faults"], paths.ContainsKey("explicit-faults"), abi,
                                                  version);
            List<Case> cases = Plan(new Runner(lib, layout), table, layout);

            // Cases the binding cannot express, with the reason. None today.
            var skips = new Dictionary<string, string>();

            StreamWriter results = null;
            if (paths.ContainsKey("results"))
                results = new StreamWriter(paths["results"], false, new UTF8Encoding(false));
            var counts = new Dictionary<string, int> { { "pass", 0 }, { "fail", 0 }, { "skip", 0 }, { "known-fault", 0 } };
            Action<string, string, string, JsonObject> report = (name, status, reason, extra) => {
                counts[status]++;
                var line = new JsonObject();
                line["ffi"] = FfiName;
                line["ffi_version"] = version;
                line["abi"] = abi;
                line["case"] = name;
                line["status"] = status;
                line["reason"] = reason;
                if (extra != null)
                {
                    foreach (string key in extra.Keys)
                        line[key] = extra[key];
                }
                if (results != null)
                {
                    results.WriteLine(Json.Write(line));
                    results.Flush();
                }
                if (status != "pass")
                {
                    object failure = extra == null ? null : extra.Get("failure", null);
                    Console.WriteLine(status.ToUpperInvariant() + " " + name + ": " + reason +
                                      (failure != null ? " (this time: " + failure + ")" : ""));
                    Console.Out.Flush();
                }
            };
            Func<object, object, string, JsonObject> values = (expected, actual, failure) => {
                var extra = new JsonObject();
                if (failure != null)
                    extra["failure"] = failure;
                extra["expected"] = expected;
                extra["actual"] = actual;
                return extra;
            };

            foreach (string pattern in skips.Keys)
            {
                if (!cases.Exists(c => NamesCase(pattern, c.Name)))
                    report(pattern, "fail", "declared skip names no case", values(null, null, null));
            }
            foreach (JsonObject entry in faults)
            {
                var pattern = (string)entry["case"];
                if (!cases.Exists(c => NamesCase(pattern, c.Name)))
                    report(pattern, "fail", "known fault entry names no case", values(null, null, null));
            }

            foreach (Case kase in cases)
            {
                string skip = null;
                foreach (KeyValuePair<string, string> declared in skips)
                {
                    if (NamesCase(declared.Key, kase.Name))
                    {
                        skip = declared.Value;
                        break;
                    }
                }
                if (skip != null)
                {
                    report(kase.Name, "skip", skip, null);
                    continue;
                }
                JsonObject entry = faults.Find(e => NamesCase((string)e["case"], kase.Name));
                if (entry != null && entry.Get("crashes", false) is bool && (bool)entry.Get("crashes", false))
                {
                    var evidence = (JsonObject)entry["evidence"];
                    report(kase.Name, "known-fault", (string)entry["reason"],
                           values(evidence.Get("expected", null), evidence.Get("actual", null),
                                  "not run: it crashes the process"));
                    continue;
                }
                Exception failed = Outcome(kase.Code);
                var check = failed as CheckFailed;
                object expectedValue = check == null ? null : check.Expected;
                object actualValue = check == null ? null : check.Actual;
                if (entry != null && failed != null)
                    report(kase.Name, "known-fault", (string)entry["reason"],
                           values(expectedValue, actualValue, Reason(failed)));
                else if (entry != null)
                    report(kase.Name, "fail", "passes: the known fault entry is out of date (narrow or remove it)",
                           values(null, null, null));
                else if (failed != null)
                    report(kase.Name, "fail", Reason(failed), values(expectedValue, actualValue, null));
                else
                    report(kase.Name, "pass", "", null);
            }
            if (results != null)
                results.Close();

            string summary = counts["pass"] + " passed, " + counts["fail"] + " failed";
            if (counts["skip"] > 0)
                summary += ", " + counts["skip"] + " skipped";
            if (counts["known-fault"] > 0)
                summary += ", " + counts["known-fault"] + " known faults";
            Console.WriteLine(summary);
            return counts["fail"] > 0 ? 1 : 0;
        }

        static int Main(string[] args)
        {
            try
            {
                return Run(args);
            }
            catch (Exception error)
            {
                Console.Error.WriteLine("runner.exe: " + error.Message);
                return 2;
            }
        }
    }
}
