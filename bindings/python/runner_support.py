# SPDX-License-Identifier: MIT
"""What the two Python runners share: their arguments, the case table and the
known faults, one JSON line per case, doubles and byte images, capture of the
process's standard output, and the comparison of a binding's declarations
with the layout JSON. Everything runs in this one process: under qemu-user
there is no way to start another interpreter."""
import argparse
import json
import math
import os
import struct
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
# tally.py lies beside this file in an installed kit, in tests/support in the tree.
sys.path.append(os.path.join(HERE, "..", "..", "tests", "support"))
from tally import Tally  # noqa: E402

CASES_FORMAT = 1
KNOWN_FAULTS_FORMAT = 1


class CheckFailed(Exception):
    """A check of a case did not hold: what was checked, expected and actual value."""

    def __init__(self, what, expected, actual):
        super().__init__(what)
        self.what, self.expected, self.actual = what, expected, actual


def expect(what, actual, expected):
    if actual != expected:
        raise CheckFailed(what, expected, actual)


def expect_double(what, actual, expected):
    """actual is the same double as expected, a value of the table (or a float); a value the
    table writes as bits ("0x7FC00123", "0xFFF80000DEADBEEF") must have exactly those bits."""
    if is_bits(expected):
        if bits(actual, len(expected) - 2) != expected:
            raise CheckFailed(what, expected, bits(actual, len(expected) - 2))
    elif not same_double(actual, double(expected)):
        raise CheckFailed(what, double(expected), actual)


def is_bits(value):
    return isinstance(value, str) and value.startswith("0x")


def bits(value, digits):
    """The IEEE 754 bits of value as the table writes them: 16 hex digits for a double, 8 for a float."""
    return "0x" + struct.pack(">d" if digits == 16 else ">f", value).hex().upper()


def double(value):
    """A double of the case table: a number, "nan", "inf", "-inf", "-0", or the bits of a double
    ("0x" and 16 hex digits) or of a float (8 digits; Python's float then holds that float exactly)."""
    if is_bits(value):
        return struct.unpack(">d" if len(value) == 18 else ">f", bytes.fromhex(value[2:]))[0]
    specials = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "-0": -0.0}
    return specials[value] if isinstance(value, str) else float(value)


def same_double(actual, expected):
    """The same double as the table means it: NaN matches NaN, and the sign of a zero counts."""
    if math.isnan(expected):
        return math.isnan(actual)
    return actual == expected and math.copysign(1, actual) == math.copysign(1, expected)


def assign(record, path, value):
    """Sets a field of a declared record, ctypes or cffi alike; path may reach into a member
    ("content.intValue"); a double may be written as the table writes it ("-0")."""
    *members, leaf = path.split(".")
    for member in members:
        record = getattr(record, member)
    setattr(record, leaf, double(value) if isinstance(value, str) else value)


def expect_read_back(record, values):
    """Each field (or member) of record reads back as the table's value: integers and byte
    lists exactly, doubles as the same double."""
    for name, value in values.items():
        got = getattr(record, name)
        if isinstance(value, list):
            expect(f"{name} read back", list(got), value)
        elif isinstance(value, int):
            expect(f"{name} read back", got, value)
        else:
            expect_double(f"{name} read back", got, value)


def hex_bytes(text):
    return bytes.fromhex(text)


def narrow(case, key):
    """A narrow string of a case: KEY_hex as its bytes, else KEY as ASCII."""
    if key + "_hex" in case:
        return bytes.fromhex(case[key + "_hex"])
    return case[key].encode("ascii")


def plain(value):
    """A value as a JSON line shows it: bytes in hexadecimal, doubles JSON cannot write by name."""
    if isinstance(value, (bytes, bytearray)):
        return " ".join(f"{b:02X}" for b in value)
    if isinstance(value, float) and (math.isnan(value) or math.isinf(value) or value == 0):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return "-0" if math.copysign(1, value) < 0 else 0.0
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return repr(value)


def capture_stdout(c_flush, call):
    """Runs call() with file descriptor 1 on a temporary file; returns (result, bytes written).
    c_flush flushes the C library's stdout, where the library writes."""
    sys.stdout.flush()
    c_flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            result = call()
        finally:
            c_flush()
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        return result, sink.read()


