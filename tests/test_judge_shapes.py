#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The call shapes' judge from the outside: a stand-in runner that answers
every case of a real cases file as the library would, but for one fault
planted per test, and what the judge makes of it. The compiled C caller
proves the happy path on every ABI; this proves the judge catches each kind
of wrong answer, names it, and survives a runner that dies or hangs.

usage: test_judge_shapes.py CASES   (a build's shapes/generated/shapes-cases.json)
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
JUDGE = os.path.join(HERE, "..", "conformance", "judge_shapes.py")
CASES = None

# The stand-in runner: every case answered with what the cases say must come
# back, unless the planted fault (FAULT, a JSON object in the environment)
# changes that case.
RUNNER = r'''
import json, os, signal, sys, time
args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
cases = json.load(open(args["--shapes"]))
fault = json.loads(os.environ.get("FAULT", "{}"))
todo = [case["name"] for case in cases["cases"]]
if "--after" in args:
    todo = todo[todo.index(args["--after"]) + 1:]
if fault.get("silent_once") and not os.path.exists(fault["silent_once"]):
    open(fault["silent_once"], "w").close()
    sys.exit(3)
with open(args["--report"], "w") as report:
    report.write(json.dumps({"ffi_version": "1.2.3", "skips": fault.get("skips", {})}) + "\n")
    report.flush()
    for case in cases["cases"]:
        if case["name"] not in todo:
            continue
        line = {"case": case["name"], "status": "called", "result": case["result"], "seen": case["seen"]}
        if "callback" in case:
            line["callback"] = case["callback"]["args"]
        if case["name"] == fault.get("case"):
            if fault.get("die"):
                os.kill(os.getpid(), signal.SIGSEGV)
            if fault.get("hang"):
                time.sleep(600)
            if fault.get("hang_once") and not os.path.exists(fault["hang_once"]):
                open(fault["hang_once"], "w").close()
                time.sleep(600)
            line.update(fault.get("line", {}))
        if any(case["name"].startswith(p.rstrip("*")) or p == "feature:variadic" and "variadic" in
               cases["functions"][case["function"]]["features"] for p in fault.get("skips", {})):
            line = {"case": case["name"], "status": "skip", "reason": "declared"}
        report.write(json.dumps(line) + "\n")
        report.flush()
'''


def judge(fault, *extra, faults=None):
    """The judge's results (by case) and output, with fault planted in the stand-in runner."""
    with tempfile.TemporaryDirectory() as work:
        runner = os.path.join(work, "runner.py")
        with open(runner, "w") as f:
            f.write(RUNNER)
        known = os.path.join(work, "faults.json")
        with open(known, "w") as f:
            json.dump({"format": 1, "faults": faults or []}, f)
        results = os.path.join(work, "results.jsonl")
        done = subprocess.run([sys.executable, JUDGE, "--ffi", "stand-in", "--cases", CASES, "--known-faults", known,
                               "--results", results, *extra, "--", sys.executable, runner, "--shapes", CASES],
                              capture_output=True, text=True, env={**os.environ, "FAULT": json.dumps(fault)},
                              timeout=120)
        with open(results) as f:
            lines = [json.loads(line) for line in f]
    return {line["case"]: line for line in lines}, done


class Judge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(CASES) as f:
            cls.cases = {case["name"]: case for case in json.load(f)["cases"]}

    def failed(self, results):
        return {name: line["reason"] for name, line in results.items() if line["status"] != "pass"}

    def test_a_runner_that_answers_as_the_library_passes_every_case(self):
        results, done = judge({})
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(self.failed(results), {})
        self.assertEqual(len(results), len(self.cases))
        self.assertRegex(done.stdout.splitlines()[-1], rf"^stand-in 1.2.3 on \S+: {len(self.cases)} passed, 0 failed$")

    def test_each_wrong_answer_is_named_with_what_was_sent_and_seen(self):
        seen = self.cases["scalar_uint8/main"]["seen"]
        record = self.cases["rec_F32x3/main"]
        callback = self.cases["callback_F32x2/main"]
        unsigned = int(self.cases["scalar_uint8/main"]["result"])
        wrong_callback = [list(callback["callback"]["args"][0]), callback["callback"]["args"][1]]
        wrong_callback[0][1] = "0x00000000"
        for name, line, reason in [
            # An unsigned byte sign-extended on its way in.
            ("scalar_uint8/main", {"seen": "FFFFFFFFFFFFFF" + seen[-2:]},
             f"argument a0 (uint8_t) arrived wrong: sent {seen}, seen FFFFFFFFFFFFFF{seen[-2:]}"),
            # The same byte read back as signed.
            ("scalar_uint8/main", {"result": unsigned - 256},
             f"result (uint8_t) came back wrong: expected {unsigned:02X}, got {unsigned - 256}, "
             "which is no uint8_t value"),
            # A record one member short: its last float never arrives.
            ("rec_F32x3/main", {"seen": " ".join(record["seen"].split()[:2])},
             f"argument a0.c (float) arrived wrong: sent {record['seen'].split()[2]}, seen nothing"),
            ("rec_F32x3/main", {"result": record["result"][:2] + ["0x00000000"]},
             f"result.c (float) came back wrong: expected {record['result'][2][2:]}, got 00000000"),
            ("callback_F32x2/main", {"callback": wrong_callback},
             f"callback argument a0.b (float) arrived wrong: the library sent {callback['callback']['args'][0][1][2:]}, "
             "the callback saw 00000000"),
            ("callback_F32x2/main", {"seen": "00000000 " + callback["seen"].split()[1]},
             f"the callback's result result.a (float) reached the library wrong: returned "
             f"{callback['seen'].split()[0]}, seen 00000000"),
            ("rec_I8/main", {"status": "error", "reason": "TypeError: no such type"}, "error: TypeError: no such type"),
            ("rec_I8/main", {"result": "three"}, None),
        ]:
            with self.subTest(name=name, line=line):
                results, done = judge({"case": name, "line": line})
                self.assertEqual(done.returncode, 1)
                failed = self.failed(results)
                self.assertEqual(list(failed), [name])
                if reason:
                    self.assertEqual(failed[name], reason)
                self.assertIn(f"FAIL {name}: ", done.stdout)

    def test_a_runner_that_dies_or_hangs_is_blamed_for_that_case_and_started_again(self):
        results, done = judge({"case": "rec_I16/main", "die": True})
        self.assertEqual(self.failed(results), {"rec_I16/main": "the runner's process died in this case (SIGSEGV); "
                                                                "it was started again after it"})
        self.assertEqual(sum(line["status"] == "pass" for line in results.values()), len(self.cases) - 1)
        # A hang is tried once more before it is blamed: a hung emulator is no fault of the FFI.
        results, done = judge({"case": "rec_I16/main", "hang": True}, "--stall", "3")
        self.assertEqual(self.failed(results), {"rec_I16/main": "the runner's process died in this case (no progress "
                                                                "for 3 s: killed); it was started again after it"})
        self.assertEqual(results["rec_I16/main"]["tries"], 2)
        with tempfile.TemporaryDirectory() as work:
            results, done = judge({"case": "rec_I16/main", "hang_once": os.path.join(work, "hung")}, "--stall", "3")
        self.assertEqual(self.failed(results), {})
        self.assertEqual(results["rec_I16/main"]["tries"], 2)
        self.assertIn("rec_I16/main: no progress for 3 s: killed, tried again", done.stdout)
        # A start that writes nothing at all (an emulator that failed to start) is tried again.
        with tempfile.TemporaryDirectory() as work:
            results, done = judge({"silent_once": os.path.join(work, "silent")})
        self.assertEqual(self.failed(results), {})
        self.assertIn("start 1 wrote no report (exit status 3), tried again", done.stdout)

    def test_skips_must_be_declared_and_name_a_case(self):
        results, done = judge({"skips": {"feature:variadic": "no variadic calls", "nothing_like_this/*": "stale"}})
        variadic = [name for name in self.cases if name.startswith("variadic_")]
        self.assertEqual({name for name, line in results.items() if line["status"] == "skip"}, set(variadic))
        self.assertEqual(self.failed(results).keys() - set(variadic), {"nothing_like_this/*"})
        results, done = judge({"case": "rec_I8/main", "line": {"status": "skip", "reason": "quietly"}})
        self.assertEqual(self.failed(results),
                         {"rec_I8/main": "skipped, but no declared skip names it: quietly"})

    def test_known_faults_turn_a_failure_into_a_finding_and_a_pass_into_a_stale_entry(self):
        fault = {"ffi": "stand-in", "case": "rec_I8/*", "reason": "a planted fault", "evidence": {"expected": 1, "actual": 2}}
        results, done = judge({"case": "rec_I8/main", "line": {"result": ["0"]}}, faults=[fault])
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(results["rec_I8/main"]["status"], "known-fault")
        self.assertEqual(results["rec_I8/main"]["reason"], "a planted fault")
        self.assertIn("came back wrong", results["rec_I8/main"]["failure"])
        results, done = judge({}, faults=[fault, {**fault, "case": "no_such_function/*"},
                                          {**fault, "ffi": "another", "case": "rec_I16/*"}])
        self.assertEqual(self.failed(results), {
            "rec_I8/main": "declared as a known fault, but it passed: the entry is out of date",
            "no_such_function/*": "known fault entry names no case"})


if __name__ == "__main__":
    CASES = sys.argv.pop(1)
    unittest.main(verbosity=2)
