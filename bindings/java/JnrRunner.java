// SPDX-License-Identifier: MIT
// Runs the case table through the JNR-FFI binding (FfirefJnr.java), one
// result per case, in this one process.
//
//   java -cp jnr-ffi.jar:jffi.jar:asm*.jar:gson.jar:CLASSES JnrRunner --library PATH --layout PATH
//        --cases PATH [--results PATH] [--known-faults PATH]
//
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... Exit
// status: 0 when no case failed, 1 when one did, 2 when the run could not
// start.

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.concurrent.Callable;
import java.util.function.Function;
import jnr.ffi.LibraryLoader;
import jnr.ffi.Memory;
import jnr.ffi.Pointer;
import jnr.ffi.Runtime;
import jnr.ffi.Struct;
import jnr.ffi.byref.IntByReference;
import jnr.ffi.byref.PointerByReference;

public final class JnrRunner {
    // What JNR cannot express, with the reason: bit-fields, but the binding
    // encodes BitStructure itself, so nothing is skipped.
    static final Map<String, String> SKIPS = Map.of();

    /** The C library, through JNR too: the stdout capture and the locale. */
    public interface LibC {
        int LC_CTYPE = 0; // <locale.h> on glibc

        int fflush(Pointer stream);

        int dup(int fd);

        int dup2(int from, int to);

        int close(int fd);

        int creat(String path, int mode);

        Pointer setlocale(int category, String locale);
    }

    private final RunnerSupport.Runner runner;
    private final String path;
    private final FfirefJnr lib;
    private final Runtime runtime;
    private final LibC libc = LibraryLoader.create(LibC.class).load("c");

    private JnrRunner(RunnerSupport.Runner runner, String path) {
        this.runner = runner;
        this.path = path;
        lib = FfirefJnr.load(path);
        runtime = Runtime.getRuntime(lib);
    }

    /** JNR's version, from its jar's Maven properties (the library has no version query). */
    private static String jnrVersion() throws IOException {
        try (InputStream in = LibraryLoader.class.getResourceAsStream("/META-INF/maven/com.github.jnr/jnr-ffi/pom.properties")) {
            Properties properties = new Properties();
            if (in != null) {
                properties.load(in);
            }
            return properties.getProperty("version", "unknown");
        }
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> options = RunnerSupport.options("JnrRunner", args);
        String version = jnrVersion() + " on Java " + System.getProperty("java.version") + RunnerSupport.jvmMode();
        RunnerSupport.Runner runner = new RunnerSupport.Runner("jnr-ffi", version, options, SKIPS);
        JnrRunner jnr = new JnrRunner(runner, options.get("library"));
        // The JVM set LC_CTYPE from the environment; the convert cases hold in C.
        jnr.libc.setlocale(LibC.LC_CTYPE, "C");
        for (Object name : RunnerSupport.list(runner.table.get("exports"))) {
            runner.run("exports/" + name, () -> FfirefJnr.symbol(jnr.lib, jnr.path, (String) name));
        }
        RunnerSupport.layoutCases(runner, jnr.declarations());
        runner.runTable(jnr.cases());
        System.exit(runner.finish());
    }

    // ---------------------------------------------------------------- records and memory

    private Pointer memory(long size, int fill) {
        Pointer memory = Memory.allocateDirect(runtime, size);
        memory.setMemory(0, size, (byte) fill);
        return memory;
    }

    /** A record in native memory of its own, filled with fill. */
    private <T extends Struct> T allocated(Function<Runtime, T> make, int fill) {
        T record = make.apply(runtime);
        record.useMemory(memory(Struct.size(record), fill));
        return record;
    }

    private static byte[] bytes(Struct record) {
        byte[] bytes = new byte[Struct.size(record)];
        Struct.getMemory(record).get(0, bytes, 0, bytes.length);
        return bytes;
    }

