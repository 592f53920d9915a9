#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks the case table and the known faults against their JSON Schemas, and
what a schema cannot say: case names are unique within an export, every
export has cases, a case's on_windows changes it, and every known fault names
a case that exists.

usage: check_schemas.py cases.schema.json cases.json known-faults.schema.json known-faults.json
Needs Debian's python3-jsonschema.
"""
import json
import os
import sys

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path += [os.path.join(HERE, "..", "tests", "support"), os.path.join(HERE, "..", "bindings", "python")]
from tally import Tally  # noqa: E402


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def validate(tally, schema_path, data_path):
    schema = load(schema_path)
    validator_class = jsonschema.validators.validator_for(schema)
    try:
        validator_class.check_schema(schema)
    except jsonschema.SchemaError as error:
        tally.check(f"{os.path.basename(schema_path)} is a valid schema", False, error.message)
        return None
    data = load(data_path)
    errors = sorted(validator_class(schema).iter_errors(data), key=lambda e: list(e.absolute_path))
    tally.check(f"{os.path.basename(data_path)} matches {os.path.basename(schema_path)}", not errors,
                "; ".join(f"at {'/'.join(map(str, e.absolute_path)) or 'the top'}: {e.message}" for e in errors[:10]))
    return data


def main():
    cases_schema, cases_path, faults_schema, faults_path = sys.argv[1:5]
    tally = Tally(show_passes=True)
    table = validate(tally, cases_schema, cases_path)
    faults = validate(tally, faults_schema, faults_path)
    if table is not None:
        tally.check("every export has cases", set(table["exports"]) == set(table["cases"]),
                    f"exports without cases or cases of no export: "
                    f"{sorted(set(table['exports']) ^ set(table['cases']))}")
        for export, cases in table["cases"].items():
            names = [case.get("name") for case in cases]
            duplicates = sorted({name for name in names if names.count(name) > 1})
            tally.check(f"{export}: case names are unique", not duplicates, f"repeated: {duplicates}")
            for case in cases:
                windows = {key: value for key, value in case.get("on_windows", {}).items() if key != "note"}
                if windows:
                    tally.check(f"{export}/{case.get('name')}: on_windows changes the case",
                                any(case.get(key) != value for key, value in windows.items()))
    if table is not None and faults is not None:
        for fault in faults["faults"]:
            export, _, name = fault["case"].partition("/")
            if export in table["cases"]:
                known = name == "*" or any(case["name"] == name for case in table["cases"][export])
            else:
                known = export in ("exports", "layout")  # the runners' own cases
            tally.check(f"known fault {fault['ffi']} {fault['case']} names a case", known)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
