#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The one judge of the call shapes: runs an FFI's shape runner over the cases
of one ABI, starts it again after a case that kills it, and compares what the
runner sent and got back with the cases. Writes one result per case in the
conformance results format, prints one line per case that did not pass and
ends with "N passed, N failed" (and skips, known faults).

usage: judge_shapes.py --ffi NAME --cases shapes-cases.json [--known-faults FILE]
                       [--results FILE] [--work DIR] [--stall SECONDS] -- RUNNER...
       judge_shapes.py --ffi NAME --cases shapes-cases.json [...] --reports REPORT...

The runner is started as RUNNER --report FILE [--after CASE], one report file
per start (see conformance/README.md, "The call shapes"). With --reports the
judge reads reports written before instead of starting anything.
Exit status: 0 when no case failed, 1 when one did, 2 when it could not judge.
"""
import argparse
import fnmatch
import json
import math
import os
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bindings", "python"))
from runner_support import version_in  # noqa: E402

FORMAT = 1
INTEGERS = {"int8_t": (1, True), "uint8_t": (1, False), "int16_t": (2, True), "uint16_t": (2, False),
            "int32_t": (4, True), "uint32_t": (4, False), "int64_t": (8, True), "uint64_t": (8, False),
            "bool": (1, False)}
FLOAT_DIGITS = {"float": 8, "double": 16, "long double": 16}
# A runner that has died this often is not started again: the cases left are failed.
MOST_STARTS = 40


class Cases:
    """The cases file of one ABI: types, functions and cases."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        if data.get("format") != FORMAT:
            raise SystemExit(f"judge_shapes.py: {path}: format {data.get('format')!r}, not {FORMAT}")
        self.abi = data["abi"]
        self.pointer_size = data["pointer_size"]
        self.char_signed = data["char_signed"]
        self.records = data["records"]
        self.callbacks = data["callbacks"]
        self.functions = data["functions"]
        self.cases = data["cases"]
        self.names = [case["name"] for case in self.cases]

    def leaf_types(self, type_name):
        """The scalar types a value holds, in the order the cases list its leaves."""
        record = self.records.get(type_name)
        if record is None:
            return [type_name]
        members = record["members"][:1] if record["kind"] == "union" else record["members"]
        out = []
        for member in members:
            out += self.leaf_types(member["type"]) * member.get("count", 1)
        return out

    def flat(self, type_name, value):
        """The scalar values of a value written as the cases write it (records as lists)."""
        record = self.records.get(type_name)
        if record is None:
            return [value]
        if not isinstance(value, list):
            raise ValueError(f"{type_name} as {json.dumps(value)}: a record is a list of its members")
        members = record["members"][:1] if record["kind"] == "union" else record["members"]
        if len(value) != len(members):
            raise ValueError(f"{type_name} with {len(value)} members, not {len(members)}")
        out = []
        for member, member_value in zip(members, value):
            if "count" in member:
                if not isinstance(member_value, list) or len(member_value) != member["count"]:
                    raise ValueError(f"{type_name}.{member['name']}: an array of {member['count']}")
                for element in member_value:
                    out += self.flat(member["type"], element)
            else:
                out += self.flat(member["type"], member_value)
        return out

    def bits(self, type_name, value):
        """A scalar in any of the forms a runner may write it, as the number of its bits:
        integers as numbers, decimal strings or "0x" hex; bool as true/false or 0/1;
        floating point as "0x" bits, a number, "nan", "inf", "-inf" or "-0"."""
        if type_name in FLOAT_DIGITS:
            digits = FLOAT_DIGITS[type_name]
            if isinstance(value, str) and value.lower().startswith("0x"):
                return int(value, 16)
            specials = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "-0": -0.0}
            number = specials[value] if isinstance(value, str) else float(value)
            if isinstance(value, bool):
                raise ValueError(f"{value!r} is no {type_name}")
            return int.from_bytes(struct.pack(">f" if digits == 8 else ">d", number), "big")
        size = self.size(type_name)
        if isinstance(value, bool):
            number = int(value)
        elif isinstance(value, int):
            number = value
        elif isinstance(value, str) and value.lower().startswith("0x"):
            return int(value, 16) & ((1 << (8 * size)) - 1)
        elif isinstance(value, str):
            number = int(value)
        else:
            raise ValueError(f"{json.dumps(value)} is no {type_name}")
        # A number must be a value of the type: an unsigned byte read as signed is wrong.
        low, high = self.range(type_name)
        if not low <= number < high:
            raise ValueError(f"{number}, which is no {type_name} value")
        return number & ((1 << (8 * size)) - 1)

    def range(self, type_name):
        """The numbers a type holds: char either way (its sign differs by ABI; the cases write
        it as 0 to 255), bool 0 and 1."""
        size = self.size(type_name)
        if type_name == "bool":
            return 0, 2
        if type_name == "char":
            return -128, 256
        if type_name in INTEGERS and INTEGERS[type_name][1]:
            return -(1 << (8 * size - 1)), 1 << (8 * size - 1)
        return 0, 1 << (8 * size)

    def size(self, type_name):
        if type_name in ("pointer", "size_t"):
            return self.pointer_size
        if type_name == "char":
            return 1
        return INTEGERS[type_name][0]

    def show(self, type_name, bits):
        digits = FLOAT_DIGITS.get(type_name, 2 * self.size(type_name) if type_name in INTEGERS
                                  or type_name in ("pointer", "size_t", "char") else 16)
        return f"{bits:0{digits}X}"

    def matches(self, pattern, case):
        """A skip or a known fault's case: FUNCTION/CASE, a glob (FUNCTION/*,
        rec_*/main), or feature:NAME for every case of a function with that feature."""
        if pattern.startswith("feature:"):
            return pattern[len("feature:"):] in self.functions[case["function"]]["features"]
        return fnmatch.fnmatchcase(case["name"], pattern)


