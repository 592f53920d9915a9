// SPDX-License-Identifier: MIT
// Makes the calls of the call shapes that JNR-FFI can express and reports
// what it sent and got back; conformance/judge_shapes.py judges.
//
//   java -Djava.library.path=JFFI_JNI -cp jnr-ffi.jar:jffi.jar:...:gson.jar:CLASSES JnrShapes
//        --library PATH --shapes PATH --report PATH [--after CASE]
//
// JNR-FFI binds a library to a Java interface, one method per function, and
// a callback to an interface with one @Delegate method: nothing is declared
// at run time. So the functions and callback types of the cases are written
// out below, unsigned types and int64_t with JNR's annotations (@u_int8_t,
// @int64_t: a plain Java long is a C long); before a call its methods are
// checked against the cases file, and a case whose function has no method or
// another signature fails with the difference. A callback is a
// java.lang.reflect.Proxy of its interface.

import java.io.IOException;
import java.io.InputStream;
import java.lang.annotation.Annotation;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import jnr.ffi.LibraryLoader;
import jnr.ffi.Pointer;
import jnr.ffi.Runtime;
import jnr.ffi.annotations.Delegate;
import jnr.ffi.types.int64_t;
import jnr.ffi.types.size_t;
import jnr.ffi.types.u_int16_t;
import jnr.ffi.types.u_int32_t;
import jnr.ffi.types.u_int64_t;
import jnr.ffi.types.u_int8_t;

public final class JnrShapes {
    // What JNR-FFI cannot express, with the reason.
    static final Map<String, String> SKIPS = Map.of(
        "feature:record", "JNR-FFI has no records by value: a Struct parameter goes as the address of its memory "
                          + "and a Struct result is taken for a pointer to one (I32x2 rec_I32x2(I32x2) declared so "
                          + "dies with SIGSEGV in Unsafe_GetInt, reading the returned record's bits as an address)",
        "feature:long-double", "JNR-FFI has no long double: its NativeType has FLOAT and DOUBLE only, and no Java "
                               + "type or annotation maps to a long double");

    // The callback types. A C char is a byte (JNR has no char type), a bool an unsigned byte.
    public interface CbI8 {
        @Delegate
        byte call(byte a0, @u_int16_t short a1);
    }

    public interface CbU8 {
        @Delegate
        @u_int8_t byte call(@u_int8_t byte a0, short a1);
    }

    public interface CbI16 {
        @Delegate
        short call(short a0, @u_int8_t byte a1);
    }

    public interface CbU16 {
        @Delegate
        @u_int16_t short call(@u_int16_t short a0, byte a1);
    }

    public interface CbBool {
        @Delegate
        @u_int8_t byte call(@u_int8_t byte a0, byte a1);
    }

    public interface CbChar {
        @Delegate
        byte call(byte a0, @u_int8_t byte a1);
    }

    public interface CbI32 {
        @Delegate
        int call(int a0, @u_int32_t int a1);
    }

    public interface CbI64 {
        @Delegate
        @int64_t long call(@int64_t long a0, int a1, @u_int64_t long a2);
    }

    public interface CbFloat {
        @Delegate
        float call(float a0, double a1, float a2);
    }

    public interface CbDouble {
        @Delegate
        double call(double a0, float a1, @int64_t long a2);
    }

    public interface CbPointer {
        @Delegate
        Pointer call(Pointer a0, @size_t long a1);
    }

    public interface CbArgs12 {
        @Delegate
        @int64_t long call(int a0, double a1, @int64_t long a2, float a3, byte a4, double a5, @u_int16_t short a6,
                           float a7, int a8, double a9, @int64_t long a10, float a11);
    }

    /**
     * The functions, each in an interface of its own: JNR compiles the stubs of an interface's
     * every method when it loads it, and one it cannot compile would take the others down.
     * A variadic function ends in Object...
     */
    public static final class Functions {
        private Functions() {}

        /** What arrived in the last call. */
        public interface shapes_seen {
            String shapes_seen();
        }

        public interface scalar_int8 {
            byte scalar_int8(byte a0);
        }

        public interface scalar_uint8 {
            @u_int8_t byte scalar_uint8(@u_int8_t byte a0);
        }

        public interface scalar_int16 {
            short scalar_int16(short a0);
        }

        public interface scalar_uint16 {
            @u_int16_t short scalar_uint16(@u_int16_t short a0);
        }

        public interface scalar_int32 {
            int scalar_int32(int a0);
        }

        public interface scalar_uint32 {
            @u_int32_t int scalar_uint32(@u_int32_t int a0);
        }

        public interface scalar_int64 {
            @int64_t long scalar_int64(@int64_t long a0);
        }

        public interface scalar_uint64 {
            @u_int64_t long scalar_uint64(@u_int64_t long a0);
        }

