# SPDX-License-Identifier: MIT
"""What the Python shape runners (ctypes_shapes.py, cffi_shapes.py) share: the
command line, the cases, skips by pattern, the values as the cases write them,
and the report, one JSON line per case. A shape runner only makes calls and
reports; conformance/judge_shapes.py decides."""
import argparse
import fnmatch
import json
import struct
import sys
import traceback

FORMAT = 1


def arguments(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--library", required=True, help="libffiref_shapes, by path")
    parser.add_argument("--shapes", required=True, help="this ABI's shapes-cases.json")
    parser.add_argument("--report", required=True, help="where to write the report")
    parser.add_argument("--after", help="start after this case (the judge restarts a runner that died)")
    options = parser.parse_args()
    with open(options.shapes, encoding="utf-8") as f:
        options.cases = json.load(f)
    if options.cases.get("format") != FORMAT:
        sys.exit(f"{options.shapes}: format {options.cases.get('format')!r}, not {FORMAT}")
    return options


def skipped(pattern, case, cases):
    if pattern.startswith("feature:"):
        return pattern[len("feature:"):] in cases["functions"][case["function"]]["features"]
    return fnmatch.fnmatchcase(case["name"], pattern)


def float_from(bits, type_name):
    """A float or double of the cases ("0x" and its bits) as a Python float."""
    return struct.unpack(">f" if type_name == "float" else ">d", bytes.fromhex(bits[2:]))[0]


def bits_of(value, type_name):
    return "0x" + struct.pack(">f" if type_name == "float" else ">d", value).hex().upper()


def run(options, version, skips, call):
    """Writes the report: a first line with the version and the declared skips,
    then, in the cases' order from --after on, one line per case: skip, called
    (what call(case) returned: result, seen, callback) or error."""
    cases = options.cases
    todo = cases["cases"]
    if options.after:
        names = [case["name"] for case in todo]
        todo = todo[names.index(options.after) + 1:]
    with open(options.report, "w", encoding="utf-8") as report:
        def write(line):
            report.write(json.dumps(line) + "\n")
            report.flush()
        write({"ffi_version": version, "skips": skips})
        for case in todo:
            pattern = next((p for p in skips if skipped(p, case, cases)), None)
            if pattern:
                write({"case": case["name"], "status": "skip", "reason": skips[pattern]})
                continue
            try:
                line = {"case": case["name"], "status": "called", **call(case)}
            except Exception as error:  # reported, never hidden: the judge fails the case
                detail = traceback.format_exception_only(type(error), error)[-1].strip()
                line = {"case": case["name"], "status": "error", "reason": detail}
            write(line)
