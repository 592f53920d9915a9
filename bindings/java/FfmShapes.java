// SPDX-License-Identifier: MIT
// Makes every call of the call shapes through java.lang.foreign and reports
// what it sent and got back; conformance/judge_shapes.py judges. Needs Java 22
// or later.
//
//   java --enable-native-access=ALL-UNNAMED -cp gson.jar:CLASSES FfmShapes
//        --library PATH --shapes PATH --report PATH [--after CASE]
//
// Everything is built at run time from the cases file: a record is a
// StructLayout or UnionLayout (padded as C pads it), a function a downcall
// handle of its FunctionDescriptor (a record result comes back into memory of
// the SegmentAllocator given first), a callback an upcall stub, a variadic
// call a downcall with Linker.Option.firstVariadicArg. The C types are the
// native linker's canonical layouts; FFM has no unsigned integers but Java's
// char (JAVA_CHAR), which stands for uint16_t.

import java.lang.foreign.AddressLayout;
import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.GroupLayout;
import java.lang.foreign.Linker;
import java.lang.foreign.MemoryLayout;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.foreign.ValueLayout;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;

public final class FfmShapes {
    static final Linker LINKER = Linker.nativeLinker();

    private final Map<String, Object> cases;
    private final Map<String, Object> records;
    private final Map<String, Object> callbacks;
    private final Map<String, Object> functions;
    private final int pointerSize;
    private final SymbolLookup library;
    private final MethodHandle seen;
    private final Map<String, MemoryLayout> layouts = new LinkedHashMap<>();
    private final List<Object> received = new ArrayList<>();
    private Throwable failure; // what the upcall of the call in progress threw

    private FfmShapes(ShapesSupport.Options options) {
        cases = options.cases();
        records = ShapesSupport.object(cases, "records");
        callbacks = ShapesSupport.object(cases, "callbacks");
        functions = ShapesSupport.object(cases, "functions");
        pointerSize = RunnerSupport.integer(cases.get("pointer_size"));
        if (pointerSize != ValueLayout.ADDRESS.byteSize()) {
            throw new IllegalStateException("the cases' pointers have " + pointerSize + " bytes, this JVM's "
                                            + ValueLayout.ADDRESS.byteSize());
        }
        library = SymbolLookup.libraryLookup(Path.of(options.library()), Arena.global());
        seen = LINKER.downcallHandle(library.find((String) cases.get("seen")).orElseThrow(),
                                     FunctionDescriptor.of(ValueLayout.ADDRESS));
    }

    /** What FFM cannot express, with the reason. */
    private Map<String, String> skips() {
        Map<String, String> skips = new LinkedHashMap<>();
        skips.put("feature:long-double", "java.lang.foreign has no long double: no ValueLayout carries one, and the "
                                         + "native linker's canonicalLayouts() name none (they are "
                                         + String.join(", ", LINKER.canonicalLayouts().keySet().stream().sorted()
                                                                   .toList()) + ")");
        // Java's fallback linker (libffi, on the processors without a port of their own) refuses unions
        // by value when the handle is made.
        try {
            LINKER.downcallHandle(FunctionDescriptor.ofVoid(
                MemoryLayout.unionLayout(ValueLayout.JAVA_INT, ValueLayout.JAVA_FLOAT)));
        } catch (IllegalArgumentException error) {
            skips.put("feature:union", "java.lang.foreign's linker here takes no union by value: a downcall handle "
                                       + "for one fails with \"" + error.getMessage() + "\"");
        }
        if (Boolean.TRUE.equals(cases.get("stdcall"))) {
            skips.put("feature:stdcall", "java.lang.foreign has no calling conventions: Linker.Option names none");
        }
        return skips;
    }

    // ---------------------------------------------------------------- layouts

