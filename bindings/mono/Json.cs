// SPDX-License-Identifier: MIT
//
// The runner's JSON: the case table, the layout data and the known faults
// read with Mono's System.Json (package libmono-system-json4.0-cil), the
// results written by hand.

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
            return Plain(System.Json.JsonValue.Parse(text));
        }

        // System.Json keeps an integer as int or long and a fraction as decimal, which
        // hold the digits as written: its text, not a cast to double, keeps the double
        // bit-exact. A zero with a fraction comes back as 0 (-0.0 too, which is why the
        // table writes that one as "-0").
        static object Plain(System.Json.JsonValue value)
        {
            if (value == null)
                return null;
            switch (value.JsonType)
            {
            case System.Json.JsonType.Object:
                var record = new JsonObject();
                foreach (KeyValuePair<string, System.Json.JsonValue> entry in (System.Json.JsonObject)value)
                    record[entry.Key] = Plain(entry.Value);
                return record;
            case System.Json.JsonType.Array:
                var items = new List<object>();
                foreach (System.Json.JsonValue item in (System.Json.JsonArray)value)
                    items.Add(Plain(item));
                return items;
            case System.Json.JsonType.String:
                return (string)value;
            case System.Json.JsonType.Boolean:
                return (bool)value;
            default:
                return new JsonNumber(value.ToString());
            }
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
