-- SPDX-License-Identifier: MIT
-- ffiref for LuaJIT: the C declarations and a loader. Copy this file to bind
-- the library; runner.lua beside it shows every export in use.
--
--   local ffiref = require("ffiref")
--   local lib = ffiref.load("/path/to/libffiref.so")
--   print(lib.sumStdCall(2, 3))
--   ffiref.deleteArray(lib, pointer) -- memory the library handed out
local ffi = require("ffi")
local windows = ffi.os == "Windows"

-- sumStdCall is __stdcall on 32-bit Windows: it pops its own arguments.
local STDCALL = (windows and ffi.arch == "x86") and "__stdcall " or ""

ffi.cdef([[
typedef struct __attribute__((packed)) SampleStructure {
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

typedef struct __attribute__((packed)) UnionStructure {
    uint8_t tag;
    UnionContent content;
} UnionStructure;

/* The platform's own bit positions, as the C compiler lays them out. */
typedef struct __attribute__((packed)) BitStructure {
    unsigned int oneBit : 1;
    unsigned int twoBitsA : 2;
    unsigned int threeBits : 3;
    unsigned int twoBitsB : 2;
    unsigned int tenBits : 10;
} BitStructure;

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

char _data[13];

int32_t ]] .. STDCALL .. [[sumStdCall(int32_t a, int32_t b);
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
]])

local ffiref = {}

-- Memory the library hands out comes from C++ operator new / new[]; the C++
-- runtime that the library needs supplies the matching operators, found
-- through the library's own handle by their mangled names. The Windows DLL
-- has its C++ runtime linked in, whose operator new takes memory from
-- msvcrt.dll's malloc: there msvcrt.dll's free releases both.
if windows then
    ffi.cdef "void free(void *pointer);"
    local msvcrt = ffi.load("msvcrt")
    function ffiref.deleteNode(_, pointer) msvcrt.free(pointer) end
    ffiref.deleteArray = ffiref.deleteNode
else
    ffi.cdef [[
    void _ZdlPv(void *pointer); /* operator delete(void *) */
    void _ZdaPv(void *pointer); /* operator delete[](void *) */
    ]]
    function ffiref.deleteNode(lib, pointer) lib._ZdlPv(pointer) end
    function ffiref.deleteArray(lib, pointer) lib._ZdaPv(pointer) end
end

-- Loads the library by path; its exports and _data are fields of the result.
function ffiref.load(path)
    return ffi.load(path)
end

-- A wide string list from a Lua array of arrays of code points: each string
-- and its zero, then the closing empty string. Where wchar_t is 2 bytes
-- (Windows) it holds UTF-16: a code point beyond the BMP is a surrogate pair.
function ffiref.wideList(strings)
    local characters, units = {}, ffi.sizeof("wchar_t") == 2
    for _, text in ipairs(strings) do
        for _, code in ipairs(text) do
            if units and code > 0xFFFF then
                characters[#characters + 1] = 0xD800 + bit.rshift(code - 0x10000, 10)
                code = 0xDC00 + bit.band(code, 0x3FF)
            end
            characters[#characters + 1] = code
        end
        characters[#characters + 1] = 0
    end
    characters[#characters + 1] = 0
    return ffi.new("wchar_t[?]", #characters, characters)
end

-- The code points of a NUL-terminated wide string (surrogate pairs joined).
function ffiref.codePoints(pointer)
    local points, i = {}, 0
    while pointer[i] ~= 0 do
        local code = tonumber(pointer[i])
        local low = code >= 0xD800 and code < 0xDC00 and tonumber(pointer[i + 1]) or 0
        if low >= 0xDC00 and low < 0xE000 then
            code = 0x10000 + bit.lshift(code - 0xD800, 10) + (low - 0xDC00)
            i = i + 1
        end
        points[#points + 1] = code
        i = i + 1
    end
    return points
end

return ffiref
