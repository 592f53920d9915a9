// SPDX-License-Identifier: MIT
// What the Java shape runners (JnaShapes, FfmShapes) share: the command line,
// the cases (read with Gson through RunnerSupport), skips by pattern, values
// as the cases write them, and the report, one JSON line per case. A shape
// runner only makes the calls and reports; conformance/judge_shapes.py
// decides. Written for Java 17, the oldest JVM that runs it.
//
// A scalar travels between the cases and a runner's FFI as its bits in a long:
// integers as their two's complement value, floats and doubles as their IEEE
// 754 bits (Float.floatToRawIntBits, Double.doubleToRawLongBits), bool as 0
// or 1. bits() reads a value of the cases, shown() writes one.

import java.io.IOException;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;

final class ShapesSupport {
    private ShapesSupport() {}

    static final long FORMAT = 1;

    static final String USAGE = "--library PATH --shapes PATH --report PATH [--after CASE]";

    /** The command line and this ABI's cases. */
    record Options(String library, Map<String, Object> cases, String report, String after) {}

    static Options options(String runner, String[] args) throws IOException {
        Map<String, String> given = new LinkedHashMap<>();
        List<String> names = List.of("library", "shapes", "report", "after");
        for (int i = 0; i < args.length; i += 2) {
            String name = args[i].startsWith("--") ? args[i].substring(2) : "";
            if (!names.contains(name) || i + 1 >= args.length) {
                usage(runner, "unknown option or missing value: " + args[i]);
            }
            given.put(name, args[i + 1]);
        }
        for (String name : List.of("library", "shapes", "report")) {
            if (!given.containsKey(name)) {
                usage(runner, "--" + name + " is needed");
            }
        }
        Map<String, Object> cases = RunnerSupport.object(RunnerSupport.readJson(given.get("shapes")));
        if (!Long.valueOf(FORMAT).equals(cases.get("format"))) {
            System.err.println(runner + ": " + given.get("shapes") + ": format " + cases.get("format") + ", not " + FORMAT);
            System.exit(2);
        }
        return new Options(given.get("library"), cases, given.get("report"), given.get("after"));
    }

    private static void usage(String runner, String problem) {
        System.err.println(runner + ": " + problem);
        System.err.println("usage: java ... " + runner + " " + USAGE);
        System.exit(2);
    }

    /** One case's call: the fields result, seen and (for a callback function) callback. */
    interface Call {
        Map<String, Object> call(Map<String, Object> kase) throws Throwable;
    }

    /**
     * Writes the report: the version and the declared skips, then, in the cases' order from
     * --after on, one line per case (skip, called or error), each flushed as it is written.
     */
    static void run(Options options, String version, Map<String, String> skips, Call call) throws IOException {
        List<Object> todo = RunnerSupport.list(options.cases().get("cases"));
        if (options.after() != null) {
            int index = 0;
            while (index < todo.size() && !options.after().equals(name(todo.get(index)))) {
                index++;
            }
            if (index == todo.size()) {
                throw new IllegalArgumentException("--after " + options.after() + ": no such case");
            }
            todo = todo.subList(index + 1, todo.size());
        }
        try (Writer report = Files.newBufferedWriter(Path.of(options.report()), StandardCharsets.UTF_8)) {
            Map<String, Object> first = new LinkedHashMap<>();
            first.put("ffi_version", version);
            first.put("skips", new LinkedHashMap<String, Object>(skips));
            write(report, first);
            for (Object item : todo) {
                Map<String, Object> kase = RunnerSupport.object(item);
                Map<String, Object> line = new LinkedHashMap<>();
                line.put("case", name(kase));
                String pattern = skips.keySet().stream().filter(p -> matches(p, kase, options.cases()))
                                      .findFirst().orElse(null);
                if (pattern != null) {
                    line.put("status", "skip");
                    line.put("reason", skips.get(pattern));
                } else {
                    try {
                        Map<String, Object> called = call.call(kase);
                        line.put("status", "called");
                        line.putAll(called);
                    } catch (Throwable error) { // reported, never hidden: the judge fails the case
                        line.put("status", "error");
                        line.put("reason", String.valueOf(error));
                        System.err.println(line.get("case") + ":");
                        error.printStackTrace(); // where it came from, for whoever reads the log
                    }
                }
                write(report, line);
            }
        }
    }

    private static String name(Object kase) {
        return (String) RunnerSupport.object(kase).get("name");
    }

    private static void write(Writer report, Map<String, Object> line) throws IOException {
        report.write(RunnerSupport.toJson(line));
        report.write("\n");
        report.flush();
    }

