#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Results bundles and the page merged from them, through conformance.py's
command line: a page from bundles of two machines equals the page from one
build folder; inputs that cannot make one page are refused, naming them.

The fixture is the conformance page's: four build trees (ci, mipsel, s390x,
powerpc) of tiny hand-made results files.
"""
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KIT = os.path.join(ROOT, "conformance", "conformance.py")
FIXTURE = os.path.join(HERE, "conformance_page", "results")
TREES = ("ci", "mipsel", "powerpc", "s390x")


def run(*arguments):
    return subprocess.run([sys.executable, KIT, *arguments], capture_output=True, text=True)


def members(bundle):
    with tarfile.open(bundle, "r:gz") as tar:
        return {member.name: tar.extractfile(member).read() for member in tar if member.isfile()}


def rewrite(bundle, change):
    """Writes the bundle again after change(members) edited its {name: bytes}."""
    contents = members(bundle)
    change(contents)
    with tarfile.open(bundle, "w:gz") as tar:
        for name, data in contents.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def edit_manifest(**values):
    def change(contents):
        about = json.loads(contents["manifest.json"])
        about.update(values)
        contents["manifest.json"] = json.dumps(about).encode()
    return change


def without_member(name):
    return lambda contents: contents.pop(name)


def with_member(name, data, checksum=False):
    """Puts data in as member name; with checksum, in the manifest's list too, as if it had been bundled so."""
    def change(contents):
        contents[name] = data
        if checksum:
            edit_manifest(files={**json.loads(contents["manifest.json"])["files"],
                                 name: hashlib.sha256(data).hexdigest()})(contents)
    return change


