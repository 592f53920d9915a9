// SPDX-License-Identifier: MIT
// ffiref for Java through java.lang.foreign (the FFM API, final since Java
// 22): every record layout, callback type and export of include/ffiref.h in
// one file. Copy it next to your code (it has no package: add yours) and run
// with --enable-native-access=ALL-UNNAMED:
//
//   try (Arena arena = Arena.ofConfined()) {
//       FfirefFfm lib = FfirefFfm.load(Path.of("/path/to/libffiref.so"), arena);
//       lib.sumStdCall(2, 3);                    // 5
//       lib.data().getString(0);                 // "Test string."
//   }
//
// The packed records are layouts of unaligned members (withByteAlignment(1)),
// which FFM accepts in memory; every export takes records by address, never
// by value. What FFM cannot express: bit-fields, so BitStructure is 3 bytes,
// which encode() fills in the platform's allocation, derived from the byte
// order. Wide strings are UTF-32 in the platform's byte order (WCHAR).

import static java.lang.foreign.MemoryLayout.PathElement.groupElement;
import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_DOUBLE;
import static java.lang.foreign.ValueLayout.JAVA_DOUBLE_UNALIGNED;
import static java.lang.foreign.ValueLayout.JAVA_FLOAT_UNALIGNED;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_INT_UNALIGNED;
import static java.lang.foreign.ValueLayout.JAVA_SHORT_UNALIGNED;

import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemoryLayout;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.StructLayout;
import java.lang.foreign.SymbolLookup;
import java.lang.foreign.UnionLayout;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.nio.ByteOrder;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;

public final class FfirefFfm {
    public static final Linker LINKER = Linker.nativeLinker();

    // ------------------------------------------------------------ packed records

    /** 36 bytes, alignment 1. */
    public static final StructLayout SAMPLE_STRUCTURE = MemoryLayout.structLayout(
        JAVA_BYTE.withName("firstByte"), JAVA_SHORT_UNALIGNED.withName("halfword"),
        JAVA_INT_UNALIGNED.withName("firstWord"), JAVA_INT_UNALIGNED.withName("secondWord"),
        JAVA_BYTE.withName("secondByte"), JAVA_INT_UNALIGNED.withName("thirdWord"),
        JAVA_FLOAT_UNALIGNED.withName("singleFloat"), JAVA_DOUBLE_UNALIGNED.withName("firstDoubleword"),
        JAVA_DOUBLE_UNALIGNED.withName("secondDoubleword")).withName("SampleStructure");

    /** 4 bytes; bytes are uint8_t, read them with & 0xFF. */
    public static final UnionLayout UNION_CONTENT = MemoryLayout.unionLayout(
        JAVA_INT_UNALIGNED.withName("intValue"), JAVA_FLOAT_UNALIGNED.withName("floatValue"),
        MemoryLayout.sequenceLayout(4, JAVA_BYTE).withName("bytes")).withName("UnionContent");

    /** 5 bytes, alignment 1: a uint8_t tag and the union at offset 1. */
    public static final StructLayout UNION_STRUCTURE = MemoryLayout.structLayout(
        JAVA_BYTE.withName("tag"), UNION_CONTENT.withName("content")).withName("UnionStructure");

    /** 3 bytes of five unsigned bit-fields oneBit:1, twoBitsA:2, threeBits:3, twoBitsB:2, tenBits:10. */
    public static final MemoryLayout BIT_STRUCTURE = MemoryLayout.sequenceLayout(3, JAVA_BYTE).withName("BitStructure");

    public static final List<String> BIT_FIELDS = List.of("oneBit", "twoBitsA", "threeBits", "twoBitsB", "tenBits");
    private static final int[] BIT_WIDTHS = {1, 2, 3, 2, 10};

    /**
     * The bytes of a BitStructure holding these values (each masked to its width), in
     * BIT_FIELDS' order. GCC allocates the fields from bit 0 of byte 0 upwards on
     * little-endian ABIs and from bit 7 of byte 0 downwards on big-endian ones; tenBits fills
     * byte 1 and two bits of byte 2 either way.
     */
    public static byte[] encode(int... values) {
        boolean big = ByteOrder.nativeOrder() == ByteOrder.BIG_ENDIAN;
        byte[] bytes = new byte[3];
        int position = 0; // bits of byte 0 used so far: the first four fields fill it
        for (int i = 0; i < 4; i++) {
            int value = values[i] & ((1 << BIT_WIDTHS[i]) - 1);
            bytes[0] |= (byte) (big ? value << (8 - position - BIT_WIDTHS[i]) : value << position);
            position += BIT_WIDTHS[i];
        }
        int tenBits = values[4] & 0x3ff;
        bytes[1] = (byte) (big ? tenBits >> 2 : tenBits);
        bytes[2] = (byte) (big ? (tenBits & 3) << 6 : tenBits >> 8);
        return bytes;
    }

