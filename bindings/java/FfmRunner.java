// SPDX-License-Identifier: MIT
// Runs the case table through the java.lang.foreign binding (FfirefFfm.java),
// one result per case, in this one process. Needs Java 22 or later.
//
//   java --enable-native-access=ALL-UNNAMED -cp CLASSES FfmRunner --library PATH
//        --layout PATH --cases PATH [--results PATH] [--known-faults PATH]
//
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... Exit
// status: 0 when no case failed, 1 when one did, 2 when the run could not
// start.

import static java.lang.foreign.MemoryLayout.PathElement.groupElement;
import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_DOUBLE;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.io.ByteArrayOutputStream;
import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.GroupLayout;
import java.lang.foreign.MemoryLayout;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.PaddingLayout;
import java.lang.foreign.SequenceLayout;
import java.lang.foreign.SymbolLookup;
import java.lang.foreign.ValueLayout;
import java.lang.invoke.MethodHandle;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;

public final class FfmRunner {
    // What FFM cannot express, with the reason: bit-fields, but the binding
    // encodes BitStructure itself, so nothing is skipped.
    static final Map<String, String> SKIPS = Map.of();

    /** The C library through FFM too: the stdout capture and the locale. */
    private static final class LibC {
        static final int LC_CTYPE = 0; // <locale.h> on glibc
        private static final SymbolLookup C = FfirefFfm.LINKER.defaultLookup();
        final MethodHandle fflush = function("fflush", FunctionDescriptor.of(JAVA_INT, ADDRESS));
        final MethodHandle dup = function("dup", FunctionDescriptor.of(JAVA_INT, JAVA_INT));
        final MethodHandle dup2 = function("dup2", FunctionDescriptor.of(JAVA_INT, JAVA_INT, JAVA_INT));
        final MethodHandle close = function("close", FunctionDescriptor.of(JAVA_INT, JAVA_INT));
        final MethodHandle creat = function("creat", FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_INT));
        final MethodHandle setlocale = function("setlocale", FunctionDescriptor.of(ADDRESS, JAVA_INT, ADDRESS));

