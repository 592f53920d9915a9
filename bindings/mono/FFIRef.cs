// SPDX-License-Identifier: MIT
//
// ffiref for C# through P/Invoke, on Mono. Copy this file into your program
// and compile it with unsafe code allowed (the union's byte array is a fixed
// buffer); Runner.cs beside it shows every export in use.
//
//   var lib = FFIRef.Library.Load("/path/to/libffiref.so");
//   Console.WriteLine(lib.sumStdCall(2, 3)); // 5
//
//   mcs -unsafe Program.cs FFIRef.cs && mono Program.exe
//
// The exports are DllImport methods of the library name "ffiref", which
// Library.Load maps to the path it is given (Mono's dllmap), so Mono loads
// that very file. The data object _data is found with dlsym on the same file.
//
// What C# cannot say as C does: BitStructure's bit-fields (three bytes whose
// properties place each field's bits as GCC does for the byte order) and
// wchar_t, which is a 4-byte UTF-32 code point on Linux while C#'s char is a
// UTF-16 unit (wide strings are int arrays of code points).

using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

namespace FFIRef
{
    // Packed records: alignment 1, no padding, any address.

    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct SampleStructure
    {
        public sbyte firstByte;
        public short halfword;
        public int firstWord;
        public int secondWord;
        public sbyte secondByte;
        public int thirdWord;
        public float singleFloat;
        public double firstDoubleword;
        public double secondDoubleword;
    }

    [StructLayout(LayoutKind.Explicit, Size = 4)]
    public unsafe struct UnionContent
    {
        [FieldOffset(0)] public int intValue;
        [FieldOffset(0)] public float floatValue;
        [FieldOffset(0)] public fixed byte bytes[4];
    }

    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct UnionStructure
    {
        public byte tag;
        public UnionContent content;
    }

    // Five unsigned bit-fields (1, 2, 3, 2 and 10 bits) in 3 bytes. GCC fills
    // a little-endian record from bit 0 of byte 0 upwards (tenBits: byte 1,
    // then bits 0-1 of byte 2 as its high bits) and a big-endian one from bit 7
    // of byte 0 downwards (tenBits: byte 1 as its high bits, then bits 7-6 of
    // byte 2): one 24-bit unit in the byte order, filled from either end.
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct BitStructure
    {
        byte byte0;
        byte byte1;
        byte byte2;

        public static readonly string[] Fields = { "oneBit", "twoBitsA", "threeBits", "twoBitsB", "tenBits" };
        public static readonly int[] Widths = { 1, 2, 3, 2, 10 };
        const int UnitBits = 24;

        public uint oneBit { get { return Get(0); } set { Set(0, value); } }
        public uint twoBitsA { get { return Get(1); } set { Set(1, value); } }
        public uint threeBits { get { return Get(2); } set { Set(2, value); } }
        public uint twoBitsB { get { return Get(3); } set { Set(3, value); } }
        public uint tenBits { get { return Get(4); } set { Set(4, value); } }

        // The field named as in the header.
        public uint this[string field]
        {
            get { return Get(Index(field)); }
            set { Set(Index(field), value); }
        }

        static int Index(string field)
        {
            int index = Array.IndexOf(Fields, field);
            if (index < 0)
                throw new ArgumentException("BitStructure has no field " + field);
            return index;
        }

        static int Shift(int index)
        {
            int before = 0;
            for (int i = 0; i < index; i++)
                before += Widths[i];
            return BitConverter.IsLittleEndian ? before : UnitBits - before - Widths[index];
        }

        uint Unit
        {
            get
            {
                return BitConverter.IsLittleEndian ? (uint)(byte0 | byte1 << 8 | byte2 << 16)
                                                   : (uint)(byte0 << 16 | byte1 << 8 | byte2);
            }
            set
            {
                byte0 = (byte)(BitConverter.IsLittleEndian ? value : value >> 16);
                byte1 = (byte)(value >> 8);
                byte2 = (byte)(BitConverter.IsLittleEndian ? value >> 16 : value);
            }
        }

        uint Get(int index)
        {
            return (Unit >> Shift(index)) & ((1u << Widths[index]) - 1);
        }

        void Set(int index, uint value)
        {
            uint mask = (1u << Widths[index]) - 1;
            if (value > mask)
                throw new ArgumentOutOfRangeException(Fields[index], value, "does not fit " + Widths[index] + " bits");
            int shift = Shift(index);
            Unit = (Unit & ~(mask << shift)) | value << shift;
        }
    }