    /** The five values of a BitStructure's bytes, in BIT_FIELDS' order. */
    public static int[] decode(byte[] bytes) {
        boolean big = ByteOrder.nativeOrder() == ByteOrder.BIG_ENDIAN;
        int[] values = new int[5];
        int first = bytes[0] & 0xff;
        int position = 0;
        for (int i = 0; i < 4; i++) {
            int shift = big ? 8 - position - BIT_WIDTHS[i] : position;
            values[i] = (first >> shift) & ((1 << BIT_WIDTHS[i]) - 1);
            position += BIT_WIDTHS[i];
        }
        int second = bytes[1] & 0xff;
        int third = bytes[2] & 0xff;
        values[4] = big ? (second << 2) | (third >> 6) : second | ((third & 3) << 8);
        return values;
    }

    // ------------------------------------------------------------ records holding pointers

    /** Natural layout: int32_t *key, const char *value. */
    public static final StructLayout KEY_VALUE_STRUCTURE = MemoryLayout.structLayout(
        ADDRESS.withTargetLayout(JAVA_INT).withName("key"), ADDRESS.withName("value")).withName("KeyValueStructure");

    /** Natural layout: int32_t value, then next at the pointer size. */
    public static final StructLayout LINKED_STRUCTURE = ADDRESS.byteSize() == JAVA_INT.byteSize()
        ? MemoryLayout.structLayout(JAVA_INT.withName("value"), ADDRESS.withName("next")).withName("LinkedStructure")
        : MemoryLayout.structLayout(JAVA_INT.withName("value"),
                                    MemoryLayout.paddingLayout(ADDRESS.byteSize() - JAVA_INT.byteSize()),
                                    ADDRESS.withName("next")).withName("LinkedStructure");

    public static final long LINKED_NEXT = LINKED_STRUCTURE.byteOffset(groupElement("next"));

    // ------------------------------------------------------------ wide strings

    /** wchar_t: 4-byte UTF-32 code points on Linux, in the platform's byte order. */
    public static final Charset WCHAR = ByteOrder.nativeOrder() == ByteOrder.BIG_ENDIAN
        ? StandardCharsets.UTF_32BE : StandardCharsets.UTF_32LE;
    public static final long WCHAR_SIZE = LINKER.canonicalLayouts().get("wchar_t").byteSize();

    /** A wide string list: each string and its zero, then the closing empty string. */
    public static MemorySegment wideList(Arena arena, List<String> strings) {
        long size = WCHAR_SIZE;
        for (String text : strings) {
            size += WCHAR_SIZE * (text.codePointCount(0, text.length()) + 1);
        }
        MemorySegment list = arena.allocate(size, WCHAR_SIZE);
        long offset = 0;
        for (String text : strings) {
            list.setString(offset, text, WCHAR);
            offset += WCHAR_SIZE * (text.codePointCount(0, text.length()) + 1);
        }
        return list; // allocate() zeroed the closing empty string
    }

    /** The zero-terminated wide string at an address. */
    public static String wideString(MemorySegment pointer) {
        return pointer.reinterpret(Long.MAX_VALUE).getString(0, WCHAR);
    }

    // ------------------------------------------------------------ callbacks

    @FunctionalInterface
    public interface CalculateSumCallback {
        int invoke(int operand);
    }

    @FunctionalInterface
    public interface CreateArrayCallback {
        /** arraySlot: an int32_t * to write, readable with get(ADDRESS, 0). */
        void invoke(int first, int second, int third, MemorySegment arraySlot);
    }

    @FunctionalInterface
    public interface FillArrayCallback {
        /** array: count int32_t of the library's, valid during the call (reinterpret it to 4 * count). */
        void invoke(int start, int count, MemorySegment array);
    }

    public static final FunctionDescriptor CALCULATE_SUM_CALLBACK = FunctionDescriptor.of(JAVA_INT, JAVA_INT);
    public static final FunctionDescriptor CREATE_ARRAY_CALLBACK =
        FunctionDescriptor.ofVoid(JAVA_INT, JAVA_INT, JAVA_INT, ADDRESS.withTargetLayout(ADDRESS));
    public static final FunctionDescriptor FILL_ARRAY_CALLBACK = FunctionDescriptor.ofVoid(JAVA_INT, JAVA_INT, ADDRESS);

