// SPDX-License-Identifier: MIT
// Makes every call of the call shapes through JNA and reports what it sent and
// got back; conformance/judge_shapes.py judges.
//
//   java -cp jna.jar:gson.jar:CLASSES JnaShapes --library PATH --shapes PATH
//        --report PATH [--after CASE]
//
// A function is called through Function.invoke with the Java types of its
// arguments, a callback is a CallbackProxy (its types given at run time), a
// variadic function a method of an interface whose last parameter is
// Object... (JNA learns the fixed arguments only from such a method). A JNA
// Structure is a Java class whose fields are the members, so each record of
// the cases is a class below, written by hand; at start every class is checked
// against its record in the cases file, and a case whose record has no class
// or another one fails with the difference.

import com.sun.jna.CallbackProxy;
import com.sun.jna.Function;
import com.sun.jna.IntegerType;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import com.sun.jna.Structure;
import com.sun.jna.Structure.FieldOrder;
import com.sun.jna.Union;
import java.lang.reflect.Array;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

public final class JnaShapes {
    // What JNA cannot express, with the reason.
    static final Map<String, String> SKIPS = Map.of(
        "feature:long-double", "JNA has no long double: its native types are Java's, and a Java double is a C "
                               + "double; no class or NativeMapped type stands for a long double argument or result");

    // ---------------------------------------------------------------- records

    /** size_t, as JNA users declare it: an unsigned IntegerType of the native size. */
    @SuppressWarnings("serial") // never serialised
    public static final class SizeT extends IntegerType {
        public SizeT() {
            this(0);
        }

        public SizeT(long value) {
            super(Native.SIZE_T_SIZE, value, true);
        }
    }