    // Records holding pointers: natural layout.

    [StructLayout(LayoutKind.Sequential)]
    public struct KeyValueStructure
    {
        public IntPtr key;   // int32_t *
        public IntPtr value; // const char *
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct LinkedStructure
    {
        public int value;
        public IntPtr next; // LinkedStructure *
    }

    // Callbacks, called once during the call that is given them.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate int CalculateSumCallback(int operand);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void CreateArrayCallback(int first, int second, int third, ref IntPtr arraySlot);

    // array: the library's count integers, valid during the call.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void FillArrayCallback(int start, int count, IntPtr array);

    public sealed class Library
    {
        // The name every DllImport below uses; Load maps it to a file.
        const string Name = "ffiref";

        public static readonly string[] Functions = {
            "sumStdCall", "printStringCdeclCall", "copySampleStructure", "copyUnionStructure",
            "calculateSunFromBitStructure", "fillKeyValueStructure", "findValueByKey", "fillLinkedStructures",
            "findMinimum", "removeDuplicates", "calculateSum", "createArray", "fillArray",
            "removeDuplicatesFromString", "findLongest", "convert",
        };
        public const string DataSymbol = "_data";
        public const int DataSize = 13;
        // wchar_t on Linux.
        public const int WcharSize = 4;

        static Library loaded;

        public string Path { get; private set; }
        // dlopen's handle of the file, for the data object.
        public IntPtr Handle { get; private set; }

        Library(string path, IntPtr handle)
        {
            Path = path;
            Handle = handle;
        }

        // Loads the library at path. Mono binds a DllImport name to one file
        // for the whole process: a second Load must name the same file.
        public static Library Load(string path)
        {
            if (Type.GetType("Mono.Runtime") == null)
                throw new PlatformNotSupportedException("Library.Load maps DllImport names with Mono's dllmap");
            string full = System.IO.Path.GetFullPath(path);
            lock (typeof(Library))
            {
                if (loaded != null)
                {
                    if (loaded.Path != full)
                        throw new InvalidOperationException("ffiref is already bound to " + loaded.Path);
                    return loaded;
                }
                // Mono resolves dlerror itself on its first call, which would
                // clear dlopen's error: resolve it before.
                Dl.Error();
                IntPtr handle = Dl.dlopen(full, Dl.RTLD_NOW);
                if (handle == IntPtr.Zero)
                    throw new DllNotFoundException(Dl.Error());
                Dl.mono_dllmap_insert(IntPtr.Zero, Name, null, full, null);
                loaded = new Library(full, handle);
                return loaded;
            }
        }

        // The address of an exported name (dlsym also searches the library's
        // dependencies), or IntPtr.Zero.
        public IntPtr Symbol(string name)
        {
            return Dl.dlsym(Handle, name);
        }

        // char _data[13].
        public IntPtr Data
        {
            get
            {
                IntPtr address = Symbol(DataSymbol);
                if (address == IntPtr.Zero)
                    throw new EntryPointNotFoundException(DataSymbol);
                return address;
            }
        }

        // Mono resolves a DllImport when it compiles the first method that
        // calls it, and keeps a failure: each export is called from a method
        // of its own that is never inlined, so none is compiled before Load.

        [MethodImpl(MethodImplOptions.NoInlining)]
        public int sumStdCall(int a, int b) { return Native.sumStdCall(a, b); }

