#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes every call of the call shapes through ctypes and reports what it sent
and got back; conformance/judge_shapes.py judges. Under PyPy it is the
pypy-ctypes row.

usage: python3 ctypes_shapes.py --library PATH --shapes shapes-cases.json --report FILE [--after CASE]
"""
import ctypes
import platform

from runner_support import implementation
from shapes_support import arguments, bits_of, float_from, run

SCALARS = {"int8_t": ctypes.c_int8, "uint8_t": ctypes.c_uint8, "int16_t": ctypes.c_int16,
           "uint16_t": ctypes.c_uint16, "int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32,
           "int64_t": ctypes.c_int64, "uint64_t": ctypes.c_uint64, "bool": ctypes.c_bool,
           "char": ctypes.c_char, "float": ctypes.c_float, "double": ctypes.c_double,
           "long double": ctypes.c_longdouble, "pointer": ctypes.c_void_p, "size_t": ctypes.c_size_t}

# What ctypes cannot express, with the reason.
SKIPS = {"feature:callback-record": "ctypes makes no callback that returns a record: CFUNCTYPE refuses a "
                                    "Structure or Union result type (\"invalid result type for callback function\")"}


class Shapes:
    def __init__(self, options):
        self.cases = options.cases
        self.library = ctypes.CDLL(options.library)
        self.types = dict(SCALARS)
        self.seen = self.library[self.cases["seen"]]
        self.seen.restype = ctypes.c_char_p
        self.seen.argtypes = []

    def type(self, name):
        """The ctypes type of a type of the cases, records and callbacks made on first use."""
        if name in self.types:
            return self.types[name]
        if name in self.cases["records"]:
            record = self.cases["records"][name]
            base = ctypes.Union if record["kind"] == "union" else ctypes.Structure
            fields = [(m["name"], self.type(m["type"]) * m["count"] if "count" in m else self.type(m["type"]))
                      for m in record["members"]]
            made = type(name, (base,), {"_fields_": fields})
        else:
            callback = self.cases["callbacks"][name]
            made = ctypes.CFUNCTYPE(self.result_type(callback["result"]), *map(self.type, callback["args"]))
        self.types[name] = made
        return made

    def result_type(self, name):
        # A char result as a small integer: c_char's would be bytes, and the same.
        return self.type(name)

    def make(self, type_name, value):
        """A ctypes value of type_name from a value as the cases write it."""
        made = self.type(type_name)
        if type_name in ("float", "double", "long double"):
            return made(float_from(value, "float" if type_name == "float" else "double"))
        if type_name == "char":
            return made(bytes([value]))
        if type_name in SCALARS:
            return made(value if isinstance(value, bool) else int(value))
        record = self.cases["records"][type_name]
        instance = made()
        members = record["members"][:1] if record["kind"] == "union" else record["members"]
        for member, member_value in zip(members, value):
            if "count" in member:
                array = self.array(instance, member)
                for index, element in enumerate(member_value):
                    array[index] = self.plain(member["type"], element)
            else:
                setattr(instance, member["name"], self.plain(member["type"], member_value))
        return instance

    def array(self, instance, member):
        """An array member as an array in place: ctypes reads a char array field as
        bytes up to its first zero."""
        offset = getattr(type(instance), member["name"]).offset
        return (self.type(member["type"]) * member["count"]).from_buffer(instance, offset)

    def plain(self, type_name, value):
        """What a field assignment takes: a Python value for a scalar, an instance for a record."""
        made = self.make(type_name, value)
        return made.value if type_name in SCALARS else made

    def form(self, type_name, value):
        """A value ctypes handed back (a Python value or a ctypes instance) as the cases write it."""
        if isinstance(value, ctypes._SimpleCData):
            value = value.value
        if type_name in ("float", "double", "long double"):
            return bits_of(value, "float" if type_name == "float" else "double")
        if type_name == "char":
            return value[0] if isinstance(value, bytes) else value
        if type_name == "pointer":
            return str(value or 0)
        if type_name in SCALARS:
            return value
        record = self.cases["records"][type_name]
        members = record["members"][:1] if record["kind"] == "union" else record["members"]
        out = []
        for member in members:
            if "count" in member:
                array = self.array(value, member)
                out.append([self.form(member["type"], array[i]) for i in range(member["count"])])
            else:
                out.append(self.form(member["type"], getattr(value, member["name"])))
        return out

    def call(self, case):
        function = self.cases["functions"][case["function"]]
        native = self.library[case["function"]]
        native.restype = self.result_type(function["result"])
        fixed = function.get("fixed", len(function["args"]))
        native.argtypes = [self.type(t) for t in function["args"][:fixed]]
        received = []
        args = []
        for type_name, value in zip(function["args"], case["args"]):
            if type_name in self.cases["callbacks"]:
                args.append(self.callback(type_name, case, received))
            else:
                args.append(self.make(type_name, value))
        result = native(*args)
        line = {"result": self.form(function["result"], result), "seen": self.seen().decode()}
        if received:
            line["callback"] = received[0]
        return line

    def callback(self, type_name, case, received):
        callback = self.cases["callbacks"][type_name]

        def answer(*args):
            received.append([self.form(t, a) for t, a in zip(callback["args"], args)])
            result = self.make(callback["result"], case["callback"]["result"])
            return result if callback["result"] in self.cases["records"] else result.value
        made = self.type(type_name)(answer)
        self.keep = made  # alive until the call returns
        return made


def main():
    options = arguments(__doc__.split("\n\n")[0])
    _, version = implementation("ctypes", platform.python_version())
    shapes = Shapes(options)
    run(options, version, SKIPS, shapes.call)


if __name__ == "__main__":
    main()