    // The records, each passed and returned by value. A C bool or char is a byte:
    // JNA's boolean is a 4-byte int.
    @FieldOrder({"a"}) public static class I8 extends Structure implements Structure.ByValue { public byte a; }
    @FieldOrder({"a"}) public static class I16 extends Structure implements Structure.ByValue { public short a; }
    @FieldOrder({"a", "b", "c"}) public static class U8x3 extends Structure implements Structure.ByValue {
        public byte a, b, c;
    }
    @FieldOrder({"a"}) public static class I32 extends Structure implements Structure.ByValue { public int a; }
    @FieldOrder({"a", "b", "c", "d", "e"}) public static class U8x5 extends Structure implements Structure.ByValue {
        public byte a, b, c, d, e;
    }
    @FieldOrder({"a", "b", "c"}) public static class I16x3 extends Structure implements Structure.ByValue {
        public short a, b, c;
    }
    @FieldOrder({"v"}) public static class U8x7 extends Structure implements Structure.ByValue {
        public byte[] v = new byte[7];
    }
    @FieldOrder({"a", "b"}) public static class I32x2 extends Structure implements Structure.ByValue { public int a, b; }
    @FieldOrder({"a"}) public static class I64 extends Structure implements Structure.ByValue { public long a; }
    @FieldOrder({"v"}) public static class U8x9 extends Structure implements Structure.ByValue {
        public byte[] v = new byte[9];
    }
    @FieldOrder({"a", "b", "c"}) public static class I32x3 extends Structure implements Structure.ByValue {
        public int a, b, c;
    }
    @FieldOrder({"a", "b"}) public static class I64x2 extends Structure implements Structure.ByValue { public long a, b; }
    @FieldOrder({"v"}) public static class U8x17 extends Structure implements Structure.ByValue {
        public byte[] v = new byte[17];
    }
    @FieldOrder({"a", "b", "c"}) public static class I64x3 extends Structure implements Structure.ByValue {
        public long a, b, c;
    }
    @FieldOrder({"a", "b", "c", "d"}) public static class I64x4 extends Structure implements Structure.ByValue {
        public long a, b, c, d;
    }
    @FieldOrder({"a", "b"}) public static class I8I32 extends Structure implements Structure.ByValue {
        public byte a;
        public int b;
    }
    @FieldOrder({"a", "b"}) public static class I32I8 extends Structure implements Structure.ByValue {
        public int a;
        public byte b;
    }
    @FieldOrder({"a", "b"}) public static class I8I64 extends Structure implements Structure.ByValue {
        public byte a;
        public long b;
    }
    @FieldOrder({"a", "b", "c"}) public static class BoolCharU16 extends Structure implements Structure.ByValue {
        public byte a, b;
        public short c;
    }
    @FieldOrder({"p", "n"}) public static class PtrSize extends Structure implements Structure.ByValue {
        public Pointer p;
        public SizeT n;
    }
    @FieldOrder({"a"}) public static class F32x1 extends Structure implements Structure.ByValue { public float a; }
    @FieldOrder({"a", "b"}) public static class F32x2 extends Structure implements Structure.ByValue { public float a, b; }
    @FieldOrder({"a", "b", "c"}) public static class F32x3 extends Structure implements Structure.ByValue {
        public float a, b, c;
    }
    @FieldOrder({"a", "b", "c", "d"}) public static class F32x4 extends Structure implements Structure.ByValue {
        public float a, b, c, d;
    }
    @FieldOrder({"a"}) public static class F64x1 extends Structure implements Structure.ByValue { public double a; }
    @FieldOrder({"a", "b"}) public static class F64x2 extends Structure implements Structure.ByValue {
        public double a, b;
    }
    @FieldOrder({"a", "b", "c"}) public static class F64x3 extends Structure implements Structure.ByValue {
        public double a, b, c;
    }
    @FieldOrder({"a", "b", "c", "d"}) public static class F64x4 extends Structure implements Structure.ByValue {
        public double a, b, c, d;
    }
    @FieldOrder({"v"}) public static class F32Array3 extends Structure implements Structure.ByValue {
        public float[] v = new float[3];
    }
    @FieldOrder({"a", "b"}) public static class F32I32 extends Structure implements Structure.ByValue {
        public float a;
        public int b;
    }
    @FieldOrder({"a", "b"}) public static class I32F32 extends Structure implements Structure.ByValue {
        public int a;
        public float b;
    }
    @FieldOrder({"a", "b"}) public static class F64I64 extends Structure implements Structure.ByValue {
        public double a;
        public long b;
    }
    @FieldOrder({"a", "b"}) public static class I64F64 extends Structure implements Structure.ByValue {
        public long a;
        public double b;
    }
    @FieldOrder({"a", "b"}) public static class I32F64 extends Structure implements Structure.ByValue {
        public int a;
        public double b;
    }
    @FieldOrder({"a", "b"}) public static class F64F32 extends Structure implements Structure.ByValue {
        public double a;
        public float b;
    }
    @FieldOrder({"a", "b", "c"}) public static class F32x2I32 extends Structure implements Structure.ByValue {
        public float a, b;
        public int c;
    }
    @FieldOrder({"inner", "c"}) public static class NestedF32 extends Structure implements Structure.ByValue {
        public F32x2 inner;
        public float c;
    }
    @FieldOrder({"a", "b", "c"}) public static class NestedMixed extends Structure implements Structure.ByValue {
        public I16 a;
        public F32x1 b;
        public byte c;
    }
    @FieldOrder({"c", "v"}) public static class Chars3I16 extends Structure implements Structure.ByValue {
        public byte[] c = new byte[3];
        public short v;
    }
    public static class UnionU32F32 extends Union implements Structure.ByValue {
        public int u;
        public float f;
    }
    public static class UnionU64F64 extends Union implements Structure.ByValue {
        public long u;
        public double d;
        public byte[] b = new byte[8];
    }
    @FieldOrder({"tag", "value"}) public static class TagUnion extends Structure implements Structure.ByValue {
        public byte tag;
        public UnionU32F32 value;
    }

    static final List<Class<? extends Structure>> RECORDS = List.of(
        I8.class, I16.class, U8x3.class, I32.class, U8x5.class, I16x3.class, U8x7.class, I32x2.class, I64.class,
        U8x9.class, I32x3.class, I64x2.class, U8x17.class, I64x3.class, I64x4.class, I8I32.class, I32I8.class,
        I8I64.class, BoolCharU16.class, PtrSize.class, F32x1.class, F32x2.class, F32x3.class, F32x4.class,
        F64x1.class, F64x2.class, F64x3.class, F64x4.class, F32Array3.class, F32I32.class, I32F32.class,
        F64I64.class, I64F64.class, I32F64.class, F64F32.class, F32x2I32.class, NestedF32.class, NestedMixed.class,
        Chars3I16.class, UnionU32F32.class, UnionU64F64.class, TagUnion.class);

