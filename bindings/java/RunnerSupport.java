// SPDX-License-Identifier: MIT
// What the Java runners (JnaRunner, FfmRunner) share: their options, JSON
// read with Gson (/usr/share/java/gson.jar on the class path when compiling
// and running) and written by hand, the case table and the known faults, one
// JSON line per case, the table's doubles, byte images, and the comparison of
// a binding's declarations with the layout JSON. Everything runs in one
// process: under qemu-user there is no way to start another JVM.
// Written for Java 17, the oldest JVM that runs it.
//
// A runner reads the table through Runner: new Runner(ffi, version,
// options(name, args), skips) reads the cases, layout and known faults, whose
// values are Map, List, String, Long (integers, exact), Double, Boolean and
// null (object(), list(), integer(), doubleBits() take them apart); then
// runTable(Map.of("sumStdCall", kase -> ...)), layoutCases(runner,
// declarations) and finish(), which returns the exit status.

import com.google.gson.Gson;
import com.google.gson.GsonBuilder;
import com.google.gson.ToNumberPolicy;
import java.io.IOException;
import java.io.Writer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;

final class RunnerSupport {
    private RunnerSupport() {}

    static final long CASES_FORMAT = 1;
    static final long KNOWN_FAULTS_FORMAT = 1;

    // ---------------------------------------------------------------- JSON

    // The table's integers stay exact as Long, its other numbers are parsed by Double.valueOf as
    // written; Gson's default would make every number a Double.
    private static final Gson JSON = new GsonBuilder().setObjectToNumberStrategy(ToNumberPolicy.LONG_OR_DOUBLE).create();

    /** JSON text as Map (key order kept), List, String, Long, Double, Boolean and null. */
    static Object parseJson(String text) {
        return JSON.fromJson(text, Object.class);
    }

    static Object readJson(String path) throws IOException {
        return parseJson(Files.readString(Path.of(path), StandardCharsets.UTF_8));
    }

    /**
     * A value as JSON, every character beyond ASCII escaped. By hand: Gson writes such characters
     * as they are, and a lone surrogate (a wide string gone wrong) would reach the file as "?".
     */
    static String toJson(Object value) {
        StringBuilder out = new StringBuilder();
        writeJson(out, value);
        return out.toString();
    }

    private static void writeJson(StringBuilder out, Object value) {
        if (value == null) {
            out.append("null");
        } else if (value instanceof String text) {
            out.append('"');
            for (char c : text.toCharArray()) {
                switch (c) {
                case '"' -> out.append("\\\"");
                case '\\' -> out.append("\\\\");
                case '\n' -> out.append("\\n");
                case '\t' -> out.append("\\t");
                default -> {
                    if (c < 0x20 || c > 0x7e) {
                        out.append(String.format("\\u%04x", (int) c));
                    } else {
                        out.append(c);
                    }
                }
                }
            }
            out.append('"');
        } else if (value instanceof Map<?, ?> map) {
            out.append('{');
            String separator = "";
            for (Map.Entry<?, ?> entry : map.entrySet()) {
                out.append(separator);
                writeJson(out, String.valueOf(entry.getKey()));
                out.append(": ");
                writeJson(out, entry.getValue());
                separator = ", ";
            }
            out.append('}');
        } else if (value instanceof List<?> list) {
            out.append('[');
            String separator = "";
            for (Object item : list) {
                out.append(separator);
                writeJson(out, item);
                separator = ", ";
            }
            out.append(']');
        } else {
            out.append(value); // Long, finite Double, Boolean: what plain() leaves
        }
    }

    @SuppressWarnings("unchecked")
    static Map<String, Object> object(Object value) {
        return (Map<String, Object>) value;
    }

    @SuppressWarnings("unchecked")
    static List<Object> list(Object value) {
        return (List<Object>) value;
    }

    /** A JSON integer of the table as a 32-bit integer. */
    static int integer(Object value) {
        return Math.toIntExact((Long) value);
    }

    static int[] integers(Object value) {
        return list(value).stream().mapToInt(RunnerSupport::integer).toArray();
    }

    // ---------------------------------------------------------------- values