    /** A zero-terminated string at pointer, as bytes. */
    private static byte[] narrowAt(Pointer pointer) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (long offset = 0; pointer.getByte(offset) != 0; offset++) {
            bytes.write(pointer.getByte(offset));
        }
        return bytes.toByteArray();
    }

    private static Long address(Pointer pointer) {
        return pointer == null ? null : pointer.address();
    }

    private static final Map<String, Function<Runtime, Struct>> RECORDS = Map.of(
        "SampleStructure", FfirefJnr.SampleStructure::new, "UnionStructure", FfirefJnr.UnionStructure::new,
        "KeyValueStructure", FfirefJnr.KeyValueStructure::new, "LinkedStructure", FfirefJnr.LinkedStructure::new);

    /** The Struct holding a field, and the field: path may reach into a member ("content.intValue"). */
    private static Map.Entry<Struct, Object> field(Struct record, String path) throws ReflectiveOperationException {
        String[] names = path.split("\\.");
        for (int i = 0; i < names.length - 1; i++) {
            record = (Struct) record.getClass().getField(names[i]).get(record);
        }
        return Map.entry(record, record.getClass().getField(names[names.length - 1]).get(record));
    }

    /** Writes the table's value into a field: integers as given, floating ones from their bits. */
    private static void assign(Struct record, String path, Object value) throws ReflectiveOperationException {
        Object member = field(record, path).getValue();
        if (member instanceof Struct.Unsigned8[] bytes) {
            int[] values = RunnerSupport.integers(value);
            for (int i = 0; i < bytes.length; i++) {
                bytes[i].set(values[i]);
            }
        } else if (member instanceof Struct.Float number) {
            number.set(java.lang.Float.intBitsToFloat(RunnerSupport.floatBits(value)));
        } else if (member instanceof Struct.Double number) {
            number.set(java.lang.Double.longBitsToDouble(RunnerSupport.doubleBits(value)));
        } else {
            ((Struct.NumberField) member).set(RunnerSupport.integer(value));
        }
    }

    /** The field reads back as the table's value: integers exactly, floating ones as the same double. */
    private static void expectReadBack(Struct record, String path, Object value) throws ReflectiveOperationException {
        Object member = field(record, path).getValue();
        String what = path + " read back";
        if (member instanceof Struct.Unsigned8[] bytes) {
            RunnerSupport.expect(what, Arrays.stream(bytes).map(b -> (long) b.get()).toList(), value);
        } else if (member instanceof Struct.Float number) {
            RunnerSupport.expectFloat(what, java.lang.Float.floatToRawIntBits(number.get()), value);
        } else if (member instanceof Struct.Double number) {
            RunnerSupport.expectDouble(what, java.lang.Double.doubleToRawLongBits(number.get()), value);
        } else {
            RunnerSupport.expect(what, ((Struct.NumberField) member).longValue(), value);
        }
    }

    /** Runs call with file descriptor 1 on a temporary file: its result and the bytes written. */
    private <T> Map.Entry<T, byte[]> captured(Callable<T> call) throws Exception {
        Path file = Files.createTempFile("ffiref-jnr-", ".stdout");
        try {
            System.out.flush();
            libc.fflush(null);
            int saved = libc.dup(1);
            int sink = libc.creat(file.toString(), 0600);
            if (saved < 0 || sink < 0 || libc.dup2(sink, 1) < 0) {
                throw new IllegalStateException("cannot point descriptor 1 at " + file);
            }
            libc.close(sink);
            T result;
            try {
                result = call.call();
            } finally {
                libc.fflush(null);
                libc.dup2(saved, 1);
                libc.close(saved);
            }
            return Map.entry(result, Files.readAllBytes(file));
        } finally {
            Files.delete(file);
        }
    }

    // ---------------------------------------------------------------- layout

    /** A field's {offset, size}: its members' offsets count from the start of the record. */
    private static long[] place(Struct record, String path) throws ReflectiveOperationException {
        Object member = field(record, path).getValue();
        if (member instanceof Struct inner) {
            // A C record's first member lies at its start (a union's every member does).
            Object first = inner.getClass().getFields()[0].get(inner);
            return new long[] {((Struct.NumberField) first).offset(), Struct.size(inner)};
        }
        if (member instanceof Struct.Unsigned8[] bytes) {
            return new long[] {bytes[0].offset(), bytes.length};
        }
        Struct.NumberField number = (Struct.NumberField) member;
        long size;
        if (number instanceof Struct.Pointer) {
            size = record.getRuntime().addressSize();
        } else if (number instanceof Struct.Signed8 || number instanceof Struct.Unsigned8) {
            size = 1;
        } else if (number instanceof Struct.Signed16) {
            size = 2;
        } else if (number instanceof Struct.Signed32 || number instanceof Struct.Float) {
            size = 4;
        } else if (number instanceof Struct.Double) {
            size = 8;
        } else {
            throw new IllegalStateException("no size for " + number.getClass());
        }
        return new long[] {number.offset(), size};
    }

    private RunnerSupport.Declarations declarations() {
        return new RunnerSupport.Declarations() {
            @Override
            public ByteOrder byteOrder() {
                return runtime.byteOrder();
            }

            @Override
            public long pointerSize() {
                return runtime.addressSize();
            }

            @Override
            public long wcharSize() {
                return 4; // the binding's wide strings: UTF-32 code points
            }

            @Override
            public long[] record(String name) {
                if (!RECORDS.containsKey(name)) {
                    return null;
                }
                Struct record = RECORDS.get(name).apply(runtime);
                return new long[] {Struct.size(record), Struct.alignment(record)};
            }

            @Override
            public long[] field(String name, String path) {
                if (!RECORDS.containsKey(name)) {
                    return null;
                }
                try {
                    return place(allocated(RECORDS.get(name), 0), path);
                } catch (NoSuchFieldException missing) {
                    return null;
                } catch (ReflectiveOperationException error) {
                    throw new IllegalStateException(error);
                }
            }

            @Override
            public List<String> fields(String name) {
                return Arrays.stream(RECORDS.get(name).apply(runtime).getClass().getFields())
                    .filter(f -> !java.lang.reflect.Modifier.isStatic(f.getModifiers())).map(f -> f.getName()).toList();
            }

            @Override
            public long bitSize() {
                return Struct.size(new FfirefJnr.BitStructure(runtime));
            }

            @Override
            public long bitStride() {
                FfirefJnr.BitStructure[] two = Struct.arrayOf(runtime, FfirefJnr.BitStructure.class, 2);
                return 2 * (Struct.getMemory(two[1]).address() - Struct.getMemory(two[0]).address());
            }

            @Override
            public byte[] bitImage(Map<String, Object> values) {
                int[] ordered = new int[5];
                for (int i = 0; i < 5; i++) {
                    Object value = values.get(FfirefJnr.BitStructure.FIELDS.get(i));
                    ordered[i] = value == null ? 0 : Math.toIntExact((Long) value);
                }
                return FfirefJnr.BitStructure.encode(ordered);
            }

            @Override
            public int bitSum(byte[] image) {
                return lib.calculateSunFromBitStructure(bitRecord(image));
            }

            @Override
            public byte[] write(String name, Map<String, Object> values) {
                try {
                    if (!RECORDS.containsKey(name)) {
                        throw new RunnerSupport.CheckFailed("declared", name, null);
                    }
                    Struct record = allocated(RECORDS.get(name), 0);
                    for (Map.Entry<String, Object> entry : values.entrySet()) {
                        assign(record, entry.getKey(), entry.getValue());
                    }
                    return bytes(record);
                } catch (ReflectiveOperationException error) {
                    throw new IllegalStateException(error);
                }
            }
        };
    }

    private FfirefJnr.BitStructure bitRecord(byte[] image) {
        FfirefJnr.BitStructure record = allocated(FfirefJnr.BitStructure::new, 0);
        for (int i = 0; i < image.length; i++) {
            record.bytes[i].set(image[i] & 0xff);
        }
        return record;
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

    private void printString(Map<String, Object> kase) throws Exception {
        byte[] text = RunnerSupport.withZero(RunnerSupport.narrow(kase, "text"));
        Map.Entry<Integer, byte[]> run = captured(() -> lib.printStringCdeclCall(text));
        RunnerSupport.expect("stdout", run.getValue(), RunnerSupport.narrow(kase, "stdout"));
        RunnerSupport.expect("result is not negative", run.getKey() >= 0, true);
    }

    private void data(Map<String, Object> kase) {
        int size = RunnerSupport.integer(kase.get("size"));
        Pointer data = FfirefJnr.symbol(lib, path, "_data");
        byte[] before = new byte[size];
        data.get(0, before, 0, size);
        byte[] initial = RunnerSupport.withZero(((String) kase.get("initial")).getBytes());
        RunnerSupport.expect("initial", Arrays.copyOf(before, initial.length), initial);
        RunnerSupport.expect("address modulo alignment", data.address() % RunnerSupport.integer(kase.get("alignment")),
                             0L);
        byte[] written = RunnerSupport.withZero(((String) kase.get("write")).getBytes());
        try {
            data.put(0, written, 0, written.length);
            byte[] again = new byte[written.length];
            FfirefJnr.symbol(lib, path, "_data").get(0, again, 0, again.length);
            RunnerSupport.expect("after a write", again, written);
        } finally {
            data.put(0, before, 0, size);
        }
        byte[] after = new byte[size];
        data.get(0, after, 0, size);
        RunnerSupport.expect("restored", after, before);
    }

    private void copySample(Map<String, Object> kase) throws Exception {
        if (kase.containsKey("bytes")) {
            // Odd addresses on both sides, guard bytes around the destination.
            byte[] raw = RunnerSupport.hexBytes((String) kase.get("bytes"));
            Pointer memory = memory(80, 0x5a);
            memory.put(1, raw, 0, raw.length);
            FfirefJnr.SampleStructure source = new FfirefJnr.SampleStructure(runtime);
            FfirefJnr.SampleStructure destination = new FfirefJnr.SampleStructure(runtime);
            source.useMemory(memory.slice(1));
            destination.useMemory(memory.slice(41));
            lib.copySampleStructure(source, destination);
            byte[] around = new byte[38];
            around[0] = 0x5a;
            System.arraycopy(raw, 0, around, 1, raw.length);
            around[37] = 0x5a;
            byte[] got = new byte[38];
            memory.get(40, got, 0, 38);
            RunnerSupport.expect("copy with the bytes around it", got, around);
            lib.copySampleStructure(destination, destination);
            RunnerSupport.expect("copied onto itself", bytes(destination), raw);
            return;
        }
        Map<String, Object> fields = RunnerSupport.object(kase.get("fields"));
        FfirefJnr.SampleStructure source = allocated(FfirefJnr.SampleStructure::new, 0);
        for (Map.Entry<String, Object> entry : fields.entrySet()) {
            assign(source, entry.getKey(), entry.getValue());
        }
        RunnerSupport.expect("image", bytes(source), runner.image(kase.get("image")));
        FfirefJnr.SampleStructure destination = allocated(FfirefJnr.SampleStructure::new, 0x5a);
        lib.copySampleStructure(source, destination);
        RunnerSupport.expect("copy", bytes(destination), bytes(source));
        for (Map.Entry<String, Object> entry : fields.entrySet()) {
            expectReadBack(destination, entry.getKey(), entry.getValue());
        }
    }

    private void copyUnion(Map<String, Object> kase) throws Exception {
        String member = "content." + kase.get("member");
        FfirefJnr.UnionStructure source = allocated(FfirefJnr.UnionStructure::new, 0);
        assign(source, "tag", kase.get("tag"));
        assign(source, member, kase.get("value"));
        RunnerSupport.expect("image", bytes(source), runner.image(kase.get("image")));
        FfirefJnr.UnionStructure destination = allocated(FfirefJnr.UnionStructure::new, 0x5a);
        lib.copyUnionStructure(source, destination);
        RunnerSupport.expect("copy", bytes(destination), bytes(source));
        expectReadBack(destination, "tag", kase.get("tag"));
        expectReadBack(destination, member, kase.get("value"));
    }

    private void bitSum(Map<String, Object> kase) {
        if (!kase.containsKey("values")) {
            // The record as the 3 bytes before a 0xFF byte.
            Pointer memory = memory(4, 0xff);
            memory.put(0, runner.image(kase.get("image")), 0, 3);
            FfirefJnr.BitStructure record = new FfirefJnr.BitStructure(runtime);
            record.useMemory(memory);
            RunnerSupport.expect("sum", lib.calculateSunFromBitStructure(record), kase.get("sum"));
            return;
        }
        Map<String, Object> values = RunnerSupport.object(kase.get("values"));
        int[] ordered = new int[5];
        for (int i = 0; i < 5; i++) {
            ordered[i] = RunnerSupport.integer(values.get(FfirefJnr.BitStructure.FIELDS.get(i)));
        }
        byte[] image = FfirefJnr.BitStructure.encode(ordered);
        RunnerSupport.expect("image", image, runner.image(kase.get("image")));
        Map<String, Object> readBack = new LinkedHashMap<>();
        int[] decoded = FfirefJnr.BitStructure.decode(image);
        for (int i = 0; i < 5; i++) {
            readBack.put(FfirefJnr.BitStructure.FIELDS.get(i), decoded[i]);
        }
        RunnerSupport.expect("read back", readBack, values);
        RunnerSupport.expect("sum", lib.calculateSunFromBitStructure(bitRecord(image)), kase.get("sum"));
    }

    private void fillKeyValue(Map<String, Object> kase) {
        int wanted = RunnerSupport.integer(kase.get("key"));
        Pointer key = memory(4, 0);
        key.putInt(0, ~wanted);
        FfirefJnr.KeyValueStructure record = allocated(FfirefJnr.KeyValueStructure::new, 0);
        record.key.set(key);
        lib.fillKeyValueStructure(record);
        RunnerSupport.expect("key", key.getInt(0), wanted);
        RunnerSupport.expect("key pointer kept", address(record.key.get()), key.address());
        Pointer value = record.value.get();
        RunnerSupport.expect("text", value == null ? null : new String(narrowAt(value)), kase.get("text"));
        lib.fillKeyValueStructure(record);
        RunnerSupport.expect("text address on a second call", address(record.value.get()), address(value));
    }

    private void findValue(Map<String, Object> kase) {
        int[] keys = RunnerSupport.integers(kase.get("keys"));
        Pointer keyMemory = memory(4L * Math.max(keys.length, 1), 0);
        List<Pointer> texts = new ArrayList<>(); // a text of its own for each record
        FfirefJnr.KeyValueStructure[] records = Struct.arrayOf(runtime, FfirefJnr.KeyValueStructure.class, keys.length);
        for (int i = 0; i < keys.length; i++) {
            keyMemory.putInt(4L * i, keys[i]);
            Pointer text = memory(16, 0);
            text.putString(0, "value " + i, 16, java.nio.charset.StandardCharsets.US_ASCII);
            texts.add(text);
            records[i].key.set(keyMemory.slice(4L * i));
            records[i].value.set(text);
        }
        Pointer found = lib.findValueByKey(records, RunnerSupport.integer(kase.get("count")),
                                           RunnerSupport.integer(kase.get("key")));
        Object expected = kase.get("expect");
        RunnerSupport.expect("value pointer", address(found),
                             expected == null ? null : texts.get(RunnerSupport.integer(expected)).address());
    }

    private void fillLinked(Map<String, Object> kase) {
        FfirefJnr.LinkedStructure head = allocated(FfirefJnr.LinkedStructure::new, 0);
        head.value.set(-1);
        lib.fillLinkedStructures(head);
        List<Integer> values = new ArrayList<>(List.of(head.value.get()));
        List<Pointer> nodes = new ArrayList<>();
        for (Pointer next = head.next.get(); next != null && values.size() <= RunnerSupport.list(kase.get("values")).size();) {
            FfirefJnr.LinkedStructure node = new FfirefJnr.LinkedStructure(runtime);
            node.useMemory(next);
            nodes.add(next);
            values.add(node.value.get());
            next = node.next.get();
        }
        for (Pointer node : nodes) {
            lib._ZdlPv(node);
        }
        RunnerSupport.expect("values", values, kase.get("values"));
    }

    private static double[] doubles(Object values) {
        return RunnerSupport.list(values).stream()
            .mapToDouble(item -> java.lang.Double.longBitsToDouble(RunnerSupport.doubleBits(item))).toArray();
    }

    private void findMinimum(Map<String, Object> kase) {
        double result = lib.findMinimum(doubles(kase.get("array")), RunnerSupport.integer(kase.get("count")));
        RunnerSupport.expectDouble("result", java.lang.Double.doubleToRawLongBits(result), kase.get("expect"));
    }

    private void removeDuplicates(Map<String, Object> kase) {
        double[] array = doubles(kase.get("array"));
        List<Long> before = Arrays.stream(array).mapToObj(java.lang.Double::doubleToRawLongBits).toList();
        int entry = RunnerSupport.integer(kase.get("count"));
        IntByReference count = new IntByReference(entry);
        lib.removeDuplicates(array, count);
        List<Long> after = Arrays.stream(array).mapToObj(java.lang.Double::doubleToRawLongBits).toList();
        if (kase.get("expect") == null) {
            RunnerSupport.expect("count", count.getValue(), entry);
            RunnerSupport.expect("array", after, before);
            return;
        }
        List<Object> expected = RunnerSupport.list(kase.get("expect"));
        RunnerSupport.expect("count", count.getValue(), expected.size());
        for (int i = 0; i < expected.size(); i++) {
            RunnerSupport.expectDouble("element " + i, after.get(i), expected.get(i));
        }
        int tail = Math.max(entry, 0);
        RunnerSupport.expect("elements from the entry count on", after.subList(tail, after.size()),
                             before.subList(tail, before.size()));
    }

    // An exception must not unwind through the library's C frames: each
    // callback catches its own and the case fails with it after the call.

    private void calculateSum(Map<String, Object> kase) throws Throwable {
        List<Integer> seen = new ArrayList<>();
        Throwable[] error = {null};
        FfirefJnr.CalculateSumCallback add = operand -> {
            try {
                seen.add(operand);
                return RunnerSupport.wrapped((long) operand + RunnerSupport.integer(kase.get("add")));
            } catch (Throwable thrown) {
                error[0] = thrown;
                return 0;
            }
        };
        int result = lib.calculateSum(add, RunnerSupport.integer(kase.get("operand")));
        if (error[0] != null) {
            throw error[0];
        }
        RunnerSupport.expect("callback arguments", seen, List.of(kase.get("operand")));
        RunnerSupport.expect("result", result, kase.get("expect"));
    }

    private void createArray(Map<String, Object> kase) throws Throwable {
        int[] args = RunnerSupport.integers(kase.get("args"));
        boolean store = (Boolean) kase.get("store");
        Pointer array = memory(12, 0);
        array.put(0, args, 0, 3);
        List<Object> seen = new ArrayList<>();
        Throwable[] error = {null};
        FfirefJnr.CreateArrayCallback create = (first, second, third, slot) -> {
            try {
                seen.add(List.of(first, second, third, slot.getPointer(0) == null));
                if (store) {
                    slot.putPointer(0, array);
                }
            } catch (Throwable thrown) {
                error[0] = thrown;
            }
        };
        Pointer result = lib.createArray(args[0], args[1], args[2], create);
        if (error[0] != null) {
            throw error[0];
        }
        RunnerSupport.expect("callback arguments and slot empty", seen,
                             List.of(List.of(args[0], args[1], args[2], true)));
        RunnerSupport.expect("result", address(result), store ? array.address() : null);
        int[] after = new int[3];
        array.get(0, after, 0, 3);
        RunnerSupport.expect("array", after, args);
    }

    private void fillArray(Map<String, Object> kase) throws Throwable {
        int[] store = RunnerSupport.integers(kase.get("store"));
        List<Object> seen = new ArrayList<>();
        Throwable[] error = {null};
        FfirefJnr.FillArrayCallback fill = (start, count, array) -> {
            try {
                seen.add(List.of(start, count));
                if (store.length > 0) {
                    array.put(0, store, 0, store.length);
                }
            } catch (Throwable thrown) {
                error[0] = thrown;
            }
        };
        Map.Entry<Integer, byte[]> run = captured(() -> lib.fillArray(
            RunnerSupport.integer(kase.get("start")), RunnerSupport.integer(kase.get("count")), fill));
        if (error[0] != null) {
            throw error[0];
        }
        RunnerSupport.expect("callback arguments", seen, List.of(List.of(kase.get("start"), kase.get("count"))));
        RunnerSupport.expect("stdout", run.getValue(), ((String) kase.get("stdout")).getBytes());
        RunnerSupport.expect("result", run.getKey(), kase.get("expect"));
    }

    private void removeDuplicatesFromString(Map<String, Object> kase) {
        byte[] text = RunnerSupport.narrow(kase, "input");
        byte[] source = RunnerSupport.withZero(text);
        Pointer placeholder = Pointer.wrap(runtime, 1); // whatever is there is overwritten
        PointerByReference output = new PointerByReference(placeholder);
        lib.removeDuplicatesFromString(source, output);
        Pointer result = output.getValue();
        if (result == null || result.address() == 1) {
            throw new RunnerSupport.CheckFailed("output pointer written", "a new string", address(result));
        }
        byte[] got = narrowAt(result);
        lib._ZdaPv(result); // new char[] in the library, delete[] here
        RunnerSupport.expect("result", got, RunnerSupport.narrow(kase, "expect"));
        RunnerSupport.expect("input", source, RunnerSupport.withZero(text));
    }

    private Long firstLongest;

    private static List<String> strings(Object value) {
        return RunnerSupport.list(value).stream().map(item -> (String) item).toList();
    }

    private void findLongest(Map<String, Object> kase) {
        Pointer found = lib.findLongest(FfirefJnr.wideList(runtime, strings(kase.get("list"))));
        RunnerSupport.expect("result", found == null ? null : FfirefJnr.wideString(found), kase.get("expect"));
        if (firstLongest == null) {
            firstLongest = found.address();
        }
        RunnerSupport.expect("the address of every call's result", found.address(), firstLongest);
    }

    private void convert(Map<String, Object> kase) {
        ByteArrayOutputStream wanted = new ByteArrayOutputStream();
        for (String text : strings(kase.get("expect"))) {
            wanted.writeBytes(RunnerSupport.withZero(text.getBytes()));
        }
        wanted.write(0xaa);
        byte[] expected = wanted.toByteArray();
        byte[] output = new byte[expected.length + 3];
        Arrays.fill(output, (byte) 0xaa);
        lib.convert(FfirefJnr.wideList(runtime, strings(kase.get("list"))), output);
        RunnerSupport.expect("output", Arrays.copyOf(output, expected.length), expected);
    }
}