    /** The variadic functions: JNA takes the count of fixed arguments from such a method. */
    public interface Variadic extends Library {
        long variadic_ints(int a0, Object... rest);

        double variadic_doubles(int a0, Object... rest);

        double variadic_mixed(int a0, Object... rest);

        long variadic_after_double(double a0, Object... rest);

        double variadic_many_doubles(int a0, Object... rest);
    }

    // ---------------------------------------------------------------- the calls

    private final Map<String, Object> cases;
    private final Map<String, Object> records;
    private final Map<String, Object> callbacks;
    private final int pointerSize;
    private final NativeLibrary library;
    private final Variadic variadic;
    private final Function seen;
    private final Map<String, Class<?>> classes = new LinkedHashMap<>();
    /** Why a type of the cases has no JNA class that fits, by type name. */
    private final Map<String, String> problems = new LinkedHashMap<>();
    private Object keep; // the callback of the call in progress, alive until it returns
    private Throwable failure; // what the callback of the call in progress threw

    private JnaShapes(ShapesSupport.Options options) {
        cases = options.cases();
        records = ShapesSupport.object(cases, "records");
        callbacks = ShapesSupport.object(cases, "callbacks");
        pointerSize = RunnerSupport.integer(cases.get("pointer_size"));
        library = NativeLibrary.getInstance(options.library());
        variadic = Native.load(options.library(), Variadic.class);
        seen = library.getFunction((String) cases.get("seen"));
        for (Class<? extends Structure> record : RECORDS) {
            classes.put(record.getSimpleName(), record);
        }
        for (String name : records.keySet()) {
            String problem = checkRecord(name);
            if (problem != null) {
                problems.put(name, "the runner's JNA class for the record " + name + " does not match the cases: "
                                   + problem);
            }
        }
        if (pointerSize != Native.POINTER_SIZE) {
            throw new IllegalStateException("the cases' pointers have " + pointerSize + " bytes, JNA's "
                                            + Native.POINTER_SIZE);
        }
    }

    /** The Java class JNA maps a type of the cases to. */
    private Class<?> javaClass(String type) {
        return switch (type) {
        case "int8_t", "uint8_t", "char", "bool" -> byte.class;
        case "int16_t", "uint16_t" -> short.class;
        case "int32_t", "uint32_t" -> int.class;
        case "int64_t", "uint64_t" -> long.class;
        case "float" -> float.class;
        case "double" -> double.class;
        case "pointer" -> Pointer.class;
        case "size_t" -> SizeT.class;
        default -> {
            Class<?> made = classes.get(type);
            if (made == null) {
                throw new IllegalStateException("no JNA class for the type " + type);
            }
            yield made;
        }
        };
    }

    /** How the record's class differs from the record of the cases, or null. */
    private String checkRecord(String name) {
        Map<String, Object> record = ShapesSupport.object(records, name);
        Class<?> made = classes.get(name);
        if (made == null) {
            return "the runner has no class of that name";
        }
        boolean union = "union".equals(record.get("kind"));
        if (union != Union.class.isAssignableFrom(made)) {
            return "a " + record.get("kind") + " declared as " + made.getSuperclass().getSimpleName();
        }
        try {
            Object instance = made.getDeclaredConstructor().newInstance();
            List<String> names = new ArrayList<>();
            for (Object item : RunnerSupport.list(record.get("members"))) {
                Map<String, Object> member = RunnerSupport.object(item);
                String memberName = (String) member.get("name");
                names.add(memberName);
                Field field = made.getField(memberName);
                int count = ShapesSupport.count(member);
                Class<?> wanted = javaClass((String) member.get("type"));
                Class<?> declared = count > 0 ? field.getType().getComponentType() : field.getType();
                if (declared != wanted) {
                    return "member " + memberName + " is " + field.getType().getSimpleName() + ", not "
                           + wanted.getSimpleName() + (count > 0 ? "[" + count + "]" : "");
                }
                if (count > 0 && Array.getLength(field.get(instance)) != count) {
                    return "member " + memberName + " has " + Array.getLength(field.get(instance)) + " elements, not "
                           + count;
                }
            }
            List<String> declared = new ArrayList<>();
            for (Field field : made.getFields()) {
                if (field.getDeclaringClass() == made) {
                    declared.add(field.getName());
                }
            }
            FieldOrder order = made.getAnnotation(FieldOrder.class);
            List<String> ordered = order != null ? Arrays.asList(order.value()) : declared;
            if (!ordered.equals(names) && !(union && declared.containsAll(names) && declared.size() == names.size())) {
                return "members " + ordered + ", not " + names;
            }
        } catch (ReflectiveOperationException error) {
            return String.valueOf(error);
        }
        return null;
    }

