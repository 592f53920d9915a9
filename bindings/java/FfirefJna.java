// SPDX-License-Identifier: MIT
// ffiref for Java through JNA (5.x, Java 8 or later): every record, callback
// type and export of include/ffiref.h in one file. Copy it next to your code
// (it has no package: add yours), with jna.jar on the class path:
//
//   FfirefJna lib = FfirefJna.load("/path/to/libffiref.so");
//   lib.sumStdCall(2, 3);                                  // 5
//   FfirefJna.data("/path/to/libffiref.so").getString(0);  // "Test string."
//
// JNA lays the records out with the platform's pointer size and byte order;
// the packed ones are declared with Structure.ALIGN_NONE. What JNA cannot
// express: bit-fields, so BitStructure holds its 3 bytes, which encode()
// fills in the platform's allocation, derived from the byte order. Java has
// no unsigned types: the uint8_t fields (UnionStructure.tag, its bytes) are
// Java bytes; read them with & 0xFF. Wide strings are JNA's WString, which
// JNA converts one Java char (UTF-16 unit) per wchar_t: a character beyond
// U+FFFF reaches the library as two surrogates (a known fault of JNA; pass
// an int[] of code points and a zero instead where that matters).

import com.sun.jna.Callback;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import com.sun.jna.Structure;
import com.sun.jna.Union;
import com.sun.jna.WString;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.PointerByReference;
import java.nio.ByteOrder;
import java.util.List;

public interface FfirefJna extends Library {
    /** Loads the library by path. */
    static FfirefJna load(String path) {
        return Native.load(path, FfirefJna.class);
    }

    /** JNA's version, from the jar that runs ("5.15.0 (b0)"): javac inlines the constant
     *  Native.VERSION of the jar it compiled against. */
    static String version() {
        return Native.class.getPackage().getImplementationVersion().split(" ")[0];
    }

    /** The exported char _data[13] ("Test string." and its zero), writable in place. */
    static Pointer data(String path) {
        return NativeLibrary.getInstance(path).getGlobalVariableAddress("_data");
    }

    // ------------------------------------------------------------ packed records

    /** 36 bytes, packed. */
    @Structure.FieldOrder({"firstByte", "halfword", "firstWord", "secondWord", "secondByte", "thirdWord",
                           "singleFloat", "firstDoubleword", "secondDoubleword"})
    class SampleStructure extends Structure {
        public byte firstByte;
        public short halfword;
        public int firstWord;
        public int secondWord;
        public byte secondByte;
        public int thirdWord;
        public float singleFloat;
        public double firstDoubleword;
        public double secondDoubleword;

        public SampleStructure() {
            super(ALIGN_NONE);
        }
    }

    /** 4 bytes; JNA writes only the member chosen with setType("intValue") and so on. */
    @Structure.FieldOrder({"intValue", "floatValue", "bytes"})
    class UnionContent extends Union {
        public int intValue;
        public float floatValue;
        public byte[] bytes = new byte[4];
    }

    /** 5 bytes, packed: a tag and the union at offset 1. */
    @Structure.FieldOrder({"tag", "content"})
    class UnionStructure extends Structure {
        public byte tag;
        public UnionContent content = new UnionContent();

        public UnionStructure() {
            super(ALIGN_NONE);
        }
    }

    /**
     * 3 bytes of five unsigned bit-fields oneBit:1, twoBitsA:2, threeBits:3, twoBitsB:2,
     * tenBits:10. GCC allocates them from bit 0 of byte 0 upwards on little-endian ABIs and
     * from bit 7 of byte 0 downwards on big-endian ones; tenBits fills byte 1 and two bits of
     * byte 2 either way.
     */
    @Structure.FieldOrder({"bytes"})
    class BitStructure extends Structure {
        public static final List<String> FIELDS = List.of("oneBit", "twoBitsA", "threeBits", "twoBitsB", "tenBits");
        private static final int[] WIDTHS = {1, 2, 3, 2, 10};

        public byte[] bytes = new byte[3];

        public BitStructure() {
            super(ALIGN_NONE);
        }

        /** A record holding these values (each masked to its width), in FIELDS' order. */
        public static BitStructure of(int... values) {
            BitStructure record = new BitStructure();
            record.bytes = encode(values);
            return record;
        }