    /** Bytes compared by value and shown in hexadecimal. */
    record Bytes(byte[] bytes) {
        @Override
        public boolean equals(Object other) {
            return other instanceof Bytes that && Arrays.equals(bytes, that.bytes);
        }

        @Override
        public int hashCode() {
            return Arrays.hashCode(bytes);
        }

        @Override
        public String toString() {
            return hex(bytes);
        }
    }

    static String hex(byte[] bytes) {
        StringBuilder out = new StringBuilder();
        for (byte b : bytes) {
            out.append(out.length() == 0 ? "" : " ").append(String.format("%02X", b & 0xff));
        }
        return out.toString();
    }

    static byte[] hexBytes(String text) {
        String digits = text.replace(" ", "");
        byte[] bytes = new byte[digits.length() / 2];
        for (int i = 0; i < bytes.length; i++) {
            bytes[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
        }
        return bytes;
    }

    static byte[] withZero(byte[] bytes) {
        return Arrays.copyOf(bytes, bytes.length + 1);
    }

    /** A narrow string of a case: KEY_hex as its bytes, else KEY as ASCII. */
    static byte[] narrow(Map<String, Object> kase, String key) {
        if (kase.containsKey(key + "_hex")) {
            return hexBytes((String) kase.get(key + "_hex"));
        }
        return ((String) kase.get(key)).getBytes(StandardCharsets.US_ASCII);
    }

    /**
     * A double of the case table: a number, "nan", "inf", "-inf", "-0", or "0x" and 16 hex
     * digits, its IEEE 754 bits, which are compared bit for bit. Kept as bits, so that a NaN's
     * payload reaches memory as written.
     */
    static long doubleBits(Object value) {
        if (value instanceof Number number) {
            return Double.doubleToRawLongBits(number.doubleValue());
        }
        return switch ((String) value) {
        case "nan" -> 0x7ff8000000000000L;
        case "inf" -> 0x7ff0000000000000L;
        case "-inf" -> 0xfff0000000000000L;
        case "-0" -> 0x8000000000000000L;
        default -> Long.parseUnsignedLong(bitsDigits((String) value, 16), 16);
        };
    }

    /** A float of the case table, written like a double or as "0x" and 8 hex digits. */
    static int floatBits(Object value) {
        if (value instanceof String text && text.startsWith("0x")) {
            return Integer.parseUnsignedInt(bitsDigits(text, 8), 16);
        }
        return Float.floatToRawIntBits((float) Double.longBitsToDouble(doubleBits(value)));
    }

    private static String bitsDigits(String text, int digits) {
        if (!text.matches("0x[0-9A-F]{" + digits + "}")) {
            throw new IllegalArgumentException("not a value of the table: \"" + text + "\"");
        }
        return text.substring(2);
    }

    static boolean writtenAsBits(Object value) {
        return value instanceof String text && text.startsWith("0x");
    }

    /**
     * Whether actual is expected as the table means it: written as bits, the same bits;
     * otherwise the same double (NaN matches any NaN, the sign of a zero counts).
     */
    static boolean sameDouble(long actual, Object expected) {
        long wanted = doubleBits(expected);
        if (writtenAsBits(expected)) {
            return actual == wanted;
        }
        double a = Double.longBitsToDouble(actual);
        double e = Double.longBitsToDouble(wanted);
        if (Double.isNaN(e)) {
            return Double.isNaN(a);
        }
        return a == e && (actual < 0) == (wanted < 0);
    }

    static boolean sameFloat(int actual, Object expected) {
        if (writtenAsBits(expected)) {
            return actual == floatBits(expected);
        }
        return sameDouble(Double.doubleToRawLongBits(Float.intBitsToFloat(actual)), expected);
    }

    /** A double as results show it: a number, a name JSON cannot write, or its bits. */
    static Object shownDouble(long bits, boolean asBits) {
        double value = Double.longBitsToDouble(bits);
        if (asBits) {
            return String.format("0x%016X", bits);
        }
        if (Double.isNaN(value)) {
            return "nan";
        }
        if (Double.isInfinite(value)) {
            return value > 0 ? "inf" : "-inf";
        }
        if (bits == 0x8000000000000000L) {
            return "-0";
        }
        return value;
    }

    static Object shownFloat(int bits, boolean asBits) {
        if (asBits) {
            return String.format("0x%08X", bits);
        }
        return shownDouble(Double.doubleToRawLongBits(Float.intBitsToFloat(bits)), false);
    }

    /** A value as a JSON line shows it: integers as Long, arrays as lists, bytes in hexadecimal. */
    static Object plain(Object value) {
        if (value instanceof Integer || value instanceof Short || value instanceof Byte) {
            return ((Number) value).longValue();
        }
        if (value instanceof Double || value instanceof Float) {
            return shownDouble(Double.doubleToRawLongBits(((Number) value).doubleValue()), false);
        }
        if (value instanceof byte[] bytes) {
            return hex(bytes);
        }
        if (value instanceof Bytes bytes) {
            return bytes.toString();
        }
        if (value instanceof int[] array) {
            return Arrays.stream(array).mapToObj(i -> (Object) (long) i).toList();
        }
        if (value instanceof List<?> items) {
            return items.stream().map(RunnerSupport::plain).toList();
        }
        if (value instanceof Map<?, ?> map) {
            Map<String, Object> result = new LinkedHashMap<>();
            map.forEach((k, v) -> result.put(String.valueOf(k), plain(v)));
            return result;
        }
        if (value == null || value instanceof Long || value instanceof Boolean || value instanceof String) {
            return value;
        }
        return String.valueOf(value);
    }

    // ---------------------------------------------------------------- checks

    /** A check of a case did not hold: what was checked, expected and actual value. */
    @SuppressWarnings("serial") // never serialised
    static final class CheckFailed extends RuntimeException {
        final String what;
        final Object expected;
        final Object actual;

        CheckFailed(String what, Object expected, Object actual) {
            super(what, null, false, false);
            this.what = what;
            this.expected = plain(expected);
            this.actual = plain(actual);
        }
    }

    /** Compares as results show the values: an int and the table's long are equal. */
    static void expect(String what, Object actual, Object expected) {
        if (!Objects.equals(plain(actual), plain(expected))) {
            throw new CheckFailed(what, expected, actual);
        }
    }

    static void expectDouble(String what, long actualBits, Object expected) {
        if (!sameDouble(actualBits, expected)) {
            boolean asBits = writtenAsBits(expected);
            throw new CheckFailed(what, shownDouble(doubleBits(expected), asBits), shownDouble(actualBits, asBits));
        }
    }

    static void expectFloat(String what, int actualBits, Object expected) {
        if (!sameFloat(actualBits, expected)) {
            boolean asBits = writtenAsBits(expected);
            throw new CheckFailed(what, shownFloat(floatBits(expected), asBits), shownFloat(actualBits, asBits));
        }
    }

    /** Wraps a 32-bit sum as C does. */
    static int wrapped(long value) {
        return (int) value;
    }

    // ---------------------------------------------------------------- options

    static final String USAGE =
        "--library PATH --layout PATH --cases PATH [--results PATH] [--known-faults PATH]";

    /** --library, --layout, --cases, --results, --known-faults; each falls back on $FFIREF_NAME. */
    static Map<String, String> options(String runner, String[] args) {
        List<String> names = List.of("library", "layout", "cases", "results", "known-faults");
        Map<String, String> options = new LinkedHashMap<>();
        for (String name : names) {
            String variable = System.getenv("FFIREF_" + name.toUpperCase().replace('-', '_'));
            if (variable != null && !variable.isEmpty()) {
                options.put(name, variable);
            }
        }
        for (int i = 0; i < args.length; i += 2) {
            String name = args[i].startsWith("--") ? args[i].substring(2) : "";
            if (!names.contains(name) || i + 1 >= args.length) {
                usage(runner, "unknown option or missing value: " + args[i]);
            }
            options.put(name, args[i + 1]);
        }
        for (String name : List.of("library", "layout", "cases")) {
            if (!options.containsKey(name)) {
                usage(runner, "--" + name + " is needed");
            }
        }
        return options;
    }

    private static void usage(String runner, String problem) {
        System.err.println(runner + ": " + problem);
        System.err.println("usage: java ... " + runner + " " + USAGE);
        System.exit(2);
    }

    /** " (interpreter only)" when the JVM runs without a compiler (-Xint, or a Zero VM), else "". */
    static String jvmMode() {
        return System.getProperty("java.vm.info", "").contains("interpreted mode") ? " (interpreter only)" : "";
    }

    // ---------------------------------------------------------------- known faults

    private static List<Long> versionNumbers(String text) {
        List<Long> numbers = new ArrayList<>();
        for (String part : text.split("\\.", -1)) {
            int digits = 0;
            while (digits < part.length() && Character.isDigit(part.charAt(digits))) {
                digits++;
            }
            numbers.add(digits == 0 ? 0 : Long.parseLong(part.substring(0, digits)));
            if (digits < part.length()) {
                break; // "0-beta3" or "0 on Java 17": the numbers end here
            }
        }
        return numbers;
    }

    static int compareVersions(String a, String b) {
        List<Long> x = versionNumbers(a);
        List<Long> y = versionNumbers(b);
        for (int i = 0; i < Math.max(x.size(), y.size()); i++) {
            long p = i < x.size() ? x.get(i) : 0;
            long q = i < y.size() ? y.get(i) : 0;
            if (p != q) {
                return p < q ? -1 : 1;
            }
        }
        return 0;
    }

    /** A known fault's case: EXPORT/NAME, or EXPORT/* for every case of an export. */
    static boolean namesCase(String pattern, String name) {
        return pattern.equals(name)
            || (pattern.endsWith("/*") && name.startsWith(pattern.substring(0, pattern.length() - 1)));
    }

    // ---------------------------------------------------------------- the runner

    /** One case's work; any exception fails the case. */
    interface Case {
        void run() throws Throwable;
    }

    /** One case of the table, given its export's case object. */
    interface TableCase {
        void run(Map<String, Object> kase) throws Throwable;
    }

    /** A case whose every key must be there: a missing one fails the case, naming it. */
    @SuppressWarnings("serial") // never serialised
    private static final class CaseKeys extends LinkedHashMap<String, Object> {
        CaseKeys(Map<String, Object> kase) {
            super(kase);
        }

        @Override
        public Object get(Object key) {
            if (!containsKey(key)) {
                throw new java.util.NoSuchElementException("the case has no key \"" + key + "\"");
            }
            return super.get(key);
        }
    }

    /** Runs named cases; writes one JSON line and counts one outcome per case. */
    static final class Runner {
        final String ffi;
        final String version;
        final Map<String, Object> table;
        final Map<String, Object> layout;
        final String abi;
        final boolean bigEndian;
        private final Map<String, String> skips;
        private final List<Map<String, Object>> known = new ArrayList<>();
        private final Set<String> ran = new HashSet<>();
        private final Map<String, Integer> counts = new LinkedHashMap<>();
        private final Writer results;

        Runner(String ffi, String version, Map<String, String> options, Map<String, String> skips)
            throws IOException {
            this.ffi = ffi;
            this.version = version;
            this.skips = skips;
            table = object(readJson(options.get("cases")));
            if (!Long.valueOf(CASES_FORMAT).equals(table.get("format"))) {
                throw new IllegalArgumentException(options.get("cases") + ": format " + table.get("format")
                                                   + ", this runner reads " + CASES_FORMAT);
            }
            layout = object(readJson(options.get("layout")));
            abi = (String) layout.get("abi");
            bigEndian = "big".equals(layout.get("byte_order"));
            readKnownFaults(options.get("known-faults"));
            for (String status : List.of("pass", "fail", "skip", "known-fault")) {
                counts.put(status, 0);
            }
            String path = options.get("results");
            if (path == null) {
                results = null;
            } else {
                Path file = Path.of(path).toAbsolutePath();
                Files.createDirectories(file.getParent());
                results = Files.newBufferedWriter(file, StandardCharsets.UTF_8);
            }
        }

        private void readKnownFaults(String path) throws IOException {
            if (path == null) {
                // ../../conformance from the runner's classes, when they were compiled in
                // place (in the source tree or an installed kit).
                Path beside = Path.of("..", "..", "conformance", "known-faults.json");
                java.security.CodeSource source = RunnerSupport.class.getProtectionDomain().getCodeSource();
                if (source != null && source.getLocation().getProtocol().equals("file")) {
                    beside = Path.of(source.getLocation().getPath()).resolve(beside);
                }
                if (!Files.exists(beside)) {
                    return;
                }
                path = beside.toString();
            }
            Map<String, Object> faults = object(readJson(path));
            if (!Long.valueOf(KNOWN_FAULTS_FORMAT).equals(faults.get("format"))) {
                throw new IllegalArgumentException(path + ": format " + faults.get("format") + ", this runner reads "
                                                   + KNOWN_FAULTS_FORMAT);
            }
            for (Object entry : list(faults.get("faults"))) {
                Map<String, Object> fault = object(entry);
                Map<String, Object> versions = fault.containsKey("versions") ? object(fault.get("versions")) : Map.of();
                if (ffi.equals(fault.get("ffi"))
                    && (!fault.containsKey("abis") || list(fault.get("abis")).contains(abi))
                    && (!versions.containsKey("from") || compareVersions(version, (String) versions.get("from")) >= 0)
                    && (!versions.containsKey("before")
                        || compareVersions(version, (String) versions.get("before")) < 0)) {
                    known.add(fault);
                }
            }
        }

        /** The bytes of a case's image for this ABI's byte order. */
        byte[] image(Object images) {
            return hexBytes((String) object(images).get(bigEndian ? "big" : "little"));
        }

        /** Runs one case. A failed check or any exception fails it; only the skip table skips. */
        void run(String name, Case body) {
            ran.add(name);
            Map<String, Object> fault = null;
            for (Map<String, Object> entry : known) {
                if (namesCase((String) entry.get("case"), name)) {
                    fault = entry;
                    break;
                }
            }
            if (fault != null && Boolean.TRUE.equals(fault.get("crashes"))) {
                // It would end the run: reported from its entry, not run.
                Map<String, Object> evidence =
                    fault.containsKey("evidence") ? object(fault.get("evidence")) : Map.of();
                write(name, "known-fault", (String) fault.get("reason"), evidence.get("expected"),
                      evidence.get("actual"), "not run: known-faults.json says it kills the process");
                return;
            }
            String status = "pass";
            String reason = "";
            Object expected = null;
            Object actual = null;
            if (skips.containsKey(name)) {
                status = "skip";
                reason = skips.get(name);
            } else {
                try {
                    body.run();
                } catch (CheckFailed failure) {
                    status = "fail";
                    expected = failure.expected;
                    actual = failure.actual;
                    reason = failure.what + ": expected " + toJson(expected) + ", got " + toJson(actual);
                } catch (Throwable error) { // an error in a case is its failure, never a skip
                    status = "fail";
                    reason = describe(error);
                }
            }
            String failure = null;
            if (fault != null && status.equals("fail")) {
                failure = reason;
                status = "known-fault";
                reason = (String) fault.get("reason");
            } else if (fault != null && status.equals("pass")) {
                status = "fail";
                reason = "declared a known fault in known-faults.json, but it passed: narrow or remove the entry";
            }
            write(name, status, reason, expected, actual, failure);
        }

        /** Runs functions[export](case) for every case of the table, each as EXPORT/NAME. */
        void runTable(Map<String, TableCase> functions) {
            for (Map.Entry<String, Object> export : object(table.get("cases")).entrySet()) {
                TableCase function = functions.get(export.getKey());
                for (Object item : list(export.getValue())) {
                    Map<String, Object> kase = new CaseKeys(object(item));
                    run(export.getKey() + "/" + kase.get("name"), () -> {
                        if (function == null) {
                            throw new UnsupportedOperationException("this runner has no code for " + export.getKey());
                        }
                        function.run(kase);
                    });
                }
            }
        }

        private void write(String name, String status, String reason, Object expected, Object actual,
                           String failure) {
            counts.merge(status, 1, Integer::sum);
            if (!status.equals("pass")) {
                String label = switch (status) {
                case "fail" -> "FAIL";
                case "skip" -> "SKIP";
                default -> "KNOWN FAULT";
                };
                String shown = failure == null ? reason : reason + " (here: " + failure.lines().findFirst().orElse("") + ")";
                say(label + " " + ffi + ": " + name + (shown.isEmpty() ? "" : ": " + shown));
            }
            if (results != null) {
                Map<String, Object> line = new LinkedHashMap<>();
                line.put("ffi", ffi);
                line.put("ffi_version", version);
                line.put("abi", abi);
                line.put("case", name);
                line.put("status", status);
                line.put("reason", reason.stripTrailing());
                if (status.equals("fail") || status.equals("known-fault")) {
                    line.put("expected", plain(expected));
                    line.put("actual", plain(actual));
                }
                if (failure != null) {
                    line.put("failure", failure.stripTrailing());
                }
                try {
                    results.write(toJson(line) + "\n");
                } catch (IOException error) {
                    throw new java.io.UncheckedIOException(error);
                }
            }
        }

        /** Declared skips and known faults that name no case run here fail; prints the summary. */
        int finish() throws IOException {
            for (String name : skips.keySet()) {
                if (!ran.contains(name)) {
                    write(name, "fail", "the skip table names a case this runner does not have", null, null, null);
                }
            }
            for (Map<String, Object> fault : known) {
                String pattern = (String) fault.get("case");
                if (ran.stream().noneMatch(name -> namesCase(pattern, name))) {
                    write(pattern, "fail", "known-faults.json names a case this runner does not have", null, null,
                          null);
                }
            }
            if (results != null) {
                results.close();
            }
            String summary = counts.get("pass") + " passed, " + counts.get("fail") + " failed";
            summary += counts.get("skip") > 0 ? ", " + counts.get("skip") + " skipped" : "";
            summary += counts.get("known-fault") > 0 ? ", " + counts.get("known-fault") + " known faults" : "";
            say(summary);
            return counts.get("fail") > 0 ? 1 : 0;
        }
    }

    /** Printed at once: the library writes to the same descriptor between these lines. */
    static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    /** An error and the runner's line it came from. */
    static String describe(Throwable error) {
        while (error.getCause() != null
               && (error instanceof java.lang.reflect.InvocationTargetException
                   || error instanceof java.lang.reflect.UndeclaredThrowableException)) {
            error = error.getCause();
        }
        String where = "";
        for (StackTraceElement frame : error.getStackTrace()) {
            String file = frame.getFileName();
            if (file != null && (file.endsWith("Runner.java") || file.startsWith("Ffiref")
                                 || file.equals("RunnerSupport.java"))) {
                where = "\n  at " + file + ":" + frame.getLineNumber();
                break;
            }
        }
        return error + where;
    }

    // ---------------------------------------------------------------- layout

    /** What a binding declares, compared with the layout JSON by layoutCases. */
    interface Declarations {
        ByteOrder byteOrder();

        long pointerSize();

        long wcharSize();

        /** {size, alignment} of a declared record; null when it is not declared. */
        long[] record(String name);

        /** {offset, size} of a field, path reaching into members ("content.intValue"); null when undeclared. */
        long[] field(String record, String path);

        /** The record's top-level field names. */
        List<String> fields(String record);

        long bitSize();

        /** The size of two BitStructure records in an array. */
        long bitStride();

        /** The bytes of a BitStructure with these values, from the binding's encoder. */
        byte[] bitImage(Map<String, Object> values);

        /** What the library's calculateSunFromBitStructure returns for these bytes. */
        int bitSum(byte[] image);

        /** The bytes of a record with these field values (paths may reach into members). */
        byte[] write(String record, Map<String, Object> values);
    }

    /**
     * The bytes a bit-field record holds for values, from the layout JSON's segments: each
     * field's bits go most significant first into its segments, each segment from its high
     * bit down to its low bit.
     */
    static byte[] segmentsImage(Map<String, Object> fields, Map<String, Object> values, int size) {
        byte[] image = new byte[size];
        for (Map.Entry<String, Object> entry : values.entrySet()) {
            Map<String, Object> field = object(fields.get(entry.getKey()));
            long value = ((Number) entry.getValue()).longValue();
            int remaining = integer(field.get("width"));
            for (Object item : list(field.get("segments"))) {
                Map<String, Object> segment = object(item);
                for (int bit = integer(segment.get("high_bit")); bit >= integer(segment.get("low_bit")); bit--) {
                    remaining--;
                    if (((value >> remaining) & 1) != 0) {
                        image[integer(segment.get("byte"))] |= (byte) (1 << bit);
                    }
                }
            }
        }
        return image;
    }

    private static List<Long> pair(long[] values) {
        return values == null ? List.of() : List.of(values[0], values[1]);
    }

    /** The binding's declarations against the layout JSON, as cases layout/.... */
    static void layoutCases(Runner runner, Declarations declared) {
        Map<String, Object> layout = runner.layout;
        runner.run("layout/byte_order", () -> expect("byte_order",
            declared.byteOrder() == ByteOrder.BIG_ENDIAN ? "big" : "little", layout.get("byte_order")));
        runner.run("layout/pointer_size",
                   () -> expect("pointer_size", declared.pointerSize(), layout.get("pointer_size")));
        runner.run("layout/wchar_size", () -> expect("wchar_size", declared.wcharSize(), layout.get("wchar_size")));
        Map<String, Object> records = object(layout.get("records"));
        for (Map.Entry<String, Object> entry : records.entrySet()) {
            String name = entry.getKey();
            if (name.equals("BitStructure")) {
                continue;
            }
            Map<String, Object> record = object(entry.getValue());
            runner.run("layout/" + name, () -> {
                long[] mine = declared.record(name);
                if (mine == null) {
                    throw new CheckFailed("declared", name, null);
                }
                expect("size", mine[0], record.get("size"));
                expect("alignment", mine[1], record.get("alignment"));
                Map<String, Object> wanted = new LinkedHashMap<>();
                Map<String, Object> got = new LinkedHashMap<>();
                for (Map.Entry<String, Object> field : object(record.get("fields")).entrySet()) {
                    Map<String, Object> place = object(field.getValue());
                    wanted.put(field.getKey(), List.of(place.get("offset"), place.get("size")));
                    got.put(field.getKey(), pair(declared.field(name, field.getKey())));
                }
                for (String field : declared.fields(name)) {
                    got.putIfAbsent(field, pair(declared.field(name, field)));
                }
                expect("fields", got, wanted);
            });
        }

        Map<String, Object> bits = object(records.get("BitStructure"));
        Map<String, Object> bitFields = object(bits.get("fields"));
        int bitSize = integer(bits.get("size"));
        runner.run("layout/BitStructure", () -> {
            expect("size", declared.bitSize(), bitSize);
            expect("array stride", declared.bitStride(), 2 * bitSize);
        });
        for (Map.Entry<String, Object> entry : bitFields.entrySet()) {
            String field = entry.getKey();
            int width = integer(object(entry.getValue()).get("width"));
            runner.run("layout/BitStructure." + field, () -> {
                long largest = (1L << width) - 1;
                for (long value : new long[] {largest, (0b1011010011 & largest) | 1}) {
                    Map<String, Object> values = Map.of(field, value);
                    expect(field + "=" + value + " image", declared.bitImage(values),
                           segmentsImage(bitFields, values, bitSize));
                }
            });
        }

        List<Object> samples = layout.containsKey("samples") ? list(layout.get("samples")) : List.of();
        for (int index = 0; index < samples.size(); index++) {
            Map<String, Object> sample = object(samples.get(index));
            runner.run("layout/sample-" + index, () -> {
                Map<String, Object> values = object(sample.get("values"));
                byte[] wanted = hexBytes((String) sample.get("bytes"));
                if (sample.get("record").equals("BitStructure")) {
                    byte[] image = declared.bitImage(values);
                    expect("image", image, wanted);
                    if (sample.containsKey("sum")) {
                        expect("sum", declared.bitSum(image), sample.get("sum"));
                    }
                } else {
                    expect("image", declared.write((String) sample.get("record"), values), wanted);
                }
            });
        }
    }
}
