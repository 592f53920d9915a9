# SPDX-License-Identifier: MIT
"""Counts the outcomes of a test program's checks and ends it the way every
test program of ffiref ends: one line per failure, skip and known fault as it
happens, then "N passed, N failed" (", N skipped" and ", N known faults" only
when there are any), exit status 1 when anything failed.

    tally = Tally("ctypes")          # the prefix of every line, may be ""
    tally.check("sum", got == 5, f"got {got}")
    tally.skip("bit-fields", "this FFI has none")
    sys.exit(tally.finish())
"""
import sys

STATUSES = ("pass", "fail", "skip", "known-fault")
_LABELS = {"fail": "FAIL", "skip": "SKIP", "known-fault": "KNOWN FAULT", "pass": "ok  "}


class Tally:
    def __init__(self, prefix="", show_passes=False, out=None):
        self.prefix = prefix
        self.show_passes = show_passes
        self.out = out
        self.counts = dict.fromkeys(STATUSES, 0)

    def record(self, status, title, detail=""):
        """Counts one outcome; prints it unless it is a pass (or passes are shown)."""
        self.counts[status] += 1
        if status != "pass" or self.show_passes:
            name = f"{self.prefix}: {title}" if self.prefix else title
            print(f"{_LABELS[status]} {name}" + (f": {detail}" if detail else ""),
                  file=self.out or sys.stdout, flush=True)

    def check(self, title, ok, detail=""):
        self.record("pass" if ok else "fail", title, "" if ok else detail)
        return ok

    def skip(self, title, reason):
        self.record("skip", title, reason)

    @property
    def failed(self):
        return self.counts["fail"]

    def summary(self):
        line = f"{self.counts['pass']} passed, {self.counts['fail']} failed"
        if self.counts["skip"]:
            line += f", {self.counts['skip']} skipped"
        if self.counts["known-fault"]:
            line += f", {self.counts['known-fault']} known faults"
        return line

    def finish(self):
        """Prints the summary line; returns the exit status."""
        print(self.summary(), file=self.out or sys.stdout, flush=True)
        return 1 if self.failed else 0