    /** A skip's pattern: a case name, a glob (* and ?) or feature:NAME. */
    static boolean matches(String pattern, Map<String, Object> kase, Map<String, Object> cases) {
        if (pattern.startsWith("feature:")) {
            Map<String, Object> function = RunnerSupport.object(object(cases, "functions").get(kase.get("function")));
            return RunnerSupport.list(function.get("features")).contains(pattern.substring("feature:".length()));
        }
        StringBuilder regex = new StringBuilder();
        for (char c : pattern.toCharArray()) {
            regex.append(c == '*' ? ".*" : c == '?' ? "." : Pattern.quote(String.valueOf(c)));
        }
        return ((String) kase.get("name")).matches(regex.toString());
    }

    static Map<String, Object> object(Map<String, Object> parent, String key) {
        return RunnerSupport.object(parent.get(key));
    }

    // ---------------------------------------------------------------- types

    /** The members of a record whose values the cases write: a union's first, a struct's all. */
    static List<Map<String, Object>> written(Map<String, Object> record) {
        List<Map<String, Object>> members = new ArrayList<>();
        for (Object member : RunnerSupport.list(record.get("members"))) {
            members.add(RunnerSupport.object(member));
            if ("union".equals(record.get("kind"))) {
                break;
            }
        }
        return members;
    }

    /** An array member's element count, or 0 for a plain member. */
    static int count(Map<String, Object> member) {
        Object count = member.get("count");
        return count == null ? 0 : RunnerSupport.integer(count);
    }

    /**
     * Every type that a function's call involves: its arguments and result, the callbacks' own,
     * and the records' members, nested ones included.
     */
    static List<String> typesOf(Map<String, Object> cases, String function) {
        Map<String, Object> f = object(object(cases, "functions"), function);
        List<String> types = new ArrayList<>();
        List<String> todo = new ArrayList<>();
        todo.add((String) f.get("result"));
        RunnerSupport.list(f.get("args")).forEach(t -> todo.add((String) t));
        while (!todo.isEmpty()) {
            String type = todo.remove(0);
            if (types.contains(type)) {
                continue;
            }
            types.add(type);
            Map<String, Object> records = object(cases, "records");
            Map<String, Object> callbacks = object(cases, "callbacks");
            if (records.containsKey(type)) {
                RunnerSupport.list(object(records, type).get("members"))
                             .forEach(m -> todo.add((String) RunnerSupport.object(m).get("type")));
            } else if (callbacks.containsKey(type)) {
                todo.add((String) object(callbacks, type).get("result"));
                RunnerSupport.list(object(callbacks, type).get("args")).forEach(t -> todo.add((String) t));
            }
        }
        return types;
    }

    // ---------------------------------------------------------------- values

    /** A scalar of the cases as its bits: a number, a decimal string, true/false or "0x" and hex digits. */
    static long bits(Object value) {
        if (value instanceof Boolean flag) {
            return flag ? 1 : 0;
        }
        if (value instanceof Long number) {
            return number;
        }
        String text = (String) value;
        if (text.startsWith("0x")) {
            return Long.parseUnsignedLong(text.substring(2), 16);
        }
        return text.startsWith("-") ? Long.parseLong(text) : Long.parseUnsignedLong(text);
    }

    /**
     * A scalar's bits as the cases write a value of its type: the narrow integers as numbers of
     * their type's range (char 0 to 255), bool as true/false, 64-bit integers, pointers and
     * size_t as decimal strings, floating point as "0x" and its bits.
     */
    static Object shown(String type, long bits, int pointerSize) {
        return switch (type) {
        case "int8_t" -> (long) (byte) bits;
        case "uint8_t", "char" -> bits & 0xff;
        case "int16_t" -> (long) (short) bits;
        case "uint16_t" -> bits & 0xffff;
        case "int32_t" -> (long) (int) bits;
        case "uint32_t" -> bits & 0xffffffffL;
        case "int64_t" -> Long.toString(bits);
        case "uint64_t" -> Long.toUnsignedString(bits);
        case "pointer", "size_t" -> Long.toUnsignedString(pointerSize == 4 ? bits & 0xffffffffL : bits);
        // A bool byte other than 0 and 1 is shown as it is: the judge names it no bool.
        case "bool" -> (bits & 0xff) <= 1 ? (Object) ((bits & 0xff) == 1) : (Object) (bits & 0xff);
        case "float" -> String.format("0x%08X", bits & 0xffffffffL);
        case "double", "long double" -> String.format("0x%016X", bits);
        default -> throw new IllegalArgumentException("no scalar type: " + type);
        };
    }
}