def compare(cases, case, line):
    """The first thing that came out wrong in one called case, as (reason, expected,
    actual), or None when everything arrived and came back as sent."""
    function = cases.functions[case["function"]]
    if case.get("callback"):
        callback = cases.callbacks[next(t for t in function["args"] if t in cases.callbacks)]
        if "callback" not in line:
            return "the runner reported no values its callback received", None, None
        got_args = line["callback"]
        if not isinstance(got_args, list) or len(got_args) != len(callback["args"]):
            return (f"the callback's arguments as reported: {len(got_args) if isinstance(got_args, list) else 'no'}"
                    f" values, not {len(callback['args'])}"), None, None
        names = iter(case["callback"]["leaves"])
        for type_name, sent, got in zip(callback["args"], case["callback"]["args"], got_args):
            try:
                got_leaves = cases.flat(type_name, got)
            except ValueError as error:
                return f"the callback's arguments as reported: {error}", None, None
            for leaf_type, sent_leaf, got_leaf in zip(cases.leaf_types(type_name), cases.flat(type_name, sent),
                                                      got_leaves):
                name = next(names)
                expected = cases.bits(leaf_type, sent_leaf)
                try:
                    actual = cases.bits(leaf_type, got_leaf)
                except (ValueError, KeyError) as error:
                    return (f"callback argument {name} ({leaf_type}) arrived wrong: the library sent "
                            f"{cases.show(leaf_type, expected)}, the callback saw {error}",
                            cases.show(leaf_type, expected), json.dumps(got_leaf))
                if expected != actual:
                    return (f"callback argument {name} ({leaf_type}) arrived wrong: the library sent "
                            f"{cases.show(leaf_type, expected)}, the callback saw {cases.show(leaf_type, actual)}",
                            cases.show(leaf_type, expected), cases.show(leaf_type, actual))
    seen = str(line.get("seen", "")).split()
    expected_seen = case["seen"].split()
    for index, (name, sent) in enumerate(zip(case["leaves"], expected_seen)):
        got = seen[index] if index < len(seen) else "nothing"
        if got != sent:
            leaf_type = leaf_type_of(cases, case, index)
            if case.get("callback"):
                what = f"the callback's result {name} ({leaf_type}) reached the library wrong: returned"
            else:
                what = f"argument {name} ({leaf_type}) arrived wrong: sent"
            return f"{what} {sent}, seen {got}", sent, got
    if len(seen) != len(expected_seen):
        return (f"the library recorded {len(seen)} values, not {len(expected_seen)}: {line.get('seen')!r}",
                case["seen"], line.get("seen"))
    try:
        got_leaves = cases.flat(function["result"], line.get("result"))
    except ValueError as error:
        return f"result as reported: {error}", None, None
    for name, leaf_type, sent, got in zip(case["result_leaves"], cases.leaf_types(function["result"]),
                                          cases.flat(function["result"], case["result"]), got_leaves):
        try:
            actual = cases.bits(leaf_type, got)
        except (ValueError, KeyError) as error:
            return (f"{name} ({leaf_type}) came back wrong: expected {cases.show(leaf_type, cases.bits(leaf_type, sent))}"
                    f", got {error}", cases.show(leaf_type, cases.bits(leaf_type, sent)), json.dumps(got))
        expected = cases.bits(leaf_type, sent)
        if expected != actual:
            return (f"{name} ({leaf_type}) came back wrong: expected {cases.show(leaf_type, expected)}, "
                    f"got {cases.show(leaf_type, actual)}", cases.show(leaf_type, expected),
                    cases.show(leaf_type, actual))
    return None