    /**
     * A function pointer that calls callback, valid while arena is alive. An exception must not
     * leave the callback: FFM ends the process when one reaches the library's C frames.
     */
    public static MemorySegment upcall(CalculateSumCallback callback, Arena arena) {
        return upcall(CalculateSumCallback.class, callback, CALCULATE_SUM_CALLBACK, arena);
    }

    public static MemorySegment upcall(CreateArrayCallback callback, Arena arena) {
        return upcall(CreateArrayCallback.class, callback, CREATE_ARRAY_CALLBACK, arena);
    }

    public static MemorySegment upcall(FillArrayCallback callback, Arena arena) {
        return upcall(FillArrayCallback.class, callback, FILL_ARRAY_CALLBACK, arena);
    }

    private static <T> MemorySegment upcall(Class<T> type, T callback, FunctionDescriptor descriptor, Arena arena) {
        try {
            MethodHandle invoke = MethodHandles.lookup().findVirtual(type, "invoke", descriptor.toMethodType());
            return LINKER.upcallStub(invoke.bindTo(callback), descriptor, arena);
        } catch (ReflectiveOperationException error) {
            throw new IllegalStateException(error);
        }
    }

    // ------------------------------------------------------------ exports

    private final SymbolLookup lookup;
    private final MethodHandle sumStdCall;
    private final MethodHandle printStringCdeclCall;
    private final MethodHandle copySampleStructure;
    private final MethodHandle copyUnionStructure;
    private final MethodHandle calculateSunFromBitStructure;
    private final MethodHandle fillKeyValueStructure;
    private final MethodHandle findValueByKey;
    private final MethodHandle fillLinkedStructures;
    private final MethodHandle findMinimum;
    private final MethodHandle removeDuplicates;
    private final MethodHandle calculateSum;
    private final MethodHandle createArray;
    private final MethodHandle fillArray;
    private final MethodHandle removeDuplicatesFromString;
    private final MethodHandle findLongest;
    private final MethodHandle convert;
    private final MethodHandle operatorDelete;
    private final MethodHandle operatorDeleteArray;