        public interface scalar_bool {
            @u_int8_t byte scalar_bool(@u_int8_t byte a0);
        }

        public interface scalar_char {
            byte scalar_char(byte a0);
        }

        public interface scalar_float {
            float scalar_float(float a0);
        }

        public interface scalar_double {
            double scalar_double(double a0);
        }

        public interface scalar_pointer {
            Pointer scalar_pointer(Pointer a0);
        }

        public interface scalar_size {
            @size_t long scalar_size(@size_t long a0);
        }

        public interface narrow_ten {
            @int64_t long narrow_ten(byte a0, @u_int8_t byte a1, short a2, @u_int16_t short a3, @u_int8_t byte a4,
                                     byte a5, byte a6, @u_int8_t byte a7, short a8, @u_int16_t short a9);
        }

        public interface args20_int32 {
            int args20_int32(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9,
                             int a10, int a11, int a12, int a13, int a14, int a15, int a16, int a17, int a18,
                             int a19);
        }

        public interface args20_int64 {
            @int64_t long args20_int64(@int64_t long a0, @int64_t long a1, @int64_t long a2, @int64_t long a3,
                                       @int64_t long a4, @int64_t long a5, @int64_t long a6, @int64_t long a7,
                                       @int64_t long a8, @int64_t long a9, @int64_t long a10, @int64_t long a11,
                                       @int64_t long a12, @int64_t long a13, @int64_t long a14, @int64_t long a15,
                                       @int64_t long a16, @int64_t long a17, @int64_t long a18, @int64_t long a19);
        }

        public interface args20_double {
            double args20_double(double a0, double a1, double a2, double a3, double a4, double a5, double a6,
                                 double a7, double a8, double a9, double a10, double a11, double a12, double a13,
                                 double a14, double a15, double a16, double a17, double a18, double a19);
        }

        public interface args20_float {
            float args20_float(float a0, float a1, float a2, float a3, float a4, float a5, float a6, float a7,
                               float a8, float a9, float a10, float a11, float a12, float a13, float a14,
                               float a15, float a16, float a17, float a18, float a19);
        }

        public interface args20_interleaved {
            double args20_interleaved(int a0, double a1, int a2, double a3, int a4, double a5, int a6, double a7,
                                      int a8, double a9, int a10, double a11, int a12, double a13, int a14,
                                      double a15, int a16, double a17, int a18, double a19);
        }

        public interface args20_blocks {
            @int64_t long args20_blocks(@int64_t long a0, @int64_t long a1, @int64_t long a2, @int64_t long a3,
                                        @int64_t long a4, @int64_t long a5, @int64_t long a6, @int64_t long a7,
                                        @int64_t long a8, @int64_t long a9, double a10, double a11, double a12,
                                        double a13, double a14, double a15, double a16, double a17, double a18,
                                        double a19);
        }

        public interface args20_floats_first {
            float args20_floats_first(float a0, double a1, float a2, double a3, float a4, double a5, float a6,
                                      double a7, float a8, double a9, byte a10, @u_int16_t short a11, int a12,
                                      @int64_t long a13, @u_int8_t byte a14, short a15, @u_int32_t int a16,
                                      @u_int64_t long a17, byte a18, @u_int8_t byte a19);
        }

        public interface args20_narrow_floats {
            int args20_narrow_floats(byte a0, float a1, short a2, float a3, @u_int8_t byte a4, float a5,
                                     @u_int16_t short a6, float a7, @u_int8_t byte a8, float a9, byte a10,
                                     float a11, byte a12, float a13, short a14, float a15, @u_int8_t byte a16,
                                     float a17, @u_int16_t short a18, float a19);
        }

        public interface args_pairs {
            @int64_t long args_pairs(int a0, @int64_t long a1, int a2, @int64_t long a3, int a4, double a5, int a6,
                                     @int64_t long a7, int a8, double a9, int a10, @int64_t long a11);
        }

        public interface args_backfill {
            double args_backfill(float a0, double a1, float a2, double a3, float a4, float a5, double a6, float a7,
                                 double a8, float a9, float a10, double a11);
        }

        public interface callback_int8 {
            int callback_int8(CbI8 a0);
        }

        public interface callback_uint8 {
            int callback_uint8(CbU8 a0);
        }

        public interface callback_int16 {
            int callback_int16(CbI16 a0);
        }

        public interface callback_uint16 {
            int callback_uint16(CbU16 a0);
        }

        public interface callback_bool {
            int callback_bool(CbBool a0);
        }

        public interface callback_char {
            int callback_char(CbChar a0);
        }

        public interface callback_int32 {
            int callback_int32(CbI32 a0);
        }

        public interface callback_int64 {
            int callback_int64(CbI64 a0);
        }

        public interface callback_float {
            int callback_float(CbFloat a0);
        }