        public static byte[] encode(int... values) {
            boolean big = ByteOrder.nativeOrder() == ByteOrder.BIG_ENDIAN;
            byte[] bytes = new byte[3];
            int position = 0; // bits of byte 0 used so far: the first four fields fill it
            for (int i = 0; i < 4; i++) {
                int value = values[i] & ((1 << WIDTHS[i]) - 1);
                bytes[0] |= (byte) (big ? value << (8 - position - WIDTHS[i]) : value << position);
                position += WIDTHS[i];
            }
            int tenBits = values[4] & 0x3ff;
            bytes[1] = (byte) (big ? tenBits >> 2 : tenBits);
            bytes[2] = (byte) (big ? (tenBits & 3) << 6 : tenBits >> 8);
            return bytes;
        }

        /** The five values, in FIELDS' order. */
        public int[] values() {
            boolean big = ByteOrder.nativeOrder() == ByteOrder.BIG_ENDIAN;
            int[] values = new int[5];
            int first = bytes[0] & 0xff;
            int position = 0;
            for (int i = 0; i < 4; i++) {
                int shift = big ? 8 - position - WIDTHS[i] : position;
                values[i] = (first >> shift) & ((1 << WIDTHS[i]) - 1);
                position += WIDTHS[i];
            }
            int second = bytes[1] & 0xff;
            int third = bytes[2] & 0xff;
            values[4] = big ? (second << 2) | (third >> 6) : second | ((third & 3) << 8);
            return values;
        }
    }

    // ------------------------------------------------------------ records holding pointers

    /** Natural layout: two pointers. */
    @Structure.FieldOrder({"key", "value"})
    class KeyValueStructure extends Structure {
        public Pointer key;   // int32_t *
        public Pointer value; // const char *, an address the library hands back as it is
    }

    /** Natural layout: next at the pointer size. Reading a node reads the chain after it. */
    @Structure.FieldOrder({"value", "next"})
    class LinkedStructure extends Structure {
        public static class ByReference extends LinkedStructure implements Structure.ByReference {}

        public int value;
        public LinkedStructure.ByReference next;
    }

    // ------------------------------------------------------------ callbacks

    interface CalculateSumCallback extends Callback {
        int invoke(int operand);
    }

    interface CreateArrayCallback extends Callback {
        void invoke(int first, int second, int third, Pointer arraySlot); // int32_t **
    }

    interface FillArrayCallback extends Callback {
        void invoke(int start, int count, Pointer array); // int32_t[count], valid during the call
    }

    // ------------------------------------------------------------ exports

    int sumStdCall(int a, int b);

    int printStringCdeclCall(String text);

    /** Any bytes: end them with a zero byte. */
    int printStringCdeclCall(byte[] text);

    void copySampleStructure(SampleStructure source, SampleStructure destination);

    /** Records anywhere in memory, at any address, moved as bytes. */
    void copySampleStructure(Pointer source, Pointer destination);

    void copyUnionStructure(UnionStructure source, UnionStructure destination);

    int calculateSunFromBitStructure(BitStructure record);

    int calculateSunFromBitStructure(Pointer record);

    void fillKeyValueStructure(KeyValueStructure record);

    /** records: an array from new KeyValueStructure().toArray(n), contiguous as C needs it. */
    Pointer findValueByKey(KeyValueStructure[] records, int count, int key);

    /** Nodes after head are the caller's: release each with _ZdlPv. */
    void fillLinkedStructures(LinkedStructure head);

    double findMinimum(double[] array, int count);

    void removeDuplicates(double[] array, IntByReference count);

    int calculateSum(CalculateSumCallback callback, int operand);

    Pointer createArray(int first, int second, int third, CreateArrayCallback callback);

    int fillArray(int start, int count, FillArrayCallback callback);

    /** input: end it with a zero byte. The output string is the caller's: release it with _ZdaPv. */
    void removeDuplicatesFromString(byte[] input, PointerByReference output);

    /** The library's static buffer: read it with getWideString(0). */
    Pointer findLongest(WString list);

    void convert(WString list, byte[] output);

    // Memory the library hands out comes from C++ operator new / new[]; the C++
    // runtime that the library needs supplies the matching operators, found
    // through the library's own handle by their mangled names.

    /** operator delete(void *), for the nodes of fillLinkedStructures. */
    void _ZdlPv(Pointer pointer);

    /** operator delete[](void *), for the string of removeDuplicatesFromString. */
    void _ZdaPv(Pointer pointer);

    /** A wide string list: each string and its zero, then the closing empty string. */
    static WString wideList(List<String> strings) {
        StringBuilder list = new StringBuilder();
        for (String text : strings) {
            list.append(text).append('\0');
        }
        return new WString(list.append('\0').toString());
    }
}
