#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the case table through the ctypes binding (ffiref_ctypes.py), one
result per case.

usage: python3 ctypes_runner.py --library PATH --layout PATH --cases PATH [--results PATH]
                                [--known-faults PATH]
"""
import ctypes
import locale
import platform
import sys
from ctypes import POINTER, c_char, c_double, c_int32, c_uint8, c_void_p, c_wchar

import ffiref_ctypes as binding
from ffiref_ctypes import (BitStructure, CalculateSumCallback, CreateArrayCallback, FillArrayCallback,
                           KeyValueStructure, LinkedStructure, SampleStructure, UnionStructure)
from runner_support import (Runner, arguments, assign, capture_stdout, double, expect, expect_double,
                            expect_read_back, hex_bytes, layout_cases, narrow)

# What ctypes cannot express, with the reason: nothing so far.
SKIPS = {}

libc = ctypes.CDLL(None)
libc.fflush.argtypes = [c_void_p]


def c_flush():
    libc.fflush(None)


def address(pointer):
    return ctypes.cast(pointer, c_void_p).value


def write(record_type, values):
    record = record_type()
    for path, value in values.items():
        assign(record, path, value)
    return bytes(record)


def bit_record(values):
    record = BitStructure()
    for name, value in values.items():
        setattr(record, name, value)
    return record


def field(record_type, path):
    """(offset, size) of a field, path reaching into members; None when undeclared."""
    offset = 0
    for name in path.split("."):
        described = getattr(record_type, name, None)
        if not isinstance(described, type(SampleStructure.firstByte)):
            return None
        offset += described.offset
        record_type = dict((f[0], f[1]) for f in record_type._fields_)[name]
    return offset, described.size


RECORDS = {"SampleStructure": SampleStructure, "UnionStructure": UnionStructure,
           "KeyValueStructure": KeyValueStructure, "LinkedStructure": LinkedStructure}


def main():
    options = arguments(__doc__.split("\n")[0])
    lib = binding.load(options.library)
    runner = Runner("ctypes", platform.python_version(), options, SKIPS)
    # Python sets LC_CTYPE from the environment; the convert cases hold in C.
    locale.setlocale(locale.LC_CTYPE, "C")

    for name in runner.table["exports"]:
        # dlsym through the library's handle; a missing name raises ValueError.
        runner.case(f"exports/{name}", lambda name=name: c_char.in_dll(lib, name))

    layout_cases(runner, {
        "byte_order": sys.byteorder, "pointer_size": ctypes.sizeof(c_void_p), "wchar_size": ctypes.sizeof(c_wchar),
        "records": {name: {"size": ctypes.sizeof(r), "alignment": ctypes.alignment(r)} for name, r in RECORDS.items()},
        "field": lambda record, path: field(RECORDS[record], path),
        "fields": lambda record: [f[0] for f in RECORDS[record]._fields_],
        "bit_size": ctypes.sizeof(BitStructure), "bit_stride": ctypes.sizeof(BitStructure * 2),
        "bit_image": lambda values: bytes(bit_record(values)),
        "bit_sum": lambda image: lib.calculateSunFromBitStructure(BitStructure.from_buffer_copy(image)),
        "write": lambda record, values: write(RECORDS[record], values)})

    def sum_std_call(case):
        expect("result", lib.sumStdCall(case["a"], case["b"]), case["expect"])

    def print_string(case):
        text = narrow(case, "text")
        result, written = capture_stdout(c_flush, lambda: lib.printStringCdeclCall(text))
        expect("stdout", written, narrow(case, "stdout"))
        expect("result is not negative", result >= 0, True)

    def global_data(case):
        variable = binding.data(lib)
        initial = case["initial"].encode() + b"\0"
        expect("initial", variable.raw[:case["size"]], initial)
        expect("address modulo alignment", ctypes.addressof(variable) % case["alignment"], 0)
        try:
            variable.value = case["write"].encode()
            expect("after a write", binding.data(lib).value, case["write"].encode())
        finally:
            ctypes.memmove(variable, initial, len(initial))
        expect("restored", binding.data(lib).raw, initial)

    def copy_sample(case):
        if "bytes" in case:
            raw = hex_bytes(case["bytes"])
            # Odd addresses on both sides, guard bytes around the destination.
            memory = ctypes.create_string_buffer(b"\x5a" * 80)
            ctypes.memmove(ctypes.addressof(memory) + 1, raw, len(raw))
            lib.copySampleStructure(SampleStructure.from_buffer(memory, 1), SampleStructure.from_buffer(memory, 41))
            expect("copy with the bytes around it", memory.raw[40:78], b"\x5a" + raw + b"\x5a")
            lib.copySampleStructure(SampleStructure.from_buffer(memory, 41), SampleStructure.from_buffer(memory, 41))
            expect("copied onto itself", memory.raw[41:77], raw)
            return
        source = SampleStructure()
        for name, value in case["fields"].items():
            assign(source, name, value)
        expect("image", bytes(source), runner.image(case["image"]))
        destination = SampleStructure()
        lib.copySampleStructure(source, destination)
        expect("copy", bytes(destination), bytes(source))
        expect_read_back(destination, case["fields"])

    def copy_union(case):
        source = UnionStructure(tag=case["tag"])
        member, value = case["member"], case["value"]
        if member == "bytes":
            source.content.bytes = (c_uint8 * 4)(*value)
        else:
            assign(source.content, member, value)
        expect("image", bytes(source), runner.image(case["image"]))
        destination = UnionStructure()
        lib.copyUnionStructure(source, destination)
        expect("copy", bytes(destination), bytes(source))
        expect("tag read back", destination.tag, case["tag"])
        expect_read_back(destination.content, {member: value})

    def bit_sum(case):
        if "values" not in case:
            # The record as the last 3 bytes before a 0xFF byte.
            memory = ctypes.create_string_buffer(runner.image(case["image"]) + b"\xff", 4)
            expect("sum", lib.calculateSunFromBitStructure(BitStructure.from_buffer(memory)), case["sum"])
            return
        record = bit_record(case["values"])
        expect("image", bytes(record), runner.image(case["image"]))
        expect("read back", {name: getattr(record, name) for name in case["values"]}, case["values"])
        expect("sum", lib.calculateSunFromBitStructure(record), case["sum"])

    def fill_key_value(case):
        key = c_int32(0)
        record = KeyValueStructure(ctypes.pointer(key), None)
        lib.fillKeyValueStructure(record)
        expect("key", key.value, case["key"])
        expect("key pointer kept", address(record.key), ctypes.addressof(key))
        expect("text", record.value, case["text"].encode())
        text_address = c_void_p.from_buffer(record, KeyValueStructure.value.offset).value
        lib.fillKeyValueStructure(record)
        expect("text address on a second call", c_void_p.from_buffer(record, KeyValueStructure.value.offset).value,
               text_address)

    def find_value(case):
        keys = [c_int32(k) for k in case["keys"]]
        texts = [ctypes.create_string_buffer(f"value {i}".encode()) for i in range(len(keys))]
        records = (KeyValueStructure * len(keys))(
            *[KeyValueStructure(ctypes.pointer(k), ctypes.cast(t, ctypes.c_char_p)) for k, t in zip(keys, texts)])
        found = lib.findValueByKey(records, case["count"], case["key"])
        wanted = None if case["expect"] is None else ctypes.addressof(texts[case["expect"]])
        expect("value pointer", found, wanted)

    def fill_linked(case):
        head = LinkedStructure(-1, None)
        lib.fillLinkedStructures(head)
        values, nodes, node = [], [], head
        while True:
            values.append(node.value)
            if not node.next:
                break
            nodes.append(address(node.next))
            node = node.next.contents
        for node_address in nodes:
            lib._ZdlPv(node_address)
        expect("values", values, case["values"])

    def find_minimum(case):
        array = (c_double * len(case["array"]))(*map(double, case["array"]))
        expect_double("result", lib.findMinimum(array, case["count"]), case["expect"])

    def remove_duplicates(case):
        values = list(map(double, case["array"]))
        array = (c_double * len(values))(*values)
        before = bytes(array)
        count = c_int32(case["count"])
        lib.removeDuplicates(array, ctypes.byref(count))
        if case["expect"] is None:
            expect("count", count.value, case["count"])
            expect("array", bytes(array), before)
            return
        expected = case["expect"]
        expect("count", count.value, len(expected))
        for index, value in enumerate(expected):
            expect_double(f"element {index}", array[index], value)
        tail = 8 * max(case["count"], 0)
        expect("elements from the entry count on", bytes(array)[tail:], before[tail:])

    def calculate_sum(case):
        seen = []

        def add(operand):
            seen.append(operand)
            return (operand + case["add"] + 2**31) % 2**32 - 2**31

        callback = CalculateSumCallback(add)
        expect("result", lib.calculateSum(callback, case["operand"]), case["expect"])
        expect("callback arguments", seen, [case["operand"]])

    def create_array(case):
        seen = []
        array = (c_int32 * 3)(*case["args"])

        def create(first, second, third, slot):
            seen.append([first, second, third, bool(slot[0])])
            if case["store"]:
                slot[0] = ctypes.cast(array, POINTER(c_int32))

        callback = CreateArrayCallback(create)
        result = lib.createArray(*case["args"], callback)
        expect("callback arguments and slot set", seen, [[*case["args"], False]])
        expect("result", address(result), ctypes.addressof(array) if case["store"] else None)
        expect("array", list(array), case["args"])

    def fill_array(case):
        seen = []

        def fill(start, count, array):
            seen.append([start, count])
            for index, value in enumerate(case["store"]):
                array[index] = value

        callback = FillArrayCallback(fill)
        result, written = capture_stdout(c_flush, lambda: lib.fillArray(case["start"], case["count"], callback))
        expect("callback arguments", seen, [[case["start"], case["count"]]])
        expect("stdout", written, case["stdout"].encode())
        expect("result", result, case["expect"])

    def remove_duplicates_from_string(case):
        text = narrow(case, "input")
        source = ctypes.create_string_buffer(text)
        output = ctypes.cast(c_void_p(1), POINTER(c_char))  # whatever is there is overwritten
        lib.removeDuplicatesFromString(source, ctypes.byref(output))
        result = ctypes.string_at(output)
        lib._ZdaPv(output)  # new char[] in the library, delete[] here
        expect("result", result, narrow(case, "expect"))
        expect("input", source.raw, text + b"\0")

    buffers = {}

    def find_longest(case):
        found = lib.findLongest(binding.wide_list(case["list"]))
        expect("result", ctypes.wstring_at(found), case["expect"])
        expect("the address of every call's result", found, buffers.setdefault("first", found))

    def convert(case):
        expected = b"".join(text.encode() + b"\0" for text in case["expect"]) + b"\xaa"
        output = ctypes.create_string_buffer(b"\xaa" * (len(expected) + 3), len(expected) + 3)
        lib.convert(binding.wide_list(case["list"]), output)
        expect("output", output.raw[:len(expected)], expected)

    exports = {"sumStdCall": sum_std_call, "printStringCdeclCall": print_string, "_data": global_data,
               "copySampleStructure": copy_sample, "copyUnionStructure": copy_union,
               "calculateSunFromBitStructure": bit_sum, "fillKeyValueStructure": fill_key_value,
               "findValueByKey": find_value, "fillLinkedStructures": fill_linked, "findMinimum": find_minimum,
               "removeDuplicates": remove_duplicates, "calculateSum": calculate_sum, "createArray": create_array,
               "fillArray": fill_array, "removeDuplicatesFromString": remove_duplicates_from_string,
               "findLongest": find_longest, "convert": convert}
    runner.run_table(exports)
    return runner.finish()


if __name__ == "__main__":
    sys.exit(main())