        public interface callback_double {
            int callback_double(CbDouble a0);
        }

        public interface callback_pointer {
            int callback_pointer(CbPointer a0);
        }

        public interface callback_args12 {
            int callback_args12(CbArgs12 a0);
        }

        public interface variadic_ints {
            @int64_t long variadic_ints(int a0, Object... rest);
        }

        public interface variadic_doubles {
            double variadic_doubles(int a0, Object... rest);
        }

        public interface variadic_mixed {
            double variadic_mixed(int a0, Object... rest);
        }

        public interface variadic_after_double {
            @int64_t long variadic_after_double(double a0, Object... rest);
        }

        public interface variadic_many_doubles {
            double variadic_many_doubles(int a0, Object... rest);
        }

        public interface stdcall_ints {
            int stdcall_ints(int a0, @int64_t long a1, byte a2, int a3);
        }

        public interface stdcall_floats {
            double stdcall_floats(double a0, float a1, int a2, double a3);
        }
    }

    private static final Map<String, String> TOKENS = Map.ofEntries(
        Map.entry("int8_t", "byte"), Map.entry("uint8_t", "@u_int8_t byte"), Map.entry("char", "byte"),
        Map.entry("bool", "@u_int8_t byte"), Map.entry("int16_t", "short"), Map.entry("uint16_t", "@u_int16_t short"),
        Map.entry("int32_t", "int"), Map.entry("uint32_t", "@u_int32_t int"), Map.entry("int64_t", "@int64_t long"),
        Map.entry("uint64_t", "@u_int64_t long"), Map.entry("float", "float"), Map.entry("double", "double"),
        Map.entry("pointer", "Pointer"), Map.entry("size_t", "@size_t long"));

    private static final List<Class<?>> CALLBACKS = List.of(
        CbI8.class, CbU8.class, CbI16.class, CbU16.class, CbBool.class, CbChar.class, CbI32.class, CbI64.class,
        CbFloat.class, CbDouble.class, CbPointer.class, CbArgs12.class);

    private final Map<String, Object> cases;
    private final Map<String, Object> callbacks;
    private final int pointerSize;
    private final String path;
    private final Map<Class<?>, Object> loaded = new LinkedHashMap<>();
    private final Functions.shapes_seen seen;
    private final Runtime runtime;
    private Object keep; // the callback of the call in progress, alive until it returns
    private Throwable failure; // what the callback of the call in progress threw

    private JnrShapes(ShapesSupport.Options options) {
        cases = options.cases();
        callbacks = ShapesSupport.object(cases, "callbacks");
        pointerSize = RunnerSupport.integer(cases.get("pointer_size"));
        path = options.library();
        seen = LibraryLoader.create(Functions.shapes_seen.class).load(path);
        runtime = Runtime.getRuntime(seen);
        if (!"shapes_seen".equals(cases.get("seen"))) {
            throw new IllegalStateException("the cases' recorder is " + cases.get("seen") + ", not shapes_seen");
        }
    }

    /** A parameter or result as the cases' types are written above: its JNR annotation and Java type. */
    private static String token(Annotation[] annotations, Class<?> type) {
        StringBuilder out = new StringBuilder();
        for (Annotation annotation : annotations) {
            if (annotation.annotationType().getPackageName().equals("jnr.ffi.types")) {
                out.append('@').append(annotation.annotationType().getSimpleName()).append(' ');
            }
        }
        return out.append(type.getSimpleName()).toString();
    }

    private static String wanted(String type) {
        return TOKENS.getOrDefault(type, type);
    }

    /** The method of a function or callback type, checked against its types in the cases. */
    private static Method method(Class<?> owner, String name, String result, List<Object> args, boolean variadic) {
        Method method = Arrays.stream(owner.getMethods()).filter(m -> m.getName().equals(name)).findFirst()
                              .orElseThrow(() -> new IllegalStateException(
                                  "the runner's " + owner.getSimpleName() + " has no method " + name));
        List<String> got = new ArrayList<>();
        got.add(token(method.getAnnotations(), method.getReturnType()));
        for (int i = 0; i < method.getParameterCount(); i++) {
            got.add(token(method.getParameterAnnotations()[i], method.getParameterTypes()[i]));
        }
        List<String> expected = new ArrayList<>();
        expected.add(wanted(result));
        args.forEach(t -> expected.add(wanted((String) t)));
        if (variadic) {
            expected.add("Object[]");
        }
        if (!got.equals(expected) || method.isVarArgs() != variadic) {
            throw new IllegalStateException("the runner's " + owner.getSimpleName() + "." + name + " is " + got
                                            + (method.isVarArgs() ? "..." : "") + ", the cases' " + expected);
        }
        return method;
    }

