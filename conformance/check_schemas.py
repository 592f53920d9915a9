#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks the case table and the known faults against their JSON Schemas, and
what a schema cannot say: case names are unique within an export, every
export has cases, a case's on_windows changes it, and every known fault names
a case that exists. With the shape table: the same of it and of its known
faults (which share the known faults' schema), names unique, every type
defined before it is used, variadic and callback functions well formed.

usage: check_schemas.py cases.schema.json cases.json known-faults.schema.json known-faults.json
                        [shapes.schema.json shapes.json shape-faults.json]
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
    if len(sys.argv) > 5:
        shapes_schema, shapes_path, shape_faults_path = sys.argv[5:8]
        shapes = validate(tally, shapes_schema, shapes_path)
        shape_faults = validate(tally, faults_schema, shape_faults_path)
        if shapes is not None:
            check_shapes(tally, shapes, shape_faults)
    return tally.finish()


SCALARS = {"int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t", "int64_t", "uint64_t", "bool",
           "char", "float", "double", "long double", "pointer", "size_t"}


def check_shapes(tally, shapes, faults):
    known = set(SCALARS)
    for name, record in shapes["records"].items():
        unknown = [member[1] for member in record["members"] if member[1] not in known]
        tally.check(f"shapes: record {name} uses only scalars and records defined before it", not unknown,
                    f"unknown: {unknown}")
        known.add(name)
    for name, callback in shapes["callbacks"].items():
        unknown = [t for t in [callback["result"], *callback["args"]] if t not in known]
        tally.check(f"shapes: callback type {name} uses known types", not unknown, f"unknown: {unknown}")
    names = [function["name"] for function in shapes["functions"]]
    repeated = sorted({name for name in names if names.count(name) > 1})
    tally.check("shapes: function names are unique", not repeated, f"repeated: {repeated}")
    for function in shapes["functions"]:
        name, args = function["name"], function["args"]
        unknown = [t for t in [function["result"], *args] if t not in known and t not in shapes["callbacks"]]
        tally.check(f"shapes: {name} uses known types", not unknown, f"unknown: {unknown}")
        callbacks = [t for t in args if t in shapes["callbacks"]]
        tally.check(f"shapes: {name} takes at most one callback, and no record or callback is a result",
                    len(callbacks) <= 1 and function["result"] not in shapes["callbacks"])
        if "fixed" in function:
            tally.check(f"shapes: {name}: its fixed arguments are fewer than its arguments",
                        function["fixed"] < len(args))
            promoted = {int(index) for index in function.get("promoted", {})}
            tally.check(f"shapes: {name}: promoted arguments are variadic ones",
                        all(function["fixed"] <= index < len(args) for index in promoted))
            tally.check(f"shapes: {name}: a variadic argument is promoted (no float, narrow integer or bool)",
                        all(t in ("int32_t", "uint32_t", "int64_t", "uint64_t", "double", "pointer", "size_t")
                            or t in shapes["records"] for t in args[function["fixed"]:]))
        for case, values in function.get("cases", {}).items():
            tally.check(f"shapes: {name}/{case} gives every argument", len(values["args"]) == len(args))
    for fault in (faults or {"faults": []})["faults"]:
        function, _, case = fault["case"].partition("/")
        cases = {"main", *next((f.get("cases", {}) for f in shapes["functions"] if f["name"] == function), {})}
        tally.check(f"shape fault {fault['ffi']} {fault['case']} names a case",
                    function in names and (case == "*" or case in cases))


if __name__ == "__main__":
    sys.exit(main())
