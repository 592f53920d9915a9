#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes every call of the call shapes through cffi in ABI mode, declared by
the cases' own C declarations, and reports what it sent and got back;
conformance/judge_shapes.py judges. Under PyPy it is the pypy-cffi row.

usage: python3 cffi_shapes.py --library PATH --shapes shapes-cases.json --report FILE [--after CASE]
"""
import cffi

from runner_support import implementation
from shapes_support import arguments, bits_of, float_from, run

FLOATS = ("float", "double", "long double")

# What cffi cannot express, with the reason.
SKIPS = {"feature:union": "cffi's ABI mode passes no union by value, as argument or result: \"ctype 'UnionU32F32' not "
                          "supported as argument by libffi. Unions are only supported as argument if the function is "
                          "'API mode'\" (API mode compiles a C extension, which a runner under qemu cannot)"}


class Shapes:
    def __init__(self, options):
        self.cases = options.cases
        self.ffi = cffi.FFI()
        self.ffi.cdef(self.cases["cdef"])
        self.library = self.ffi.dlopen(options.library)

    def c_type(self, type_name):
        return "void *" if type_name == "pointer" else type_name

    def make(self, type_name, value):
        """A value cffi takes for type_name, from a value as the cases write it."""
        if type_name in FLOATS:
            return float_from(value, "float" if type_name == "float" else "double")
        if type_name == "char":
            return bytes([value])
        if type_name == "pointer":
            return self.ffi.cast("void *", int(value))
        if type_name in self.cases["records"]:
            record = self.cases["records"][type_name]
            made = self.ffi.new(f"{type_name} *")
            members = record["members"][:1] if record["kind"] == "union" else record["members"]
            for member, member_value in zip(members, value):
                if "count" in member:
                    field = getattr(made, member["name"])
                    for index, element in enumerate(member_value):
                        field[index] = self.make(member["type"], element)
                else:
                    setattr(made, member["name"], self.make(member["type"], member_value))
            return made[0]
        return value if isinstance(value, bool) else int(value)

    def typed(self, type_name, value):
        """A variadic argument: cffi needs its C type spelled out."""
        made = self.make(type_name, value)
        if type_name in self.cases["records"] or type_name == "pointer":
            return made
        return self.ffi.cast(self.c_type(type_name), made)

    def form(self, type_name, value):
        """A value cffi handed back as the cases write it."""
        if type_name in FLOATS:
            return bits_of(float(value), "float" if type_name == "float" else "double")
        if type_name == "char":
            return value[0]
        if type_name == "pointer":
            return str(int(self.ffi.cast("uintptr_t", value)))
        if type_name in self.cases["records"]:
            record = self.cases["records"][type_name]
            members = record["members"][:1] if record["kind"] == "union" else record["members"]
            out = []
            for member in members:
                field = getattr(value, member["name"])
                if "count" in member:
                    out.append([self.form(member["type"], field[i]) for i in range(member["count"])])
                else:
                    out.append(self.form(member["type"], field))
            return out
        return value

    def call(self, case):
        function = self.cases["functions"][case["function"]]
        native = getattr(self.library, case["function"])
        fixed = function.get("fixed", len(function["args"]))
        received = []
        args = []
        for index, (type_name, value) in enumerate(zip(function["args"], case["args"])):
            if type_name in self.cases["callbacks"]:
                args.append(self.callback(type_name, case, received))
            elif index >= fixed:
                args.append(self.typed(type_name, value))
            else:
                args.append(self.make(type_name, value))
        result = native(*args)
        line = {"result": self.form(function["result"], result),
                "seen": self.ffi.string(getattr(self.library, self.cases["seen"])()).decode()}
        if received:
            line["callback"] = received[0]
        return line

    def callback(self, type_name, case, received):
        callback = self.cases["callbacks"][type_name]

        def answer(*args):
            received.append([self.form(t, a) for t, a in zip(callback["args"], args)])
            return self.make(callback["result"], case["callback"]["result"])
        self.keep = self.ffi.callback(type_name, answer)
        return self.keep


def main():
    options = arguments(__doc__.split("\n\n")[0])
    _, version = implementation("cffi", cffi.__version__)
    run(options, version, SKIPS, Shapes(options).call)


if __name__ == "__main__":
    main()