def arguments(description):
    parser = argparse.ArgumentParser(description=description)
    for name, what in (("library", "the built libffiref.so"), ("layout", "the layout JSON of its ABI"),
                       ("cases", "the case table cases.json"),
                       ("results", "JSON Lines file to write, one line per case (optional)"),
                       ("known-faults", "known faults of FFIs (default: ../../conformance/known-faults.json)")):
        variable = "FFIREF_" + name.upper().replace("-", "_")
        parser.add_argument("--" + name, default=os.environ.get(variable), help=f"{what}; else ${variable}")
    options = parser.parse_args()
    missing = [name for name in ("library", "layout", "cases") if not getattr(options, name)]
    if missing:
        parser.error("missing " + ", ".join("--" + name for name in missing))
    return options


def _load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _version_numbers(version):
    numbers = []
    for part in str(version).split("."):
        digits = ""
        for character in part:
            if not character.isdigit():
                break
            digits += character
        numbers.append(int(digits or 0))
        if len(digits) < len(part):
            break  # "0-beta3": the numbers end here
    return numbers


def version_in(version, versions):
    """Whether version lies in {"from": inclusive, "before": exclusive}, compared number by number."""
    def key(text, width):
        numbers = _version_numbers(text)
        return numbers + [0] * (width - len(numbers))
    width = 1 + max(len(_version_numbers(v)) for v in [version, *versions.values()])
    if "from" in versions and key(version, width) < key(versions["from"], width):
        return False
    return not ("before" in versions and key(version, width) >= key(versions["before"], width))


def names_case(pattern, name):
    """A known fault's case: EXPORT/NAME, or EXPORT/* for every case of an export."""
    return pattern == name or (pattern.endswith("/*") and name.startswith(pattern[:-1]))


class Runner:
    """Runs named cases; writes one JSON line and counts one outcome per case."""

    def __init__(self, ffi, version, options, skips):
        self.ffi, self.version, self.skips = ffi, version, dict(skips)
        self.tally = Tally(ffi)
        self.table = _load_json(options.cases)
        if self.table.get("format") != CASES_FORMAT:
            raise SystemExit(f"{options.cases}: format {self.table.get('format')!r}, this runner reads {CASES_FORMAT}")
        self.layout = _load_json(options.layout)
        self.abi = self.layout["abi"]
        self.known = self._known_faults(options.known_faults)
        self.ran = set()
        self.results = None
        if options.results:
            os.makedirs(os.path.dirname(os.path.abspath(options.results)), exist_ok=True)
            self.results = open(options.results, "w", encoding="utf-8")

    def _known_faults(self, path):
        if not path:
            path = os.path.join(HERE, "..", "..", "conformance", "known-faults.json")
            if not os.path.exists(path):
                return []
        table = _load_json(path)
        if table.get("format") != KNOWN_FAULTS_FORMAT:
            raise SystemExit(f"{path}: format {table.get('format')!r}, this runner reads {KNOWN_FAULTS_FORMAT}")
        return [fault for fault in table["faults"]
                if fault["ffi"] == self.ffi and self.abi in fault.get("abis", [self.abi])
                and version_in(self.version, fault.get("versions", {}))]

    def image(self, images):
        """The bytes of a case's image for this ABI's byte order."""
        return hex_bytes(images[self.layout["byte_order"]])

    def case(self, name, function):
        """Runs one case. A failed check or any exception fails it; only the skip table skips."""
        self.ran.add(name)
        expected = actual = None
        fault = next((fault for fault in self.known if names_case(fault["case"], name)), None)
        if fault and fault.get("crashes"):
            # It would end the run: reported from its entry, not run.
            evidence = fault.get("evidence", {})
            self._write(name, "known-fault", fault["reason"], evidence.get("expected"), evidence.get("actual"),
                        "not run: known-faults.json says it kills the process")
            return
        if name in self.skips:
            status, reason = "skip", self.skips[name]
        else:
            try:
                function()
                status, reason = "pass", ""
            except CheckFailed as failure:
                status, reason = "fail", failure.what
                expected, actual = plain(failure.expected), plain(failure.actual)
                reason += f": expected {json.dumps(expected)}, got {json.dumps(actual)}"
            except Exception as error:  # an exception in a case is its failure, never a skip
                status = "fail"
                reason = "".join(traceback.format_exception(type(error), error, error.__traceback__, limit=-1))
        failure = None
        if fault and status == "fail":
            status, reason, failure = "known-fault", fault["reason"], reason
        elif fault and status == "pass":
            status, reason = "fail", "declared a known fault in known-faults.json, but it passed: narrow or remove the entry"
        self._write(name, status, reason, expected, actual, failure)

    def run_table(self, functions):
        """Runs functions[export](case) for every case of the table, each as EXPORT/NAME.
        A case of an export without a function fails."""
        for export, cases in self.table["cases"].items():
            def run(case, function=functions.get(export), export=export):
                if function is None:
                    raise LookupError(f"this runner has no code for {export}")
                function(case)
            for case in cases:
                self.case(f"{export}/{case['name']}", lambda case=case, run=run: run(case))

    def _write(self, name, status, reason, expected, actual, failure=None):
        shown = f"{reason} (here: {failure.splitlines()[0]})" if failure else reason.rstrip()
        self.tally.record(status, name, shown)
        if self.results:
            line = {"ffi": self.ffi, "ffi_version": self.version, "abi": self.abi, "case": name,
                    "status": status, "reason": reason.rstrip()}
            if status in ("fail", "known-fault"):
                line.update(expected=expected, actual=actual)
            if failure:
                line["failure"] = failure.rstrip()
            self.results.write(json.dumps(line) + "\n")
            self.results.flush()

    def finish(self):
        """Declared skips and known faults that name no case run here fail: the tables stay true."""
        unused = [(name, "the skip table") for name in self.skips if name not in self.ran]
        unused += [(fault["case"], "known-faults.json") for fault in self.known
                   if not any(names_case(fault["case"], name) for name in self.ran)]
        for name, table in unused:
            self._write(name, "fail", f"{table} names a case this runner does not have", None, None)
        if self.results:
            self.results.close()
        return self.tally.finish()