def leaf_type_of(cases, case, index):
    function = cases.functions[case["function"]]
    if case.get("callback"):
        callback = cases.callbacks[next(t for t in function["args"] if t in cases.callbacks)]
        return cases.leaf_types(callback["result"])[index]
    types = [leaf for type_name in function["args"] for leaf in cases.leaf_types(type_name)]
    return types[index]


def signal_name(returncode):
    if returncode < 0:
        try:
            return signal.Signals(-returncode).name
        except ValueError:
            return f"signal {-returncode}"
    return f"exit status {returncode}"


def run_runner(command, cases, work, stall):
    """Starts the runner until every case has a line; returns (version, skips,
    {case: line}, {case: what stopped it}, {case: tries}, notes). A start that
    ends before the last case without a line for the next one blames that case
    (a signal or an exit status) and the runner starts again after it. A start
    that makes no progress for stall seconds is killed and that case tried once
    more before it is blamed: a hung emulator is not a fault of the FFI. A
    start that writes nothing at all is tried three times."""
    os.makedirs(work, exist_ok=True)
    lines, stopped, tries, notes = {}, {}, {}, []
    version, skips = None, {}
    after = None
    silent = 0
    for start in range(1, MOST_STARTS + 1):
        report = os.path.join(work, f"report-{start}.jsonl")
        errors = os.path.join(work, f"stderr-{start}.txt")
        for path in (report, errors):
            if os.path.exists(path):
                os.remove(path)
        argv = list(command) + ["--report", report] + (["--after", after] if after else [])
        with open(errors, "wb") as err:
            process = subprocess.Popen(argv, stdout=err, stderr=subprocess.STDOUT, start_new_session=True)
            size, last = -1, time.monotonic()
            hung = False
            while process.poll() is None:
                time.sleep(0.2)
                now_size = os.path.getsize(report) if os.path.exists(report) else 0
                if now_size != size:
                    size, last = now_size, time.monotonic()
                elif time.monotonic() - last > stall:
                    hung = True
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        how = f"no progress for {stall:g} s: killed" if hung else signal_name(process.returncode)
        got_version, got_skips, got = read_report(report)
        if got_version is None and not got:
            silent += 1
            if silent < 3:
                notes.append(f"start {start} wrote no report ({how}), tried again: {tail(errors)}")
                continue
            raise RunnerFailed(f"the runner wrote no report in {silent} starts ({how}): {tail(errors)}")
        version = version or got_version
        skips.update(got_skips)
        lines.update(got)
        missing = [name for name in cases.names if name not in lines and name not in stopped]
        if not missing:
            if process.returncode != 0 or hung:
                notes.append(f"the runner ended with {how} after its last case")
            return version, skips, lines, stopped, tries, notes
        if process.returncode == 0 and not hung:
            for name in missing:
                stopped[name] = "the runner ended (exit status 0) without a line for this case"
            return version, skips, lines, stopped, tries, notes
        blamed = missing[0]
        if hung and blamed not in tries:
            tries[blamed] = 2
            position = cases.names.index(blamed)
            after = cases.names[position - 1] if position else None
            notes.append(f"{blamed}: {how}, tried again")
            continue
        said = tail(errors)
        stopped[blamed] = (f"the runner's process died in this case ({how}); it was started again after it"
                           + (f": {said}" if said else ""))
        after = blamed
    for name in cases.names:
        if name not in lines and name not in stopped:
            stopped[name] = f"not run: the runner died {MOST_STARTS} times and was not started again"
    return version, skips, lines, stopped, tries, notes