class Bundles(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="ffiref-bundles-")
        self.addCleanup(shutil.rmtree, self.work)
        self.build = os.path.join(self.work, "build")
        shutil.copytree(FIXTURE, self.build)

    def name_a_path(self):
        """Koffi's cell on s390x gives a reason that names a path in its build tree, as some runners' errors do."""
        tree = os.path.join(self.build, "s390x")
        with open(os.path.join(tree, "clients", "koffi.jsonl"), "w", encoding="utf-8") as f:
            f.write(json.dumps({"ffi": "koffi", "ffi_version": None, "abi": "s390x-linux-gnu", "case": "*",
                                "status": "unavailable", "reason": f"no node in {tree}/userspace/root"}) + "\n")

    def bundle(self, tree, machine="alpha", folder="bundles"):
        out = os.path.join(self.work, folder, f"{tree}.tar.gz")
        done = run("bundle", os.path.join(self.build, tree), "--machine", machine, "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        return out

    def merge(self, *inputs, out="page"):
        return run("--out", os.path.join(self.work, out), *inputs)

    def page(self, out):
        def read(name):
            with open(os.path.join(self.work, out, name), encoding="utf-8") as f:
                return f.read()
        return read("conformance.md"), json.loads(read("conformance.json")), read("conformance.html")

    def test_bundles_of_two_machines_make_the_page_of_one_build_folder(self):
        self.name_a_path()
        self.assertEqual(self.merge(self.build, out="single").returncode, 0)
        inputs = [self.bundle(tree, machine, folder) for tree, machine, folder in
                  (("ci", "alpha", "one"), ("s390x", "alpha", "one"), ("mipsel", "beta", "two"),
                   ("powerpc", "beta", "two"))]
        done = self.merge(*inputs, out="merged")
        self.assertEqual(done.returncode, 0, done.stderr)
        single, merged = self.page("single"), self.page("merged")
        self.assertEqual(merged[0], single[0])

        def cells(summary):
            """The matrix without where each cell came from, and every case listed."""
            return ({row: {abi: {k: v for k, v in cell.items() if k not in ("source", "from")}
                           for abi, cell in cells.items()} for row, cells in summary["matrix"].items()},
                    [summary[key] for key in ("rows", "abis", "abi_info", "builds", "failures",
                                              "known_faults", "skips", "unavailable")])
        self.assertEqual(cells(merged[1]), cells(single[1]))

        def shown(page):
            return [line for line in page.splitlines() if not re.search(r'class="generated"|<dt>Results</dt>', line)]
        self.assertEqual(shown(merged[2]), shown(single[2]))
        came_from = {(row, abi): (cell["from"]["stage"], cell["from"]["machine"].split()[0])
                     for row, cells in merged[1]["matrix"].items() for abi, cell in cells.items()}
        self.assertEqual(came_from[("luajit (Debian 12)", "s390x-linux-gnu")], ("s390x", "alpha"))
        self.assertEqual(came_from[("ctypes (Debian 13)", "x86_64-linux-gnu")], ("ci", "alpha"))
        self.assertEqual(came_from[("luajit (Debian 12)", "mipsel-linux-gnu")], ("mipsel", "beta"))
        self.assertIn("<dt>From</dt><dd><code>stage powerpc on beta (", merged[2])
        self.assertIn('"mipsel.tar.gz:clients/luajit.jsonl"', json.dumps(merged[1]))
        self.assertIn("| koffi | Debian 12 | s390x-linux-gnu | no node in s390x/userspace/root |", merged[0])

    def test_a_bundle_names_no_path_of_the_machine_that_made_it(self):
        self.name_a_path()
        bundle = self.bundle("s390x")
        contents = members(bundle)
        self.assertEqual(json.loads(contents["clients/koffi.jsonl"])["reason"], "no node in s390x/userspace/root")
        self.assertEqual(sorted(contents), ["clients/ctypes.json", "clients/ctypes.jsonl", "clients/koffi.json",
                                            "clients/koffi.jsonl", "clients/luajit.json", "clients/luajit.jsonl",
                                            "manifest.json", "shapes/c.json", "shapes/c.jsonl", "shapes/ctypes.json",
                                            "shapes/ctypes.jsonl"])
        for name, data in contents.items():
            self.assertNotIn(self.work.encode(), data, name)
            self.assertNotIn(ROOT.encode(), data, name)
        about = json.loads(contents["manifest.json"])
        self.assertEqual((about["format"], about["stage"], about["machine"]["name"]), (1, "s390x", "alpha"))
        self.assertRegex(about["commit"] or "", r"^[0-9a-f]{40}$")
        for key, name in (("cases_sha256", "cases.json"), ("shapes_sha256", "shapes.json"),
                          ("shape_faults_sha256", "shape-faults.json")):
            with open(os.path.join(ROOT, "conformance", name), "rb") as f:
                self.assertEqual(about[key], hashlib.sha256(f.read()).hexdigest())

    def test_a_stage_that_tests_another_stages_tree_bundles_no_results(self):
        with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
            workflows = json.load(f)["workflowPresets"]
        borrowed = [w["name"] for w in workflows if w["steps"][0]["name"] != w["name"]]
        if not borrowed:
            self.skipTest("every stage configures a tree of its own")
        out = os.path.join(self.work, "borrowed.tar.gz")
        done = run("bundle", "--stage", borrowed[0], "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(members(out)["manifest.json"])["files"], {})

    def test_a_build_folder_keeps_the_newer_of_two_trees_with_one_cell(self):
        default = os.path.join(self.build, "default", "clients")
        shutil.copytree(os.path.join(self.build, "ci", "clients"), default)
        with open(os.path.join(default, "koffi.jsonl"), "w", encoding="utf-8") as f:
            f.write('{"ffi": "koffi", "ffi_version": "3.3.4", "abi": "x86_64-linux-gnu", '
                    '"case": "sumStdCall/small", "status": "pass", "reason": ""}\n')
        older = os.path.getmtime(os.path.join(default, "koffi.jsonl")) - 60
        os.utime(os.path.join(self.build, "ci", "clients", "koffi.jsonl"), (older, older))
        self.assertEqual(self.merge(self.build).returncode, 0)
        cell = self.page("page")[1]["matrix"]["koffi (Debian 12)"]["x86_64-linux-gnu"]
        self.assertEqual((cell["state"], cell["passed"], cell["source"]),
                         ("pass", 1, "build/default/clients/koffi.jsonl"))

    def test_inputs_that_make_no_one_page_are_refused_naming_them(self):
        other_commit = "0123456789abcdef0123456789abcdef01234567"
        cases = [
            # (what, change to the second bundle, what the message must say)
            ("another commit", edit_manifest(commit=other_commit), r"different commits: [0-9a-f]{40} and " + other_commit),
            ("another case table", edit_manifest(cases_sha256="ab" * 32),
             r"different case tables \(sha256 of cases.json\): [0-9a-f]{64} and " + "ab" * 32),
            ("other known faults", edit_manifest(known_faults_sha256="cd" * 32),
             r"different known faults \(sha256 of known-faults.json\): [0-9a-f]{64} and " + "cd" * 32),
            ("another shape table", edit_manifest(shapes_sha256="ef" * 32),
             r"different shape tables \(sha256 of shapes.json\): [0-9a-f]{64} and " + "ef" * 32),
            ("an unknown format", edit_manifest(format=2), r"manifest.json has no valid format"),
            ("a manifest without its commit", lambda c: c.update(
                {"manifest.json": json.dumps({k: v for k, v in json.loads(c["manifest.json"]).items()
                                              if k != "commit"}).encode()}), r"manifest.json has no valid commit"),
            ("no manifest", without_member("manifest.json"), r"no manifest.json"),
            ("a manifest that is no JSON", with_member("manifest.json", b"{"), r"manifest.json is not JSON"),
            ("a missing results file", without_member("clients/luajit.jsonl"),
             r"clients/luajit.jsonl, named in manifest.json, is missing"),
            ("an altered results file", with_member("clients/ctypes.jsonl", b""),
             r"clients/ctypes.jsonl does not match its sha256"),
        ]
        first, made = self.bundle("ci"), self.bundle("s390x", "beta", "made")
        for what, change, message in cases:
            with self.subTest(what):
                second = shutil.copy(made, os.path.join(self.work, "bundles"))
                rewrite(second, change)
                done = self.merge(first, second)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertRegex(done.stderr, message)
                self.assertIn("s390x.tar.gz", done.stderr)
                if what.startswith(("another", "other")):
                    self.assertIn("ci.tar.gz", done.stderr)

    def test_broken_bundles_are_refused_with_their_name_and_fault(self):
        bundle = self.bundle("s390x")
        with open(bundle, "rb") as f:
            whole = f.read()
        malformed = os.path.join(self.work, "malformed.tar.gz")
        shutil.copy(bundle, malformed)
        results = members(malformed)["clients/luajit.jsonl"].replace(b'"pass"', b"pass", 1)
        rewrite(malformed, with_member("clients/luajit.jsonl", results, checksum=True))
        cases = [("truncated", whole[:len(whole) // 2], r"truncated\.tar\.gz: not a readable bundle, truncated"),
                 ("text", b"not a bundle\n", r"text\.tar\.gz: not a readable bundle"),
                 ("empty", b"", r"empty\.tar\.gz: not a readable bundle")]
        for name, data, message in cases:
            with self.subTest(name):
                path = os.path.join(self.work, f"{name}.tar.gz")
                with open(path, "wb") as f:
                    f.write(data)
                done = self.merge(path)
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, message)
        done = self.merge(malformed)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"malformed\.tar\.gz:clients/luajit\.jsonl:1: not JSON")

    def test_a_cell_in_two_inputs_is_refused_naming_both(self):
        twice = [(self.bundle("s390x"), self.bundle("s390x", "beta", "again")),
                 (self.bundle("s390x"), self.build)]
        for first, second in twice:
            with self.subTest(second=os.path.basename(second)):
                done = self.merge(first, second)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertRegex(done.stderr, r"s390x\.tar\.gz:clients/ctypes\.jsonl and "
                                              r"(s390x\.tar\.gz:clients|build/s390x/clients)/ctypes\.jsonl both hold "
                                              r"ctypes \(Debian 12\) on s390x-linux-gnu")

    def test_a_bundle_of_a_malformed_results_file_is_not_written(self):
        with open(os.path.join(self.build, "s390x", "clients", "koffi.jsonl"), "a", encoding="utf-8") as f:
            f.write("{truncated\n")
        out = os.path.join(self.work, "s390x.tar.gz")
        done = run("bundle", os.path.join(self.build, "s390x"), "--out", out)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"s390x/clients/koffi\.jsonl:2: not JSON")
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