    /** A value of the cases as the Java object JNA passes for the type. */
    private Object toJava(String type, Object value) throws ReflectiveOperationException {
        if (records.containsKey(type)) {
            Structure record = (Structure) javaClass(type).getDeclaredConstructor().newInstance();
            List<Map<String, Object>> members = ShapesSupport.written(ShapesSupport.object(records, type));
            List<Object> values = RunnerSupport.list(value);
            for (int i = 0; i < members.size(); i++) {
                Map<String, Object> member = members.get(i);
                String memberType = (String) member.get("type");
                Field field = record.getClass().getField((String) member.get("name"));
                if (ShapesSupport.count(member) > 0) {
                    Object array = field.get(record);
                    List<Object> elements = RunnerSupport.list(values.get(i));
                    for (int j = 0; j < elements.size(); j++) {
                        Array.set(array, j, toJava(memberType, elements.get(j)));
                    }
                } else {
                    field.set(record, toJava(memberType, values.get(i)));
                }
            }
            if (record instanceof Union union) {
                union.setType((String) members.get(0).get("name")); // the member JNA writes
            }
            return record;
        }
        long bits = ShapesSupport.bits(value);
        return switch (type) {
        case "int8_t", "uint8_t", "char", "bool" -> (byte) bits;
        case "int16_t", "uint16_t" -> (short) bits;
        case "int32_t", "uint32_t" -> (int) bits;
        case "int64_t", "uint64_t" -> bits;
        case "float" -> Float.intBitsToFloat((int) bits);
        case "double" -> Double.longBitsToDouble(bits);
        case "pointer" -> new Pointer(bits);
        case "size_t" -> new SizeT(bits);
        default -> throw new IllegalArgumentException("no value type: " + type);
        };
    }

    /** What JNA handed back, as the cases write a value of the type. */
    private Object fromJava(String type, Object value) throws ReflectiveOperationException {
        if (records.containsKey(type)) {
            List<Object> out = new ArrayList<>();
            for (Map<String, Object> member : ShapesSupport.written(ShapesSupport.object(records, type))) {
                String memberType = (String) member.get("type");
                Object got = value.getClass().getField((String) member.get("name")).get(value);
                if (ShapesSupport.count(member) > 0) {
                    List<Object> elements = new ArrayList<>();
                    for (int j = 0; j < Array.getLength(got); j++) {
                        elements.add(fromJava(memberType, Array.get(got, j)));
                    }
                    out.add(elements);
                } else {
                    out.add(fromJava(memberType, got));
                }
            }
            return out;
        }
        long bits;
        if (value == null) {
            bits = 0; // a null Pointer
        } else if (value instanceof Pointer pointer) {
            bits = Pointer.nativeValue(pointer);
        } else if (value instanceof Float number) {
            bits = Float.floatToRawIntBits(number);
        } else if (value instanceof Double number) {
            bits = Double.doubleToRawLongBits(number);
        } else if (value instanceof Boolean flag) {
            bits = flag ? 1 : 0;
        } else {
            bits = ((Number) value).longValue();
        }
        return ShapesSupport.shown(type, bits, pointerSize);
    }

