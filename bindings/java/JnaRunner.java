// SPDX-License-Identifier: MIT
// Runs the case table through the JNA binding (FfirefJna.java), one result
// per case, in this one process.
//
//   java -cp jna.jar:CLASSES JnaRunner --library PATH --layout PATH --cases PATH
//        [--results PATH] [--known-faults PATH]
//
// Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... Exit
// status: 0 when no case failed, 1 when one did, 2 when the run could not
// start.

import com.sun.jna.Library;
import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Platform;
import com.sun.jna.Pointer;
import com.sun.jna.Structure;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.PointerByReference;
import java.io.ByteArrayOutputStream;
import java.lang.reflect.Array;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;

public final class JnaRunner {
    // What JNA cannot express, with the reason: bit-fields, but the binding
    // encodes BitStructure itself, so nothing is skipped.
    static final Map<String, String> SKIPS = Map.of();

    /** The C library, through JNA too: the stdout capture and the locale. */
    public interface LibC extends Library {
        int LC_CTYPE = 0; // <locale.h> on glibc

        int fflush(Pointer stream);

        int dup(int fd);

        int dup2(int from, int to);

        int close(int fd);

        int creat(String path, int mode);

        Pointer setlocale(int category, String locale);
    }

    private final RunnerSupport.Runner runner;
    private final FfirefJna lib;
    private final NativeLibrary library;
    private final LibC libc = Native.load(Platform.C_LIBRARY_NAME, LibC.class);

    private JnaRunner(RunnerSupport.Runner runner, String path) {
        this.runner = runner;
        lib = FfirefJna.load(path);
        library = NativeLibrary.getInstance(path);
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> options = RunnerSupport.options("JnaRunner", args);
        String version = FfirefJna.version() + " on Java " + System.getProperty("java.version") + RunnerSupport.jvmMode();
        RunnerSupport.Runner runner = new RunnerSupport.Runner("jna", version, options, SKIPS);
        JnaRunner jna = new JnaRunner(runner, options.get("library"));
        // The JVM set LC_CTYPE from the environment; the convert cases hold in C.
        jna.libc.setlocale(LibC.LC_CTYPE, "C");
        jna.exports();
        RunnerSupport.layoutCases(runner, jna.declarations());
        runner.runTable(jna.cases());
        System.exit(runner.finish());
    }

    // ---------------------------------------------------------------- helpers

    private static long address(Pointer pointer) {
        return Pointer.nativeValue(pointer);
    }

    private static byte[] bytes(Structure record) {
        record.write();
        return record.getPointer().getByteArray(0, record.size());
    }

