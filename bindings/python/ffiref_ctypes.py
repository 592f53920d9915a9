# SPDX-License-Identifier: MIT
"""ffiref for Python through ctypes: every record, callback type and export of
include/ffiref.h, declared once. Copy this file next to your code:

    import ffiref_ctypes
    lib = ffiref_ctypes.load("/path/to/libffiref.so")
    lib.sumStdCall(2, 3)                        # 5
    ffiref_ctypes.data(lib).value               # b'Test string.'

Nothing here depends on the platform: ctypes lays the records out with the
platform's own pointer size, byte order and bit-field allocation, as the
library's C compiler does. It runs on CPython and on PyPy's own ctypes alike.
"""
import ctypes
from ctypes import (CFUNCTYPE, POINTER, Structure, Union, c_char, c_char_p, c_double, c_float,
                    c_int8, c_int16, c_int32, c_uint8, c_uint16, c_void_p, c_wchar)

__all__ = ["SampleStructure", "UnionContent", "UnionStructure", "BitStructure", "KeyValueStructure",
           "LinkedStructure", "CalculateSumCallback", "CreateArrayCallback", "FillArrayCallback",
           "PROTOTYPES", "load", "data", "wide_list"]


class SampleStructure(Structure):
    _pack_ = 1
    _fields_ = [("firstByte", c_int8), ("halfword", c_int16), ("firstWord", c_int32),
                ("secondWord", c_int32), ("secondByte", c_int8), ("thirdWord", c_int32),
                ("singleFloat", c_float), ("firstDoubleword", c_double),
                ("secondDoubleword", c_double)]


class UnionContent(Union):
    _fields_ = [("intValue", c_int32), ("floatValue", c_float), ("bytes", c_uint8 * 4)]


class UnionStructure(Structure):
    _pack_ = 1
    _fields_ = [("tag", c_uint8), ("content", UnionContent)]


class BitStructure(Structure):
    # Declared on c_uint the record would be 4 bytes long even with _pack_ = 1;
    # on the narrowest types that hold each field it is the library's 3 bytes,
    # with the same (native) bit positions.
    _pack_ = 1
    _fields_ = [("oneBit", c_uint8, 1), ("twoBitsA", c_uint8, 2), ("threeBits", c_uint8, 3),
                ("twoBitsB", c_uint8, 2), ("tenBits", c_uint16, 10)]


class KeyValueStructure(Structure):
    _fields_ = [("key", POINTER(c_int32)), ("value", c_char_p)]


class LinkedStructure(Structure):
    pass


LinkedStructure._fields_ = [("value", c_int32), ("next", POINTER(LinkedStructure))]

CalculateSumCallback = CFUNCTYPE(c_int32, c_int32)
CreateArrayCallback = CFUNCTYPE(None, c_int32, c_int32, c_int32, POINTER(POINTER(c_int32)))
FillArrayCallback = CFUNCTYPE(None, c_int32, c_int32, POINTER(c_int32))

PROTOTYPES = {
    "sumStdCall": (c_int32, [c_int32, c_int32]),
    "printStringCdeclCall": (c_int32, [c_char_p]),
    "copySampleStructure": (None, [POINTER(SampleStructure), POINTER(SampleStructure)]),
    "copyUnionStructure": (None, [POINTER(UnionStructure), POINTER(UnionStructure)]),
    "calculateSunFromBitStructure": (c_int32, [POINTER(BitStructure)]),
    "fillKeyValueStructure": (None, [POINTER(KeyValueStructure)]),
    # c_void_p, not c_char_p: the caller gets the very pointer held in the record.
    "findValueByKey": (c_void_p, [POINTER(KeyValueStructure), c_int32, c_int32]),
    "fillLinkedStructures": (None, [POINTER(LinkedStructure)]),
    "findMinimum": (c_double, [POINTER(c_double), c_int32]),
    "removeDuplicates": (None, [POINTER(c_double), POINTER(c_int32)]),
    "calculateSum": (c_int32, [CalculateSumCallback, c_int32]),
    "createArray": (POINTER(c_int32), [c_int32, c_int32, c_int32, CreateArrayCallback]),
    "fillArray": (c_int32, [c_int32, c_int32, FillArrayCallback]),
    # The string handed out is the caller's: keep its address to release it.
    "removeDuplicatesFromString": (None, [c_char_p, POINTER(POINTER(c_char))]),
    # The static result buffer: an address, read with ctypes.wstring_at.
    "findLongest": (c_void_p, [POINTER(c_wchar)]),
    "convert": (None, [POINTER(c_wchar), POINTER(c_char)]),
    # Memory the library hands out comes from C++ operator new / new[]; the
    # C++ runtime that the library needs supplies the matching operators,
    # found through the library's own handle by their mangled names.
    "_ZdlPv": (None, [c_void_p]),  # operator delete(void *), for nodes
    "_ZdaPv": (None, [c_void_p]),  # operator delete[](void *), for strings
}


def load(path):
    """Loads the library by path, every function with its prototype."""
    library = ctypes.CDLL(path)
    for name, (result, arguments) in PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def data(library):
    """The exported char _data[13], in place."""
    return (c_char * 13).in_dll(library, "_data")


def wide_list(strings):
    """A wide string list: each string and its zero, then the closing empty string.
    One character of a Python string is one wchar_t (a UTF-32 code point on Linux)."""
    characters = "".join(text + "\0" for text in strings) + "\0"
    return (c_wchar * len(characters))(*characters)
