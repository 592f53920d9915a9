#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs the case table through the cffi binding (ffiref_cffi.py, ABI mode),
one result per case.

usage: python3 cffi_runner.py --library PATH --layout PATH --cases PATH [--results PATH]
                              [--known-faults PATH]
"""
import locale
import sys

import cffi

import ffiref_cffi as binding
from ffiref_cffi import ffi
from runner_support import (Runner, arguments, assign, capture_stdout, double, expect, expect_double,
                            expect_read_back, hex_bytes, layout_cases, narrow)

# What cffi cannot express, with the reason: nothing so far.
SKIPS = {}

libc_ffi = cffi.FFI()
libc_ffi.cdef("int fflush(void *stream);")
libc = libc_ffi.dlopen(None)


def c_flush():
    libc.fflush(libc_ffi.NULL)


def address(pointer):
    return int(ffi.cast("uintptr_t", pointer))


def image(cdata):
    return bytes(ffi.buffer(cdata))


def write(record_type, values):
    record = ffi.new(record_type + " *")
    for path, value in values.items():
        assign(record, path, value)
    return image(record)


def bit_record(values):
    record = ffi.new("BitStructure *")
    for name, value in values.items():
        setattr(record, name, value)
    return record


def field(record_type, path):
    """(offset, size) of a field, path reaching into members; None when undeclared."""
    kind, offset = ffi.typeof(record_type), 0
    for name in path.split("."):
        fields = dict(kind.fields or [])
        if name not in fields:
            return None
        offset += fields[name].offset
        kind = fields[name].type
    return offset, ffi.sizeof(kind)


RECORDS = ("SampleStructure", "UnionStructure", "KeyValueStructure", "LinkedStructure")


def main():
    options = arguments(__doc__.split("\n")[0])
    lib = binding.load(options.library)
    runner = Runner("cffi", cffi.__version__, options, SKIPS)
    # Python sets LC_CTYPE from the environment; the convert cases hold in C.
    locale.setlocale(locale.LC_CTYPE, "C")

    for name in runner.table["exports"]:
        # Every declared name is looked up in the library on first access.
        runner.case(f"exports/{name}", lambda name=name: getattr(lib, name))

    layout_cases(runner, {
        "byte_order": sys.byteorder, "pointer_size": ffi.sizeof("void *"), "wchar_size": ffi.sizeof("wchar_t"),
        "records": {name: {"size": ffi.sizeof(name), "alignment": ffi.alignof(name)} for name in RECORDS},
        "field": field,
        "fields": lambda record: [name for name, _ in ffi.typeof(record).fields],
        "bit_size": ffi.sizeof("BitStructure"), "bit_stride": ffi.sizeof("BitStructure[2]"),
        "bit_image": lambda values: image(bit_record(values)),
        "bit_sum": lambda raw: lib.calculateSunFromBitStructure(ffi.from_buffer("BitStructure *", bytearray(raw))),
        "write": write})

    def sum_std_call(case):
        expect("result", lib.sumStdCall(case["a"], case["b"]), case["expect"])

    def print_string(case):
        text = narrow(case, "text")
        result, written = capture_stdout(c_flush, lambda: lib.printStringCdeclCall(text))
        expect("stdout", written, narrow(case, "stdout"))
        expect("result is not negative", result >= 0, True)

    def global_data(case):
        initial = case["initial"].encode() + b"\0"
        expect("initial", ffi.unpack(lib._data, case["size"]), initial)
        expect("address modulo alignment", address(lib._data) % case["alignment"], 0)
        written = case["write"].encode() + b"\0"
        try:
            ffi.memmove(lib._data, written, len(written))
            expect("after a write", ffi.string(lib._data), case["write"].encode())
        finally:
            ffi.memmove(lib._data, initial, len(initial))
        expect("restored", ffi.unpack(lib._data, case["size"]), initial)

    def copy_sample(case):
        if "bytes" in case:
            raw = hex_bytes(case["bytes"])
            # Odd addresses on both sides, guard bytes around the destination.
            memory = ffi.new("unsigned char[80]", [0x5A] * 80)
            ffi.memmove(memory + 1, raw, len(raw))
            source, destination = ffi.cast("SampleStructure *", memory + 1), ffi.cast("SampleStructure *", memory + 41)
            lib.copySampleStructure(source, destination)
            expect("copy with the bytes around it", bytes(ffi.buffer(memory + 40, 38)), b"\x5a" + raw + b"\x5a")
            lib.copySampleStructure(destination, destination)
            expect("copied onto itself", bytes(ffi.buffer(memory + 41, 36)), raw)
            return
        source = ffi.new("SampleStructure *")
        for name, value in case["fields"].items():
            assign(source, name, value)
        expect("image", image(source), runner.image(case["image"]))
        destination = ffi.new("SampleStructure *")
        lib.copySampleStructure(source, destination)
        expect("copy", image(destination), image(source))
        expect_read_back(destination, case["fields"])

    def copy_union(case):
        source = ffi.new("UnionStructure *", {"tag": case["tag"]})
        member, value = case["member"], case["value"]
        assign(source.content, member, value)
        expect("image", image(source), runner.image(case["image"]))
        destination = ffi.new("UnionStructure *")
        lib.copyUnionStructure(source, destination)
        expect("copy", image(destination), image(source))
        expect("tag read back", destination.tag, case["tag"])
        expect_read_back(destination.content, {member: value})

    def bit_sum(case):
        if "values" not in case:
            # The record as the first 3 bytes before a 0xFF byte.
            memory = ffi.new("unsigned char[4]", list(runner.image(case["image"]) + b"\xff"))
            expect("sum", lib.calculateSunFromBitStructure(ffi.cast("BitStructure *", memory)), case["sum"])
            return
        record = bit_record(case["values"])
        expect("image", image(record), runner.image(case["image"]))
        expect("read back", {name: getattr(record, name) for name in case["values"]}, case["values"])
        expect("sum", lib.calculateSunFromBitStructure(record), case["sum"])

    def fill_key_value(case):
        key = ffi.new("int32_t *", 0)
        record = ffi.new("KeyValueStructure *", {"key": key})
        lib.fillKeyValueStructure(record)
        expect("key", key[0], case["key"])
        expect("key pointer kept", address(record.key), address(key))
        expect("text", ffi.string(record.value), case["text"].encode())
        text = address(record.value)
        lib.fillKeyValueStructure(record)
        expect("text address on a second call", address(record.value), text)

    def find_value(case):
        keys = [ffi.new("int32_t *", k) for k in case["keys"]]
        texts = [ffi.new("char[]", f"value {i}".encode()) for i in range(len(keys))]
        records = ffi.new("KeyValueStructure[]", [{"key": k, "value": t} for k, t in zip(keys, texts)])
        found = lib.findValueByKey(records, case["count"], case["key"])
        wanted = 0 if case["expect"] is None else address(texts[case["expect"]])
        expect("value pointer", address(found), wanted)

    def fill_linked(case):
        head = ffi.new("LinkedStructure *", {"value": -1})
        lib.fillLinkedStructures(head)
        values, nodes, node = [head.value], [], head
        while node.next != ffi.NULL:
            node = node.next
            nodes.append(node)
            values.append(node.value)
        for node in nodes:
            lib._ZdlPv(node)
        expect("values", values, case["values"])

    def find_minimum(case):
        array = ffi.new("double[]", [double(v) for v in case["array"]])
        expect_double("result", lib.findMinimum(array, case["count"]), case["expect"])

    def remove_duplicates(case):
        array = ffi.new("double[]", [double(v) for v in case["array"]])
        before = image(array)
        count = ffi.new("int32_t *", case["count"])
        lib.removeDuplicates(array, count)
        if case["expect"] is None:
            expect("count", count[0], case["count"])
            expect("array", image(array), before)
            return
        expected = case["expect"]
        expect("count", count[0], len(expected))
        for index, value in enumerate(expected):
            expect_double(f"element {index}", array[index], value)
        tail = 8 * max(case["count"], 0)
        expect("elements from the entry count on", image(array)[tail:], before[tail:])

    # A Python exception cannot cross the library: cffi reports it and the
    # callback returns 0. The callbacks record what they saw instead.
    def calculate_sum(case):
        seen = []

        @ffi.callback("CalculateSumCallback")
        def add(operand):
            seen.append(operand)
            return (operand + case["add"] + 2**31) % 2**32 - 2**31

        expect("result", lib.calculateSum(add, case["operand"]), case["expect"])
        expect("callback arguments", seen, [case["operand"]])

    def create_array(case):
        seen = []
        array = ffi.new("int32_t[3]", case["args"])

        @ffi.callback("CreateArrayCallback")
        def create(first, second, third, slot):
            seen.append([first, second, third, slot[0] != ffi.NULL])
            if case["store"]:
                slot[0] = array

        result = lib.createArray(*case["args"], create)
        expect("callback arguments and slot set", seen, [[*case["args"], False]])
        expect("result", address(result), address(array) if case["store"] else 0)
        expect("array", list(array), case["args"])

    def fill_array(case):
        seen = []

        @ffi.callback("FillArrayCallback")
        def fill(start, count, array):
            seen.append([start, count])
            for index, value in enumerate(case["store"]):
                array[index] = value

        result, written = capture_stdout(c_flush, lambda: lib.fillArray(case["start"], case["count"], fill))
        expect("callback arguments", seen, [[case["start"], case["count"]]])
        expect("stdout", written, case["stdout"].encode())
        expect("result", result, case["expect"])

    def remove_duplicates_from_string(case):
        text = narrow(case, "input")
        source = ffi.new("char[]", text)
        output = ffi.new("char **", ffi.cast("char *", 1))  # whatever is there is overwritten
        lib.removeDuplicatesFromString(source, output)
        result = ffi.string(output[0])
        lib._ZdaPv(output[0])  # new char[] in the library, delete[] here
        expect("result", result, narrow(case, "expect"))
        expect("input", image(source), text + b"\0")

    buffers = {}

    def find_longest(case):
        found = lib.findLongest(binding.wide_list(case["list"]))
        expect("result", ffi.string(found), case["expect"])
        expect("the address of every call's result", address(found), buffers.setdefault("first", address(found)))

    def convert(case):
        expected = b"".join(text.encode() + b"\0" for text in case["expect"]) + b"\xaa"
        output = ffi.new("char[]", b"\xaa" * (len(expected) + 3))
        lib.convert(binding.wide_list(case["list"]), output)
        expect("output", ffi.unpack(output, len(expected)), expected)

    runner.run_table({
        "sumStdCall": sum_std_call, "printStringCdeclCall": print_string, "_data": global_data,
        "copySampleStructure": copy_sample, "copyUnionStructure": copy_union,
        "calculateSunFromBitStructure": bit_sum, "fillKeyValueStructure": fill_key_value,
        "findValueByKey": find_value, "fillLinkedStructures": fill_linked, "findMinimum": find_minimum,
        "removeDuplicates": remove_duplicates, "calculateSum": calculate_sum, "createArray": create_array,
        "fillArray": fill_array, "removeDuplicatesFromString": remove_duplicates_from_string,
        "findLongest": find_longest, "convert": convert})
    return runner.finish()


if __name__ == "__main__":
    sys.exit(main())