    /** The layout of a type of the cases: a canonical C layout, or a record built from its members. */
    private MemoryLayout layout(String type) {
        MemoryLayout made = layouts.get(type);
        if (made != null) {
            return made;
        }
        if (records.containsKey(type)) {
            made = record(ShapesSupport.object(records, type)).withName(type);
        } else {
            // The names every linker has (Java's fallback linker names no int8_t ... int64_t).
            String canonical = switch (type) {
            case "int8_t", "uint8_t" -> "char";
            case "int16_t" -> "short";
            case "int32_t", "uint32_t" -> "int";
            case "int64_t", "uint64_t" -> "long long";
            case "pointer" -> "void*";
            default -> type;
            };
            made = type.equals("uint16_t") ? ValueLayout.JAVA_CHAR
                : Optional.ofNullable(LINKER.canonicalLayouts().get(canonical))
                          .orElseThrow(() -> new IllegalArgumentException("no canonical layout for " + type));
        }
        layouts.put(type, made);
        return made;
    }

    /** A struct with C's padding before each member and at its end, or a union. */
    private GroupLayout record(Map<String, Object> record) {
        List<MemoryLayout> members = new ArrayList<>();
        long offset = 0;
        long size = 0;
        long alignment = 1;
        boolean union = "union".equals(record.get("kind"));
        for (Object item : RunnerSupport.list(record.get("members"))) {
            Map<String, Object> member = RunnerSupport.object(item);
            MemoryLayout layout = layout((String) member.get("type"));
            int count = ShapesSupport.count(member);
            if (count > 0) {
                layout = MemoryLayout.sequenceLayout(count, layout);
            }
            long align = layout.byteAlignment();
            alignment = Math.max(alignment, align);
            if (!union && offset % align != 0) {
                members.add(MemoryLayout.paddingLayout(align - offset % align));
                offset += align - offset % align;
            }
            members.add(layout.withName((String) member.get("name")));
            offset = union ? 0 : offset + layout.byteSize();
            size = Math.max(size, union ? layout.byteSize() : offset);
        }
        long end = (size + alignment - 1) / alignment * alignment;
        if (union) {
            if (end > size) {
                members.add(MemoryLayout.paddingLayout(end));
            }
            return MemoryLayout.unionLayout(members.toArray(MemoryLayout[]::new));
        }
        if (end > size) {
            members.add(MemoryLayout.paddingLayout(end - size));
        }
        return MemoryLayout.structLayout(members.toArray(MemoryLayout[]::new));
    }

    private FunctionDescriptor descriptor(String result, List<Object> args) {
        MemoryLayout[] layouts = args.stream().map(t -> callbacks.containsKey(t) ? ValueLayout.ADDRESS
                                                                                 : layout((String) t))
                                     .toArray(MemoryLayout[]::new);
        return FunctionDescriptor.of(layout(result), layouts);
    }

    // ---------------------------------------------------------------- values

    /** A scalar's bits as the Java value its layout carries. */
    private static Object carried(MemoryLayout layout, long bits) {
        return switch ((ValueLayout) layout) {
        case ValueLayout.OfBoolean b -> bits != 0;
        case ValueLayout.OfByte b -> (byte) bits;
        case ValueLayout.OfShort s -> (short) bits;
        case ValueLayout.OfChar c -> (char) bits;
        case ValueLayout.OfInt i -> (int) bits;
        case ValueLayout.OfLong l -> bits;
        case ValueLayout.OfFloat f -> Float.intBitsToFloat((int) bits);
        case ValueLayout.OfDouble d -> Double.longBitsToDouble(bits);
        case AddressLayout a -> MemorySegment.ofAddress(pointerSizeBits(a, bits));
        };
    }

    private static long pointerSizeBits(AddressLayout layout, long bits) {
        return layout.byteSize() == 4 ? bits & 0xffffffffL : bits;
    }

    /** The bits of a value as FFM hands it back. */
    private static long bitsOf(Object value) {
        return switch (value) {
        case Boolean flag -> flag ? 1 : 0;
        case Character c -> c;
        case Float f -> Float.floatToRawIntBits(f);
        case Double d -> Double.doubleToRawLongBits(d);
        case MemorySegment pointer -> pointer.address();
        case Number number -> number.longValue();
        default -> throw new IllegalArgumentException("no scalar: " + value);
        };
    }