class RunnerFailed(Exception):
    pass


def tail(path, size=400):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace").strip()
    except FileNotFoundError:
        return ""
    return " ".join(text[-size:].split())


def read_report(path):
    """(version, skips, {case: line}) of one report file."""
    version, skips, lines = None, {}, {}
    if not os.path.exists(path):
        return version, skips, lines
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, text in enumerate(f, 1):
            if not text.strip():
                continue
            try:
                line = json.loads(text)
            except json.JSONDecodeError:
                # A line cut short by a crash is no line.
                continue
            if "case" in line:
                lines[line["case"]] = line
            elif "ffi_version" in line:
                version = str(line["ffi_version"])
                skips = line.get("skips") or {}
    return version, skips, lines


def known_faults(path, ffi, version, abi):
    if not path:
        return []
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    return [fault for fault in data["faults"]
            if fault["ffi"] == ffi and (version is None or version_in(version, fault.get("versions", {})))
            and ("abis" not in fault or abi in fault["abis"])]


def judge(cases, ffi, version, skips, lines, stopped, faults):
    """One result per case, and one for each skip or known fault that names no case."""
    results = []

    def result(name, status, reason, expected=None, actual=None, failure=None):
        entry = {"ffi": ffi, "ffi_version": version, "abi": cases.abi, "case": name, "status": status,
                 "reason": reason}
        if status in ("fail", "known-fault"):
            entry["expected"], entry["actual"] = expected, actual
        if failure is not None:
            entry["failure"] = failure
        results.append(entry)

    for case in cases.cases:
        name = case["name"]
        line = lines.get(name)
        declared = [pattern for pattern in skips if cases.matches(pattern, case)]
        if line is not None and line.get("status") == "skip":
            if declared:
                result(name, "skip", skips[declared[0]])
            else:
                result(name, "fail", f"skipped, but no declared skip names it: {line.get('reason', '')}")
            continue
        if name in stopped:
            failed = (stopped[name], None, None)
        elif line is None:
            failed = ("the runner reported nothing for this case", None, None)
        elif line.get("status") == "error":
            failed = (f"error: {line.get('reason', '')}", None, None)
        elif line.get("status") != "called":
            failed = (f"unknown status {line.get('status')!r}", None, None)
        else:
            failed = compare(cases, case, line)
        # A runner that never started shows no fault of its FFI.
        started = not stopped.get(name, "").startswith("the runner did not start")
        fault = next((f for f in faults if started and cases.matches(f["case"], case)), None)
        if fault and failed:
            result(name, "known-fault", fault["reason"], failed[1], failed[2], failure=failed[0])
        elif fault:
            result(name, "fail", "declared as a known fault, but it passed: the entry is out of date",
                   fault.get("evidence", {}).get("actual"), "passed")
        elif failed:
            result(name, "fail", *failed)
        else:
            result(name, "pass", "")
    for pattern, reason in skips.items():
        if not any(cases.matches(pattern, case) for case in cases.cases):
            result(pattern, "fail", f"declared skip names no case: {reason}")
    for fault in faults:
        if not any(cases.matches(fault["case"], case) for case in cases.cases):
            result(fault["case"], "fail", "known fault entry names no case")
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     usage=__doc__.split("\n\n")[1].replace("usage: ", ""))
    parser.add_argument("--ffi", required=True, help="the FFI's name, as results and known faults name it")
    parser.add_argument("--cases", required=True, help="this ABI's shapes-cases.json (the build writes it)")
    parser.add_argument("--known-faults", help="known faults of FFIs in the call shapes (shape-faults.json)")
    parser.add_argument("--results", help="where to write one result per case (JSON Lines)")
    parser.add_argument("--work", help="where the runner's reports go (default: beside --results)")
    parser.add_argument("--stall", type=float, default=120,
                        help="seconds without a new report line after which a runner is killed (default 120)")
    parser.add_argument("--reports", nargs="+", help="judge these report files instead of running anything")
    parser.add_argument("runner", nargs="*", help="the runner's command line, after --")
    options = parser.parse_args()
    cases = Cases(options.cases)
    notes = []
    tries = {}
    if options.reports:
        version, skips, lines, stopped = None, {}, {}, {}
        for path in options.reports:
            got_version, got_skips, got = read_report(path)
            version = version or got_version
            skips.update(got_skips)
            lines.update(got)
    elif options.runner:
        work = options.work or (os.path.splitext(options.results)[0] + ".work" if options.results else "shapes.work")
        try:
            version, skips, lines, stopped, tries, notes = run_runner(options.runner, cases, work, options.stall)
        except RunnerFailed as error:
            print(f"judge_shapes.py: {options.ffi}: {error}", file=sys.stderr)
            version, skips, lines = None, {}, {}
            stopped = {name: f"the runner did not start: {error}" for name in cases.names}
    else:
        parser.error("give the runner's command after --, or --reports")
    faults = known_faults(options.known_faults, options.ffi, version, cases.abi)
    results = judge(cases, options.ffi, version, skips, lines, stopped, faults)
    for entry in results:
        if tries.get(entry["case"], 1) > 1:
            entry["tries"] = tries[entry["case"]]
    if options.results:
        os.makedirs(os.path.dirname(os.path.abspath(options.results)), exist_ok=True)
        with open(options.results, "w", encoding="utf-8") as f:
            for entry in results:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
    counts = {status: sum(1 for r in results if r["status"] == status)
              for status in ("pass", "fail", "skip", "known-fault")}
    # One line per failed case; a reason that many share (a runner that did not start) once.
    failed = [entry for entry in results if entry["status"] == "fail"]
    reasons = {}
    for entry in failed:
        reasons.setdefault(entry["reason"], []).append(entry["case"])
    for reason, names in reasons.items():
        if len(names) > 3:
            print(f"FAIL {len(names)} cases ({names[0]}, ...): {reason}")
        else:
            print("\n".join(f"FAIL {name}: {reason}" for name in names))
    for note in notes:
        print(f"note: {note}")
    summary = f"{counts['pass']} passed, {counts['fail']} failed"
    if counts["skip"]:
        summary += f", {counts['skip']} skipped"
    if counts["known-fault"]:
        summary += f", {counts['known-fault']} known faults"
    print(f"{options.ffi} {version or ''} on {cases.abi}: {summary}")
    return 1 if counts["fail"] else 0


if __name__ == "__main__":
    sys.exit(main())
