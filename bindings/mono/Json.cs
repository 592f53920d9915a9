// SPDX-License-Identifier: MIT
//
// The runner's JSON: a reader and a writer for the case table, the layout
// data and the results. Mono's class library has no JSON reader of its own
// in mscorlib, the one assembly the runner needs at run time.

using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace FFIRef.Conformance
{
    // An object whose keys keep the order they were read in.
    sealed class JsonObject
    {
        readonly List<string> keys = new List<string>();
        readonly Dictionary<string, object> values = new Dictionary<string, object>();

        public IList<string> Keys { get { return keys; } }

        public bool Has(string key)
        {
            return values.ContainsKey(key);
        }

        public object this[string key]
        {
            get
            {
                object value;
                if (!values.TryGetValue(key, out value))
                    throw new KeyNotFoundException("missing key " + key);
                return value;
            }
            set
            {
                if (!values.ContainsKey(key))
                    keys.Add(key);
                values[key] = value;
            }
        }

        public object Get(string key, object fallback)
        {
            object value;
            return values.TryGetValue(key, out value) ? value : fallback;
        }
    }

    // A number as written: read as an integer or a double where it is used.
    sealed class JsonNumber
    {
        public readonly string Text;

        public JsonNumber(string text)
        {
            Text = text;
        }

        public bool IsInteger
        {
            get { return Text.IndexOfAny(new[] { '.', 'e', 'E' }) < 0; }
        }

        public long ToInt64()
        {
            long value;
            if (!IsInteger || !long.TryParse(Text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out value))
                throw new FormatException("not an integer: " + Text);
            return value;
        }

        public double ToDouble()
        {
            return double.Parse(Text, NumberStyles.Float, CultureInfo.InvariantCulture);
        }

        public override string ToString()
        {
            return Text;
        }
    }

    static class Json
    {
        // JsonObject, List<object>, string, JsonNumber, bool or null.
        public static object Parse(string text)
        {
            int at = 0;
            object value = Value(text, ref at);
            Space(text, ref at);
            if (at != text.Length)
                throw Error(text, at, "text after the value");
            return value;
        }

        static FormatException Error(string text, int at, string what)
        {
            return new FormatException("JSON at " + at + ": " + what);
        }

        static void Space(string text, ref int at)
        {
            while (at < text.Length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
                at++;
        }

        static void Expect(string text, ref int at, string word)
        {
            if (string.CompareOrdinal(text, at, word, 0, word.Length) != 0)
                throw Error(text, at, "expected " + word);
            at += word.Length;
        }

        static object Value(string text, ref int at)
        {
            Space(text, ref at);
            if (at >= text.Length)
                throw Error(text, at, "no value");
            switch (text[at])
            {
            case '{':
                return Object(text, ref at);
            case '[':
                return Array(text, ref at);
            case '"':
                return String(text, ref at);
            case 't':
                Expect(text, ref at, "true");
                return true;
            case 'f':
                Expect(text, ref at, "false");
                return false;
            case 'n':
                Expect(text, ref at, "null");
                return null;
            default:
                return Number(text, ref at);
            }
        }

        static JsonObject Object(string text, ref int at)
        {
            var result = new JsonObject();
            at++;
            Space(text, ref at);
            if (at < text.Length && text[at] == '}')
            {
                at++;
                return result;
            }
            for (;;)
            {
                Space(text, ref at);
                if (at >= text.Length || text[at] != '"')
                    throw Error(text, at, "expected a key");
                string key = String(text, ref at);
                Space(text, ref at);
                Expect(text, ref at, ":");
                if (result.Has(key))
                    throw Error(text, at, "key " + key + " twice");
                result[key] = Value(text, ref at);
                Space(text, ref at);
                if (at < text.Length && text[at] == ',')
                {
                    at++;
                    continue;
                }
                Expect(text, ref at, "}");
                return result;
            }
        }

        static List<object> Array(string text, ref int at)
        {
            var result = new List<object>();
            at++;
            Space(text, ref at);
            if (at < text.Length && text[at] == ']')
            {
                at++;
                return result;
            }
            for (;;)
            {
                result.Add(Value(text, ref at));
                Space(text, ref at);
                if (at < text.Length && text[at] == ',')
                {
                    at++;
                    continue;
                }
                Expect(text, ref at, "]");
                return result;
            }
        }

        // UTF-16 as C# holds it: \ud83d\ude00 stays the surrogate pair it is.
        static string String(string text, ref int at)
        {
            var result = new StringBuilder();
            at++;
            for (;;)
            {
                if (at >= text.Length)
                    throw Error(text, at, "unterminated string");
                char c = text[at++];
                if (c == '"')
                    return result.ToString();
                if (c < ' ')
                    throw Error(text, at, "control character in a string");
                if (c != '\\')
                {
                    result.Append(c);
                    continue;
                }
                if (at >= text.Length)
                    throw Error(text, at, "unterminated escape");
                char escape = text[at++];
                switch (escape)
                {
                case '"': result.Append('"'); break;
                case '\\': result.Append('\\'); break;
                case '/': result.Append('/'); break;
                case 'b': result.Append('\b'); break;
                case 'f': result.Append('\f'); break;
                case 'n': result.Append('\n'); break;
                case 'r': result.Append('\r'); break;
                case 't': result.Append('\t'); break;
                case 'u':
                    if (at + 4 > text.Length)
                        throw Error(text, at, "short \\u escape");
                    result.Append((char)int.Parse(text.Substring(at, 4), NumberStyles.AllowHexSpecifier,
                                                  CultureInfo.InvariantCulture));
                    at += 4;
                    break;
                default:
                    throw Error(text, at, "unknown escape \\" + escape);
                }
            }
        }

        static JsonNumber Number(string text, ref int at)
        {
            int start = at;
            while (at < text.Length && "+-0123456789.eE".IndexOf(text[at]) >= 0)
                at++;
            string number = text.Substring(start, at - start);
            double ignored;
            if (number.Length == 0 || number[0] == '+' ||
                !double.TryParse(number, NumberStyles.Float, CultureInfo.InvariantCulture, out ignored))
                throw Error(text, start, "not a value");
            return new JsonNumber(number);
        }

        public static string Write(object value)
        {
            var result = new StringBuilder();
            Write(result, value);
            return result.ToString();
        }

        static void Write(StringBuilder result, object value)
        {
            if (value == null)
            {
                result.Append("null");
            }
            else if (value is bool)
            {
                result.Append((bool)value ? "true" : "false");
            }
            else if (value is string)
            {
                WriteString(result, (string)value);
            }
            else if (value is int || value is long || value is uint || value is JsonNumber)
            {
                result.Append(Convert.ToString(value, CultureInfo.InvariantCulture));
            }
            else if (value is double)
            {
                result.Append(((double)value).ToString("R", CultureInfo.InvariantCulture));
            }
            else if (value is JsonObject)
            {
                var record = (JsonObject)value;
                result.Append('{');
                for (int i = 0; i < record.Keys.Count; i++)
                {
                    if (i > 0)
                        result.Append(", ");
                    WriteString(result, record.Keys[i]);
                    result.Append(": ");
                    Write(result, record[record.Keys[i]]);
                }
                result.Append('}');
            }
            else if (value is IEnumerable)
            {
                result.Append('[');
                bool first = true;
                foreach (object item in (IEnumerable)value)
                {
                    if (!first)
                        result.Append(", ");
                    first = false;
                    Write(result, item);
                }
                result.Append(']');
            }
            else
            {
                throw new ArgumentException("no JSON for " + value.GetType());
            }
        }

        static void WriteString(StringBuilder result, string text)
        {
            result.Append('"');
            foreach (char c in text)
            {
                switch (c)
                {
                case '"': result.Append("\\\""); break;
                case '\\': result.Append("\\\\"); break;
                case '\n': result.Append("\\n"); break;
                case '\r': result.Append("\\r"); break;
                case '\t': result.Append("\\t"); break;
                default:
                    if (c < ' ' || c > '~')
                        result.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                    else
                        result.Append(c);
                    break;
                }
            }
            result.Append('"');
        }
    }
}