    /** A value of the cases as the Java value FFM passes: a record in memory of the arena. */
    private Object toJava(String type, Object value, Arena arena) {
        if (records.containsKey(type)) {
            MemorySegment memory = arena.allocate(layout(type));
            write(memory, 0, type, value);
            return memory;
        }
        return carried(layout(type), ShapesSupport.bits(value));
    }

    private void write(MemorySegment memory, long offset, String type, Object value) {
        MemoryLayout layout = layout(type);
        if (!records.containsKey(type)) {
            Object carried = carried(layout, ShapesSupport.bits(value));
            switch ((ValueLayout) layout) {
            case ValueLayout.OfBoolean b -> memory.set(b, offset, (Boolean) carried);
            case ValueLayout.OfByte b -> memory.set(b, offset, (Byte) carried);
            case ValueLayout.OfShort s -> memory.set(s, offset, (Short) carried);
            case ValueLayout.OfChar c -> memory.set(c, offset, (Character) carried);
            case ValueLayout.OfInt i -> memory.set(i, offset, (Integer) carried);
            case ValueLayout.OfLong l -> memory.set(l, offset, (Long) carried);
            case ValueLayout.OfFloat f -> memory.set(f, offset, (Float) carried);
            case ValueLayout.OfDouble d -> memory.set(d, offset, (Double) carried);
            case AddressLayout a -> memory.set(a, offset, (MemorySegment) carried);
            }
            return;
        }
        List<Object> values = RunnerSupport.list(value);
        List<Map<String, Object>> members = ShapesSupport.written(ShapesSupport.object(records, type));
        for (int i = 0; i < members.size(); i++) {
            Map<String, Object> member = members.get(i);
            String memberType = (String) member.get("type");
            long at = offset + layout.byteOffset(MemoryLayout.PathElement.groupElement((String) member.get("name")));
            if (ShapesSupport.count(member) > 0) {
                List<Object> elements = RunnerSupport.list(values.get(i));
                for (int j = 0; j < elements.size(); j++) {
                    write(memory, at + j * layout(memberType).byteSize(), memberType, elements.get(j));
                }
            } else {
                write(memory, at, memberType, values.get(i));
            }
        }
    }

    /** What FFM handed back (a carrier value, or a record's memory), as the cases write it. */
    private Object fromJava(String type, Object value) {
        if (records.containsKey(type)) {
            return read((MemorySegment) value, 0, type);
        }
        return ShapesSupport.shown(type, bitsOf(value), pointerSize);
    }

    private Object read(MemorySegment memory, long offset, String type) {
        MemoryLayout layout = layout(type);
        if (!records.containsKey(type)) {
            Object got = switch ((ValueLayout) layout) {
            case ValueLayout.OfBoolean b -> memory.get(b, offset);
            case ValueLayout.OfByte b -> memory.get(b, offset);
            case ValueLayout.OfShort s -> memory.get(s, offset);
            case ValueLayout.OfChar c -> memory.get(c, offset);
            case ValueLayout.OfInt i -> memory.get(i, offset);
            case ValueLayout.OfLong l -> memory.get(l, offset);
            case ValueLayout.OfFloat f -> memory.get(f, offset);
            case ValueLayout.OfDouble d -> memory.get(d, offset);
            case AddressLayout a -> memory.get(a, offset);
            };
            return ShapesSupport.shown(type, bitsOf(got), pointerSize);
        }
        List<Object> out = new ArrayList<>();
        for (Map<String, Object> member : ShapesSupport.written(ShapesSupport.object(records, type))) {
            String memberType = (String) member.get("type");
            long at = offset + layout.byteOffset(MemoryLayout.PathElement.groupElement((String) member.get("name")));
            int count = ShapesSupport.count(member);
            if (count > 0) {
                List<Object> elements = new ArrayList<>();
                for (int j = 0; j < count; j++) {
                    elements.add(read(memory, at + j * layout(memberType).byteSize(), memberType));
                }
                out.add(elements);
            } else {
                out.add(read(memory, at, memberType));
            }
        }
        return out;
    }

