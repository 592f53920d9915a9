// SPDX-License-Identifier: MIT
// ffiref for Java through JNR-FFI (2.x, Java 8 or later): every record,
// callback type and export of include/ffiref.h in one file. Copy it next to
// your code (it has no package: add yours), with jnr-ffi.jar and its
// dependencies (jffi, asm) on the class path:
//
//   FfirefJnr lib = FfirefJnr.load("/path/to/libffiref.so");
//   lib.sumStdCall(2, 3);                                   // 5
//   FfirefJnr.symbol(lib, "/path/to/libffiref.so", "_data")  // char _data[13]
//
// The records are JNR Structs whose fields sit at the header's offsets; the
// packed ones have alignment 1. What JNR cannot express: bit-fields, so
// BitStructure holds its 3 bytes, which encode() fills in the platform's
// allocation, derived from the byte order. wchar_t is UTF-32 on Linux: wide
// strings are int code points in memory (wideList, wideString).

import java.nio.ByteOrder;
import java.util.List;
import jnr.ffi.LibraryLoader;
import jnr.ffi.Memory;
import jnr.ffi.Pointer;
import jnr.ffi.Runtime;
import jnr.ffi.Struct;
import jnr.ffi.Union;
import jnr.ffi.annotations.Delegate;
import jnr.ffi.byref.IntByReference;
import jnr.ffi.byref.PointerByReference;

public interface FfirefJnr {
    /** Loads the library by path. */
    static FfirefJnr load(String path) {
        return LibraryLoader.create(FfirefJnr.class).failImmediately().load(path);
    }

    /** The address of an exported name (_data: char[13], "Test string." and its zero, writable in place). */
    static Pointer symbol(FfirefJnr lib, String path, String name) {
        // JNR's interfaces bind functions; data is found through jffi, the layer under JNR.
        long address = com.kenai.jffi.Library.getCachedInstance(path, com.kenai.jffi.Library.LAZY)
                           .getSymbolAddress(name);
        if (address == 0) {
            throw new UnsatisfiedLinkError(name + " is not exported by " + path);
        }
        return Pointer.wrap(Runtime.getRuntime(lib), address);
    }

    // ------------------------------------------------------------ packed records

    /** 36 bytes, packed. */
    final class SampleStructure extends Struct {
        public final Signed8 firstByte = new Signed8();
        public final Signed16 halfword = new Signed16();
        public final Signed32 firstWord = new Signed32();
        public final Signed32 secondWord = new Signed32();
        public final Signed8 secondByte = new Signed8();
        public final Signed32 thirdWord = new Signed32();
        public final Float singleFloat = new Float();
        public final Double firstDoubleword = new Double();
        public final Double secondDoubleword = new Double();

        public SampleStructure(Runtime runtime) {
            super(runtime, new Alignment(1));
        }
    }

    /**
     * 4 bytes: an int32_t, a float or 4 bytes. JNR's Union places an array member after the
     * others (array(new Unsigned8[4]) lands at offset 4, the union grows to 8 bytes), so the
     * bytes are four members at their own offsets.
     */
    final class UnionContent extends Union {
        public final Signed32 intValue = new Signed32();
        public final Float floatValue = new Float();
        public final Unsigned8[] bytes = {new Unsigned8(new Offset(0)), new Unsigned8(new Offset(1)),
                                          new Unsigned8(new Offset(2)), new Unsigned8(new Offset(3))};

        public UnionContent(Runtime runtime) {
            super(runtime);
        }
    }

    /** 5 bytes, packed: a tag and the union at offset 1. */
    final class UnionStructure extends Struct {
        public final Unsigned8 tag = new Unsigned8();
        public final UnionContent content = inner(new UnionContent(getRuntime()));

        public UnionStructure(Runtime runtime) {
            super(runtime, new Alignment(1));
        }
    }

    /**
     * 3 bytes of five unsigned bit-fields oneBit:1, twoBitsA:2, threeBits:3, twoBitsB:2,
     * tenBits:10, in GCC's allocation: little-endian ABIs fill byte 0 from bit 0 upwards,
     * big-endian ones from bit 7 downwards; tenBits is byte 1 and two bits of byte 2 (its low
     * ones on little-endian ABIs, bits 7-6 holding its low two bits on big-endian ones).
     */
    final class BitStructure extends Struct {
        public static final List<java.lang.String> FIELDS = List.of("oneBit", "twoBitsA", "threeBits", "twoBitsB", "tenBits");
        private static final int[] WIDTHS = {1, 2, 3, 2, 10};

        public final Unsigned8[] bytes = array(new Unsigned8[3]);

        public BitStructure(Runtime runtime) {
            super(runtime, new Alignment(1));
        }

        /**
         * Where the low bit of each field sits, counting bits from bit 0 of byte 0 upwards
         * through the bytes: on big-endian ABIs the first four fields fill byte 0 from its top.
         */
        private static int shift(int field, boolean big) {
            int below = 0;
            for (int i = 0; i < field; i++) {
                below += WIDTHS[i];
            }
            return big && field < 4 ? 8 - below - WIDTHS[field] : below;
        }