    private Map<String, Object> call(Map<String, Object> kase) throws Throwable {
        String name = (String) kase.get("function");
        for (String type : ShapesSupport.typesOf(cases, name)) {
            if (problems.containsKey(type)) {
                throw new IllegalStateException(problems.get(type));
            }
        }
        Map<String, Object> function = ShapesSupport.object(ShapesSupport.object(cases, "functions"), name);
        List<Object> types = RunnerSupport.list(function.get("args"));
        List<Object> values = RunnerSupport.list(kase.get("args"));
        String resultType = (String) function.get("result");
        List<Object> received = new ArrayList<>();
        Object[] args = new Object[types.size()];
        for (int i = 0; i < args.length; i++) {
            String type = (String) types.get(i);
            args[i] = callbacks.containsKey(type) ? callback(type, kase, received) : toJava(type, values.get(i));
        }
        Object result;
        if (function.containsKey("fixed")) {
            result = callVariadic(name, RunnerSupport.integer(function.get("fixed")), resultType, args);
        } else {
            boolean stdcall = Boolean.TRUE.equals(cases.get("stdcall")) && "stdcall".equals(function.get("convention"));
            Function target = library.getFunction(name, stdcall ? Function.ALT_CONVENTION : Function.C_CONVENTION);
            result = target.invoke(javaClass(resultType), args);
        }
        if (failure != null) {
            Throwable error = failure;
            failure = null;
            throw new IllegalStateException("the callback failed: " + error, error);
        }
        Map<String, Object> line = new LinkedHashMap<>();
        line.put("result", fromJava(resultType, result));
        line.put("seen", seen.invokeString(new Object[0], false));
        if (!received.isEmpty()) {
            line.put("callback", received.get(0));
        }
        keep = null;
        return line;
    }

    private Object callVariadic(String name, int fixed, String resultType, Object[] args) throws Throwable {
        Method method = Arrays.stream(Variadic.class.getMethods()).filter(m -> m.getName().equals(name))
                              .findFirst().orElseThrow(() -> new IllegalStateException(
                                  "the runner's Variadic interface has no method " + name));
        Map<String, Object> function = ShapesSupport.object(ShapesSupport.object(cases, "functions"), name);
        List<Object> types = RunnerSupport.list(function.get("args"));
        Class<?>[] parameters = method.getParameterTypes();
        boolean fits = method.isVarArgs() && parameters.length == fixed + 1
                       && method.getReturnType() == javaClass(resultType);
        for (int i = 0; fits && i < fixed; i++) {
            fits = parameters[i] == javaClass((String) types.get(i));
        }
        if (!fits) {
            throw new IllegalStateException("the runner's method " + method + " does not match the cases: "
                                            + function.get("c"));
        }
        Object[] methodArgs = Arrays.copyOf(args, fixed + 1);
        methodArgs[fixed] = Arrays.copyOfRange(args, fixed, args.length);
        try {
            return method.invoke(variadic, methodArgs);
        } catch (InvocationTargetException error) {
            throw error.getCause();
        }
    }

    /** A callback that records the values it receives and returns the case's callback result. */
    private CallbackProxy callback(String type, Map<String, Object> kase, List<Object> received) {
        Map<String, Object> callback = ShapesSupport.object(callbacks, type);
        List<Object> types = RunnerSupport.list(callback.get("args"));
        String resultType = (String) callback.get("result");
        Class<?>[] parameters = types.stream().map(t -> javaClass((String) t)).toArray(Class<?>[]::new);
        Class<?> result = javaClass(resultType);
        Object wanted = ShapesSupport.object(kase, "callback").get("result");
        CallbackProxy proxy = new CallbackProxy() {
            @Override
            public Object callback(Object[] args) {
                try {
                    List<Object> values = new ArrayList<>();
                    for (int i = 0; i < args.length; i++) {
                        String argType = (String) types.get(i);
                        Object arg = args[i];
                        if (records.containsKey(argType)) {
                            // A CallbackProxy gets a record by value as the address of its copy.
                            Structure record = Structure.newInstance(parameters[i].asSubclass(Structure.class),
                                                                     (Pointer) arg);
                            record.read();
                            arg = record;
                        }
                        values.add(fromJava(argType, arg));
                    }
                    received.add(values);
                    return toJava(resultType, wanted);
                } catch (ReflectiveOperationException | RuntimeException error) {
                    failure = error; // JNA would only log it: the call reports it
                    throw new IllegalStateException(error);
                }
            }

            @Override
            public Class<?>[] getParameterTypes() {
                return parameters;
            }

            @Override
            public Class<?> getReturnType() {
                return result;
            }
        };
        keep = proxy;
        return proxy;
    }

    public static void main(String[] args) throws Exception {
        ShapesSupport.Options options = ShapesSupport.options("JnaShapes", args);
        String version = FfirefJna.version() + " on Java " + System.getProperty("java.version") + RunnerSupport.jvmMode();
        JnaShapes shapes = new JnaShapes(options);
        ShapesSupport.run(options, version, SKIPS, shapes::call);
    }
}