        private static MethodHandle function(String name, FunctionDescriptor descriptor) {
            return FfirefFfm.LINKER.downcallHandle(C.find(name).orElseThrow(), descriptor);
        }
    }

    private final RunnerSupport.Runner runner;
    private final FfirefFfm lib;
    private final LibC libc = new LibC();

    private FfmRunner(RunnerSupport.Runner runner, String path) {
        this.runner = runner;
        lib = FfirefFfm.load(Path.of(path), Arena.global());
    }

    public static void main(String[] args) throws Throwable {
        Map<String, String> options = RunnerSupport.options("FfmRunner", args);
        // FFM is part of Java: its version is the JVM's.
        String version = System.getProperty("java.version") + RunnerSupport.jvmMode();
        RunnerSupport.Runner runner = new RunnerSupport.Runner("java-ffm", version, options, SKIPS);
        FfmRunner ffm = new FfmRunner(runner, options.get("library"));
        // The JVM set LC_CTYPE from the environment; the convert cases hold in C.
        try (Arena arena = Arena.ofConfined()) {
            ffm.libc.setlocale.invoke(LibC.LC_CTYPE, arena.allocateFrom("C"));
        }
        ffm.exports();
        RunnerSupport.layoutCases(runner, ffm.declarations());
        runner.runTable(ffm.cases());
        System.exit(runner.finish());
    }

    // ---------------------------------------------------------------- helpers

    /** A zero-terminated string at an address, as bytes. */
    private static byte[] narrowAt(MemorySegment pointer) {
        MemorySegment memory = pointer.reinterpret(Long.MAX_VALUE);
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (long offset = 0; memory.get(JAVA_BYTE, offset) != 0; offset++) {
            bytes.write(memory.get(JAVA_BYTE, offset));
        }
        return bytes.toByteArray();
    }

    private static MemoryLayout.PathElement[] path(String path) {
        return Arrays.stream(path.split("\\.")).map(MemoryLayout.PathElement::groupElement)
            .toArray(MemoryLayout.PathElement[]::new);
    }

    /** Writes a table value into a field of a record in memory; path may reach into a member. */
    private static void assign(MemorySegment record, MemoryLayout layout, String field, Object value) {
        MemoryLayout.PathElement[] path = path(field);
        MemoryLayout place = layout.select(path);
        long offset = layout.byteOffset(path);
        if (place instanceof ValueLayout.OfByte type) {
            record.set(type, offset, (byte) RunnerSupport.integer(value));
        } else if (place instanceof ValueLayout.OfShort type) {
            record.set(type, offset, (short) RunnerSupport.integer(value));
        } else if (place instanceof ValueLayout.OfInt type) {
            record.set(type, offset, RunnerSupport.integer(value));
        } else if (place instanceof ValueLayout.OfFloat type) {
            record.set(type, offset, Float.intBitsToFloat(RunnerSupport.floatBits(value)));
        } else if (place instanceof ValueLayout.OfDouble type) {
            record.set(type, offset, Double.longBitsToDouble(RunnerSupport.doubleBits(value)));
        } else if (place instanceof SequenceLayout bytes && bytes.elementLayout() instanceof ValueLayout.OfByte) {
            int[] values = RunnerSupport.integers(value);
            for (int i = 0; i < values.length; i++) {
                record.set(JAVA_BYTE, offset + i, (byte) values[i]);
            }
        } else {
            throw new IllegalArgumentException("no table value for " + field + " (" + place + ")");
        }
    }

    private static MemorySegment filled(Arena arena, MemoryLayout layout, Map<String, Object> values) {
        MemorySegment record = arena.allocate(layout);
        values.forEach((field, value) -> assign(record, layout, field, value));
        return record;
    }

    /** Each field reads back as the table's value: integers exactly, floating ones as the same double. */
    private static void expectReadBack(MemorySegment record, MemoryLayout layout, Map<String, Object> values) {
        for (Map.Entry<String, Object> entry : values.entrySet()) {
            String name = entry.getKey() + " read back";
            MemoryLayout.PathElement[] path = path(entry.getKey());
            MemoryLayout place = layout.select(path);
            long offset = layout.byteOffset(path);
            if (place instanceof ValueLayout.OfByte type) {
                RunnerSupport.expect(name, record.get(type, offset), entry.getValue());
            } else if (place instanceof ValueLayout.OfShort type) {
                RunnerSupport.expect(name, record.get(type, offset), entry.getValue());
            } else if (place instanceof ValueLayout.OfInt type) {
                RunnerSupport.expect(name, record.get(type, offset), entry.getValue());
            } else if (place instanceof ValueLayout.OfFloat type) {
                RunnerSupport.expectFloat(name, Float.floatToRawIntBits(record.get(type, offset)), entry.getValue());
            } else if (place instanceof ValueLayout.OfDouble type) {
                RunnerSupport.expectDouble(name, Double.doubleToRawLongBits(record.get(type, offset)),
                                           entry.getValue());
            } else {
                throw new IllegalArgumentException("no table value for " + entry.getKey() + " (" + place + ")");
            }
        }
    }

    /** Runs call with file descriptor 1 on a temporary file: its result and the bytes written. */
    private <T> Map.Entry<T, byte[]> captured(Callable<T> call) throws Throwable {
        Path file = Files.createTempFile("ffiref-ffm-", ".stdout");
        try (Arena arena = Arena.ofConfined()) {
            System.out.flush();
            libc.fflush.invoke(MemorySegment.NULL);
            int saved = (int) libc.dup.invokeExact(1);
            int sink = (int) libc.creat.invokeExact(arena.allocateFrom(file.toString()), 0600);
            if (saved < 0 || sink < 0 || (int) libc.dup2.invokeExact(sink, 1) < 0) {
                throw new IllegalStateException("cannot point descriptor 1 at " + file);
            }
            libc.close.invoke(sink);
            T result;
            try {
                result = call.call();
            } finally {
                libc.fflush.invoke(MemorySegment.NULL);
                libc.dup2.invoke(saved, 1);
                libc.close.invoke(saved);
            }
            return Map.entry(result, Files.readAllBytes(file));
        } finally {
            Files.delete(file);
        }
    }

    // ---------------------------------------------------------------- exports and layout

    private void exports() {
        for (Object name : RunnerSupport.list(runner.table.get("exports"))) {
            // dlsym through the library's handle.
            runner.run("exports/" + name, () -> lib.symbol((String) name));
        }
    }

    private static final Map<String, GroupLayout> RECORDS = Map.of(
        "SampleStructure", FfirefFfm.SAMPLE_STRUCTURE, "UnionStructure", FfirefFfm.UNION_STRUCTURE,
        "KeyValueStructure", FfirefFfm.KEY_VALUE_STRUCTURE, "LinkedStructure", FfirefFfm.LINKED_STRUCTURE);

    private RunnerSupport.Declarations declarations() {
        return new RunnerSupport.Declarations() {
            @Override
            public ByteOrder byteOrder() {
                return ByteOrder.nativeOrder();
            }

            @Override
            public long pointerSize() {
                return ADDRESS.byteSize();
            }

            @Override
            public long wcharSize() {
                return FfirefFfm.WCHAR_SIZE;
            }

            @Override
            public long[] record(String name) {
                GroupLayout layout = RECORDS.get(name);
                return layout == null ? null : new long[] {layout.byteSize(), layout.byteAlignment()};
            }

            @Override
            public long[] field(String name, String field) {
                GroupLayout layout = RECORDS.get(name);
                try {
                    MemoryLayout.PathElement[] path = path(field);
                    return new long[] {layout.byteOffset(path), layout.select(path).byteSize()};
                } catch (IllegalArgumentException undeclared) {
                    return null;
                }
            }

            @Override
            public List<String> fields(String name) {
                return RECORDS.get(name).memberLayouts().stream().filter(member -> !(member instanceof PaddingLayout))
                    .map(member -> member.name().orElseThrow()).toList();
            }

            @Override
            public long bitSize() {
                return FfirefFfm.BIT_STRUCTURE.byteSize();
            }

            @Override
            public long bitStride() {
                return MemoryLayout.sequenceLayout(2, FfirefFfm.BIT_STRUCTURE).byteSize();
            }

            @Override
            public byte[] bitImage(Map<String, Object> values) {
                int[] ordered = new int[5];
                for (int i = 0; i < 5; i++) {
                    Object value = values.get(FfirefFfm.BIT_FIELDS.get(i));
                    ordered[i] = value == null ? 0 : Math.toIntExact((Long) value);
                }
                return FfirefFfm.encode(ordered);
            }

            @Override
            public int bitSum(byte[] image) {
                try (Arena arena = Arena.ofConfined()) {
                    return lib.calculateSunFromBitStructure(arena.allocateFrom(JAVA_BYTE, image));
                }
            }

            @Override
            public byte[] write(String name, Map<String, Object> values) {
                if (!RECORDS.containsKey(name)) {
                    throw new RunnerSupport.CheckFailed("declared", name, null);
                }
                try (Arena arena = Arena.ofConfined()) {
                    return filled(arena, RECORDS.get(name), values).toArray(JAVA_BYTE);
                }
            }
        };
    }

    // ---------------------------------------------------------------- the case table

    private Map<String, RunnerSupport.TableCase> cases() {
        Map<String, RunnerSupport.TableCase> cases = new LinkedHashMap<>();
        cases.put("sumStdCall", kase -> RunnerSupport.expect("result",
            lib.sumStdCall(RunnerSupport.integer(kase.get("a")), RunnerSupport.integer(kase.get("b"))),
            kase.get("expect")));
        cases.put("printStringCdeclCall", this::printString);
        cases.put("_data", this::data);
        cases.put("copySampleStructure", this::copySample);
        cases.put("copyUnionStructure", this::copyUnion);
        cases.put("calculateSunFromBitStructure", this::bitSum);
        cases.put("fillKeyValueStructure", this::fillKeyValue);
        cases.put("findValueByKey", this::findValue);
        cases.put("fillLinkedStructures", this::fillLinked);
        cases.put("findMinimum", this::findMinimum);
        cases.put("removeDuplicates", this::removeDuplicates);
        cases.put("calculateSum", this::calculateSum);
        cases.put("createArray", this::createArray);
        cases.put("fillArray", this::fillArray);
        cases.put("removeDuplicatesFromString", this::removeDuplicatesFromString);
        cases.put("findLongest", this::findLongest);
        cases.put("convert", this::convert);
        return cases;
    }

    private void printString(Map<String, Object> kase) throws Throwable {
        try (Arena arena = Arena.ofConfined()) {
            // An ASCII text as a Java String, any other bytes as themselves.
            MemorySegment text = kase.containsKey("text") ? arena.allocateFrom((String) kase.get("text"))
                : arena.allocateFrom(JAVA_BYTE, RunnerSupport.withZero(RunnerSupport.narrow(kase, "text")));
            Map.Entry<Integer, byte[]> run = captured(() -> lib.printStringCdeclCall(text));
            RunnerSupport.expect("stdout", run.getValue(), RunnerSupport.narrow(kase, "stdout"));
            RunnerSupport.expect("result is not negative", run.getKey() >= 0, true);
        }
    }

    private void data(Map<String, Object> kase) {
        int size = RunnerSupport.integer(kase.get("size"));
        MemorySegment data = lib.data();
        byte[] initial = RunnerSupport.withZero(((String) kase.get("initial")).getBytes());
        RunnerSupport.expect("initial", data.asSlice(0, size).toArray(JAVA_BYTE), initial);
        RunnerSupport.expect("address modulo alignment", data.address() % RunnerSupport.integer(kase.get("alignment")),
                             0L);
        byte[] written = RunnerSupport.withZero(((String) kase.get("write")).getBytes());
        try {
            MemorySegment.copy(written, 0, data, JAVA_BYTE, 0, written.length);
            RunnerSupport.expect("after a write", lib.data().getString(0), kase.get("write"));
        } finally {
            MemorySegment.copy(initial, 0, data, JAVA_BYTE, 0, initial.length);
        }
        RunnerSupport.expect("restored", data.asSlice(0, size).toArray(JAVA_BYTE), initial);
    }

    private void copySample(Map<String, Object> kase) {
        try (Arena arena = Arena.ofConfined()) {
            if (kase.containsKey("bytes")) {
                // Odd addresses on both sides, guard bytes around the destination.
                byte[] raw = RunnerSupport.hexBytes((String) kase.get("bytes"));
                MemorySegment memory = arena.allocate(80).fill((byte) 0x5a);
                MemorySegment.copy(raw, 0, memory, JAVA_BYTE, 1, raw.length);
                lib.copySampleStructure(memory.asSlice(1, 36), memory.asSlice(41, 36));
                byte[] around = new byte[38];
                around[0] = 0x5a;
                System.arraycopy(raw, 0, around, 1, raw.length);
                around[37] = 0x5a;
                RunnerSupport.expect("copy with the bytes around it", memory.asSlice(40, 38).toArray(JAVA_BYTE), around);
                lib.copySampleStructure(memory.asSlice(41, 36), memory.asSlice(41, 36));
                RunnerSupport.expect("copied onto itself", memory.asSlice(41, 36).toArray(JAVA_BYTE), raw);
                return;
            }
            Map<String, Object> fields = RunnerSupport.object(kase.get("fields"));
            MemorySegment source = filled(arena, FfirefFfm.SAMPLE_STRUCTURE, fields);
            RunnerSupport.expect("image", source.toArray(JAVA_BYTE), runner.image(kase.get("image")));
            MemorySegment destination = arena.allocate(FfirefFfm.SAMPLE_STRUCTURE);
            lib.copySampleStructure(source, destination);
            RunnerSupport.expect("copy", destination.toArray(JAVA_BYTE), source.toArray(JAVA_BYTE));
            expectReadBack(destination, FfirefFfm.SAMPLE_STRUCTURE, fields);
        }
    }

    private void copyUnion(Map<String, Object> kase) {
        String member = (String) kase.get("member");
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment source = arena.allocate(FfirefFfm.UNION_STRUCTURE);
            assign(source, FfirefFfm.UNION_STRUCTURE, "tag", kase.get("tag"));
            assign(source, FfirefFfm.UNION_STRUCTURE, "content." + member, kase.get("value"));
            RunnerSupport.expect("image", source.toArray(JAVA_BYTE), runner.image(kase.get("image")));
            MemorySegment destination = arena.allocate(FfirefFfm.UNION_STRUCTURE);
            lib.copyUnionStructure(source, destination);
            RunnerSupport.expect("copy", destination.toArray(JAVA_BYTE), source.toArray(JAVA_BYTE));
            RunnerSupport.expect("tag read back", destination.get(JAVA_BYTE, 0) & 0xff, kase.get("tag"));
            if (member.equals("bytes")) {
                long offset = FfirefFfm.UNION_STRUCTURE.byteOffset(groupElement("content"), groupElement("bytes"));
                List<Long> got = new ArrayList<>();
                for (int i = 0; i < 4; i++) {
                    got.add((long) (destination.get(JAVA_BYTE, offset + i) & 0xff));
                }
                RunnerSupport.expect("bytes read back", got, kase.get("value"));
            } else {
                expectReadBack(destination, FfirefFfm.UNION_STRUCTURE, Map.of("content." + member, kase.get("value")));
            }
        }
    }

    private void bitSum(Map<String, Object> kase) {
        try (Arena arena = Arena.ofConfined()) {
            if (!kase.containsKey("values")) {
                // The record as the 3 bytes before a 0xFF byte.
                MemorySegment memory = arena.allocate(4);
                MemorySegment.copy(runner.image(kase.get("image")), 0, memory, JAVA_BYTE, 0, 3);
                memory.set(JAVA_BYTE, 3, (byte) 0xff);
                RunnerSupport.expect("sum", lib.calculateSunFromBitStructure(memory), kase.get("sum"));
                return;
            }
            Map<String, Object> values = RunnerSupport.object(kase.get("values"));
            int[] ordered = new int[5];
            for (int i = 0; i < 5; i++) {
                ordered[i] = RunnerSupport.integer(values.get(FfirefFfm.BIT_FIELDS.get(i)));
            }
            byte[] image = FfirefFfm.encode(ordered);
            RunnerSupport.expect("image", image, runner.image(kase.get("image")));
            Map<String, Object> readBack = new LinkedHashMap<>();
            int[] decoded = FfirefFfm.decode(image);
            for (int i = 0; i < 5; i++) {
                readBack.put(FfirefFfm.BIT_FIELDS.get(i), decoded[i]);
            }
            RunnerSupport.expect("read back", readBack, values);
            MemorySegment record = arena.allocate(FfirefFfm.BIT_STRUCTURE);
            MemorySegment.copy(image, 0, record, JAVA_BYTE, 0, image.length);
            RunnerSupport.expect("sum", lib.calculateSunFromBitStructure(record), kase.get("sum"));
        }
    }

    private static final long KEY = FfirefFfm.KEY_VALUE_STRUCTURE.byteOffset(groupElement("key"));
    private static final long VALUE = FfirefFfm.KEY_VALUE_STRUCTURE.byteOffset(groupElement("value"));

    private void fillKeyValue(Map<String, Object> kase) {
        int wanted = RunnerSupport.integer(kase.get("key"));
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment key = arena.allocate(JAVA_INT);
            key.set(JAVA_INT, 0, ~wanted);
            MemorySegment record = arena.allocate(FfirefFfm.KEY_VALUE_STRUCTURE);
            record.set(ADDRESS, KEY, key);
            lib.fillKeyValueStructure(record);
            RunnerSupport.expect("key", key.get(JAVA_INT, 0), wanted);
            RunnerSupport.expect("key pointer kept", record.get(ADDRESS, KEY).address(), key.address());
            MemorySegment text = record.get(ADDRESS, VALUE);
            RunnerSupport.expect("text", text.address() == 0 ? null : new String(narrowAt(text)), kase.get("text"));
            lib.fillKeyValueStructure(record);
            RunnerSupport.expect("text address on a second call", record.get(ADDRESS, VALUE).address(), text.address());
        }
    }

    private void findValue(Map<String, Object> kase) {
        int[] keys = RunnerSupport.integers(kase.get("keys"));
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment keyMemory = arena.allocateFrom(JAVA_INT, keys);
            MemorySegment records = arena.allocate(FfirefFfm.KEY_VALUE_STRUCTURE, keys.length);
            List<MemorySegment> texts = new ArrayList<>(); // a text of its own for each record
            long size = FfirefFfm.KEY_VALUE_STRUCTURE.byteSize();
            for (int i = 0; i < keys.length; i++) {
                texts.add(arena.allocateFrom("value " + i));
                records.set(ADDRESS, size * i + KEY, keyMemory.asSlice(4L * i, 4));
                records.set(ADDRESS, size * i + VALUE, texts.get(i));
            }
            MemorySegment found = lib.findValueByKey(records, RunnerSupport.integer(kase.get("count")),
                                                     RunnerSupport.integer(kase.get("key")));
            Object expected = kase.get("expect");
            RunnerSupport.expect("value pointer", found.address() == 0 ? null : found.address(),
                                 expected == null ? null : texts.get(RunnerSupport.integer(expected)).address());
        }
    }

    private void fillLinked(Map<String, Object> kase) {
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment head = arena.allocate(FfirefFfm.LINKED_STRUCTURE);
            head.set(JAVA_INT, 0, -1);
            head.set(ADDRESS, FfirefFfm.LINKED_NEXT, MemorySegment.NULL);
            lib.fillLinkedStructures(head);
            List<Integer> values = new ArrayList<>();
            List<MemorySegment> nodes = new ArrayList<>();
            MemorySegment node = head;
            while (true) {
                values.add(node.get(JAVA_INT, 0));
                MemorySegment next = node.get(ADDRESS, FfirefFfm.LINKED_NEXT);
                if (next.address() == 0) {
                    break;
                }
                nodes.add(next);
                node = next.reinterpret(FfirefFfm.LINKED_STRUCTURE.byteSize());
            }
            for (MemorySegment allocated : nodes) {
                lib._ZdlPv(allocated);
            }
            RunnerSupport.expect("values", values, kase.get("values"));
        }
    }

    private static MemorySegment doubles(Arena arena, Object values) {
        List<Object> items = RunnerSupport.list(values);
        MemorySegment array = arena.allocate(JAVA_DOUBLE, items.size());
        for (int i = 0; i < items.size(); i++) {
            array.setAtIndex(JAVA_DOUBLE, i, Double.longBitsToDouble(RunnerSupport.doubleBits(items.get(i))));
        }
        return array;
    }

    private void findMinimum(Map<String, Object> kase) {
        try (Arena arena = Arena.ofConfined()) {
            double result = lib.findMinimum(doubles(arena, kase.get("array")), RunnerSupport.integer(kase.get("count")));
            RunnerSupport.expectDouble("result", Double.doubleToRawLongBits(result), kase.get("expect"));
        }
    }

    private void removeDuplicates(Map<String, Object> kase) {
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment array = doubles(arena, kase.get("array"));
            List<Long> before = Arrays.stream(array.toArray(JAVA_LONG)).boxed().toList();
            int entry = RunnerSupport.integer(kase.get("count"));
            MemorySegment count = arena.allocateFrom(JAVA_INT, entry);
            lib.removeDuplicates(array, count);
            // The elements as bits: what the library wrote, bit for bit.
            List<Long> after = Arrays.stream(array.toArray(JAVA_LONG)).boxed().toList();
            if (kase.get("expect") == null) {
                RunnerSupport.expect("count", count.get(JAVA_INT, 0), entry);
                RunnerSupport.expect("array", after, before);
                return;
            }
            List<Object> expected = RunnerSupport.list(kase.get("expect"));
            RunnerSupport.expect("count", count.get(JAVA_INT, 0), expected.size());
            for (int i = 0; i < expected.size(); i++) {
                RunnerSupport.expectDouble("element " + i, after.get(i), expected.get(i));
            }
            int tail = Math.max(entry, 0);
            RunnerSupport.expect("elements from the entry count on", after.subList(tail, after.size()),
                                 before.subList(tail, before.size()));
        }
    }

    // An exception reaching the library's C frames ends the process: each
    // callback catches its own and the case fails with it after the call.

    private void calculateSum(Map<String, Object> kase) throws Throwable {
        List<Integer> seen = new ArrayList<>();
        Throwable[] error = {null};
        FfirefFfm.CalculateSumCallback add = operand -> {
            try {
                seen.add(operand);
                return RunnerSupport.wrapped((long) operand + RunnerSupport.integer(kase.get("add")));
            } catch (Throwable thrown) {
                error[0] = thrown;
                return 0;
            }
        };
        int result;
        try (Arena arena = Arena.ofConfined()) {
            result = lib.calculateSum(FfirefFfm.upcall(add, arena), RunnerSupport.integer(kase.get("operand")));
        }
        if (error[0] != null) {
            throw error[0];
        }
        RunnerSupport.expect("callback arguments", seen, List.of(kase.get("operand")));
        RunnerSupport.expect("result", result, kase.get("expect"));
    }

    private void createArray(Map<String, Object> kase) throws Throwable {
        int[] args = RunnerSupport.integers(kase.get("args"));
        boolean store = (Boolean) kase.get("store");
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment array = arena.allocateFrom(JAVA_INT, args);
            List<Object> seen = new ArrayList<>();
            Throwable[] error = {null};
            FfirefFfm.CreateArrayCallback create = (first, second, third, slot) -> {
                try {
                    seen.add(List.of(first, second, third, slot.get(ADDRESS, 0).address() == 0));
                    if (store) {
                        slot.set(ADDRESS, 0, array);
                    }
                } catch (Throwable thrown) {
                    error[0] = thrown;
                }
            };
            MemorySegment result = lib.createArray(args[0], args[1], args[2], FfirefFfm.upcall(create, arena));
            if (error[0] != null) {
                throw error[0];
            }
            RunnerSupport.expect("callback arguments and slot empty", seen,
                                 List.of(List.of(args[0], args[1], args[2], true)));
            RunnerSupport.expect("result", result.address() == 0 ? null : result.address(),
                                 store ? array.address() : null);
            RunnerSupport.expect("array", array.toArray(JAVA_INT), args);
        }
    }

    private void fillArray(Map<String, Object> kase) throws Throwable {
        int[] store = RunnerSupport.integers(kase.get("store"));
        List<Object> seen = new ArrayList<>();
        Throwable[] error = {null};
        FfirefFfm.FillArrayCallback fill = (start, count, array) -> {
            try {
                seen.add(List.of(start, count));
                if (store.length > 0) {
                    MemorySegment.copy(store, 0, array.reinterpret(4L * count), JAVA_INT, 0, store.length);
                }
            } catch (Throwable thrown) {
                error[0] = thrown;
            }
        };
        Map.Entry<Integer, byte[]> run;
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment callback = FfirefFfm.upcall(fill, arena);
            run = captured(() -> lib.fillArray(RunnerSupport.integer(kase.get("start")),
                                               RunnerSupport.integer(kase.get("count")), callback));
        }
        if (error[0] != null) {
            throw error[0];
        }
        RunnerSupport.expect("callback arguments", seen, List.of(List.of(kase.get("start"), kase.get("count"))));
        RunnerSupport.expect("stdout", run.getValue(), ((String) kase.get("stdout")).getBytes());
        RunnerSupport.expect("result", run.getKey(), kase.get("expect"));
    }

    private void removeDuplicatesFromString(Map<String, Object> kase) {
        byte[] text = RunnerSupport.narrow(kase, "input");
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment source = arena.allocateFrom(JAVA_BYTE, RunnerSupport.withZero(text));
            MemorySegment output = arena.allocate(ADDRESS);
            output.set(ADDRESS, 0, MemorySegment.ofAddress(1)); // whatever is there is overwritten
            lib.removeDuplicatesFromString(source, output);
            MemorySegment result = output.get(ADDRESS, 0);
            if (result.address() == 0 || result.address() == 1) {
                throw new RunnerSupport.CheckFailed("output pointer written", "a new string", result.address());
            }
            byte[] got = narrowAt(result);
            lib._ZdaPv(result); // new char[] in the library, delete[] here
            RunnerSupport.expect("result", got, RunnerSupport.narrow(kase, "expect"));
            RunnerSupport.expect("input", source.toArray(JAVA_BYTE), RunnerSupport.withZero(text));
        }
    }

    private Long firstLongest;

    private static List<String> strings(Object value) {
        return RunnerSupport.list(value).stream().map(item -> (String) item).toList();
    }

    private void findLongest(Map<String, Object> kase) {
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment found = lib.findLongest(FfirefFfm.wideList(arena, strings(kase.get("list"))));
            RunnerSupport.expect("result", FfirefFfm.wideString(found), kase.get("expect"));
            if (firstLongest == null) {
                firstLongest = found.address();
            }
            RunnerSupport.expect("the address of every call's result", found.address(), firstLongest);
        }
    }

    private void convert(Map<String, Object> kase) {
        ByteArrayOutputStream wanted = new ByteArrayOutputStream();
        for (String text : strings(kase.get("expect"))) {
            wanted.writeBytes(RunnerSupport.withZero(text.getBytes()));
        }
        wanted.write(0xaa);
        byte[] expected = wanted.toByteArray();
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment output = arena.allocate(expected.length + 3).fill((byte) 0xaa);
            lib.convert(FfirefFfm.wideList(arena, strings(kase.get("list"))), output);
            RunnerSupport.expect("output", output.asSlice(0, expected.length).toArray(JAVA_BYTE), expected);
        }
    }
}
