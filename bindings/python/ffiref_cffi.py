# SPDX-License-Identifier: MIT
"""ffiref for Python through cffi in ABI mode (no compiler): the C declarations
of include/ffiref.h and a loader. Copy this file next to your code:

    from ffiref_cffi import ffi, load
    lib = load("/path/to/libffiref.so")
    lib.sumStdCall(2, 3)                        # 5
    ffi.string(lib._data)                       # b'Test string.'

cffi lays the records out with the platform's own pointer size, byte order
and bit-field allocation, as the library's C compiler does. It runs on CPython
with the cffi package and on PyPy, which has cffi built in.
"""
import cffi

__all__ = ["ffi", "load", "wide_list"]

ffi = cffi.FFI()
# The packed records. packed=True gives them alignment 1 and no gaps, and
# packs the bit-fields into the library's 3 bytes.
ffi.cdef("""
typedef struct SampleStructure {
    int8_t firstByte;
    int16_t halfword;
    int32_t firstWord;
    int32_t secondWord;
    int8_t secondByte;
    int32_t thirdWord;
    float singleFloat;
    double firstDoubleword;
    double secondDoubleword;
} SampleStructure;

typedef union UnionContent {
    int32_t intValue;
    float floatValue;
    uint8_t bytes[4];
} UnionContent;

typedef struct UnionStructure {
    uint8_t tag;
    UnionContent content;
} UnionStructure;

typedef struct BitStructure {
    unsigned int oneBit : 1;
    unsigned int twoBitsA : 2;
    unsigned int threeBits : 3;
    unsigned int twoBitsB : 2;
    unsigned int tenBits : 10;
} BitStructure;
""", packed=True)
# Everything else in its natural layout.
ffi.cdef("""
typedef struct KeyValueStructure {
    int32_t *key;
    const char *value;
} KeyValueStructure;

typedef struct LinkedStructure {
    int32_t value;
    struct LinkedStructure *next;
} LinkedStructure;

typedef int32_t (*CalculateSumCallback)(int32_t operand);
typedef void (*CreateArrayCallback)(int32_t first, int32_t second, int32_t third, int32_t **arraySlot);
typedef void (*FillArrayCallback)(int32_t start, int32_t count, int32_t *array);

extern char _data[13];

int32_t sumStdCall(int32_t a, int32_t b);
int32_t printStringCdeclCall(const char *text);
void copySampleStructure(const SampleStructure *source, SampleStructure *destination);
void copyUnionStructure(const UnionStructure *source, UnionStructure *destination);
int32_t calculateSunFromBitStructure(const BitStructure *record);
void fillKeyValueStructure(KeyValueStructure *record);
const char *findValueByKey(const KeyValueStructure *records, int32_t count, int32_t key);
void fillLinkedStructures(LinkedStructure *head);
double findMinimum(const double *array, int32_t count);
void removeDuplicates(double *array, int32_t *count);
int32_t calculateSum(CalculateSumCallback callback, int32_t operand);
int32_t *createArray(int32_t first, int32_t second, int32_t third, CreateArrayCallback callback);
int32_t fillArray(int32_t start, int32_t count, FillArrayCallback callback);
void removeDuplicatesFromString(const char *input, char **output);
const wchar_t *findLongest(const wchar_t *list);
void convert(const wchar_t *list, char *output);

/* Memory the library hands out comes from C++ operator new / new[]; the C++
   runtime that the library needs supplies the matching operators, found
   through the library's own handle by their mangled names. */
void _ZdlPv(void *pointer); /* operator delete(void *), for nodes */
void _ZdaPv(void *pointer); /* operator delete[](void *), for strings */
""")


def load(path):
    """Loads the library by path; its functions and _data are attributes of the result."""
    return ffi.dlopen(path)


def wide_list(strings):
    """A wide string list: each string and its zero, then the closing empty string.
    One character of a Python string is one wchar_t (a UTF-32 code point on Linux)."""
    return ffi.new("wchar_t[]", list("".join(text + "\0" for text in strings) + "\0"))