        // The text in UTF-8, or its bytes with a closing zero.
        [MethodImpl(MethodImplOptions.NoInlining)]
        public int printStringCdeclCall(string text) { return Native.printStringCdeclCall(text); }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public int printStringCdeclCall(byte[] text) { return Native.printStringCdeclCall(Terminated(text)); }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public void copySampleStructure(ref SampleStructure source, out SampleStructure destination)
        {
            Native.copySampleStructure(ref source, out destination);
        }

        // Records anywhere in memory, at any address.
        [MethodImpl(MethodImplOptions.NoInlining)]
        public void copySampleStructure(IntPtr source, IntPtr destination)
        {
            Native.copySampleStructure(source, destination);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public void copyUnionStructure(ref UnionStructure source, out UnionStructure destination)
        {
            Native.copyUnionStructure(ref source, out destination);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public int calculateSunFromBitStructure(ref BitStructure record)
        {
            return Native.calculateSunFromBitStructure(ref record);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public void fillKeyValueStructure(ref KeyValueStructure record) { Native.fillKeyValueStructure(ref record); }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public IntPtr findValueByKey(KeyValueStructure[] records, int count, int key)
        {
            return Native.findValueByKey(records, count, key);
        }

        // The nodes after head are the caller's: release them with OperatorDelete.
        [MethodImpl(MethodImplOptions.NoInlining)]
        public void fillLinkedStructures(ref LinkedStructure head) { Native.fillLinkedStructures(ref head); }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public double findMinimum(double[] array, int count) { return Native.findMinimum(array, count); }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public void removeDuplicates(double[] array, ref int count) { Native.removeDuplicates(array, ref count); }

        // The delegate must outlive the call: the library calls it through a
        // pointer the collector does not see.
        [MethodImpl(MethodImplOptions.NoInlining)]
        public int calculateSum(CalculateSumCallback callback, int operand)
        {
            int result = Native.calculateSum(callback, operand);
            GC.KeepAlive(callback);
            return result;
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public IntPtr createArray(int first, int second, int third, CreateArrayCallback callback)
        {
            IntPtr result = Native.createArray(first, second, third, callback);
            GC.KeepAlive(callback);
            return result;
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public int fillArray(int start, int count, FillArrayCallback callback)
        {
            int result = Native.fillArray(start, count, callback);
            GC.KeepAlive(callback);
            return result;
        }

        // output receives a new string; release it with OperatorDeleteArray.
        [MethodImpl(MethodImplOptions.NoInlining)]
        public void removeDuplicatesFromString(string input, ref IntPtr output)
        {
            Native.removeDuplicatesFromString(input, ref output);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public void removeDuplicatesFromString(byte[] input, ref IntPtr output)
        {
            Native.removeDuplicatesFromString(Terminated(input), ref output);
        }

        // list: WideList's code points. The result is the library's static
        // buffer, valid until the next call: ReadWide it.
        [MethodImpl(MethodImplOptions.NoInlining)]
        public IntPtr findLongest(int[] list) { return Native.findLongest(list); }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public void convert(int[] list, byte[] output) { Native.convert(list, output); }

        // C++ operator delete and delete[], from the library's C++ runtime.
        [MethodImpl(MethodImplOptions.NoInlining)]
        public void OperatorDelete(IntPtr node) { Native.OperatorDelete(node); }

        [MethodImpl(MethodImplOptions.NoInlining)]
        public void OperatorDeleteArray(IntPtr text) { Native.OperatorDeleteArray(text); }

        // Bytes with a closing zero, as the library reads a narrow string.
        static byte[] Terminated(byte[] text)
        {
            if (Array.IndexOf(text, (byte)0) >= 0)
                throw new ArgumentException("a narrow string holds no zero byte");
            var terminated = new byte[text.Length + 1];
            Array.Copy(text, terminated, text.Length);
            return terminated;
        }

        // The code points of text and a closing zero wchar_t. A lone
        // surrogate is a code point of its own.
        public static int[] Wide(string text)
        {
            var points = new List<int>();
            AppendWide(points, text);
            points.Add(0);
            return points.ToArray();
        }

        // Each string and its zero wchar_t end to end, then one more zero.
        public static int[] WideList(IEnumerable<string> strings)
        {
            var points = new List<int>();
            foreach (string text in strings)
            {
                if (text.Length == 0)
                    throw new ArgumentException("a wide string list holds no empty string");
                AppendWide(points, text);
                points.Add(0);
            }
            points.Add(0);
            return points.ToArray();
        }

        static void AppendWide(List<int> points, string text)
        {
            for (int i = 0; i < text.Length; i++)
            {
                if (char.IsSurrogatePair(text, i))
                {
                    points.Add(char.ConvertToUtf32(text[i], text[i + 1]));
                    i++;
                }
                else
                {
                    points.Add(text[i]);
                }
            }
        }

        // The code points of the zero-terminated wide string at address, at
        // most limit of them.
        public static int[] ReadWide(IntPtr address, int limit = 4096)
        {
            if (address == IntPtr.Zero)
                throw new ArgumentNullException("address");
            var points = new List<int>();
            for (;;)
            {
                if (points.Count >= limit)
                    throw new ArgumentException("no zero wchar_t within " + limit + " characters");
                int point = Marshal.ReadInt32(address, points.Count * WcharSize);
                if (point == 0)
                    return points.ToArray();
                points.Add(point);
            }
        }

        // The 16 functions and operator delete, through Mono's map of Name.
        static class Native
        {
            [DllImport(Name, CallingConvention = CallingConvention.Winapi)] // __stdcall on 32-bit Windows
            public static extern int sumStdCall(int a, int b);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern int printStringCdeclCall([MarshalAs(UnmanagedType.LPStr)] string text);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern int printStringCdeclCall(byte[] text);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void copySampleStructure(ref SampleStructure source, out SampleStructure destination);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void copySampleStructure(IntPtr source, IntPtr destination);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void copyUnionStructure(ref UnionStructure source, out UnionStructure destination);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern int calculateSunFromBitStructure(ref BitStructure record);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void fillKeyValueStructure(ref KeyValueStructure record);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern IntPtr findValueByKey(KeyValueStructure[] records, int count, int key);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void fillLinkedStructures(ref LinkedStructure head);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern double findMinimum(double[] array, int count);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void removeDuplicates([In, Out] double[] array, ref int count);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern int calculateSum(CalculateSumCallback callback, int operand);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern IntPtr createArray(int first, int second, int third, CreateArrayCallback callback);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern int fillArray(int start, int count, FillArrayCallback callback);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void removeDuplicatesFromString([MarshalAs(UnmanagedType.LPStr)] string input,
                                                                 ref IntPtr output);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void removeDuplicatesFromString(byte[] input, ref IntPtr output);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern IntPtr findLongest(int[] list);

            [DllImport(Name, CallingConvention = CallingConvention.Cdecl)]
            public static extern void convert(int[] list, [In, Out] byte[] output);

            // dlsym on the library's handle finds these in its C++ runtime.
            [DllImport(Name, EntryPoint = "_ZdlPv", CallingConvention = CallingConvention.Cdecl)]
            public static extern void OperatorDelete(IntPtr node);

            [DllImport(Name, EntryPoint = "_ZdaPv", CallingConvention = CallingConvention.Cdecl)]
            public static extern void OperatorDeleteArray(IntPtr text);
        }

        // The dynamic loader, and Mono's own map from DllImport names to files.
        static class Dl
        {
            public const int RTLD_NOW = 2;

            [DllImport("libdl.so.2")]
            public static extern IntPtr dlopen(string path, int flags);

            [DllImport("libdl.so.2")]
            public static extern IntPtr dlsym(IntPtr handle, string name);

            [DllImport("libdl.so.2", EntryPoint = "dlerror")]
            static extern IntPtr dlerror();

            // The last error of the loader, or null.
            public static string Error()
            {
                return Marshal.PtrToStringAnsi(dlerror());
            }

            // Part of Mono's embedding API, exported by the runtime itself.
            [DllImport("__Internal")]
            public static extern void mono_dllmap_insert(IntPtr assembly, string dll, string func, string target,
                                                         string targetFunc);
        }
    }
}
