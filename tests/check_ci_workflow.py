#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The CI workflow (.github/workflows/conformance.yml) runs every stage of
CMakePresets.json and nothing else, each through scripts/test.sh, and its
last job merges what the stage jobs left. The presets are read now, so a
stage added to them fails this check until the workflow runs it too.
"""
import json
import os
import sys

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKFLOW = os.path.join(ROOT, ".github", "workflows", "conformance.yml")


def needs(job):
    needed = job.get("needs", [])
    return [needed] if isinstance(needed, str) else needed


def main():
    with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
        stages = [preset["name"] for preset in json.load(f)["workflowPresets"]]
    with open(WORKFLOW, encoding="utf-8") as f:
        jobs = yaml.safe_load(f)["jobs"]
    staged = {name: job for name, job in jobs.items() if "stage" in job.get("strategy", {}).get("matrix", {})}
    problems = []
    if len(staged) != 1:
        problems.append(f"one job should have a matrix of stages, found {sorted(staged) or 'none'}")
    for name, job in staged.items():
        listed = job["strategy"]["matrix"]["stage"]
        missing = [stage for stage in stages if stage not in listed]
        unknown = [stage for stage in listed if stage not in stages]
        twice = sorted({stage for stage in listed if listed.count(stage) > 1})
        for what, names in (("misses the stages", missing), ("names stages that are no workflow preset", unknown),
                            ("names twice", twice)):
            if names:
                problems.append(f"job {name} {what}: {', '.join(names)}")
        if not any("scripts/test.sh ${{ matrix.stage }}" in step.get("run", "") for step in job["steps"]):
            problems.append(f"job {name} does not run scripts/test.sh ${{{{ matrix.stage }}}}")
        merging = [other for other, later in jobs.items() if name in needs(later)
                   and any("conformance.py" in step.get("run", "") for step in later["steps"])]
        if not merging:
            problems.append(f"no job needs {name} and merges its bundles with conformance.py")
    for problem in problems:
        print(f"{os.path.relpath(WORKFLOW, ROOT)}: {problem}")
    print(f"{len(stages)} stages in CMakePresets.json; " + ("the workflow runs them all" if not problems else
                                                            f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