    private Object toJava(String type, Object value) {
        long bits = ShapesSupport.bits(value);
        return switch (type) {
        case "int8_t", "uint8_t", "char", "bool" -> (byte) bits;
        case "int16_t", "uint16_t" -> (short) bits;
        case "int32_t", "uint32_t" -> (int) bits;
        case "int64_t", "uint64_t", "size_t" -> bits;
        case "float" -> Float.intBitsToFloat((int) bits);
        case "double" -> Double.longBitsToDouble(bits);
        case "pointer" -> Pointer.wrap(runtime, pointerSize == 4 ? bits & 0xffffffffL : bits);
        default -> throw new IllegalArgumentException("no value type: " + type);
        };
    }

    private Object fromJava(String type, Object value) {
        long bits;
        if (value == null) {
            bits = 0; // a null Pointer
        } else if (value instanceof Pointer pointer) {
            bits = pointer.address();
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
        Map<String, Object> function = ShapesSupport.object(ShapesSupport.object(cases, "functions"), name);
        List<Object> types = RunnerSupport.list(function.get("args"));
        List<Object> values = RunnerSupport.list(kase.get("args"));
        String resultType = (String) function.get("result");
        boolean variadic = function.containsKey("fixed");
        int fixed = variadic ? RunnerSupport.integer(function.get("fixed")) : types.size();
        Class<?> binding = Arrays.stream(Functions.class.getClasses()).filter(c -> c.getSimpleName().equals(name))
                                 .findFirst().orElseThrow(() -> new IllegalStateException(
                                     "the runner has no interface for the function " + name));
        Method method = method(binding, name, resultType, types.subList(0, fixed), variadic);
        Object lib = loaded.computeIfAbsent(binding, b -> LibraryLoader.create(b).load(path));
        List<Object> received = new ArrayList<>();
        Object[] args = new Object[types.size()];
        for (int i = 0; i < args.length; i++) {
            String type = (String) types.get(i);
            args[i] = callbacks.containsKey(type) ? callback(type, kase, received) : toJava(type, values.get(i));
        }
        if (variadic) {
            Object[] methodArgs = Arrays.copyOf(args, fixed + 1);
            methodArgs[fixed] = Arrays.copyOfRange(args, fixed, args.length);
            args = methodArgs;
        }
        Object result;
        try {
            result = method.invoke(lib, args);
        } catch (InvocationTargetException error) {
            throw error.getCause();
        }
        String text = seen.shapes_seen();
        keep = null;
        if (failure != null) {
            Throwable error = failure;
            failure = null;
            throw new IllegalStateException("the callback failed: " + error, error);
        }
        Map<String, Object> line = new LinkedHashMap<>();
        line.put("result", fromJava(resultType, result));
        line.put("seen", text);
        if (!received.isEmpty()) {
            line.put("callback", received.get(0));
        }
        return line;
    }

    /** A callback that records the values it receives and returns the case's callback result. */
    private Object callback(String type, Map<String, Object> kase, List<Object> received) {
        Map<String, Object> callback = ShapesSupport.object(callbacks, type);
        List<Object> types = RunnerSupport.list(callback.get("args"));
        String resultType = (String) callback.get("result");
        Class<?> made = CALLBACKS.stream().filter(c -> c.getSimpleName().equals(type)).findFirst().orElseThrow(
            () -> new IllegalStateException("the runner has no callback type " + type));
        method(made, "call", resultType, types, false);
        Object wanted = ShapesSupport.object(kase, "callback").get("result");
        InvocationHandler handler = (proxy, method, args) -> {
            if (method.getDeclaringClass() == Object.class) {
                return method.invoke(this, args); // hashCode, equals, toString
            }
            try {
                List<Object> got = new ArrayList<>();
                for (int i = 0; i < args.length; i++) {
                    got.add(fromJava((String) types.get(i), args[i]));
                }
                received.add(got);
                return toJava(resultType, wanted);
            } catch (RuntimeException error) {
                failure = error;
                throw error;
            }
        };
        keep = Proxy.newProxyInstance(made.getClassLoader(), new Class<?>[] {made}, handler);
        return keep;
    }

    /** JNR's version, from its jar's Maven properties (the library has no version query). */
    private static String jnrVersion() throws IOException {
        String properties = "/META-INF/maven/com.github.jnr/jnr-ffi/pom.properties";
        try (InputStream in = LibraryLoader.class.getResourceAsStream(properties)) {
            Properties maven = new Properties();
            if (in != null) {
                maven.load(in);
            }
            return maven.getProperty("version", "unknown");
        }
    }

    public static void main(String[] args) throws Exception {
        ShapesSupport.Options options = ShapesSupport.options("JnrShapes", args);
        String version = jnrVersion() + " on Java " + System.getProperty("java.version") + RunnerSupport.jvmMode();
        JnrShapes shapes = new JnrShapes(options);
        ShapesSupport.run(options, version, SKIPS, shapes::call);
    }
}
