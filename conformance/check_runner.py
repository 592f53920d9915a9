#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that a runner reports what it cannot do instead of hiding it. The
runner gets a doctored copy of the case table and a known-faults file of its
own, and must report:
  - a case whose expectation is wrong as fail, with expected and actual;
  - a case with a missing key (an exception in the runner) as fail, not skip;
  - a case of an export it has no code for as fail;
  - a double written with 17 significant digits read to its exact bits (a
    reader that goes through a decimal type can be one ulp off) as pass;
  - a failing case declared as a known fault of this FFI as known-fault;
  - a passing case declared as a known fault as fail, and a declared fault
    that names no case as fail;
  - a case declared to crash the process as known-fault, without running it;
  - faults of another FFI, another version or another ABI as not its own;
  - every other case of the table once, and a summary line that agrees.
Then each real known fault of this FFI that is declared to crash and applies
here is run once more without that flag: the process must still die by a
signal, or the entry is out of date.

usage: check_runner.py --ffi NAME --cases cases.json --known-faults known-faults.json --work DIR
                       -- COMMAND...
COMMAND is the runner with --library and --layout; this adds --cases,
--known-faults and --results.
"""
import argparse
import copy
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# tally.py: tests/support in the tree, beside the Python bindings in an installed kit.
sys.path += [os.path.join(HERE, "..", "tests", "support"), os.path.join(HERE, "..", "bindings", "python")]
from runner_support import names_case, version_in  # noqa: E402
from tally import Tally  # noqa: E402

KEYS = ("ffi", "ffi_version", "abi", "case", "status", "reason")


def doctored(table):
    table = copy.deepcopy(table)
    cases = table["cases"]
    cases["sumStdCall"][0]["expect"] += 1  # small: 2 + 3 is not 6
    del cases["findMinimum"][0]["count"]
    bits = cases["calculateSunFromBitStructure"][0]
    bits["image"] = {"little": "00 00 01", "big": "00 00 01"}
    cases["notAnExport"] = [{"name": "anything"}]
    # Mono's decimal to double cast gives 0x402440D7A8F881AE for the first.
    cases["findMinimum"].append({"name": "digits-as-written", "array": [10.126645355544353, 467.01067987224587],
                                 "count": 2, "expect": "0x402440D7A8F881AF"})
    return table


def faults(ffi, real):
    """The planted faults, then the real ones (which keep the other cases known faults): a
    runner takes the first entry that names a case, so a planted entry wins over a real one
    that names the same case with a pattern (LuaJIT's calculateSum/* on s390x)."""
    def fault(case, **more):
        return {"ffi": ffi, "case": case, "reason": "planted by check_runner.py",
                "evidence": {"expected": None, "actual": None}, **more}
    return {"format": 1, "faults": [
        fault("sumStdCall/small"),
        fault("sumStdCall/negative"),
        fault("noSuchExport/*"),
        {**fault("sumStdCall/zeros"), "ffi": "another-ffi"},
        fault("sumStdCall/wraps-up", versions={"before": "0"}),
        fault("sumStdCall/wraps-down", abis=["no-such-abi"]),
        {**fault("calculateSum/add-one", crashes=True), "evidence": {"expected": 42, "actual": "SIGBUS"}},
    ] + real["faults"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ffi", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--known-faults", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    os.makedirs(options.work, exist_ok=True)
    with open(options.cases, encoding="utf-8") as f:
        table = json.load(f)
    paths = {name: os.path.join(options.work, f"{options.ffi}.{name}") for name in
             ("cases.json", "known-faults.json", "results.jsonl")}
    with open(paths["cases.json"], "w", encoding="utf-8") as f:
        json.dump(doctored(table), f)
    with open(options.known_faults, encoding="utf-8") as f:
        real = json.load(f)
    with open(paths["known-faults.json"], "w", encoding="utf-8") as f:
        json.dump(faults(options.ffi, real), f)
    if os.path.exists(paths["results.jsonl"]):
        os.remove(paths["results.jsonl"])
    run = subprocess.run(command + ["--cases", paths["cases.json"], "--known-faults", paths["known-faults.json"],
                                    "--results", paths["results.jsonl"]],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    output = run.stdout.decode(errors="replace")

    tally = Tally(options.ffi, show_passes=True)
    tally.check("exits 1", run.returncode == 1, f"exit status {run.returncode}; output:\n{output}")
    lines = []
    if os.path.exists(paths["results.jsonl"]):
        with open(paths["results.jsonl"], encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
    tally.check("writes results", bool(lines), output)
    malformed = [line for line in lines if any(key not in line for key in KEYS)
                 or line["status"] not in ("pass", "fail", "skip", "known-fault") or line["ffi"] != options.ffi
                 or not line["abi"] or not isinstance(line["ffi_version"], str) or not line["ffi_version"]
                 or (line["status"] in ("fail", "known-fault") and ("expected" not in line or "actual" not in line))
                 or (line["status"] == "known-fault" and not line.get("failure"))]
    tally.check("every line has the keys of its status", not malformed, json.dumps(malformed[:3]))
    status = {}
    for line in lines:
        status.setdefault(line["case"], []).append(line)

    # A real known fault of this FFI that applies here (PHP's int32_t results on s390x) fails a probe
    # case whatever is planted in it: the case is then a known fault, with the reason of the first entry
    # naming it, and its actual value is what the FFI got wrong.
    here = lines[0] if lines else {"ffi_version": "", "abi": ""}
    real_here = [entry for entry in real["faults"] if entry["ffi"] == options.ffi
                 and version_in(here["ffi_version"], entry.get("versions", {}))
                 and here["abi"] in entry.get("abis", [here["abi"]])]
    planted_and_applying = {"sumStdCall/small", "sumStdCall/negative"}

    def expect(case, wanted, **values):
        got = status.get(case, [])
        real_fault = next((entry for entry in real_here if names_case(entry["case"], case)), None)
        if real_fault and not (got and str(got[0].get("failure", "")).startswith("not run")):
            wanted = "known-fault"
            values.pop("actual", None)
            values["reason"] = ("planted by check_runner.py" if case in planted_and_applying
                                else real_fault["reason"])
        ok = len(got) == 1 and got[0]["status"] == wanted and all(got[0].get(k) == v for k, v in values.items())
        tally.check(f"{case} is {wanted}" + (f" with {values}" if values else ""), ok, json.dumps(got))

    expect("sumStdCall/small", "known-fault", expected=6, actual=5, reason="planted by check_runner.py")
    expect("sumStdCall/negative", "fail")
    expect("noSuchExport/*", "fail")
    for case in ("sumStdCall/zeros", "sumStdCall/wraps-up", "sumStdCall/wraps-down"):
        expect(case, "pass")
    expect("calculateSum/add-one", "known-fault", expected=42, actual="SIGBUS")
    expect("findMinimum/middle", "fail")
    expect("notAnExport/anything", "fail")
    expect("findMinimum/digits-as-written", "pass")
    # The planted image goes into a record the runner writes field by field; where it declares
    # that case skipped on this ABI (PyPy on MIPS under qemu-user), the skip is what it reports.
    bits_case = "calculateSunFromBitStructure/header-example"
    if [line["status"] for line in status.get(bits_case, [])] == ["skip"] and status[bits_case][0]["reason"]:
        expect(bits_case, "skip")
    else:
        expect(bits_case, "fail", expected="00 00 01")
    planted = {"sumStdCall/small", "sumStdCall/negative", "findMinimum/middle",
               "calculateSunFromBitStructure/header-example", "calculateSum/add-one"}
    others = [f"{export}/{case['name']}" for export, cases in table["cases"].items() for case in cases
              if f"{export}/{case['name']}" not in planted]
    wrong = [case for case in others
             if [line["status"] for line in status.get(case, [])] not in (["pass"], ["skip"], ["known-fault"])]
    tally.check("every other case of the table passes (or is a declared skip or known fault), once", not wrong,
                f"{wrong[:5]}: {[status.get(case) for case in wrong[:2]]}")

    counts = {key: sum(line["status"] == key for line in lines) for key in ("pass", "fail", "skip", "known-fault")}
    summary = f"{counts['pass']} passed, {counts['fail']} failed"
    summary += f", {counts['skip']} skipped" if counts["skip"] else ""
    summary += f", {counts['known-fault']} known faults" if counts["known-fault"] else ""
    last = [line for line in output.splitlines() if re.match(r"^\d+ passed, \d+ failed", line)]
    tally.check("the summary line agrees with the results", last[-1:] == [summary], f"{last[-1:]} vs {summary}")

    not_run = {line["case"] for line in lines if line["status"] == "known-fault"
               and str(line.get("failure", "")).startswith("not run")} - planted
    for index, entry in enumerate(real["faults"]):
        if entry["ffi"] != options.ffi or not entry.get("crashes") or not any(
                names_case(entry["case"], case) for case in not_run):
            continue
        unflagged = copy.deepcopy(real)
        del unflagged["faults"][index]["crashes"]
        with open(paths["known-faults.json"], "w", encoding="utf-8") as f:
            json.dump(unflagged, f)
        again = subprocess.run(command + ["--cases", options.cases, "--known-faults", paths["known-faults.json"]],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        tally.check(f"{entry['case']} still kills the process when run", again.returncode < 0,
                    f"exit status {again.returncode}: the entry is out of date; output:\n"
                    + again.stdout.decode(errors="replace")[-2000:])
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