    private FfirefFfm(SymbolLookup lookup) {
        this.lookup = lookup;
        sumStdCall = function("sumStdCall", FunctionDescriptor.of(JAVA_INT, JAVA_INT, JAVA_INT));
        printStringCdeclCall = function("printStringCdeclCall", FunctionDescriptor.of(JAVA_INT, ADDRESS));
        copySampleStructure = function("copySampleStructure", FunctionDescriptor.ofVoid(ADDRESS, ADDRESS));
        copyUnionStructure = function("copyUnionStructure", FunctionDescriptor.ofVoid(ADDRESS, ADDRESS));
        calculateSunFromBitStructure = function("calculateSunFromBitStructure", FunctionDescriptor.of(JAVA_INT, ADDRESS));
        fillKeyValueStructure = function("fillKeyValueStructure", FunctionDescriptor.ofVoid(ADDRESS));
        findValueByKey = function("findValueByKey", FunctionDescriptor.of(ADDRESS, ADDRESS, JAVA_INT, JAVA_INT));
        fillLinkedStructures = function("fillLinkedStructures", FunctionDescriptor.ofVoid(ADDRESS));
        findMinimum = function("findMinimum", FunctionDescriptor.of(JAVA_DOUBLE, ADDRESS, JAVA_INT));
        removeDuplicates = function("removeDuplicates", FunctionDescriptor.ofVoid(ADDRESS, ADDRESS));
        calculateSum = function("calculateSum", FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_INT));
        createArray = function("createArray", FunctionDescriptor.of(ADDRESS, JAVA_INT, JAVA_INT, JAVA_INT, ADDRESS));
        fillArray = function("fillArray", FunctionDescriptor.of(JAVA_INT, JAVA_INT, JAVA_INT, ADDRESS));
        removeDuplicatesFromString = function("removeDuplicatesFromString", FunctionDescriptor.ofVoid(ADDRESS, ADDRESS));
        findLongest = function("findLongest", FunctionDescriptor.of(ADDRESS, ADDRESS));
        convert = function("convert", FunctionDescriptor.ofVoid(ADDRESS, ADDRESS));
        // Memory the library hands out comes from C++ operator new / new[]; the
        // C++ runtime that the library needs supplies the matching operators,
        // found through the library's own handle by their mangled names.
        operatorDelete = function("_ZdlPv", FunctionDescriptor.ofVoid(ADDRESS));
        operatorDeleteArray = function("_ZdaPv", FunctionDescriptor.ofVoid(ADDRESS));
    }

    /** Loads the library by path; it stays loaded while arena is alive. */
    public static FfirefFfm load(Path path, Arena arena) {
        return new FfirefFfm(SymbolLookup.libraryLookup(path, arena));
    }

    /** The library's symbol lookup (dlsym on its handle: its dependencies' symbols too). */
    public SymbolLookup lookup() {
        return lookup;
    }

    private MethodHandle function(String name, FunctionDescriptor descriptor) {
        return LINKER.downcallHandle(symbol(name), descriptor);
    }

    /** The exported char _data[13] ("Test string." and its zero), writable in place. */
    public MemorySegment data() {
        return symbol("_data").reinterpret(13);
    }

    /** The address of an exported name. */
    public MemorySegment symbol(String name) {
        return lookup.find(name).orElseThrow(() -> new UnsatisfiedLinkError("no symbol " + name + " in the library"));
    }

    // A downcall throws nothing checked; anything else it throws is passed on as it is.
    private static RuntimeException rethrown(Throwable error) {
        if (error instanceof RuntimeException unchecked) {
            return unchecked;
        }
        if (error instanceof Error fatal) {
            throw fatal;
        }
        return new IllegalStateException(error);
    }

    public int sumStdCall(int a, int b) {
        try {
            return (int) sumStdCall.invokeExact(a, b);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** text: zero-terminated (arena.allocateFrom(String), or bytes and a zero byte). */
    public int printStringCdeclCall(MemorySegment text) {
        try {
            return (int) printStringCdeclCall.invokeExact(text);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    public void copySampleStructure(MemorySegment source, MemorySegment destination) {
        try {
            copySampleStructure.invokeExact(source, destination);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    public void copyUnionStructure(MemorySegment source, MemorySegment destination) {
        try {
            copyUnionStructure.invokeExact(source, destination);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    public int calculateSunFromBitStructure(MemorySegment record) {
        try {
            return (int) calculateSunFromBitStructure.invokeExact(record);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    public void fillKeyValueStructure(MemorySegment record) {
        try {
            fillKeyValueStructure.invokeExact(record);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** The very value pointer of the matching record, or MemorySegment.NULL. */
    public MemorySegment findValueByKey(MemorySegment records, int count, int key) {
        try {
            return (MemorySegment) findValueByKey.invokeExact(records, count, key);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** Nodes after head are the caller's: release each with _ZdlPv. */
    public void fillLinkedStructures(MemorySegment head) {
        try {
            fillLinkedStructures.invokeExact(head);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    public double findMinimum(MemorySegment array, int count) {
        try {
            return (double) findMinimum.invokeExact(array, count);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** count: an int32_t in memory, updated in place. */
    public void removeDuplicates(MemorySegment array, MemorySegment count) {
        try {
            removeDuplicates.invokeExact(array, count);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** callback: from upcall(CalculateSumCallback, arena). */
    public int calculateSum(MemorySegment callback, int operand) {
        try {
            return (int) calculateSum.invokeExact(callback, operand);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    public MemorySegment createArray(int first, int second, int third, MemorySegment callback) {
        try {
            return (MemorySegment) createArray.invokeExact(first, second, third, callback);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    public int fillArray(int start, int count, MemorySegment callback) {
        try {
            return (int) fillArray.invokeExact(start, count, callback);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** output: a char * in memory; the string it then points at is the caller's (release it with _ZdaPv). */
    public void removeDuplicatesFromString(MemorySegment input, MemorySegment output) {
        try {
            removeDuplicatesFromString.invokeExact(input, output);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** The library's static buffer: read it with wideString(). */
    public MemorySegment findLongest(MemorySegment list) {
        try {
            return (MemorySegment) findLongest.invokeExact(list);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    public void convert(MemorySegment list, MemorySegment output) {
        try {
            convert.invokeExact(list, output);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** operator delete(void *), for the nodes of fillLinkedStructures. */
    public void _ZdlPv(MemorySegment pointer) {
        try {
            operatorDelete.invokeExact(pointer);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }

    /** operator delete[](void *), for the string of removeDuplicatesFromString. */
    public void _ZdaPv(MemorySegment pointer) {
        try {
            operatorDeleteArray.invokeExact(pointer);
        } catch (Throwable error) {
            throw rethrown(error);
        }
    }
}
