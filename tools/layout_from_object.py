#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes ffiref's layout JSON from the constants the compiler put in an object
file (layout_constants.c), without running anything built for the target.

usage: layout_from_object.py OBJCOPY OBJECT OUTPUT.json ABI-NAME

OBJCOPY is the target's objcopy (it reads the object's format, ELF or COFF).
The output has the format and the text of what layout_dump writes at run time.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

MAGIC = 0x46464C31  # "FFL1"

# The numbers of layout_constants.c in their order: each record's size and
# alignment, then offset and size of each field; UnionStructure's content is
# followed by offset and size of each member of its union.
RECORDS = [
    ("SampleStructure", ["firstByte", "halfword", "firstWord", "secondWord", "secondByte",
                         "thirdWord", "singleFloat", "firstDoubleword", "secondDoubleword"]),
    ("UnionStructure", ["tag", "content"]),
    ("KeyValueStructure", ["key", "value"]),
    ("LinkedStructure", ["value", "next"]),
]
UNION_MEMBERS = ["intValue", "floatValue", "bytes"]
NUMBERS = 2 + sum(2 + 2 * len(fields) for _, fields in RECORDS) + 2 * len(UNION_MEMBERS) + 2
BIT_FIELDS = [("oneBit", 1), ("twoBitsA", 2), ("threeBits", 3), ("twoBitsB", 2), ("tenBits", 10)]
BIT_SAMPLES = [(1, 1, 1, 1, 783), (1, 3, 7, 3, 1023), (0, 0, 0, 0, 0), (1, 0, 0, 0, 0),
               (0, 2, 0, 0, 0), (0, 0, 4, 0, 0), (0, 0, 0, 3, 0), (0, 0, 0, 0, 512),
               (0, 0, 0, 0, 1023), (0, 0, 0, 0, 2)]
UNION_SAMPLES = ['"tag": 255, "content.intValue": 16909060', '"tag": 1, "content.floatValue": 1.5']
SAMPLE_VALUES = ('"firstByte": 1, "halfword": 515, "firstWord": 67438087, '
                 '"secondWord": 134810123, "secondByte": 12, "thirdWord": 219025168, '
                 '"singleFloat": 1.5, "firstDoubleword": 1.0, "secondDoubleword": -2.5')


def section_bytes(objcopy, path):
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "layout.bin")
        subprocess.run([objcopy, "-O", "binary", "--only-section=.ffiref_layout", path, out],
                       check=True)
        with open(out, "rb") as f:
            return f.read()


def hex_bytes(data):
    return " ".join(f"{b:02X}" for b in data)


def segments(images, size):
    """A field's segments from the images of its bits set one at a time (bit 0
    first): runs of neighbouring bits in one byte, most significant bits first."""
    places = []
    for image in images:
        ones = [(i, b) for i in range(size) for b in range(8) if image[i] >> b & 1]
        if len(ones) != 1:
            raise ValueError(f"a bit sets {len(ones)} bits of the record: {hex_bytes(image)}")
        places.append(ones[0])
    runs = []
    for byte, bit in reversed(places):
        if runs and runs[-1][0] == byte and runs[-1][2] == bit + 1:
            runs[-1][2] = bit
        else:
            runs.append([byte, bit, bit])
    return ", ".join(f'{{"byte": {b}, "high_bit": {h}, "low_bit": {lo}}}' for b, h, lo in runs)


def main():
    objcopy, obj, output, abi = sys.argv[1:5]
    data = section_bytes(objcopy, obj)
    order = next((o for o in "<>" if struct.unpack_from(o + "I", data)[0] == MAGIC), None)
    if order is None:
        sys.exit(f"{obj}: no ffiref layout constants in section .ffiref_layout")
    numbers = iter(struct.unpack_from(f"{order}{NUMBERS}I", data, 4))
    images = data[4 + 4 * NUMBERS:]

    def take(size):
        nonlocal images
        part, images = images[:size], images[size:]
        return part

    pointer_size, wchar_size = next(numbers), next(numbers)
    lines = ["{", '  "format": 1,', f'  "abi": "{abi}",',
             '  "byte_order": "{}",'.format("little" if order == "<" else "big"),
             f'  "pointer_size": {pointer_size},', f'  "wchar_size": {wchar_size},',
             '  "records": {']
    sizes = {}
    for name, fields in RECORDS:
        size, alignment = next(numbers), next(numbers)
        sizes[name] = size
        lines.append(f'    "{name}": {{"size": {size}, "alignment": {alignment}, "fields": {{')
        places = [(field, next(numbers), next(numbers)) for field in fields]
        if name == "UnionStructure":
            members = ", ".join(f'"{member}": {{"offset": {next(numbers)}, "size": {next(numbers)}}}'
                                for member in UNION_MEMBERS)
        for i, (field, offset, width) in enumerate(places):
            extra = f', "members": {{{members}}}' if (name, field) == ("UnionStructure",
                                                                      "content") else ""
            comma = "," if i + 1 < len(fields) else ""
            lines.append(f'      "{field}": {{"offset": {offset}, "size": {width}{extra}}}{comma}')
        lines.append("    }},")
    bit_size, bit_alignment = next(numbers), next(numbers)
    lines.append(f'    "BitStructure": {{"size": {bit_size}, "alignment": {bit_alignment}, '
                 '"fields": {')
    for i, (field, width) in enumerate(BIT_FIELDS):
        bits = [take(bit_size) for _ in range(width)]
        comma = "," if i + 1 < len(BIT_FIELDS) else ""
        lines.append(f'      "{field}": {{"width": {width}, "segments": '
                     f'[{segments(bits, bit_size)}]}}{comma}')
    lines += ["    }}", "  },", '  "samples": [']
    for values in BIT_SAMPLES:
        named = ", ".join(f'"{name}": {value}' for (name, _), value in zip(BIT_FIELDS, values))
        lines.append(f'    {{"record": "BitStructure", "values": {{{named}}}, '
                     f'"bytes": "{hex_bytes(take(bit_size))}", "sum": {sum(values)}}},')
    for values in UNION_SAMPLES:
        lines.append(f'    {{"record": "UnionStructure", "values": {{{values}}}, '
                     f'"bytes": "{hex_bytes(take(sizes["UnionStructure"]))}"}},')
    lines.append(f'    {{"record": "SampleStructure", "values": {{{SAMPLE_VALUES}}}, '
                 f'"bytes": "{hex_bytes(take(sizes["SampleStructure"]))}"}}')
    lines += ["  ]", "}", ""]
    text = "\n".join(lines)
    json.loads(text)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
