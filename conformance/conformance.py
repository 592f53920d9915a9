#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Gathers the FFI callers' results into the conformance matrix:
conformance.md, conformance.json and conformance.html. Rows are FFIs, columns
ABIs, cells passed/failed/skipped (and known faults); then every failure,
known fault, skip and unavailable FFI with its reason. The page shows the same
matrix coloured by what each cell holds, each cell's cases one click away, in
one file that needs no network; and the call shapes' matrix (the shape
runners' results in shapes/, judged by judge_shapes.py) the same way below it.

usage: conformance.py [--out DIR] INPUT...
         INPUT: a build folder (its */clients/*.jsonl and */shapes/*.jsonl, or
         a build tree's) or a results bundle (.tar.gz, below); DIR defaults
         to the first build folder, else the first bundle's folder
       conformance.py bundle [--stage STAGE] [--machine NAME] [--out FILE] [BUILD_TREE]
         writes one build tree's results as a bundle: its clients/*.jsonl and
         shapes/*.jsonl with the *.json beside them, its layout JSON and a manifest.json
         (commit, case table identity, stage, machine, date). With --stage
         alone, the tree is that workflow preset's own (none for a stage that
         tests another stage's tree) and FILE build/bundles/STAGE.tar.gz.

A row is an FFI from one origin (Debian 12's package, say), as the build's
clients/<test>.json beside each results file names it. Where two build trees
of one build folder hold results of the same FFI and origin on the same ABI
(ci and default on the host, say), the newer file counts; two inputs holding
the same cell are refused, as are inputs of different commits or case tables
and a malformed or truncated results file or bundle (exit status 1).
"""
import argparse
import datetime
import glob
import hashlib
import html
import io
import json
import os
import platform
import re
import socket
import subprocess
import sys
import tarfile
import time
import zlib

STATUSES = ("pass", "fail", "skip", "known-fault")
# Statuses that a results file gives its whole cell, in a single line with case
# "*". Each is also a state of CELL_STATES below, which says how it looks.
CELL_STATUSES = ("unavailable", "not-run")
ORDER = ["c", "ctypes", "cffi", "pypy-ctypes", "pypy-cffi", "libffi", "koffi", "luajit", "fiddle", "ruby-ffi",
         "php", "platypus", "mono", "jna", "java-ffm", "ocaml-ctypes",
         "racket", "guile", "deno", "bun", "rust", "fpc", "sbcl-cffi", "jnr-ffi", "ghc", "swift"]

# What a cell can hold. A cell with results takes the first of the counted
# states whose count it has (or "pass"); a whole-cell status is its own state;
# a cell without results is "not-run". Colours after the Okabe-Ito palette, so
# that they stay apart for colour-blind readers (the page's test measures it);
# the word says the state as well.
CELL_STATES = [
    {"key": "fail", "label": "failed", "counts": "failed", "background": "#c94f00", "colour": "#fff",
     "meaning": "a case failed"},
    {"key": "known-fault", "label": "known faults", "counts": "known_faults", "background": "#f2c14e",
     "colour": "#000", "meaning": "the rest passed; the FFI gets some cases wrong by a fault of its own "
                                  "(declared, with evidence)"},
    {"key": "skip", "label": "skipped", "counts": "skipped", "background": "#a6d2f0", "colour": "#000",
     "meaning": "the rest passed; some cases cannot be expressed in that FFI there (declared, with the reason)"},
    {"key": "pass", "label": "all passed", "background": "#44aa88", "colour": "#000",
     "meaning": "every case passed"},
    {"key": "unavailable", "label": "n/a", "background": "#d4d4d4", "colour": "#333",
     "meaning": "the FFI does not exist for that ABI (the cell says why)"},
    {"key": "not-run", "label": "not run", "background": "#fff", "colour": "#555",
     "meaning": "no results for that FFI on that ABI, or left out of this run (the cell says why)"},
]
STATE = {state["key"]: state for state in CELL_STATES}
# The reference platform of the library, marked among the columns.
REFERENCE_ABI = "powerpc-linux-gnu"
KIT = os.path.dirname(os.path.abspath(__file__))
# Where a build tree keeps each matrix's results: the case table's callers, and
# the call shapes' runners as the judge wrote them.
TABLES = ("clients", "shapes")


class Refused(Exception):
    """Inputs that cannot make one page: the message names them and says why."""


def parse_results(text, name):
    """The lines of one results file; refuses a malformed line, naming it."""
    lines = []
    for number, line_text in enumerate(text.splitlines(), 1):
        if not line_text.strip():
            continue
        try:
            line = json.loads(line_text)
        except json.JSONDecodeError as error:
            raise Refused(f"{name}:{number}: not JSON ({error})") from None
        missing = [key for key in ("ffi", "ffi_version", "abi", "case", "status", "reason") if key not in line]
        if missing or line["status"] not in STATUSES + CELL_STATUSES:
            raise Refused(f"{name}:{number}: missing {missing} or unknown status {line.get('status')!r}")
        lines.append(line)
    return lines


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_tree_file(path):
    """A file of a build tree (BUILD/TREE/clients/...), any path of this
    machine in it (a runner's error, say) written relative to the kit's
    checkout, else to BUILD: a page says the same from a folder or a bundle."""
    text = read_text(path)
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(path))))
    for prefix in (os.path.dirname(KIT), build):
        text = text.replace(os.path.join(prefix, ""), "")
    return text


def manifest(path):
    """What the build says of a results file (clients/<test>.json beside clients/<test>.jsonl):
    the FFI's origin and the command that runs it again; {} for a file without one."""
    try:
        return json.loads(read_tree_file(path[:-len(".jsonl")] + ".json"))
    except FileNotFoundError:
        return {}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def checkout_identity():
    """The commit of the kit's checkout and the identity of its case table and known faults."""
    def git(*arguments):
        try:
            done = subprocess.run(["git", "-C", KIT, *arguments], capture_output=True, text=True)
        except OSError:
            return None
        return done.stdout.strip() if done.returncode == 0 else None
    identity = {"commit": git("rev-parse", "HEAD"), "dirty": bool(git("status", "--porcelain", "--untracked-files=no"))}
    for key, name in IDENTITY_FILES.items():
        with open(os.path.join(KIT, name), "rb") as f:
            identity[key] = sha256(f.read())
    return identity


def this_machine(name=None):
    release = ""
    try:
        for line in read_text("/etc/os-release").splitlines():
            if line.startswith("PRETTY_NAME="):
                release = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return {"name": name or socket.gethostname(), "architecture": platform.machine(), "cores": os.cpu_count(),
            "os": release}


def machine_words(machine):
    return f"{machine['name']} ({machine['architecture']}, {machine['cores']} cores, {machine['os']})"


def folder_input(folder):
    """A build folder of this checkout (BUILD/*/clients, or one tree's clients) as one input."""
    files, layouts = [], {}
    above = os.path.dirname(os.path.abspath(folder))
    for tree in sorted(glob.glob(os.path.join(folder, "*", "")) + [os.path.join(folder, "")]):
        for table in TABLES:
            for path in sorted(glob.glob(os.path.join(tree, table, "*.jsonl"))):
                files.append({"source": os.path.relpath(path, above), "tree": os.path.basename(tree.rstrip(os.sep)),
                              "table": table, "lines": parse_results(read_tree_file(path), path),
                              "about": manifest(path), "written": os.path.getmtime(path)})
        for path in glob.glob(os.path.join(tree, "layout", "ffiref-layout-*.json")):
            add_layout(layouts, read_text(path))
    return {"name": folder, "label": folder, "identity": checkout_identity(), "stage": None,
            "machine": this_machine(), "files": files, "layouts": layouts}


def add_layout(layouts, text):
    try:
        layout = json.loads(text)
        layouts.setdefault(layout["abi"], layout)
    except (ValueError, KeyError, TypeError):
        pass


# The manifest.json of a bundle: each key and the type of its value.
BUNDLE_KEYS = {"format": int, "stage": str, "commit": (str, type(None)), "dirty": bool, "cases_sha256": str,
               "known_faults_sha256": str, "shapes_sha256": str, "shape_faults_sha256": str, "date": str,
               "machine": dict, "files": dict}
IDENTITY_FILES = {"cases_sha256": "cases.json", "known_faults_sha256": "known-faults.json",
                  "shapes_sha256": "shapes.json", "shape_faults_sha256": "shape-faults.json"}


def bundle_input(path):
    """A results bundle (conformance.py bundle) as one input, every file checked against its manifest."""
    members = {}
    try:
        with tarfile.open(path, "r:gz") as tar:
            for member in tar:
                if member.isfile():
                    members[member.name] = (tar.extractfile(member).read(), member.mtime)
    except (OSError, EOFError, tarfile.TarError, zlib.error) as error:
        raise Refused(f"{path}: not a readable bundle, truncated or no .tar.gz ({error})") from None
    if "manifest.json" not in members:
        raise Refused(f"{path}: no manifest.json, so no results bundle")
    try:
        about = json.loads(members["manifest.json"][0])
    except ValueError as error:
        raise Refused(f"{path}: manifest.json is not JSON ({error})") from None
    if not isinstance(about, dict):
        raise Refused(f"{path}: manifest.json is no JSON object")
    wrong = [key for key, kind in BUNDLE_KEYS.items() if key not in about or not isinstance(about[key], kind)]
    if wrong or about["format"] != 1:
        raise Refused(f"{path}: manifest.json has no valid {', '.join(wrong) or 'format (1)'}")
    files, layouts = [], {}
    label = os.path.basename(path)
    for member, digest in sorted(about["files"].items()):
        if member not in members:
            raise Refused(f"{path}: {member}, named in manifest.json, is missing (a truncated bundle?)")
        data, mtime = members[member]
        if sha256(data) != digest:
            raise Refused(f"{path}: {member} does not match its sha256 in manifest.json")
        text = data.decode("utf-8", errors="replace")
        table = member.split("/")[0]
        if table in TABLES and member.endswith(".jsonl"):
            json_member = member[:-len(".jsonl")] + ".json"
            files.append({"source": f"{label}:{member}", "tree": about["stage"], "table": table,
                          "lines": parse_results(text, f"{path}:{member}"),
                          "about": bundle_json(path, json_member, members) if json_member in about["files"] else {},
                          "written": mtime})
        elif member.startswith("layout/"):
            add_layout(layouts, text)
    return {"name": path, "label": label, "identity": {key: about[key] for key in IDENTITY_KEYS},
            "stage": about["stage"], "machine": about["machine"], "files": files, "layouts": layouts}


IDENTITY_KEYS = ("commit", "dirty", *IDENTITY_FILES)


def bundle_json(path, member, members):
    try:
        return json.loads(members[member][0])
    except ValueError as error:
        raise Refused(f"{path}: {member} is not JSON ({error})") from None


def same_run(inputs):
    """Refuses inputs of different commits, case tables or known faults, naming both."""
    first = inputs[0]
    for other in inputs[1:]:
        for key, what in (("commit", "commits"), ("cases_sha256", "case tables (sha256 of cases.json)"),
                          ("known_faults_sha256", "known faults (sha256 of known-faults.json)"),
                          ("shapes_sha256", "shape tables (sha256 of shapes.json)"),
                          ("shape_faults_sha256", "known faults of the call shapes (sha256 of shape-faults.json)")):
            mine, theirs = first["identity"][key], other["identity"][key]
            if mine != theirs:
                raise Refused(f"{first['name']} and {other['name']} are of different {what}: "
                              f"{mine or 'unknown'} and {theirs or 'unknown'}; "
                              "a page merges the results of one commit and case table")


def gather(inputs, table="clients"):
    """{(ffi, origin, abi): file} of one matrix (TABLES): within an input the
    newest file for each cell; a cell that two inputs hold is refused, naming both."""
    chosen = {}
    for source in inputs:
        mine = {}
        for file in source["files"]:
            if not file["lines"] or file["table"] != table:
                continue
            key = (file["lines"][0]["ffi"], file["about"].get("origin", ""), file["lines"][0]["abi"])
            if key in chosen:
                raise Refused(f"{chosen[key]['source']} and {file['source']} both hold "
                              f"{row_id(key[0], key[1])} on {key[2]}: give each cell from one input only")
            if key not in mine or file["written"] > mine[key]["written"]:
                mine[key] = {**file, "input": source}
        chosen.update(mine)
    return chosen


def row_id(ffi, origin):
    return f"{ffi} ({origin})" if origin else ffi


def stage_of(file):
    return file["input"]["stage"] or file["about"].get("preset") or file["tree"]


def summarise(inputs, chosen):
    def order(row):
        ffi, origin = row
        return (ORDER.index(ffi) if ffi in ORDER else len(ORDER), ffi, origin)
    rows = sorted({(ffi, origin) for ffi, origin, _ in chosen}, key=order)
    abis = sorted({abi for _, _, abi in chosen})
    matrix, failures, known, skips, unavailable = {}, [], [], [], []
    for (ffi, origin, abi), file in sorted(chosen.items()):
        row, lines, about = row_id(ffi, origin), file["lines"], file["about"]
        where = {"source": file["source"], "origin": origin, "reproduce": about.get("reproduce"),
                 "run": datetime.datetime.fromtimestamp(file["written"], datetime.timezone.utc)
                                         .strftime("%Y-%m-%d %H:%M UTC"),
                 "from": {"input": file["input"]["label"], "stage": stage_of(file),
                          "machine": machine_words(file["input"]["machine"])}}
        if lines[0]["status"] in CELL_STATUSES:
            matrix.setdefault(row, {})[abi] = {"available": False, "state": lines[0]["status"],
                                               "reason": lines[0]["reason"], **where}
            if lines[0]["status"] == "unavailable":
                unavailable.append({"ffi": ffi, "origin": origin, "abi": abi, "reason": lines[0]["reason"]})
            continue
        counts = {status: sum(line["status"] == status for line in lines) for status in STATUSES}
        result = {"available": True, "version": lines[0]["ffi_version"], **where,
                  "passed": counts["pass"], "failed": counts["fail"], "skipped": counts["skip"],
                  "known_faults": counts["known-fault"]}
        result["state"] = next((state["key"] for state in CELL_STATES
                                if state.get("counts") and result[state["counts"]]), "pass")
        matrix.setdefault(row, {})[abi] = result
        for line in lines:
            entry = {"ffi": ffi, "origin": origin, "version": line["ffi_version"], "abi": abi,
                     "case": line["case"], "reason": line["reason"]}
            if line["status"] in ("fail", "known-fault"):
                entry.update(expected=line.get("expected"), actual=line.get("actual"))
            if line["status"] == "known-fault":
                entry["failure"] = line.get("failure", "")
            {"fail": failures, "known-fault": known, "skip": skips}.get(line["status"], []).append(entry)
    layouts = {}
    for source in inputs:
        for abi, layout in source["layouts"].items():
            layouts.setdefault(abi, layout)
    return {"generated": generated(inputs), "builds": builds(chosen),
            "inputs": [{"input": source["label"], "stage": source["stage"], "machine": source["machine"],
                        **source["identity"]} for source in inputs],
            "states": [{key: state[key] for key in ("key", "label", "meaning")} for state in CELL_STATES],
            "rows": [{"id": row_id(ffi, origin), "ffi": ffi, "origin": origin} for ffi, origin in rows],
            "abis": abis, "abi_info": {abi: abi_info(abi, layouts) for abi in abis},
            "matrix": matrix, "failures": failures, "known_faults": known,
            "skips": skips, "unavailable": unavailable}


def generated(inputs):
    """When the matrix was made, and from which commit (the one every input shares)."""
    commit = inputs[0]["identity"]["commit"]
    if commit:
        commit = commit[:12] + (" with uncommitted changes" if any(s["identity"]["dirty"] for s in inputs) else "")
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "commit": commit or "unknown (not a git checkout)"}


