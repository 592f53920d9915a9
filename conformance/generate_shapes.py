#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes the call-shape library and everything that checks it from the shape
table (shapes.json), for one ABI:

  ffiref_shapes.h        the library's header: records, callback types, functions
  ffiref_shapes.c        the library: each function records what arrived and answers
  ffiref_shapes.map/.def its exports (a linker version script; the DLL's .def)
  shapes_runner.c        the compiled C caller, the reference runner
  shapes-cases.json      the cases: signatures, C declarations, the values each
                         call sends, and what must arrive and come back

usage: generate_shapes.py --table shapes.json --out DIR --abi TRIPLE --pointer-size 4|8
                          --char-signed 0|1 [--stdcall]

Values are made so that a wrong classification shows: every integer has its
sign bit set and a distinct byte in every byte of a call, 64-bit integers lie
above 2^53, floats are normal numbers with distinct bytes (the scalar
functions' extra cases add -0, NaN payloads, subnormals and infinities).
"""
import argparse
import copy
import json
import os
import struct
import sys

INTEGERS = {"int8_t": (1, True), "uint8_t": (1, False), "int16_t": (2, True), "uint16_t": (2, False),
            "int32_t": (4, True), "uint32_t": (4, False), "int64_t": (8, True), "uint64_t": (8, False)}
FLOATS = {"float": 4, "double": 8, "long double": 8}
SCALARS = list(INTEGERS) + ["bool", "char", "float", "double", "long double", "pointer", "size_t"]
C_NAMES = {"pointer": "void *"}
SEEN_NAME = "shapes_seen"
FNV_OFFSET, FNV_PRIME = 0xCBF29CE484222325, 0x100000001B3
MASK64 = (1 << 64) - 1


class Table:
    """The shape table with this ABI's facts: what each type is and holds."""

    def __init__(self, table, pointer_size, char_signed, stdcall):
        if table.get("format") != 1:
            sys.exit(f"generate_shapes.py: shape table format {table.get('format')!r}, not 1")
        self.records = table["records"]
        self.callbacks = table["callbacks"]
        self.functions = table["functions"]
        self.pointer_size = pointer_size
        self.char_signed = char_signed
        self.stdcall = stdcall

    def c_type(self, name):
        return C_NAMES.get(name, name)

    def integer(self, name):
        """(size, signed) of an integer-like scalar, else None."""
        if name in INTEGERS:
            return INTEGERS[name]
        if name in ("pointer", "size_t"):
            return self.pointer_size, False
        if name == "char":
            return 1, self.char_signed
        if name == "bool":
            return 1, False
        return None

    def members(self, record):
        """(name, type, count or None) of a record's members."""
        return [(m[0], m[1], m[2] if len(m) > 2 else None) for m in self.records[record]["members"]]

    def is_union(self, record):
        return self.records[record].get("union", False)

    def leaves(self, type_name, path):
        """(path, scalar type) of every value a type holds, in order: records member
        by member, arrays element by element, a union by its first member."""
        if type_name in SCALARS:
            return [(path, type_name)]
        members = self.members(type_name)
        if self.is_union(type_name):
            members = members[:1]
        out = []
        for name, member_type, count in members:
            if count is None:
                out += self.leaves(member_type, f"{path}.{name}")
            else:
                for index in range(count):
                    out += self.leaves(member_type, f"{path}.{name}[{index}]")
        return out

    def features(self, function):
        """What a runner may need to declare a skip for, by name."""
        found = set()
        types = list(function["args"]) + [function["result"]]
        if "fixed" in function:
            found.add("variadic")
        if function.get("convention") == "stdcall":
            found.add("stdcall")
        for type_name in list(types):
            if type_name in self.callbacks:
                found.add("callback")
                callback = self.callbacks[type_name]
                types += callback["args"] + [callback["result"]]
                if any(t in self.records for t in callback["args"] + [callback["result"]]):
                    found.add("callback-record")
        for type_name in types:
            if type_name in self.records:
                found.add("record")
                found |= self.record_features(type_name)
            if type_name == "long double":
                found.add("long-double")
        if function["result"] in self.records:
            found.add("record-result")
        return sorted(found)

    def record_features(self, record):
        found = set()
        if self.is_union(record):
            found.add("union")
        for _, member_type, count in self.members(record):
            if count is not None:
                found.add("array")
            if member_type in self.records:
                found.add("nested")
                found |= self.record_features(member_type)
        return found


class Counter:
    """Distinct bytes for one call: 1 to 0x7E, then again."""

    def __init__(self, start):
        self.value = start

    def next(self):
        self.value = self.value % 0x7E + 1
        return self.value


def designed_scalar(table, type_name, counter):
    """A value of a scalar type as the cases write it (see value_form)."""
    integer = table.integer(type_name)
    if type_name == "bool":
        counter.next()
        return True
    if integer:
        size, _ = integer
        raw = [0x80 | counter.next()] + [counter.next() for _ in range(size - 1)]
        return int.from_bytes(bytes(raw), "big")
    size = FLOATS[type_name]
    raw = [0x80 | counter.next()] + [counter.next() for _ in range(size - 1)]
    return "0x" + bytes(raw).hex().upper()


def designed(table, type_name, counter):
    """A value of any type: a record is a list of its members' values, an array
    member a list, a union a list holding its first member's value."""
    if type_name in SCALARS:
        return designed_scalar(table, type_name, counter)
    members = table.members(type_name)
    if table.is_union(type_name):
        members = members[:1]
    values = []
    for _, member_type, count in members:
        if count is None:
            values.append(designed(table, member_type, counter))
        else:
            values.append([designed(table, member_type, counter) for _ in range(count)])
    return values


def flat(table, type_name, value):
    """The scalar values of a value, in the order of Table.leaves."""
    if type_name in SCALARS:
        return [value]
    members = table.members(type_name)
    if table.is_union(type_name):
        members = members[:1]
    out = []
    for (_, member_type, count), member_value in zip(members, value):
        if count is None:
            out += flat(table, member_type, member_value)
        else:
            for element in member_value:
                out += flat(table, member_type, element)
    return out


def as_unsigned(table, type_name, value):
    """An integer-like value of the table (a number, a decimal string, a bool) as
    the unsigned number of its bits in its own width."""
    size, _ = table.integer(type_name)
    if isinstance(value, bool):
        value = int(value)
    return int(value) & ((1 << (8 * size)) - 1)


def value_form(table, type_name, value):
    """How the cases file writes a scalar: integers up to 32 bits and char (0 to
    255) as JSON numbers, wider integers, pointers and size_t as decimal
    strings (exact in every JSON reader), bool as true/false, floating point as
    the bits of its IEEE 754 value ("0x" and 8 or 16 hex digits; long double
    as a double's)."""
    if type_name == "bool":
        return bool(value)
    if type_name in FLOATS:
        return value
    unsigned = as_unsigned(table, type_name, value)
    size, signed = table.integer(type_name)
    if type_name == "char":
        return unsigned
    number = unsigned - (1 << (8 * size)) if signed and unsigned >> (8 * size - 1) else unsigned
    if size > 4 or type_name in ("pointer", "size_t"):
        return str(number)
    return number


def formed(table, type_name, value):
    """value_form through records."""
    if type_name in SCALARS:
        return value_form(table, type_name, value)
    members = table.members(type_name)
    if table.is_union(type_name):
        members = members[:1]
    out = []
    for (_, member_type, count), member_value in zip(members, value):
        if count is None:
            out.append(formed(table, member_type, member_value))
        else:
            out.append([formed(table, member_type, element) for element in member_value])
    return out


def seen_text(table, type_name, value):
    """How the library writes one scalar that arrived: integers widened to 64
    bits as C widens them (sign- or zero-extended), floats as their bits, a
    long double as the bits of the double it converts to; upper-case hex."""
    if type_name in FLOATS:
        digits = 8 if type_name == "float" else 16
        return value[2:].upper().rjust(digits, "0")
    size, signed = table.integer(type_name)
    unsigned = as_unsigned(table, type_name, value)
    if signed and unsigned >> (8 * size - 1):
        unsigned |= MASK64 & ~((1 << (8 * size)) - 1)
    return f"{unsigned:016X}"


def fnv(text):
    h = FNV_OFFSET
    for byte in text.encode():
        h = ((h ^ byte) * FNV_PRIME) & MASK64
    return h


def promote(table, type_name, value, promoted_from):
    """A variadic argument's value: made for the type it had before promotion
    (a float, a uint16_t), then passed as the promoted type."""
    if promoted_from in FLOATS:
        return "0x" + struct.pack(">d", struct.unpack(">f", bytes.fromhex(value[2:]))[0]).hex().upper()
    return value


def build_cases(table):
    """Every case: the function, the values sent, what must arrive (seen) and
    come back. A function's first case, main, has designed values; the table
    may add cases with values of its own (scalar functions only)."""
    cases = []
    for number, function in enumerate(table.functions):
        args = function["args"]
        promoted = {int(k): v for k, v in function.get("promoted", {}).items()}
        counter = Counter(number * 5)
        main_args = []
        for index, type_name in enumerate(args):
            if type_name in table.callbacks:
                main_args.append(None)
            elif index in promoted:
                raw = designed(table, promoted[index], counter)
                if promoted[index] not in FLOATS:
                    raw = value_form(table, promoted[index], raw)
                main_args.append(promote(table, type_name, raw, promoted[index]))
            else:
                main_args.append(designed(table, type_name, counter))
        main = {"args": main_args, "result": designed(table, function["result"], counter)}
        callback_type = next((t for t in args if t in table.callbacks), None)
        if callback_type:
            callback = table.callbacks[callback_type]
            main["callback"] = {"args": [designed(table, t, counter) for t in callback["args"]],
                                "result": designed(table, callback["result"], counter)}
        variants = [("main", main)]
        for name, given in function.get("cases", {}).items():
            variants.append((name, given))
        for name, values in variants:
            cases.append(make_case(table, function, name, values))
    return cases


def make_case(table, function, name, values):
    args = function["args"]
    case = {"name": f"{function['name']}/{name}", "function": function["name"]}
    case["args"] = [None if t in table.callbacks else formed(table, t, v) for t, v in zip(args, values["args"])]
    case["result"] = formed(table, function["result"], values["result"])
    leaves, seen = [], []
    if "callback" in values:
        callback = table.callbacks[next(t for t in args if t in table.callbacks)]
        sent = values["callback"]
        case["callback"] = {"args": [formed(table, t, v) for t, v in zip(callback["args"], sent["args"])],
                            "result": formed(table, callback["result"], sent["result"])}
        case["callback"]["leaves"] = [leaf for i, t in enumerate(callback["args"])
                                      for leaf, _ in table.leaves(t, f"a{i}")]
        for (leaf, leaf_type), value in zip(table.leaves(callback["result"], "result"),
                                            flat(table, callback["result"], sent["result"])):
            leaves.append(leaf)
            seen.append(seen_text(table, leaf_type, value))
    else:
        for index, (type_name, value) in enumerate(zip(args, values["args"])):
            for (leaf, leaf_type), leaf_value in zip(table.leaves(type_name, f"a{index}"),
                                                     flat(table, type_name, value)):
                leaves.append(leaf)
                seen.append(seen_text(table, leaf_type, leaf_value))
    case["leaves"] = leaves
    case["seen"] = " ".join(seen)
    case["result_leaves"] = [leaf for leaf, _ in table.leaves(function["result"], "result")]
    case["_raw"] = values
    return case


# ---- C ----------------------------------------------------------------------------------------

def c_literal(table, type_name, value):
    """A C expression of a scalar type with exactly the value's bits."""
    if type_name == "bool":
        return "true" if value else "false"
    if type_name == "float":
        return f"shapes_float(UINT32_C({value}))"
    if type_name == "double":
        return f"shapes_double(UINT64_C({value}))"
    if type_name == "long double":
        return f"(long double)shapes_double(UINT64_C({value}))"
    unsigned = as_unsigned(table, type_name, value)
    if type_name == "pointer":
        return f"(void *)(uintptr_t)UINT64_C(0x{unsigned:X})"
    return f"({table.c_type(type_name)})UINT64_C(0x{unsigned:X})"


def c_assign(table, type_name, target, value):
    """Statements that give target (an lvalue of type_name) the value."""
    if type_name in SCALARS:
        return [f"{target} = {c_literal(table, type_name, value)};"]
    members = table.members(type_name)
    if table.is_union(type_name):
        members = members[:1]
    out = []
    for (name, member_type, count), member_value in zip(members, value):
        if count is None:
            out += c_assign(table, member_type, f"{target}.{name}", member_value)
        else:
            for index, element in enumerate(member_value):
                out += c_assign(table, member_type, f"{target}.{name}[{index}]", element)
    return out


def c_record_lines(table, type_name, lvalue, call):
    """Statements that call call(scalar type, lvalue) for every leaf of lvalue."""
    out = []
    for leaf, leaf_type in table.leaves(type_name, lvalue):
        out.append(call(leaf_type, leaf))
    return out


def seen_call(table, leaf_type, lvalue):
    if leaf_type == "float":
        return f"shapes_record_float(&{lvalue});"
    if leaf_type == "double":
        return f"shapes_record_double(&{lvalue});"
    if leaf_type == "long double":
        return f"shapes_record_long_double(&{lvalue});"
    if leaf_type == "pointer":
        return f"shapes_record_bits((uint64_t)(uintptr_t){lvalue});"
    _, signed = table.integer(leaf_type)
    if signed:
        return f"shapes_record_bits((uint64_t)(int64_t){lvalue});"
    return f"shapes_record_bits((uint64_t){lvalue});"


def declaration(table, type_name, name):
    """A C declaration of name with type_name ("void *name" for a pointer)."""
    c_type = table.c_type(type_name)
    return f"{c_type}{name}" if c_type.endswith("*") else f"{c_type} {name}"


def params(table, function, named=True):
    args = function["args"]
    count = function.get("fixed", len(args))
    parts = [declaration(table, t, f"a{i}") if named else table.c_type(t) for i, t in enumerate(args[:count])]
    if "fixed" in function:
        parts.append("...")
    return ", ".join(parts) if parts else "void"


def convention(function, macro):
    return f" {macro}" if function.get("convention") == "stdcall" else ""


def record_typedef(table, name):
    keyword = "union" if table.is_union(name) else "struct"
    members = []
    for member, member_type, count in table.members(name):
        suffix = f"[{count}]" if count is not None else ""
        members.append(f"{declaration(table, member_type, member)}{suffix};")
    return f"typedef {keyword} {name} {{ {' '.join(members)} }} {name};"


def callback_typedef(table, name, stdcall_macro=""):
    callback = table.callbacks[name]
    args = ", ".join(table.c_type(t) for t in callback["args"])
    return f"typedef {table.c_type(callback['result'])} (*{name})({args});"


def prototype(table, function, macro):
    return f"{table.c_type(function['result'])}{convention(function, macro)} {function['name']}({params(table, function)})"


def header(table):
    lines = [
        "/* SPDX-License-Identifier: MIT */",
        "/* Generated by conformance/generate_shapes.py from conformance/shapes.json: do not edit. */",
        "/* The call shapes: a second library, beside libffiref, whose functions take and",
        "   return records by value, narrow integers, floats, long argument lists,",
        "   variadic arguments and callbacks. Each function records what arrived, which",
        "   shapes_seen() hands back as text; it is not reentrant. */",
        "#ifndef FFIREF_SHAPES_H", "#define FFIREF_SHAPES_H", "",
        "#include <stdbool.h>", "#include <stddef.h>", "#include <stdint.h>", "",
        "#if defined(_WIN32) && defined(__i386__)", "#define FFIREF_SHAPES_STDCALL __stdcall", "#else",
        "#define FFIREF_SHAPES_STDCALL", "#endif",
        "#if defined(_WIN32) && defined(FFIREF_SHAPES_BUILD)", "#define FFIREF_SHAPES_API __declspec(dllexport)",
        "#elif defined(_WIN32)", "#define FFIREF_SHAPES_API __declspec(dllimport)",
        "#else", "#define FFIREF_SHAPES_API __attribute__((visibility(\"default\")))", "#endif", "",
        "#ifdef __cplusplus", "extern \"C\" {", "#endif", ""]
    lines += [record_typedef(table, name) for name in table.records]
    lines.append("")
    lines += [callback_typedef(table, name) for name in table.callbacks]
    lines.append("")
    lines.append(f"/* What the last call received (for a callback function: what its callback returned). */")
    lines.append(f"FFIREF_SHAPES_API const char *{SEEN_NAME}(void);")
    lines += [f"FFIREF_SHAPES_API {prototype(table, f, 'FFIREF_SHAPES_STDCALL')};" for f in table.functions]
    lines += ["", "#ifdef __cplusplus", "}", "#endif", "#endif"]
    return "\n".join(lines) + "\n"


def cdef(table):
    """The declarations as a cdef-taking FFI (cffi, LuaJIT, PHP) reads them, with
    this ABI's conventions written out."""
    lines = [record_typedef(table, name) for name in table.records]
    lines += [callback_typedef(table, name) for name in table.callbacks]
    lines.append(f"const char *{SEEN_NAME}(void);")
    macro = "__stdcall" if table.stdcall else ""
    for function in table.functions:
        if function.get("convention") == "stdcall" and macro:
            lines.append(f"{prototype(table, function, macro)};")
        else:
            lines.append(f"{prototype(table, function, '').replace('  ', ' ')};")
    return "\n".join(lines) + "\n"


LIBRARY_PRELUDE = r"""/* SPDX-License-Identifier: MIT */
/* Generated by conformance/generate_shapes.py from conformance/shapes.json: do not edit. */
#define FFIREF_SHAPES_BUILD
#include "ffiref_shapes.h"

#include <stdarg.h>
#include <string.h>

/* What the last call received, one upper-case hex word per value, and its hash. */
static char shapes_text[SHAPES_TEXT_SIZE];
static size_t shapes_length;

static void shapes_start(void) { shapes_length = 0; shapes_text[0] = '\0'; }

static void shapes_record_hex(uint64_t bits, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  if (shapes_length > 0) shapes_text[shapes_length++] = ' ';
  for (int digit = digits - 1; digit >= 0; --digit) shapes_text[shapes_length++] = hex[(bits >> (4 * digit)) & 15];
  shapes_text[shapes_length] = '\0';
}

static void shapes_record_bits(uint64_t bits) { shapes_record_hex(bits, 16); }

/* Floating point goes by its bytes: no register move may quiet a NaN on the way. */
static void shapes_record_float(const float *value) {
  uint32_t bits;
  memcpy(&bits, value, sizeof bits);
  shapes_record_hex(bits, 8);
}

static void shapes_record_double(const double *value) {
  uint64_t bits;
  memcpy(&bits, value, sizeof bits);
  shapes_record_hex(bits, 16);
}

static void shapes_record_long_double(const long double *value) {
  double narrowed = (double)*value;
  shapes_record_double(&narrowed);
}

static uint64_t shapes_hash(void) {
  uint64_t hash = UINT64_C(0xCBF29CE484222325);
  for (size_t i = 0; i < shapes_length; ++i) hash = (hash ^ (unsigned char)shapes_text[i]) * UINT64_C(0x100000001B3);
  return hash;
}

static float shapes_float(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

static double shapes_double(uint64_t bits) {
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

/* A result that no case asked for: every byte changed by the hash of what arrived. */
static void shapes_mix(void *result, size_t size, uint64_t hash) {
  unsigned char *bytes = (unsigned char *)result;
  for (size_t i = 0; i < size; ++i) bytes[i] ^= (unsigned char)((hash >> (8 * (i % 8))) | 1);
}

FFIREF_SHAPES_API const char *shapes_seen(void) { return shapes_text; }
"""


def c_result_block(table, function, cases, result_var="result"):
    """Chooses the answer by the hash of what arrived: each case's own result
    when its arguments arrived exactly, else the first case's, mixed."""
    result_type = function["result"]
    lines = [f"  {declaration(table, result_type, result_var)};", "  switch (shapes_hash()) {"]
    for case in cases:
        lines.append(f"  case UINT64_C(0x{fnv(case['seen']):016X}):")
        lines += [f"    {s}" for s in c_assign(table, result_type, result_var, case["_raw"]["result"])]
        lines.append("    break;")
    lines.append("  default:")
    lines += [f"    {s}" for s in c_assign(table, result_type, result_var, cases[0]["_raw"]["result"])]
    if result_type == "bool":
        lines.append(f"    {result_var} = !{result_var};")
    else:
        lines.append(f"    shapes_mix(&{result_var}, sizeof {result_var}, shapes_hash());")
    lines.append("  }")
    return lines


def library(table, cases):
    by_function = {}
    for case in cases:
        by_function.setdefault(case["function"], []).append(case)
    longest = max(len(c["seen"]) for c in cases)
    body = [LIBRARY_PRELUDE.replace("SHAPES_TEXT_SIZE", str(longest + 18))]
    for function in table.functions:
        name, args = function["name"], function["args"]
        mine = by_function[name]
        lines = ["", f"FFIREF_SHAPES_API {prototype(table, function, 'FFIREF_SHAPES_STDCALL')} {{"]
        callback_index = next((i for i, t in enumerate(args) if t in table.callbacks), None)
        if "fixed" in function:
            fixed = function["fixed"]
            lines.append("  va_list rest;")
            lines.append(f"  va_start(rest, a{fixed - 1});")
            for index in range(fixed, len(args)):
                lines.append(f"  {declaration(table, args[index], f'a{index}')} = "
                             f"va_arg(rest, {table.c_type(args[index])});")
            lines.append("  va_end(rest);")
        if callback_index is not None:
            callback_type = args[callback_index]
            callback = table.callbacks[callback_type]
            sent = mine[0]["_raw"]["callback"]
            call_args = []
            for index, (type_name, value) in enumerate(zip(callback["args"], sent["args"])):
                lines.append(f"  {declaration(table, type_name, f'c{index}')};")
                lines += [f"  {s}" for s in c_assign(table, type_name, f"c{index}", value)]
                call_args.append(f"c{index}")
            lines.append(f"  {declaration(table, callback['result'], 'returned')} = "
                         f"a{callback_index}({', '.join(call_args)});")
            lines.append("  shapes_start();")
            lines += [f"  {s}" for s in c_record_lines(table, callback["result"], "returned",
                                                       lambda t, lv: seen_call(table, t, lv))]
        else:
            lines.append("  shapes_start();")
            for index, type_name in enumerate(args):
                lines += [f"  {s}" for s in c_record_lines(table, type_name, f"a{index}",
                                                           lambda t, lv: seen_call(table, t, lv))]
        lines += c_result_block(table, function, mine)
        lines.append("  return result;")
        lines.append("}")
        body += lines
    return "\n".join(body) + "\n"


def exports(table):
    names = [SEEN_NAME] + [f["name"] for f in table.functions]
    version_script = "{\n  global:\n" + "".join(f"    {n};\n" for n in names) + "  local: *;\n};\n"
    definition = "LIBRARY ffiref_shapes.dll\nEXPORTS\n" + "".join(f"    {n}\n" for n in names)
    return version_script, definition


# ---- the C reference runner ------------------------------------------------------------------

RUNNER_PRELUDE = r"""/* SPDX-License-Identifier: MIT */
/* Generated by conformance/generate_shapes.py from conformance/shapes.json: do not edit. */
/* The reference caller: makes every call of the cases in C, the way the
   library's own compiler makes it, and reports what it sent and got back in
   the runners' report format. Built with FFIREF_SHAPES_LINKED it calls the
   functions it was linked with; else it loads the library by path.
   usage: shapes_runner [--library PATH] [--shapes CASES] --report FILE [--after CASE] */
#include "ffiref_shapes.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/* A case's line, and what its callback received, are built in memory. */
struct text {
  char data[16384];
  size_t used;
};
static struct text line, received;
static struct text *out = &line;

static void put(const char *format, ...) {
  va_list values;
  va_start(values, format);
  int length = vsnprintf(out->data + out->used, sizeof out->data - out->used, format, values);
  va_end(values);
  if (length < 0 || (size_t)length >= sizeof out->data - out->used) {
    fprintf(stderr, "shapes_runner: a report line outgrew its buffer\n");
    exit(3);
  }
  out->used += (size_t)length;
}

static void put_bits(uint64_t bits, int digits) { put("\"0x%0*" PRIX64 "\"", digits, bits); }
static void put_float(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  put_bits(bits, 8);
}
static void put_double(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  put_bits(bits, 16);
}
static void put_signed(int64_t value, int quoted) { put(quoted ? "\"%" PRId64 "\"" : "%" PRId64, value); }
static void put_unsigned(uint64_t value, int quoted) { put(quoted ? "\"%" PRIu64 "\"" : "%" PRIu64, value); }

static float shapes_float(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}
static double shapes_double(uint64_t bits) {
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

#ifndef FFIREF_SHAPES_LINKED
static void *library;
/* Stores the address of the library's function name into slot, a function pointer. */
static void resolve(const char *name, void *slot, size_t size) {
#ifdef _WIN32
  FARPROC found = GetProcAddress((HMODULE)library, name);
#else
  void *found = dlsym(library, name);
#endif
  if (!found || size != sizeof found) {
    fprintf(stderr, "shapes_runner: %s not found in the library\n", name);
    exit(2);
  }
  memcpy(slot, &found, size);
}
#endif

static FILE *report;
"""


def c_put(table, type_name, lvalue):
    """Statements writing lvalue in value form to report."""
    if type_name in SCALARS:
        if type_name == "bool":
            return [f'put({lvalue} ? "true" : "false");']
        if type_name == "float":
            return [f"put_float({lvalue});"]
        if type_name in ("double", "long double"):
            return [f"put_double((double){lvalue});"]
        if type_name == "char":
            return [f"put_unsigned((unsigned char){lvalue}, 0);"]
        if type_name == "pointer":
            return [f"put_unsigned((uint64_t)(uintptr_t){lvalue}, 1);"]
        size, signed = table.integer(type_name)
        quoted = 1 if size > 4 or type_name == "size_t" else 0
        if signed:
            return [f"put_signed((int64_t){lvalue}, {quoted});"]
        return [f"put_unsigned((uint64_t){lvalue}, {quoted});"]
    members = table.members(type_name)
    if table.is_union(type_name):
        members = members[:1]
    out = ['put("[");']
    for position, (name, member_type, count) in enumerate(members):
        if position:
            out.append('put(", ");')
        if count is None:
            out += c_put(table, member_type, f"{lvalue}.{name}")
        else:
            out.append('put("[");')
            for index in range(count):
                if index:
                    out.append('put(", ");')
                out += c_put(table, member_type, f"{lvalue}.{name}[{index}]")
            out.append('put("]");')
    out.append('put("]");')
    return out


def runner(table, cases):
    out = [RUNNER_PRELUDE]
    # One pointer per function, from the link or from the loaded library.
    out.append("static struct {")
    out.append(f"  const char *(*{SEEN_NAME})(void);")
    for function in table.functions:
        conv = convention(function, "FFIREF_SHAPES_STDCALL")
        out.append(f"  {table.c_type(function['result'])}({conv} *{function['name']})({params(table, function, named=False)});")
    out.append("} call;")
    out.append("")
    out.append("static void find_functions(void) {")
    out.append("#ifdef FFIREF_SHAPES_LINKED")
    for name in [SEEN_NAME] + [f["name"] for f in table.functions]:
        out.append(f"  call.{name} = {name};")
    out.append("#else")
    for name in [SEEN_NAME] + [f["name"] for f in table.functions]:
        out.append(f"  resolve(\"{name}\", &call.{name}, sizeof call.{name});")
    out.append("#endif")
    out.append("}")
    # Callbacks: each writes what it received and returns the case's value.
    by_function = {c["function"]: c for c in cases}
    for function in table.functions:
        callback_type = next((t for t in function["args"] if t in table.callbacks), None)
        if not callback_type:
            continue
        callback = table.callbacks[callback_type]
        case = by_function[function["name"]]
        params_text = ", ".join(declaration(table, t, f"c{i}") for i, t in enumerate(callback["args"]))
        out.append("")
        out.append(f"static {table.c_type(callback['result'])} {function['name']}_callback({params_text}) {{")
        out.append("  out = &received;")
        out.append("  received.used = 0;")
        out.append('  put("[");')
        for index, type_name in enumerate(callback["args"]):
            if index:
                out.append('  put(", ");')
            out += [f"  {s}" for s in c_put(table, type_name, f"c{index}")]
        out.append('  put("]");')
        out.append("  out = &line;")
        out.append(f"  {declaration(table, callback['result'], 'result')};")
        out += [f"  {s}" for s in c_assign(table, callback["result"], "result", case["_raw"]["callback"]["result"])]
        out.append("  return result;")
        out.append("}")
    # One function per case.
    for number, case in enumerate(cases):
        function = next(f for f in table.functions if f["name"] == case["function"])
        out.append("")
        out.append(f"static void case_{number}(void) {{")
        call_args = []
        for index, (type_name, value) in enumerate(zip(function["args"], case["_raw"]["args"])):
            if type_name in table.callbacks:
                call_args.append(f"{function['name']}_callback")
                continue
            out.append(f"  {declaration(table, type_name, f'a{index}')};")
            out += [f"  {s}" for s in c_assign(table, type_name, f"a{index}", value)]
            call_args.append(f"a{index}")
        has_callback = any(t in table.callbacks for t in function["args"])
        out.append("  received.used = 0;")
        out.append(f"  {declaration(table, function['result'], 'result')} = call.{function['name']}({', '.join(call_args)});")
        out.append("  line.used = 0;")
        out.append(f"  put(\"{{\\\"case\\\": \\\"{case['name']}\\\", \\\"status\\\": \\\"called\\\", \\\"result\\\": \");")
        out += [f"  {s}" for s in c_put(table, function["result"], "result")]
        out.append(f"  put(\", \\\"seen\\\": \\\"%s\\\"\", call.{SEEN_NAME}());")
        if has_callback:
            out.append("  put(\", \\\"callback\\\": %.*s\", (int)received.used, received.data);")
        out.append("  fprintf(report, \"%.*s}\\n\", (int)line.used, line.data);")
        out.append("  fflush(report);")
        out.append("}")
    out.append("")
    out.append("static const struct { const char *name; void (*run)(void); } cases[] = {")
    for number, case in enumerate(cases):
        out.append(f"  {{\"{case['name']}\", case_{number}}},")
    out.append("};")
    out.append(RUNNER_MAIN)
    return "\n".join(out) + "\n"


RUNNER_MAIN = r"""
int main(int argc, char **argv) {
  const char *library_path = NULL, *report_path = NULL, *after = NULL;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--library") && i + 1 < argc) library_path = argv[++i];
    else if (!strcmp(argv[i], "--report") && i + 1 < argc) report_path = argv[++i];
    else if (!strcmp(argv[i], "--after") && i + 1 < argc) after = argv[++i];
    else if (!strcmp(argv[i], "--shapes") && i + 1 < argc) ++i; /* its cases are compiled in */
    else {
      fprintf(stderr, "usage: shapes_runner [--library PATH] [--shapes CASES] --report FILE [--after CASE]\n");
      return 2;
    }
  }
  if (!report_path) {
    fprintf(stderr, "shapes_runner: needs --report FILE\n");
    return 2;
  }
#ifdef FFIREF_SHAPES_LINKED
  (void)library_path;
  const char *how = "linked";
#else
  if (!library_path) {
    fprintf(stderr, "shapes_runner: needs --library PATH\n");
    return 2;
  }
#ifdef _WIN32
  library = (void *)LoadLibraryA(library_path);
#else
  library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
#endif
  if (!library) {
    fprintf(stderr, "shapes_runner: cannot load %s\n", library_path);
    return 2;
  }
  const char *how = "loaded by path";
#endif
  find_functions();
  report = fopen(report_path, "w");
  if (!report) {
    fprintf(stderr, "shapes_runner: cannot write %s\n", report_path);
    return 2;
  }
  fprintf(report, "{\"ffi_version\": \"%s (%s)\", \"skips\": {}}\n", __VERSION__, how);
  fflush(report);
  size_t first = 0;
  if (after) {
    while (first < sizeof cases / sizeof cases[0] && strcmp(cases[first].name, after)) ++first;
    ++first;
  }
  for (size_t i = first; i < sizeof cases / sizeof cases[0]; ++i) cases[i].run();
  fclose(report);
  return 0;
}
"""


# ---- the Rust caller -------------------------------------------------------------------------
# The same calls through Rust's own C ABI (extern "C" function pointers and
# #[repr(C)] records), compiled by each user space's rustc: no crate, the
# library found with the C library's dlopen. long double has no Rust type.

RUST_TYPES = {"int8_t": "i8", "uint8_t": "u8", "int16_t": "i16", "uint16_t": "u16", "int32_t": "i32",
              "uint32_t": "u32", "int64_t": "i64", "uint64_t": "u64", "bool": "bool", "char": "c_char",
              "float": "f32", "double": "f64", "pointer": "*mut c_void", "size_t": "usize"}


def rust_type(table, type_name):
    return RUST_TYPES.get(type_name, type_name)


def rust_value(table, type_name, value):
    """A Rust expression of type_name with exactly the value's bits."""
    if type_name in SCALARS:
        if type_name == "bool":
            return "true" if value else "false"
        if type_name == "float":
            return f"f32::from_bits({value})"
        if type_name == "double":
            return f"f64::from_bits({value})"
        unsigned = as_unsigned(table, type_name, value)
        size, _ = table.integer(type_name)
        if type_name == "pointer":
            return f"(0x{unsigned:X}u64 as usize) as *mut c_void"
        if type_name == "size_t":
            return f"0x{unsigned:X}u64 as usize"
        return f"0x{unsigned:X}u{8 * size} as {rust_type(table, type_name)}"
    members = table.members(type_name)
    fields = []
    for (name, member_type, count), member_value in zip(members[:1] if table.is_union(type_name) else members,
                                                        value):
        if count is None:
            fields.append(f"{name}: {rust_value(table, member_type, member_value)}")
        else:
            fields.append(f"{name}: [{', '.join(rust_value(table, member_type, v) for v in member_value)}]")
    return f"{type_name} {{ {', '.join(fields)} }}"


def rust_put(table, type_name, expression):
    """A Rust expression that is the value's text in the cases' form."""
    if type_name in SCALARS:
        if type_name == "bool":
            return f"format!(\"{{}}\", {expression})"
        if type_name == "float":
            return f"format!(\"\\\"0x{{:08X}}\\\"\", {expression}.to_bits())"
        if type_name == "double":
            return f"format!(\"\\\"0x{{:016X}}\\\"\", {expression}.to_bits())"
        if type_name == "char":
            return f"format!(\"{{}}\", {expression} as u8)"
        if type_name == "pointer":
            return f"format!(\"\\\"{{}}\\\"\", {expression} as usize)"
        size, _ = table.integer(type_name)
        if size > 4 or type_name == "size_t":
            return f"format!(\"\\\"{{}}\\\"\", {expression})"
        return f"format!(\"{{}}\", {expression})"
    members = table.members(type_name)
    parts = []
    for name, member_type, count in (members[:1] if table.is_union(type_name) else members):
        if count is None:
            parts.append(rust_put(table, member_type, f"{expression}.{name}"))
        else:
            elements = ", ".join(f"{{}}" for _ in range(count))
            values = ", ".join(rust_put(table, member_type, f"{expression}.{name}[{i}]") for i in range(count))
            parts.append(f"format!(\"[{elements}]\", {values})")
    inner = ", ".join("{}" for _ in parts)
    unsafe = "unsafe " if table.is_union(type_name) else ""
    return f"{unsafe}{{ format!(\"[{inner}]\", {', '.join(parts)}) }}"


def rust_runner(table, cases):
    usable = [f for f in table.functions if "long-double" not in table.features(f)]
    skipped = [f["name"] for f in table.functions if f not in usable]
    out = ["// SPDX-License-Identifier: MIT",
           "// Generated by conformance/generate_shapes.py from conformance/shapes.json: do not edit.",
           "// The call shapes through Rust's C ABI; writes a shape runner's report.",
           "// usage: shapes_runner --library PATH [--shapes CASES] --report FILE [--after CASE]",
           "#![allow(non_snake_case, non_camel_case_types, unused_unsafe, clippy::all)]",
           "use std::ffi::{c_void, CStr, CString};",
           "use std::io::Write;",
           "use std::os::raw::{c_char, c_int};",
           "use std::sync::Mutex;", "",
           "extern \"C\" {",
           "    fn dlopen(path: *const c_char, flags: c_int) -> *mut c_void;",
           "    fn dlsym(handle: *mut c_void, name: *const c_char) -> *mut c_void;",
           "}", ""]
    for name in table.records:
        keyword = "union" if table.is_union(name) else "struct"
        fields = []
        for member, member_type, count in table.members(name):
            kind = rust_type(table, member_type)
            fields.append(f"{member}: [{kind}; {count}]" if count is not None else f"{member}: {kind}")
        out.append(f"#[repr(C)]\n#[derive(Clone, Copy)]\n{keyword} {name} {{ {', '.join(fields)} }}")
    for name, callback in table.callbacks.items():
        args = ", ".join(rust_type(table, t) for t in callback["args"])
        out.append(f"type {name} = extern \"C\" fn({args}) -> {rust_type(table, callback['result'])};")
    out.append("")
    out.append("static RECEIVED: Mutex<String> = Mutex::new(String::new());")
    out.append("")
    by_function = {c["function"]: c for c in cases}
    for function in usable:
        callback_type = next((t for t in function["args"] if t in table.callbacks), None)
        if not callback_type:
            continue
        callback = table.callbacks[callback_type]
        case = by_function[function["name"]]
        params = ", ".join(f"c{i}: {rust_type(table, t)}" for i, t in enumerate(callback["args"]))
        shown = ", ".join("{}" for _ in callback["args"])
        values = ", ".join(rust_put(table, t, f"c{i}") for i, t in enumerate(callback["args"]))
        out.append(f"extern \"C\" fn {function['name']}_callback({params}) -> {rust_type(table, callback['result'])} {{")
        out.append(f"    *RECEIVED.lock().unwrap() = format!(\"[{shown}]\", {values});")
        out.append(f"    {rust_value(table, callback['result'], case['_raw']['callback']['result'])}")
        out.append("}")
    out.append("")
    out.append("/// Every case in the cases' order; None for one of a function Rust cannot declare.")
    out.append("fn cases(library: *mut c_void) -> Vec<(&'static str, Option<Box<dyn Fn() -> String>>)> {")
    out.append("    let find = |name: &str| -> *mut c_void {")
    out.append("        let name_text = CString::new(name).unwrap();")
    out.append("        let symbol = unsafe { dlsym(library, name_text.as_ptr()) };")
    out.append("        assert!(!symbol.is_null(), \"{} not found in the library\", name);")
    out.append("        symbol")
    out.append("    };")
    out.append(f"    let seen: extern \"C\" fn() -> *const c_char = unsafe {{ std::mem::transmute(find(\"{SEEN_NAME}\")) }};")
    out.append("    let seen = move || unsafe { CStr::from_ptr(seen()) }.to_string_lossy().into_owned();")
    out.append("    let mut all: Vec<(&'static str, Option<Box<dyn Fn() -> String>>)> = Vec::new();")
    for case in cases:
        name = case["name"]
        function = next(f for f in table.functions if f["name"] == case["function"])
        if function["name"] in skipped:
            out.append(f"    all.push((\"{name}\", None));")
            continue
        fixed = function.get("fixed", len(function["args"]))
        kinds = [rust_type(table, t) for t in function["args"][:fixed]] + (["..."] if "fixed" in function else [])
        signature = f"unsafe extern \"C\" fn({', '.join(kinds)}) -> {rust_type(table, function['result'])}"
        args = []
        for type_name, value in zip(function["args"], case["_raw"]["args"]):
            if type_name in table.callbacks:
                args.append(f"{function['name']}_callback as {type_name}")
            else:
                args.append(rust_value(table, type_name, value))
        callback = "true" if any(t in table.callbacks for t in function["args"]) else "false"
        out.append(f"    let f: {signature} = unsafe {{ std::mem::transmute(find(\"{function['name']}\")) }};")
        out.append("    let seen = seen.clone();")
        out.append(f"    all.push((\"{name}\", Some(Box::new(move || {{")
        out.append(f"        let result = unsafe {{ f({', '.join(args)}) }};")
        out.append(f"        let mut line = format!(\"{{{{\\\"case\\\": \\\"{name}\\\", \\\"status\\\": \\\"called\\\", "
                   f"\\\"result\\\": {{}}, \\\"seen\\\": \\\"{{}}\\\"\", {rust_put(table, function['result'], 'result')}, seen());")
        out.append(f"        if {callback} {{ line += &format!(\", \\\"callback\\\": {{}}\", RECEIVED.lock().unwrap()); }}")
        out.append("        line + \"}\"")
        out.append("    }))));")
    out.append("    all")
    out.append("}")
    out.append(RUST_MAIN)
    return "\n".join(out) + "\n"


RUST_MAIN = r"""
fn main() {
    let argv: Vec<String> = std::env::args().collect();
    let option = |name: &str| argv.iter().position(|a| a == name).map(|i| argv[i + 1].clone());
    let library_path = option("--library").expect("shapes_runner: needs --library PATH");
    let report_path = option("--report").expect("shapes_runner: needs --report FILE");
    let after = option("--after");
    let path_text = CString::new(library_path.clone()).unwrap();
    let library = unsafe { dlopen(path_text.as_ptr(), 2) };
    assert!(!library.is_null(), "shapes_runner: cannot load {}", library_path);
    let mut report = std::fs::File::create(&report_path).expect("shapes_runner: cannot write the report");
    let long_double = "Rust has no long double type (no f80 or f128 in the language)";
    writeln!(report, "{{\"ffi_version\": \"{}\", \"skips\": {{\"feature:long-double\": \"{}\"}}}}",
             env!("FFIREF_RUSTC_VERSION"), long_double).unwrap();
    report.flush().unwrap();
    let mut started = after.is_none();
    for (name, run) in cases(library).iter() {
        if !started {
            started = after.as_deref() == Some(*name);
            continue;
        }
        let line = match run {
            Some(run) => {
                *RECEIVED.lock().unwrap() = String::new();
                run()
            }
            None => format!("{{\"case\": \"{}\", \"status\": \"skip\", \"reason\": \"{}\"}}", name, long_double),
        };
        writeln!(report, "{}", line).unwrap();
        report.flush().unwrap();
    }
}
"""


def cases_file(table, cases, abi):
    functions = {}
    macro = "__stdcall" if table.stdcall else ""
    for function in table.functions:
        entry = {"result": function["result"], "args": function["args"],
                 "convention": function.get("convention", "cdecl"),
                 "features": table.features(function),
                 "c": prototype(table, function, macro if function.get("convention") == "stdcall" else "")
                 .replace("  ", " ") + ";"}
        if "fixed" in function:
            entry["fixed"] = function["fixed"]
            entry["promoted"] = function.get("promoted", {})
        functions[function["name"]] = entry
    records = {}
    for name, record in table.records.items():
        records[name] = {"kind": "union" if table.is_union(name) else "struct",
                         "members": [{"name": m, "type": t, **({"count": c} if c is not None else {})}
                                     for m, t, c in table.members(name)],
                         "c": record_typedef(table, name)}
    callbacks = {name: {**cb, "c": callback_typedef(table, name)} for name, cb in table.callbacks.items()}
    public = [{k: v for k, v in case.items() if not k.startswith("_")} for case in cases]
    return {"format": 1, "abi": abi, "pointer_size": table.pointer_size, "char_signed": table.char_signed,
            "stdcall": table.stdcall, "seen": SEEN_NAME, "cdef": cdef(table), "records": records,
            "callbacks": callbacks, "functions": functions, "cases": public}


def write(path, text):
    """Writes only what changed, so that a build compiles only what it must."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--abi", required=True)
    parser.add_argument("--pointer-size", type=int, choices=(4, 8), required=True)
    parser.add_argument("--char-signed", type=int, choices=(0, 1), required=True)
    parser.add_argument("--stdcall", action="store_true", help="the target has __stdcall (32-bit Windows)")
    options = parser.parse_args()
    with open(options.table, encoding="utf-8") as f:
        table = Table(json.load(f), options.pointer_size, bool(options.char_signed), options.stdcall)
    cases = build_cases(table)
    os.makedirs(options.out, exist_ok=True)
    version_script, definition = exports(table)
    outputs = {"ffiref_shapes.h": header(table), "ffiref_shapes.c": library(table, cases),
               "ffiref_shapes.map": version_script, "ffiref_shapes.def": definition,
               "shapes_runner.c": runner(table, cases), "shapes_runner.rs": rust_runner(table, cases),
               "shapes-cases.json": json.dumps(cases_file(table, cases, options.abi), indent=1) + "\n"}
    for name, text in outputs.items():
        write(os.path.join(options.out, name), text)


if __name__ == "__main__":
    main()