    /** A zero-terminated string at pointer, as bytes. */
    private static byte[] narrowAt(Pointer pointer) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (long offset = 0; pointer.getByte(offset) != 0; offset++) {
            bytes.write(pointer.getByte(offset));
        }
        return bytes.toByteArray();
    }

    /** A table value converted to the Java type of a record's field. */
    private static Object fieldValue(Class<?> type, Object value) {
        if (type == byte.class) {
            return (byte) RunnerSupport.integer(value);
        } else if (type == short.class) {
            return (short) RunnerSupport.integer(value);
        } else if (type == int.class) {
            return RunnerSupport.integer(value);
        } else if (type == float.class) {
            return Float.intBitsToFloat(RunnerSupport.floatBits(value));
        } else if (type == double.class) {
            return Double.longBitsToDouble(RunnerSupport.doubleBits(value));
        } else if (type == byte[].class) {
            int[] values = RunnerSupport.integers(value);
            byte[] bytes = new byte[values.length];
            for (int i = 0; i < values.length; i++) {
                bytes[i] = (byte) values[i];
            }
            return bytes;
        }
        throw new IllegalArgumentException("no table value for a field of type " + type);
    }

    /** Sets a field of a record; path may reach into a member ("content.intValue"). */
    private static void assign(Structure record, String path, Object value) throws ReflectiveOperationException {
        String[] names = path.split("\\.");
        for (int i = 0; i < names.length - 1; i++) {
            record = (Structure) record.getClass().getField(names[i]).get(record);
        }
        String name = names[names.length - 1];
        if (record instanceof com.sun.jna.Union union) {
            union.setType(name);
        }
        record.getClass().getField(name).set(record, fieldValue(record.getClass().getField(name).getType(), value));
    }

    private static <T extends Structure> T filled(T record, Map<String, Object> values)
        throws ReflectiveOperationException {
        for (Map.Entry<String, Object> entry : values.entrySet()) {
            assign(record, entry.getKey(), entry.getValue());
        }
        return record;
    }

    /** Runs call with file descriptor 1 on a temporary file: its result and the bytes written. */
    private <T> Map.Entry<T, byte[]> captured(Callable<T> call) throws Exception {
        Path file = Files.createTempFile("ffiref-jna-", ".stdout");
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

    // ---------------------------------------------------------------- exports and layout

    private void exports() {
        for (Object name : RunnerSupport.list(runner.table.get("exports"))) {
            // dlsym through the library's handle; a missing name throws UnsatisfiedLinkError.
            runner.run("exports/" + name, () -> library.getGlobalVariableAddress((String) name));
        }
    }

    private static final Map<String, Class<? extends Structure>> RECORDS = Map.of(
        "SampleStructure", FfirefJna.SampleStructure.class, "UnionStructure", FfirefJna.UnionStructure.class,
        "KeyValueStructure", FfirefJna.KeyValueStructure.class, "LinkedStructure", FfirefJna.LinkedStructure.class);

    private static Structure instance(String record) throws ReflectiveOperationException {
        return RECORDS.get(record).getConstructor().newInstance();
    }

    private RunnerSupport.Declarations declarations() {
        return new RunnerSupport.Declarations() {
            @Override
            public ByteOrder byteOrder() {
                return ByteOrder.nativeOrder();
            }

            @Override
            public long pointerSize() {
                return Native.POINTER_SIZE;
            }

            @Override
            public long wcharSize() {
                return Native.WCHAR_SIZE;
            }

            @Override
            public long[] record(String name) {
                if (!RECORDS.containsKey(name)) {
                    return null;
                }
                try {
                    Structure record = instance(name);
                    return new long[] {record.size(), (Integer) hidden(record, "getStructAlignment")};
                } catch (ReflectiveOperationException error) {
                    throw new IllegalStateException(error);
                }
            }

            @Override
            public long[] field(String name, String path) {
                if (!RECORDS.containsKey(name)) {
                    return null;
                }
                try {
                    Structure record = instance(name);
                    long offset = 0;
                    String[] names = path.split("\\.");
                    for (int i = 0; i < names.length; i++) {
                        if (!fieldOrder(record).contains(names[i])) {
                            return null;
                        }
                        offset += (Integer) hidden(record, "fieldOffset", names[i]);
                        Object member = record.getClass().getField(names[i]).get(record);
                        if (i == names.length - 1) {
                            return new long[] {offset, sizeOf(record, names[i], member)};
                        }
                        if (!(member instanceof Structure)) {
                            return null;
                        }
                        record = (Structure) member;
                    }
                    return null;
                } catch (ReflectiveOperationException error) {
                    throw new IllegalStateException(error);
                }
            }

            @Override
            public List<String> fields(String name) {
                return fieldOrder(RECORDS.get(name));
            }

            @Override
            public long bitSize() {
                return new FfirefJna.BitStructure().size();
            }

            @Override
            public long bitStride() {
                Structure[] two = new FfirefJna.BitStructure().toArray(2);
                return 2 * (address(two[1].getPointer()) - address(two[0].getPointer()));
            }

            @Override
            public byte[] bitImage(Map<String, Object> values) {
                int[] ordered = new int[5];
                for (int i = 0; i < 5; i++) {
                    Object value = values.get(FfirefJna.BitStructure.FIELDS.get(i));
                    ordered[i] = value == null ? 0 : Math.toIntExact((Long) value);
                }
                return bytes(FfirefJna.BitStructure.of(ordered));
            }

            @Override
            public int bitSum(byte[] image) {
                FfirefJna.BitStructure record = new FfirefJna.BitStructure();
                record.bytes = image;
                return lib.calculateSunFromBitStructure(record);
            }

            @Override
            public byte[] write(String name, Map<String, Object> values) {
                try {
                    if (!RECORDS.containsKey(name)) {
                        throw new RunnerSupport.CheckFailed("declared", name, null);
                    }
                    return bytes(filled(instance(name), values));
                } catch (ReflectiveOperationException error) {
                    throw new IllegalStateException(error);
                }
            }
        };
    }

    /** The size of a field as JNA lays it out: the gap to the next field or to the end. */
    private static long sizeOf(Structure record, String name, Object member) {
        if (member instanceof Structure structure) {
            return structure.size();
        }
        if (member != null && member.getClass().isArray()) {
            return (long) Array.getLength(member) * Native.getNativeSize(member.getClass().getComponentType());
        }
        try {
            return Native.getNativeSize(record.getClass().getField(name).getType());
        } catch (NoSuchFieldException error) {
            throw new IllegalStateException(error);
        }
    }

    private static List<String> fieldOrder(Object record) {
        Class<?> type = record instanceof Class<?> c ? c : record.getClass();
        return List.of(type.getAnnotation(Structure.FieldOrder.class).value());
    }

    /** A protected method of JNA's Structure (the layout JNA computed), called from outside. */
    private static Object hidden(Structure record, String method, Object... args)
        throws ReflectiveOperationException {
        Class<?>[] types = new Class<?>[args.length];
        for (int i = 0; i < args.length; i++) {
            types[i] = args[i].getClass();
        }
        java.lang.reflect.Method found = Structure.class.getDeclaredMethod(method, types);
        found.setAccessible(true);
        return found.invoke(record, args);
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
        // An ASCII text as a Java String, any other bytes as themselves.
        Map.Entry<Integer, byte[]> run = kase.containsKey("text")
            ? captured(() -> lib.printStringCdeclCall((String) kase.get("text")))
            : captured(() -> lib.printStringCdeclCall(RunnerSupport.withZero(RunnerSupport.narrow(kase, "text"))));
        RunnerSupport.expect("stdout", run.getValue(), RunnerSupport.narrow(kase, "stdout"));
        RunnerSupport.expect("result is not negative", run.getKey() >= 0, true);
    }

    private void data(Map<String, Object> kase) {
        int size = RunnerSupport.integer(kase.get("size"));
        Pointer data = library.getGlobalVariableAddress("_data");
        byte[] initial = RunnerSupport.withZero(((String) kase.get("initial")).getBytes());
        RunnerSupport.expect("initial", data.getByteArray(0, size), initial);
        RunnerSupport.expect("address modulo alignment", address(data) % RunnerSupport.integer(kase.get("alignment")),
                             0L);
        byte[] written = RunnerSupport.withZero(((String) kase.get("write")).getBytes());
        try {
            data.write(0, written, 0, written.length);
            RunnerSupport.expect("after a write", library.getGlobalVariableAddress("_data").getString(0),
                                 kase.get("write"));
        } finally {
            data.write(0, initial, 0, initial.length);
        }
        RunnerSupport.expect("restored", data.getByteArray(0, size), initial);
    }

    private void copySample(Map<String, Object> kase) throws Exception {
        if (kase.containsKey("bytes")) {
            // Odd addresses on both sides, guard bytes around the destination.
            byte[] raw = RunnerSupport.hexBytes((String) kase.get("bytes"));
            Memory memory = new Memory(80);
            memory.setMemory(0, 80, (byte) 0x5a);
            memory.write(1, raw, 0, raw.length);
            lib.copySampleStructure(memory.share(1), memory.share(41));
            byte[] around = new byte[38];
            around[0] = 0x5a;
            System.arraycopy(raw, 0, around, 1, raw.length);
            around[37] = 0x5a;
            RunnerSupport.expect("copy with the bytes around it", memory.getByteArray(40, 38), around);
            lib.copySampleStructure(memory.share(41), memory.share(41));
            RunnerSupport.expect("copied onto itself", memory.getByteArray(41, 36), raw);
            return;
        }
        Map<String, Object> fields = RunnerSupport.object(kase.get("fields"));
        FfirefJna.SampleStructure source = filled(new FfirefJna.SampleStructure(), fields);
        RunnerSupport.expect("image", bytes(source), runner.image(kase.get("image")));
        FfirefJna.SampleStructure destination = new FfirefJna.SampleStructure();
        lib.copySampleStructure(source, destination);
        RunnerSupport.expect("copy", destination.getPointer().getByteArray(0, 36), bytes(source));
        expectReadBack(destination, fields);
    }

    /** Each field reads back as the table's value: integers exactly, floating ones as the same double. */
    private static void expectReadBack(Structure record, Map<String, Object> values) {
        for (Map.Entry<String, Object> entry : values.entrySet()) {
            String name = entry.getKey();
            Object got = record.readField(name);
            if (got instanceof Float value) {
                RunnerSupport.expectFloat(name + " read back", Float.floatToRawIntBits(value), entry.getValue());
            } else if (got instanceof Double value) {
                RunnerSupport.expectDouble(name + " read back", Double.doubleToRawLongBits(value), entry.getValue());
            } else {
                RunnerSupport.expect(name + " read back", got, entry.getValue());
            }
        }
    }

    private void copyUnion(Map<String, Object> kase) throws Exception {
        String member = (String) kase.get("member");
        FfirefJna.UnionStructure source = new FfirefJna.UnionStructure();
        assign(source, "tag", kase.get("tag"));
        assign(source, "content." + member, kase.get("value"));
        RunnerSupport.expect("image", bytes(source), runner.image(kase.get("image")));
        FfirefJna.UnionStructure destination = new FfirefJna.UnionStructure();
        lib.copyUnionStructure(source, destination);
        RunnerSupport.expect("copy", destination.getPointer().getByteArray(0, 5), bytes(source));
        RunnerSupport.expect("tag read back", destination.tag & 0xff, kase.get("tag"));
        if (member.equals("bytes")) {
            List<Long> got = new ArrayList<>();
            for (byte b : destination.content.bytes) {
                got.add((long) (b & 0xff));
            }
            RunnerSupport.expect("bytes read back", got, kase.get("value"));
        } else {
            expectReadBack(destination.content, Map.of(member, kase.get("value")));
        }
    }

    private void bitSum(Map<String, Object> kase) {
        if (!kase.containsKey("values")) {
            // The record as the 3 bytes before a 0xFF byte.
            Memory memory = new Memory(4);
            memory.write(0, runner.image(kase.get("image")), 0, 3);
            memory.setByte(3, (byte) 0xff);
            RunnerSupport.expect("sum", lib.calculateSunFromBitStructure(memory), kase.get("sum"));
            return;
        }
        Map<String, Object> values = RunnerSupport.object(kase.get("values"));
        int[] ordered = new int[5];
        for (int i = 0; i < 5; i++) {
            ordered[i] = RunnerSupport.integer(values.get(FfirefJna.BitStructure.FIELDS.get(i)));
        }
        FfirefJna.BitStructure record = FfirefJna.BitStructure.of(ordered);
        RunnerSupport.expect("image", record.bytes, runner.image(kase.get("image")));
        Map<String, Object> readBack = new LinkedHashMap<>();
        int[] decoded = record.values();
        for (int i = 0; i < 5; i++) {
            readBack.put(FfirefJna.BitStructure.FIELDS.get(i), decoded[i]);
        }
        RunnerSupport.expect("read back", readBack, values);
        RunnerSupport.expect("sum", lib.calculateSunFromBitStructure(record), kase.get("sum"));
    }

    private void fillKeyValue(Map<String, Object> kase) {
        int wanted = RunnerSupport.integer(kase.get("key"));
        Memory key = new Memory(4);
        key.setInt(0, ~wanted);
        FfirefJna.KeyValueStructure record = new FfirefJna.KeyValueStructure();
        record.key = key;
        lib.fillKeyValueStructure(record);
        RunnerSupport.expect("key", key.getInt(0), wanted);
        RunnerSupport.expect("key pointer kept", address(record.key), address(key));
        RunnerSupport.expect("text", record.value == null ? null : new String(narrowAt(record.value)),
                             kase.get("text"));
        long text = address(record.value);
        lib.fillKeyValueStructure(record);
        RunnerSupport.expect("text address on a second call", address(record.value), text);
    }

    private void findValue(Map<String, Object> kase) {
        int[] keys = RunnerSupport.integers(kase.get("keys"));
        Memory keyMemory = new Memory(4L * keys.length);
        List<Memory> texts = new ArrayList<>(); // a text of its own for each record
        FfirefJna.KeyValueStructure[] records =
            (FfirefJna.KeyValueStructure[]) new FfirefJna.KeyValueStructure().toArray(keys.length);
        for (int i = 0; i < keys.length; i++) {
            keyMemory.setInt(4L * i, keys[i]);
            Memory text = new Memory(16);
            text.setString(0, "value " + i);
            texts.add(text);
            records[i].key = keyMemory.share(4L * i);
            records[i].value = text;
        }
        Pointer found = lib.findValueByKey(records, RunnerSupport.integer(kase.get("count")),
                                           RunnerSupport.integer(kase.get("key")));
        Object expected = kase.get("expect");
        RunnerSupport.expect("value pointer", found == null ? null : address(found),
                             expected == null ? null : address(texts.get(RunnerSupport.integer(expected))));
    }

    private void fillLinked(Map<String, Object> kase) {
        FfirefJna.LinkedStructure head = new FfirefJna.LinkedStructure();
        head.value = -1;
        lib.fillLinkedStructures(head);
        List<Integer> values = new ArrayList<>();
        List<Pointer> nodes = new ArrayList<>();
        for (FfirefJna.LinkedStructure node = head; node != null; node = node.next) {
            values.add(node.value);
            if (node != head) {
                nodes.add(node.getPointer());
            }
        }
        for (Pointer node : nodes) {
            lib._ZdlPv(node);
        }
        RunnerSupport.expect("values", values, kase.get("values"));
    }

    private static double[] doubles(Object values) {
        List<Object> items = RunnerSupport.list(values);
        double[] array = new double[items.size()];
        for (int i = 0; i < array.length; i++) {
            array[i] = Double.longBitsToDouble(RunnerSupport.doubleBits(items.get(i)));
        }
        return array;
    }

    private void findMinimum(Map<String, Object> kase) {
        double result = lib.findMinimum(doubles(kase.get("array")), RunnerSupport.integer(kase.get("count")));
        RunnerSupport.expectDouble("result", Double.doubleToRawLongBits(result), kase.get("expect"));
    }

    private void removeDuplicates(Map<String, Object> kase) {
        double[] array = doubles(kase.get("array"));
        long[] before = new long[array.length];
        for (int i = 0; i < array.length; i++) {
            before[i] = Double.doubleToRawLongBits(array[i]);
        }
        int entry = RunnerSupport.integer(kase.get("count"));
        IntByReference count = new IntByReference(entry);
        lib.removeDuplicates(array, count);
        List<Long> after = new ArrayList<>();
        for (double value : array) {
            after.add(Double.doubleToRawLongBits(value));
        }
        if (kase.get("expect") == null) {
            RunnerSupport.expect("count", count.getValue(), entry);
            RunnerSupport.expect("array", after, java.util.Arrays.stream(before).boxed().toList());
            return;
        }
        List<Object> expected = RunnerSupport.list(kase.get("expect"));
        RunnerSupport.expect("count", count.getValue(), expected.size());
        for (int i = 0; i < expected.size(); i++) {
            RunnerSupport.expectDouble("element " + i, after.get(i), expected.get(i));
        }
        int tail = Math.max(entry, 0);
        List<Long> unchanged = java.util.Arrays.stream(before).boxed().toList().subList(tail, before.length);
        RunnerSupport.expect("elements from the entry count on", after.subList(tail, after.size()), unchanged);
    }

    // An exception must not unwind through the library's C frames: each
    // callback catches its own and the case fails with it after the call.

    private void calculateSum(Map<String, Object> kase) throws Throwable {
        List<Integer> seen = new ArrayList<>();
        Throwable[] error = {null};
        FfirefJna.CalculateSumCallback add = operand -> {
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
        Memory array = new Memory(12);
        array.write(0, args, 0, 3);
        List<Object> seen = new ArrayList<>();
        Throwable[] error = {null};
        FfirefJna.CreateArrayCallback create = (first, second, third, slot) -> {
            try {
                seen.add(List.of(first, second, third, slot.getPointer(0) == null));
                if (store) {
                    slot.setPointer(0, array);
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
        RunnerSupport.expect("result", result == null ? null : address(result), store ? address(array) : null);
        RunnerSupport.expect("array", array.getIntArray(0, 3), args);
    }

    private void fillArray(Map<String, Object> kase) throws Throwable {
        int[] store = RunnerSupport.integers(kase.get("store"));
        List<Object> seen = new ArrayList<>();
        Throwable[] error = {null};
        FfirefJna.FillArrayCallback fill = (start, count, array) -> {
            try {
                seen.add(List.of(start, count));
                if (store.length > 0) {
                    array.write(0, store, 0, store.length);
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
        Pointer placeholder = new Pointer(1); // whatever is there is overwritten
        PointerByReference output = new PointerByReference(placeholder);
        lib.removeDuplicatesFromString(source, output);
        Pointer result = output.getValue();
        if (result == null || address(result) == 1) {
            throw new RunnerSupport.CheckFailed("output pointer written", "a new string",
                                                result == null ? null : address(result));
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
        Pointer found = lib.findLongest(FfirefJna.wideList(strings(kase.get("list"))));
        RunnerSupport.expect("result", found.getWideString(0), kase.get("expect"));
        if (firstLongest == null) {
            firstLongest = address(found);
        }
        RunnerSupport.expect("the address of every call's result", address(found), firstLongest);
    }

    private void convert(Map<String, Object> kase) {
        ByteArrayOutputStream wanted = new ByteArrayOutputStream();
        for (String text : strings(kase.get("expect"))) {
            wanted.writeBytes(RunnerSupport.withZero(text.getBytes()));
        }
        wanted.write(0xaa);
        byte[] expected = wanted.toByteArray();
        byte[] output = new byte[expected.length + 3];
        java.util.Arrays.fill(output, (byte) 0xaa);
        lib.convert(FfirefJna.wideList(strings(kase.get("list"))), output);
        RunnerSupport.expect("output", java.util.Arrays.copyOf(output, expected.length), expected);
    }
}