def builds(chosen):
    """The toolchain and user spaces of every build tree that gave a cell, as its manifests say."""
    found = {}
    for (_, origin, abi), file in sorted(chosen.items()):
        about = file["about"]
        preset = about.get("preset") or stage_of(file)
        build = found.setdefault(preset, {"preset": preset, "abi": abi, "compiler": about.get("compiler", ""),
                                          "emulator": about.get("emulator", ""), "userspaces": {}})
        if about.get("userspace"):
            build["userspaces"][origin] = about["userspace"]
    return sorted(found.values(), key=lambda build: build["preset"])


def abi_info(abi, layouts):
    """Byte order and pointer size of an ABI from its layout data (the kit's
    committed file, else one that an input measured), and whether it is the
    reference platform."""
    try:
        layout = json.loads(read_text(os.path.join(KIT, "..", "layouts", f"ffiref-layout-{abi}.json")))
    except (OSError, ValueError):
        layout = layouts.get(abi)
    if not layout:
        return {"reference": abi == REFERENCE_ABI}
    return {"byte_order": layout.get("byte_order"), "pointer_size": layout.get("pointer_size"),
            "reference": abi == REFERENCE_ABI}


def cell(result):
    if result is None:
        return STATE["not-run"]["label"]
    if not result["available"]:
        return STATE[result["state"]]["label"]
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


