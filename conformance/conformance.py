#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Gathers the FFI callers' results of every build tree into the conformance
matrix: BUILD/conformance.md and BUILD/conformance.json. Rows are FFIs,
columns ABIs, cells passed/failed/skipped (and known faults); then every
failure, known fault, skip and unavailable FFI with its reason.

usage: conformance.py BUILD     reads BUILD/*/clients/*.jsonl

A row is an FFI from one origin (Debian 12's package, say), as the build's
clients/<test>.json beside each results file names it. Where two build trees
hold results of the same FFI and origin on the same ABI (ci and default on
the host, say), the newer file counts. Exits 1 when a results
file is malformed or there is none.
"""
import glob
import json
import os
import sys

STATUSES = ("pass", "fail", "skip", "known-fault")
ORDER = ["ctypes", "cffi", "pypy-ctypes", "pypy-cffi", "libffi", "koffi", "luajit", "fiddle", "ruby-ffi"]


def read(path):
    """The lines of one results file; raises ValueError naming a malformed line."""
    lines = []
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            if not text.strip():
                continue
            try:
                line = json.loads(text)
            except json.JSONDecodeError as error:
                raise ValueError(f"{path}:{number}: not JSON ({error})") from None
            missing = [key for key in ("ffi", "ffi_version", "abi", "case", "status", "reason") if key not in line]
            if missing or line["status"] not in STATUSES + ("unavailable",):
                raise ValueError(f"{path}:{number}: missing {missing} or unknown status {line.get('status')!r}")
            lines.append(line)
    return lines


def manifest(path):
    """What the build says of a results file (clients/<test>.json beside clients/<test>.jsonl):
    the FFI's origin and the command that runs it again; {} for a file without one."""
    try:
        with open(path[:-len(".jsonl")] + ".json", encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def gather(build):
    """{(ffi, origin, abi): (file, lines, manifest)}, the newest file for each."""
    chosen = {}
    for path in sorted(glob.glob(os.path.join(build, "*", "clients", "*.jsonl"))):
        lines = read(path)
        if not lines:
            continue
        about = manifest(path)
        key = (lines[0]["ffi"], about.get("origin", ""), lines[0]["abi"])
        if key not in chosen or os.path.getmtime(path) > os.path.getmtime(chosen[key][0]):
            chosen[key] = (path, lines, about)
    return chosen


def row_id(ffi, origin):
    return f"{ffi} ({origin})" if origin else ffi


def summarise(build, chosen):
    def order(row):
        ffi, origin = row
        return (ORDER.index(ffi) if ffi in ORDER else len(ORDER), ffi, origin)
    rows = sorted({(ffi, origin) for ffi, origin, _ in chosen}, key=order)
    abis = sorted({abi for _, _, abi in chosen})
    matrix, failures, known, skips, unavailable = {}, [], [], [], []
    for (ffi, origin, abi), (path, lines, about) in sorted(chosen.items()):
        row = row_id(ffi, origin)
        source = os.path.relpath(path, os.path.dirname(os.path.abspath(build)))
        where = {"source": source, "origin": origin, "reproduce": about.get("reproduce")}
        if lines[0]["status"] == "unavailable":
            matrix.setdefault(row, {})[abi] = {"available": False, "reason": lines[0]["reason"], **where}
            unavailable.append({"ffi": ffi, "origin": origin, "abi": abi, "reason": lines[0]["reason"]})
            continue
        counts = {status: sum(line["status"] == status for line in lines) for status in STATUSES}
        matrix.setdefault(row, {})[abi] = {
            "available": True, "version": lines[0]["ffi_version"], **where,
            "passed": counts["pass"], "failed": counts["fail"], "skipped": counts["skip"],
            "known_faults": counts["known-fault"]}
        for line in lines:
            entry = {"ffi": ffi, "origin": origin, "version": line["ffi_version"], "abi": abi,
                     "case": line["case"], "reason": line["reason"]}
            if line["status"] in ("fail", "known-fault"):
                entry.update(expected=line.get("expected"), actual=line.get("actual"))
            if line["status"] == "known-fault":
                entry["failure"] = line.get("failure", "")
            {"fail": failures, "known-fault": known, "skip": skips}.get(line["status"], []).append(entry)
    return {"rows": [{"id": row_id(ffi, origin), "ffi": ffi, "origin": origin} for ffi, origin in rows],
            "abis": abis, "matrix": matrix, "failures": failures, "known_faults": known,
            "skips": skips, "unavailable": unavailable}


def cell(result):
    if result is None:
        return "not run"
    if not result["available"]:
        return "n/a"
    text = f"{result['passed']}/{result['failed']}/{result['skipped']}"
    if result["known_faults"]:
        text += f" +{result['known_faults']} known"
    return ("**" + text + "**") if result["failed"] else text


def one_line(text):
    return " ".join(str(text).split()).replace("|", "\\|")


def grouped(entries, keys):
    """Entries that share keys as one, their cases listed; the first case's evidence."""
    groups = {}
    for entry in entries:
        group = groups.setdefault(tuple(entry[key] for key in keys), {**{k: entry[k] for k in keys}, "cases": []})
        group["cases"].append(entry["case"])
        if "evidence" not in group and "failure" in entry:
            shown = (f"expected {json.dumps(entry['expected'])}, got {json.dumps(entry['actual'])}"
                     if entry["expected"] is not None or entry["actual"] is not None else entry["failure"])
            group["evidence"] = shown
    for group in groups.values():
        group["cases"] = ", ".join(group["cases"])
    return list(groups.values())


def markdown(summary):
    # ABIs on which no FFI runs (no user space of theirs here) get no column:
    # they are listed once, below the matrix.
    results = [(abi, [summary["matrix"].get(row["id"], {}).get(abi) for row in summary["rows"]])
               for abi in summary["abis"]]
    columns = [abi for abi, row in results if any(r and r["available"] for r in row)]
    dark = {abi: next(r["reason"] for r in row if r) for abi, row in results if abi not in columns}
    out = ["# FFI conformance", "",
           "Cells: cases passed/failed/skipped, and known FFI faults (+N known). "
           "n/a: the FFI does not exist for that ABI here (reasons below); not run: no results.", ""]
    out.append("| FFI | " + " | ".join(columns) + " |")
    out.append("|---|" + "---|" * len(columns))
    for row in summary["rows"]:
        cells = summary["matrix"].get(row["id"], {})
        versions = sorted({r["version"] for r in cells.values() if r.get("version")})
        name = f"{row['ffi']} {', '.join(versions)}".strip() + (f" ({row['origin']})" if row["origin"] else "")
        out.append(f"| {name} | " + " | ".join(cell(cells.get(abi)) for abi in columns) + " |")

    def section(title, entries, columns, empty):
        out.extend(["", f"## {title}", ""])
        if not entries:
            out.append(empty)
            return
        out.append("| " + " | ".join(name for name, _ in columns) + " |")
        out.append("|---" * len(columns) + "|")
        for entry in entries:
            out.append("| " + " | ".join(one_line(entry[key]) for _, key in columns) + " |")

    section("Failures", summary["failures"],
            [("FFI", "ffi"), ("origin", "origin"), ("ABI", "abi"), ("case", "case"), ("reason", "reason")], "None.")
    section("Known FFI faults", grouped(summary["known_faults"], ("ffi", "origin", "version", "abi", "reason")),
            [("FFI", "ffi"), ("origin", "origin"), ("version", "version"), ("ABI", "abi"), ("cases", "cases"),
             ("reason", "reason"), ("evidence (first case)", "evidence")], "None.")
    section("Skips", grouped(summary["skips"], ("ffi", "origin", "abi", "reason")),
            [("FFI", "ffi"), ("origin", "origin"), ("ABI", "abi"), ("cases", "cases"), ("reason", "reason")],
            "None: every caller runs every case.")
    section("Not available", [entry for entry in summary["unavailable"] if entry["abi"] not in dark],
            [("FFI", "ffi"), ("origin", "origin"), ("ABI", "abi"), ("reason", "reason")], "None.")
    section("ABIs on which no FFI runs here", [{"abi": abi, "reason": reason} for abi, reason in dark.items()],
            [("ABI", "abi"), ("reason", "reason")], "None.")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    try:
        chosen = gather(build)
    except ValueError as error:
        print(f"conformance.py: {error}", file=sys.stderr)
        return 1
    if not chosen:
        print(f"conformance.py: no results in {build}/*/clients/*.jsonl", file=sys.stderr)
        return 1
    summary = summarise(build, chosen)
    with open(os.path.join(build, "conformance.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=1)
        f.write("\n")
    with open(os.path.join(build, "conformance.md"), "w", encoding="utf-8") as f:
        f.write(markdown(summary))
    print(f"conformance.py: {len(chosen)} results files -> {build}/conformance.md, {build}/conformance.json")
    return 0


if __name__ == "__main__":
    sys.exit(main())