        /** The 3 bytes holding these values (FIELDS' order, each masked to its width). */
        public static byte[] encode(int... values) {
            boolean big = ByteOrder.nativeOrder() == ByteOrder.BIG_ENDIAN;
            int word = 0; // byte 0 in bits 0-7, byte 1 in bits 8-15, byte 2 in bits 16-23
            for (int i = 0; i < 4; i++) {
                word |= (values[i] & ((1 << WIDTHS[i]) - 1)) << shift(i, big);
            }
            int tenBits = values[4] & 0x3ff;
            word |= big ? (tenBits >> 2) << 8 | (tenBits & 3) << 22 : tenBits << 8;
            return new byte[] {(byte) word, (byte) (word >> 8), (byte) (word >> 16)};
        }

        /** The five values of 3 bytes, in FIELDS' order. */
        public static int[] decode(byte[] bytes) {
            boolean big = ByteOrder.nativeOrder() == ByteOrder.BIG_ENDIAN;
            int word = (bytes[0] & 0xff) | (bytes[1] & 0xff) << 8 | (bytes[2] & 0xff) << 16;
            int[] values = new int[5];
            for (int i = 0; i < 4; i++) {
                values[i] = (word >> shift(i, big)) & ((1 << WIDTHS[i]) - 1);
            }
            values[4] = big ? ((word >> 8) & 0xff) << 2 | (word >> 22) & 3 : (word >> 8) & 0x3ff;
            return values;
        }
    }

    // ------------------------------------------------------------ records holding pointers

    /** Natural layout: two pointers. */
    final class KeyValueStructure extends Struct {
        public final Pointer key = new Pointer();   // int32_t *
        public final Pointer value = new Pointer(); // const char *

        public KeyValueStructure(Runtime runtime) {
            super(runtime);
        }
    }

    /** Natural layout: next at the pointer size. */
    final class LinkedStructure extends Struct {
        public final Signed32 value = new Signed32();
        public final Pointer next = new Pointer();

        public LinkedStructure(Runtime runtime) {
            super(runtime);
        }
    }

    // ------------------------------------------------------------ callbacks

    interface CalculateSumCallback {
        @Delegate
        int invoke(int operand);
    }

    interface CreateArrayCallback {
        @Delegate
        void invoke(int first, int second, int third, jnr.ffi.Pointer arraySlot); // int32_t **
    }

    interface FillArrayCallback {
        @Delegate
        void invoke(int start, int count, jnr.ffi.Pointer array); // int32_t[count], valid during the call
    }

    // ------------------------------------------------------------ exports

    int sumStdCall(int a, int b);

    /** text: end it with a zero byte. */
    int printStringCdeclCall(byte[] text);

    void copySampleStructure(SampleStructure source, SampleStructure destination);

    void copyUnionStructure(UnionStructure source, UnionStructure destination);

    int calculateSunFromBitStructure(BitStructure record);

    void fillKeyValueStructure(KeyValueStructure record);

    /** records: contiguous, as Struct.arrayOf makes them. */
    jnr.ffi.Pointer findValueByKey(KeyValueStructure[] records, int count, int key);

    /** Nodes after head are the caller's: release each with _ZdlPv. */
    void fillLinkedStructures(LinkedStructure head);

    double findMinimum(double[] array, int count);

    void removeDuplicates(double[] array, IntByReference count);

    int calculateSum(CalculateSumCallback callback, int operand);

    jnr.ffi.Pointer createArray(int first, int second, int third, CreateArrayCallback callback);

    int fillArray(int start, int count, FillArrayCallback callback);

    /** input: end it with a zero byte. The output string is the caller's: release it with _ZdaPv. */
    void removeDuplicatesFromString(byte[] input, PointerByReference output);

    /** The library's static buffer: read it with wideString. */
    jnr.ffi.Pointer findLongest(jnr.ffi.Pointer list);

    void convert(jnr.ffi.Pointer list, byte[] output);

    // Memory the library hands out comes from C++ operator new / new[]; the C++
    // runtime that the library needs supplies the matching operators.

    /** operator delete(void *), for the nodes of fillLinkedStructures. */
    void _ZdlPv(jnr.ffi.Pointer pointer);

    /** operator delete[](void *), for the string of removeDuplicatesFromString. */
    void _ZdaPv(jnr.ffi.Pointer pointer);

    /** A wide string list in native memory: each string and its zero, then the closing empty string. */
    static jnr.ffi.Pointer wideList(Runtime runtime, List<String> strings) {
        int[] units = strings.stream()
            .flatMapToInt(text -> java.util.stream.IntStream.concat(text.codePoints(), java.util.stream.IntStream.of(0)))
            .toArray();
        jnr.ffi.Pointer list = Memory.allocateDirect(runtime, 4L * (units.length + 1), true);
        list.put(0, units, 0, units.length);
        return list;
    }

    /** The zero-terminated wide string at pointer. */
    static String wideString(jnr.ffi.Pointer pointer) {
        StringBuilder text = new StringBuilder();
        for (long offset = 0; pointer.getInt(offset) != 0; offset += 4) {
            text.appendCodePoint(pointer.getInt(offset));
        }
        return text.toString();
    }
}