SHAPES_INTRO = ("The calls that the 17 exports cannot make (records by value, narrow integers and floats, long "
                "argument lists, variadic calls, callbacks that take and return records), made through each FFI "
                "against the second library, libffiref_shapes, and judged by conformance/judge_shapes.py; the "
                "row c is the compiled C caller, the reference.")


def markdown(summary):
    out = matrix_markdown(summary, "FFI conformance")
    if summary.get("shapes"):
        out += "\n" + matrix_markdown(summary["shapes"], "Call shapes", SHAPES_INTRO)
    return out


def matrix_markdown(summary, title, intro=None):
    # ABIs on which no FFI runs (no user space of theirs here) get no column:
    # they are listed once, below the matrix.
    results = [(abi, [summary["matrix"].get(row["id"], {}).get(abi) for row in summary["rows"]])
               for abi in summary["abis"]]
    columns = [abi for abi, row in results if any(r and r["available"] for r in row)]
    dark = {abi: next(r["reason"] for r in row if r) for abi, row in results if abi not in columns}
    out = [f"# {title}", ""] + ([intro, ""] if intro else []) + [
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


PAGE_STYLE = """
body { font: 14px/1.35 system-ui, sans-serif; color: #111; margin: 1rem; }
h1 { font-size: 1.4rem; margin: 0 0 .3rem; }
header p { margin: .2rem 0; max-width: 62rem; }
code { font: 12px ui-monospace, monospace; background: #f1f1f1; padding: 0 .2em; overflow-wrap: anywhere; }
details.builds { margin: .4rem 0; }
details.builds table, table.cases { border-collapse: collapse; font-size: 12px; }
details.builds td, details.builds th, table.cases td, table.cases th {
  border: 1px solid #ccc; padding: .15rem .4rem; text-align: left; vertical-align: top; }
ul.legend { list-style: none; padding: 0; margin: .6rem 0; max-width: 90rem;
  display: grid; grid-template-columns: repeat(auto-fill, minmax(30rem, 1fr)); gap: .3rem 1.5rem; }
ul.legend li { display: flex; align-items: baseline; gap: .5rem; }
ul.legend .badge { flex: none; }
.badge { display: inline-block; min-width: 5.5rem; text-align: center; padding: .1rem .3rem; border-radius: 3px;
  font-size: 12px; font-weight: 600; }
table.matrix { border-collapse: separate; border-spacing: 2px; margin-top: .5rem; }
table.matrix thead { position: sticky; top: 0; z-index: 2; }
table.matrix thead th { background: #fff; font-size: 12px; font-weight: normal; padding: .15rem .2rem; }
/* Sticky headers cover the spacing around them too, or cells show through it. */
table.matrix thead th, table.matrix tbody th { box-shadow: 0 0 0 2px #fff; }
table.matrix th.group { border-bottom: 2px solid #555; font-weight: 600; white-space: nowrap; }
table.matrix th.abi b { display: block; font-size: 13px; }
table.matrix th.abi.ref { outline: 2px solid #000; outline-offset: -2px; }
table.matrix th.abi i { display: block; font-style: normal; font-weight: 600; }
table.matrix th.corner, table.matrix tbody th { position: sticky; left: 0; background: #fff; z-index: 1; }
table.matrix th.corner { z-index: 3; text-align: left; vertical-align: bottom; }
table.matrix tbody th { text-align: left; font-weight: normal; min-width: 9rem; max-width: 15rem;
  padding-right: .5rem; }
table.matrix tbody th b { font-size: 14px; }
table.matrix tbody th small { display: block; color: #444; }
table.matrix td { padding: 0; min-width: 5.2rem; height: 2.6rem; text-align: center; border-radius: 3px; }
table.matrix td a { display: block; color: inherit; text-decoration: none; padding: .2rem .25rem; }
table.matrix td a:hover, table.matrix td a:focus { outline: 3px solid #0072b2; outline-offset: -1px; }
table.matrix td .counts { display: block; font: 600 12px ui-monospace, monospace; white-space: nowrap; }
table.matrix td .word { display: block; font-size: 11px; }
.s-unavailable { background-image: repeating-linear-gradient(135deg, transparent 0 6px, #0000000f 6px 9px); }
.s-not-run { outline: 1px dashed #888; outline-offset: -1px; }
.s-fail .counts, .s-fail .word { font-weight: 700; }
.panel { display: none; position: fixed; top: 0; right: 0; bottom: 0; width: min(48rem, 94vw); overflow: auto;
  background: #fff; border-left: 3px solid #333; box-shadow: -4px 0 16px #0004; padding: .8rem 1rem; z-index: 10; }
.panel:target { display: block; }
.panel h2 { font-size: 1.1rem; margin: 0 2rem .5rem 0; }
h2#call-shapes { font-size: 1.2rem; margin: 1.5rem 0 .3rem; }
p.intro { margin: .2rem 0; max-width: 62rem; }
.panel a.close { position: absolute; top: .5rem; right: .8rem; font-size: 1.5rem; text-decoration: none; color: #000; }
.panel dl { display: grid; grid-template-columns: max-content 1fr; gap: .2rem .8rem; margin: .5rem 0; }
.panel dt { font-weight: 600; }
.panel dd { margin: 0; }
table.cases td { overflow-wrap: anywhere; }
table.cases tbody th { font-weight: normal; background: #f6f6f6; }
"""


def e(text):
    return html.escape(str(text))


def matrix_html(summary, name, prefix):
    """One matrix as an HTML table (#matrix-<name>), the panel of each of its
    cells (anchors #<prefix><row>-<column>) and how many cells each state has."""
    info = summary["abi_info"]

    def group(abi):
        order, pointer = info[abi].get("byte_order"), info[abi].get("pointer_size")
        if not order or not pointer:
            return (2, 0), "layout unknown"
        return (order != "little", -pointer), f"{order}-endian, {8 * pointer}-bit"

    columns = sorted(summary["abis"], key=lambda abi: (group(abi)[0], abi))
    groups = []
    for abi in columns:
        if groups and groups[-1][0] == group(abi)[1]:
            groups[-1][1] += 1
        else:
            groups.append([group(abi)[1], 1])
    cases = {}
    for kind, entries in (("fail", summary["failures"]), ("known-fault", summary["known_faults"]),
                          ("skip", summary["skips"])):
        for entry in entries:
            cases.setdefault((entry["ffi"], entry["origin"], entry["abi"]), []).append((kind, entry))
    cells = {(row["id"], abi): summary["matrix"].get(row["id"], {}).get(abi)
             for row in summary["rows"] for abi in columns}
    counted = {state["key"]: 0 for state in CELL_STATES}
    for result in cells.values():
        counted[result["state"] if result else "not-run"] += 1

    def counts(result):
        text = f"{result['passed']}/{result['failed']}/{result['skipped']}"
        return text + (f" +{result['known_faults']}" if result["known_faults"] else "")

    def sentence(result):
        if result is None:
            return STATE["not-run"]["meaning"]
        if not result["available"]:
            return result["reason"]
        return (f"{result['passed']} passed, {result['failed']} failed, {result['skipped']} skipped"
                + (f", {result['known_faults']} known FFI fault{'s' * (result['known_faults'] > 1)}"
                   if result["known_faults"] else ""))

    def value(value):
        return "—" if value is None else e(json.dumps(value))

    def panel(row, abi, result, anchor):
        state = STATE[result["state"] if result else "not-run"]
        title = f"{row['id']} on {abi}"
        out = [f'<section class="panel" id="{anchor}" aria-label="{e(title)}">',
               '<a class="close" href="#" title="close">×</a>', f"<h2>{e(title)}</h2>",
               f'<p><span class="badge s-{state["key"]}">{e(state["label"])}</span> {e(sentence(result))}</p>']
        if result:
            facts = [("FFI version", result.get("version")), ("Run it again", result.get("reproduce")),
                     ("Results", f"{result['source']}, written {result['run']}"),
                     ("From", f"stage {result['from']['stage']} on {result['from']['machine']}")]
            out.append("<dl>" + "".join(f"<dt>{name}</dt><dd><code>{e(fact)}</code></dd>"
                                        for name, fact in facts if fact) + "</dl>")
        # Cases that share a state and a reason (a known fault of a whole
        # export, say) under one heading, each with its own evidence.
        groups = {}
        for kind, entry in cases.get((row["ffi"], row["origin"], abi), []):
            groups.setdefault((kind, entry["reason"]), []).append(entry)
        if groups:
            out.append('<table class="cases"><thead><tr><th>case</th><th>expected</th><th>actual</th>'
                       "<th>what failed this run</th></tr></thead>")
            for (kind, reason), entries in groups.items():
                out.append(f'<tbody><tr><th colspan="4"><span class="badge s-{kind}">{e(STATE[kind]["label"])}'
                           f"</span> {e(reason)}</th></tr>")
                out += [f'<tr><td><code>{e(entry["case"])}</code></td><td>{value(entry.get("expected"))}</td>'
                        f'<td>{value(entry.get("actual"))}</td><td>{e(entry.get("failure") or "")}</td></tr>'
                        for entry in entries]
                out.append("</tbody>")
            out.append("</table>")
        return "\n".join(out) + "\n</section>"

    out = [f'<table class="matrix" id="matrix-{name}"><thead><tr>'
           '<th class="corner" rowspan="2">FFI, version (origin)</th>']
    out += [f'<th class="group" colspan="{span}">{e(title)}</th>' for title, span in groups]
    out.append("</tr><tr>")
    for abi in columns:
        reference = info[abi].get("reference")
        arch, _, rest = abi.partition("-")
        out.append(f'<th class="abi{" ref" if reference else ""}" scope="col" title="{e(abi)}"><b>{e(arch)}</b>'
                   f'{e(rest.replace("linux-", ""))}{"<i>★ reference</i>" if reference else ""}</th>')
    out.append("</tr></thead><tbody>")
    panels = []
    for r, row in enumerate(summary["rows"]):
        versions = sorted({result["version"] for abi in columns
                           if (result := cells[row["id"], abi]) and result.get("version")})
        # Each cell's panel names its version; a row with many says how many.
        shown = ", ".join(versions) if len(versions) <= 2 else f"{len(versions)} versions"
        out.append(f'<tr><th scope="row" title="{e(", ".join(versions))}"><b>{e(row["ffi"])}</b> {e(shown)}'
                   f'<small>{e(row["origin"])}</small></th>')
        for c, abi in enumerate(columns):
            result = cells[row["id"], abi]
            state = STATE[result["state"] if result else "not-run"]
            anchor = f"{prefix}{r}-{c}"
            shown = counts(result) if result and result["available"] else ""
            out.append(f'<td class="s-{state["key"]}" '
                       f'data-state="{state["key"]}" data-row="{e(row["id"])}" data-abi="{e(abi)}">'
                       f'<a href="#{anchor}" title="{e(row["id"])} on {e(abi)}: {e(state["label"])}: '
                       f'{e(sentence(result))}"><span class="counts">{e(shown)}</span>'
                       f'<span class="word">{e(state["label"])}</span></a></td>')
            panels.append(panel(row, abi, result, anchor))
        out.append("</tr>")
    out.append("</tbody></table>")
    return out, panels, counted


def html_page(summary):
    """The matrices as one self-contained page: no script at all, and a policy
    that forbids the browser to fetch anything. A cell links to its panel,
    which CSS shows while it is the page's target (#c<row>-<column>, and
    #s<row>-<column> in the call shapes' matrix)."""
    table, panels, counted = matrix_html(summary, "cases", "c")
    about = summary["generated"]
    compilers = sorted({re.sub(r" \(.*\)$", "", b["compiler"]) for b in summary["builds"] if b["compiler"]})
    emulators = sorted({re.sub(r"^qemu-\S+ version", "qemu", b["emulator"]) for b in summary["builds"]
                        if b["emulator"]})
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">",
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>ffiref FFI conformance</title>", "<style>" + PAGE_STYLE]
    out += [f".s-{s['key']} {{ background-color: {s['background']}; color: {s['colour']}; }}" for s in CELL_STATES]
    out += ["</style></head><body>", "<header><h1>ffiref: FFI conformance</h1>",
            f'<p class="generated">Generated {e(about["date"])} from commit <code>{e(about["commit"])}</code>: '
            f"{len(summary['rows'])} FFIs × {len(summary['abis'])} ABIs. A cell counts the cases that FFI ran on that "
            "ABI: passed/failed/skipped, +known FFI faults. Open a cell for its cases, their evidence and "
            "the command that runs it again.</p>",
            '<details class="builds"><summary>Toolchains and user spaces: '
            + e("; ".join(compilers + emulators) or "not recorded") + "</summary>",
            "<table><thead><tr><th>build</th><th>ABI</th><th>compiler</th><th>emulator</th>"
            "<th>user spaces of the FFIs</th></tr></thead><tbody>"]
    for build in summary["builds"]:
        spaces = "<br>".join(f"{e(origin)}: {e(space)}" for origin, space in build["userspaces"].items())
        out.append(f"<tr><td>{e(build['preset'])}</td><td>{e(build['abi'])}</td><td>{e(build['compiler'])}</td>"
                   f"<td>{e(build['emulator'] or 'none (runs natively)')}</td><td>{spaces}</td></tr>")
    out.append("</tbody></table></details>")
    out.append('<ul class="legend">' + "".join(
        f'<li data-state="{s["key"]}"><span class="badge s-{s["key"]}">{e(s["label"])}</span>'
        f'<span>{e(s["meaning"])}: <span class="count">{counted[s["key"]]}</span> '
        f'{"cell" if counted[s["key"]] == 1 else "cells"}</span></li>' for s in CELL_STATES) + "</ul>")
    out.append("</header>")

    out += table
    shapes = summary.get("shapes")
    if shapes:
        shapes_table, shapes_panels, _ = matrix_html(shapes, "shapes", "s")
        out += ['<h2 id="call-shapes">Call shapes</h2>', f'<p class="intro">{e(SHAPES_INTRO)} '
                f"{len(shapes['rows'])} FFIs × {len(shapes['abis'])} ABIs.</p>"] + shapes_table
        panels += shapes_panels
    return "\n".join(out + panels + ["</body></html>"]) + "\n"


def preset_tree(stage):
    """The build tree of a workflow preset, None for a stage that tests
    another stage's tree (valgrind runs the ci tree): its results are that stage's."""
    root = os.path.dirname(KIT)
    try:
        presets = json.loads(read_text(os.path.join(root, "CMakePresets.json")))
    except OSError as error:
        raise Refused(f"--stage needs the kit's checkout, with its CMakePresets.json ({error})") from None
    workflow = next((w for w in presets.get("workflowPresets", []) if w["name"] == stage), None)
    if not workflow:
        raise Refused(f"no workflow preset {stage!r} in {root}/CMakePresets.json")
    configure = workflow["steps"][0]["name"]
    if configure != stage:
        return None
    by_name = {preset["name"]: preset for preset in presets["configurePresets"]}
    preset = by_name[configure]
    while "binaryDir" not in preset:
        parents = preset.get("inherits", [])
        preset = by_name[parents if isinstance(parents, str) else parents[0]]
    return preset["binaryDir"].replace("${sourceDir}", root).replace("${presetName}", configure)


def write_bundle(tree, out, stage, machine):
    """One build tree's results (clients/*.jsonl and shapes/*.jsonl and the
    *.json beside them), its layout JSON and a manifest.json, as a .tar.gz."""
    contents = {}
    if tree:
        for pattern in ("clients/*.jsonl", "clients/*.json", "shapes/*.jsonl", "shapes/*.json",
                        "layout/ffiref-layout-*.json"):
            for path in sorted(glob.glob(os.path.join(tree, pattern))):
                contents[os.path.relpath(path, tree).replace(os.sep, "/")] = (
                    read_tree_file(path).encode("utf-8"), os.path.getmtime(path))
    # A malformed results file is refused here, on the machine that has it.
    for member, (data, _) in contents.items():
        if member.endswith(".jsonl"):
            parse_results(data.decode("utf-8"), os.path.join(tree, member))
    about = {"format": 1, "stage": stage, **checkout_identity(),
             "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
             "machine": this_machine(machine),
             "files": {member: sha256(data) for member, (data, _) in sorted(contents.items())}}
    members = {"manifest.json": ((json.dumps(about, indent=1) + "\n").encode(), time.time()), **contents}
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    partial = out + ".partial"
    with tarfile.open(partial, "w:gz") as tar:
        for member, (data, mtime) in members.items():
            info = tarfile.TarInfo(member)
            info.size, info.mtime, info.mode = len(data), mtime, 0o644
            tar.addfile(info, io.BytesIO(data))
    os.replace(partial, out)
    return sum(member.endswith(".jsonl") for member in contents)


def bundle_main(arguments):
    parser = argparse.ArgumentParser(prog="conformance.py bundle",
                                     description="Writes one build tree's results as a bundle.")
    parser.add_argument("tree", nargs="?", help="the build tree (default: the --stage preset's own)")
    parser.add_argument("--stage", help="the stage (workflow preset) that ran it (default: the tree's folder name)")
    parser.add_argument("--machine", help="a name for this machine (default: its host name)")
    parser.add_argument("--out", help="the bundle to write (default: bundles/STAGE.tar.gz beside the build trees)")
    options = parser.parse_args(arguments)
    if not options.tree and not options.stage:
        parser.error("give a build tree, a --stage or both")
    tree, stage = options.tree, options.stage or os.path.basename(os.path.abspath(options.tree))
    if not tree:
        tree = preset_tree(stage)
        out = options.out or os.path.join(os.path.dirname(KIT), "build", "bundles", f"{stage}.tar.gz")
    else:
        out = options.out or os.path.join(os.path.dirname(os.path.abspath(tree)), "bundles", f"{stage}.tar.gz")
    count = write_bundle(tree, out, stage, options.machine)
    print(f"conformance.py: bundle {out}: stage {stage}, {count} results files")


def merge_main(arguments):
    parser = argparse.ArgumentParser(prog="conformance.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="a build folder or a results bundle")
    parser.add_argument("--out", help="where the page, JSON and Markdown go")
    options = parser.parse_args(arguments)
    for path in options.inputs:
        if not os.path.exists(path):
            raise Refused(f"{path}: no such build folder or bundle")
    inputs = [folder_input(path) if os.path.isdir(path) else bundle_input(path) for path in options.inputs]
    same_run(inputs)
    chosen = gather(inputs)
    shapes = gather(inputs, "shapes")
    if not chosen:
        raise Refused(f"no results in {', '.join(options.inputs)}")
    folders = [path for path in options.inputs if os.path.isdir(path)]
    out = options.out or (folders[0] if folders else os.path.dirname(options.inputs[0]) or ".")
    os.makedirs(out, exist_ok=True)
    summary = summarise(inputs, chosen)
    summary["shapes"] = summarise(inputs, shapes) if shapes else None
    with open(os.path.join(out, "conformance.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=1)
        f.write("\n")
    with open(os.path.join(out, "conformance.md"), "w", encoding="utf-8") as f:
        f.write(markdown(summary))
    with open(os.path.join(out, "conformance.html"), "w", encoding="utf-8") as f:
        f.write(html_page(summary))
    print(f"conformance.py: {len(chosen) + len(shapes)} results files -> {out}/conformance.md, {out}/conformance.json, "
          f"{out}/conformance.html")


def main():
    try:
        if sys.argv[1:2] == ["bundle"]:
            bundle_main(sys.argv[2:])
        else:
            merge_main(sys.argv[1:])
    except Refused as error:
        print(f"conformance.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