def segments_image(fields, values, size):
    """The bytes a bit-field record holds for values, from the layout JSON's
    segments: each field's bits go most significant first into its segments,
    each segment from its high bit down to its low bit."""
    image = bytearray(size)
    for name, value in values.items():
        field = fields[name]
        remaining = field["width"]
        for segment in field["segments"]:
            for bit in range(segment["high_bit"], segment["low_bit"] - 1, -1):
                remaining -= 1
                if (value >> remaining) & 1:
                    image[segment["byte"]] |= 1 << bit
    return bytes(image)


def layout_cases(runner, declared):
    """The binding's declarations against the layout JSON, as cases layout/....
    declared: byte_order, pointer_size, wchar_size; records {name: {size, alignment}};
    field(record, path) -> (offset, size) or None, path may reach into a member
    ("content.intValue"); fields(record) -> its top-level field names;
    bit_size, bit_stride (size of two records in an array), bit_image(values) ->
    bytes, bit_sum(bytes) -> the library's sum; write(record, values) -> bytes."""
    layout = runner.layout
    for key in ("byte_order", "pointer_size", "wchar_size"):
        runner.case(f"layout/{key}", lambda key=key: expect(key, declared[key], layout[key]))
    for name, record in layout["records"].items():
        if name == "BitStructure":
            continue

        def compare(name=name, record=record):
            mine = declared["records"].get(name)
            if mine is None:
                raise CheckFailed("declared", name, None)
            expect("size", mine["size"], record["size"])
            expect("alignment", mine["alignment"], record["alignment"])
            wanted = {field: [place["offset"], place["size"]] for field, place in record["fields"].items()}
            got = {field: list(declared["field"](name, field) or []) for field in wanted}
            got.update({field: list(declared["field"](name, field)) for field in declared["fields"](name)
                        if field not in wanted})
            expect("fields", got, wanted)
        runner.case(f"layout/{name}", compare)

    bits = layout["records"]["BitStructure"]

    def bit_record():
        expect("size", declared["bit_size"], bits["size"])
        expect("array stride", declared["bit_stride"], 2 * bits["size"])
    runner.case("layout/BitStructure", bit_record)
    for field, bit_field in bits["fields"].items():
        def positions(field=field, bit_field=bit_field):
            largest = (1 << bit_field["width"]) - 1
            for value in (largest, 0b1011010011 & largest | 1):
                values = {field: value}
                expect(f"{field}={value} image", declared["bit_image"](values),
                       segments_image(bits["fields"], values, bits["size"]))
        runner.case(f"layout/BitStructure.{field}", positions)

    for index, sample in enumerate(layout.get("samples", [])):
        def compare_sample(sample=sample):
            if sample["record"] == "BitStructure":
                image = declared["bit_image"](sample["values"])
                expect("image", image, hex_bytes(sample["bytes"]))
                if "sum" in sample:
                    expect("sum", declared["bit_sum"](image), sample["sum"])
            else:
                expect("image", declared["write"](sample["record"], sample["values"]), hex_bytes(sample["bytes"]))
        runner.case(f"layout/sample-{index}", compare_sample)