    // ---------------------------------------------------------------- calls

    private Map<String, Object> call(Map<String, Object> kase) throws Throwable {
        String name = (String) kase.get("function");
        Map<String, Object> function = ShapesSupport.object(functions, name);
        List<Object> types = RunnerSupport.list(function.get("args"));
        List<Object> values = RunnerSupport.list(kase.get("args"));
        String resultType = (String) function.get("result");
        FunctionDescriptor descriptor = descriptor(resultType, types);
        Linker.Option[] options = function.containsKey("fixed")
            ? new Linker.Option[] {Linker.Option.firstVariadicArg(RunnerSupport.integer(function.get("fixed")))}
            : new Linker.Option[0];
        MethodHandle handle = LINKER.downcallHandle(library.find(name).orElseThrow(), descriptor, options);
        received.clear();
        failure = null;
        try (Arena arena = Arena.ofConfined()) {
            List<Object> args = new ArrayList<>();
            if (records.containsKey(resultType)) {
                args.add(arena); // the SegmentAllocator of the record result
            }
            for (int i = 0; i < types.size(); i++) {
                String type = (String) types.get(i);
                args.add(callbacks.containsKey(type) ? upcall(type, kase, arena) : toJava(type, values.get(i), arena));
            }
            Object result = handle.invokeWithArguments(args);
            String text = ((MemorySegment) seen.invokeExact()).reinterpret(Long.MAX_VALUE).getString(0);
            if (failure != null) {
                throw new IllegalStateException("the upcall failed: " + failure, failure);
            }
            Map<String, Object> line = new LinkedHashMap<>();
            line.put("result", fromJava(resultType, result));
            line.put("seen", text);
            if (!received.isEmpty()) {
                line.put("callback", received.get(0));
            }
            return line;
        }
    }

    /** The upcall of a case's callback: records the values it receives, returns callback.result. */
    private MemorySegment upcall(String type, Map<String, Object> kase, Arena arena) throws ReflectiveOperationException {
        Map<String, Object> callback = ShapesSupport.object(callbacks, type);
        List<Object> types = RunnerSupport.list(callback.get("args"));
        String resultType = (String) callback.get("result");
        Object wanted = ShapesSupport.object(kase, "callback").get("result");
        FunctionDescriptor descriptor = descriptor(resultType, types);
        Upcall target = args -> {
            // An exception that leaves an upcall ends the JVM: it is kept for the call's report instead.
            try {
                List<Object> got = new ArrayList<>();
                for (int i = 0; i < args.length; i++) {
                    got.add(fromJava((String) types.get(i), args[i]));
                }
                received.add(got);
                return toJava(resultType, wanted, arena);
            } catch (RuntimeException error) {
                failure = error;
                return records.containsKey(resultType) ? arena.allocate(layout(resultType))
                                                       : carried(layout(resultType), 0);
            }
        };
        MethodHandle handle = MethodHandles.lookup()
            .findVirtual(Upcall.class, "call", MethodType.methodType(Object.class, Object[].class)).bindTo(target)
            .asCollector(Object[].class, types.size()).asType(descriptor.toMethodType());
        return LINKER.upcallStub(handle, descriptor, arena);
    }

    /** A callback's Java side: its arguments as FFM passes them, its result as FFM takes it. */
    @FunctionalInterface
    interface Upcall {
        Object call(Object... args);
    }

    public static void main(String[] args) throws Exception {
        ShapesSupport.Options options = ShapesSupport.options("FfmShapes", args);
        // FFM is part of Java: its version is the JVM's.
        String version = System.getProperty("java.version") + RunnerSupport.jvmMode();
        FfmShapes shapes = new FfmShapes(options);
        ShapesSupport.run(options, version, shapes.skips(), shapes::call);
    }
}
