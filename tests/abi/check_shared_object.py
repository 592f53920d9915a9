#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what a dynamic loader and an FFI see of libffiref.so.

usage: check_shared_object.py LIBRARY EXPORTS_MAP EMPTY_REFERENCE
EMPTY_REFERENCE is a shared library built from no code by the same toolchain:
what it has in its start-up and shut-down tables is the toolchain's, and the
library may have exactly that, nothing of its own.
Prints one line per check and 'N passed, N failed'; exits 1 on a failure.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tally import Tally  # noqa: E402  (tests/support, beside the other test helpers)


# The interface, spelled out here rather than read from the export map, so
# that a name changed in the map and the sources alike still fails.
INTERFACE = {
    "_data", "sumStdCall", "printStringCdeclCall", "copySampleStructure", "copyUnionStructure",
    "calculateSunFromBitStructure", "fillKeyValueStructure", "findValueByKey",
    "fillLinkedStructures", "findMinimum", "removeDuplicates", "calculateSum", "createArray",
    "fillArray", "removeDuplicatesFromString", "findLongest", "convert",
}


def readelf(*args, path):
    return subprocess.run(["readelf", "-W", *args, path], check=True,
                          capture_output=True, text=True).stdout


def exported_names(map_path):
    text = re.sub(r"/\*.*?\*/", "", open(map_path).read(), flags=re.S)
    body = text.split("global:")[1].split("local:")[0]
    return {name.strip() for name in body.split(";") if name.strip()}


def dynamic_symbols(path):
    """(name, version, type, bind, ndx, value, size) of each dynamic symbol."""
    symbols = []
    for line in readelf("--dyn-syms", path=path).splitlines():
        # Some targets annotate the visibility: "DEFAULT [<localentry>: 8]" on
        # ppc64el, for one.
        fields = re.sub(r"\[[^]]*\]", "", line).split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        name, _, version = fields[7].partition("@")
        symbols.append(dict(name=name, version=version.lstrip("@"), type=fields[3],
                            bind=fields[4], visibility=fields[5], ndx=fields[6],
                            value=int(fields[1], 16), size=int(fields[2], 0)))
    return symbols


def section_sizes(sections):
    """Name -> size of every section, from readelf -S -W."""
    sizes = {}
    for line in sections.splitlines():
        found = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if found:
            sizes[found.group(1)] = int(found.group(2), 16)
    return sizes


def start_up_and_shut_down(path):
    """What the dynamic loader runs of an object at load and unload: the sizes
    of its init/fini arrays (and old-style .ctors/.dtors) and its DT_INIT,
    DT_FINI and DT_PREINIT_ARRAY entries."""
    sizes = section_sizes(readelf("-S", path=path))
    tags = set(re.findall(r"\((INIT|FINI|PREINIT_ARRAY)\)", readelf("-d", path=path)))
    tables = {name: sizes.get(name, 0) for name in (".init_array", ".fini_array", ".ctors", ".dtors",
                                                    ".preinit_array")}
    return tables, sorted(tags)


def report(checks):
    """Tallies (title, ok, detail) checks with the suite's one tally; returns the exit status."""
    tally = Tally(show_passes=True)
    for title, ok, detail in checks:
        tally.check(title, ok, detail)
    return tally.finish()


def main():
    library, map_path, reference = sys.argv[1], sys.argv[2], sys.argv[3]
    wanted = INTERFACE
    mapped = exported_names(map_path)
    symbols = dynamic_symbols(library)
    dynamic = readelf("-d", path=library)
    sections = readelf("-S", path=library)
    all_symbols = readelf("-s", path=library)
    defined = {s["name"]: s for s in symbols
               if s["ndx"] != "UND" and s["bind"] in ("GLOBAL", "WEAK") and s["name"]}
    imported = {s["name"] for s in symbols if s["ndx"] == "UND"}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    data = defined.get("_data", {})
    data_section = next((line for line in sections.splitlines()
                         if re.search(r"\]\s+\.data\s", line)), "")
    data_index = re.search(r"\[\s*(\d+)\]", data_section)
    ours, toolchains = start_up_and_shut_down(library), start_up_and_shut_down(reference)
    # An ifunc resolver runs at load time, before any call of ours.
    irelative = [line.split()[2] for line in readelf("-r", path=library).splitlines()
                 if "IRELATIVE" in line]

    checks = [
        ("the export map lists the 17 names and no other", mapped == wanted,
         sorted(mapped ^ wanted)),
        ("the 17 names are exported", len(wanted) == 17 and wanted <= defined.keys(),
         sorted(wanted - defined.keys())),
        ("nothing else of the library's own is exported", defined.keys() <= wanted,
         sorted(defined.keys() - wanted)),
        ("every export has default visibility",
         all(defined[n]["visibility"] == "DEFAULT" for n in wanted & defined.keys()), ""),
        ("no export carries a symbol version",
         all(not defined[n]["version"] for n in wanted & defined.keys())
         and ".gnu.version_d" not in sections, ""),
        ("no SONAME", "(SONAME)" not in dynamic, ""),
        ("no RPATH or RUNPATH", "(RPATH)" not in dynamic and "(RUNPATH)" not in dynamic, ""),
        ("NEEDED is the C library and the C++ runtime, no libm",
         all(re.match(r"lib(c|stdc\+\+|gcc_s)\.so", n) or n.startswith("ld-") for n in needed)
         and any(n.startswith("libc.so") for n in needed), needed),
        ("_data is a 13-byte object aligned to 4",
         data.get("type") == "OBJECT" and data.get("size") == 13 and data.get("value", 1) % 4 == 0,
         data),
        ("_data lies in the writable .data section",
         data_index is not None and data.get("ndx") == data_index.group(1)
         and re.search(r"\sWA", data_section) is not None, data_section.strip()),
        ("no static constructors or exit handlers of ours",
         "_GLOBAL__sub_I" not in all_symbols and not imported & {"__cxa_atexit", "atexit"},
         sorted(imported & {"__cxa_atexit", "atexit"})),
        ("start-up and shut-down tables hold only what the toolchain puts into an empty library",
         ours == toolchains, f"library {ours}, empty library {toolchains}"),
        ("no IRELATIVE relocation (no ifunc resolver runs at load)", not irelative, irelative),
    ]
    return report(checks)


if __name__ == "__main__":
    sys.exit(main())
