-- SPDX-License-Identifier: MIT
-- Runs the case table through the LuaJIT binding (ffiref.lua beside it), one
-- result per case.
--
-- usage: luajit runner.lua --library PATH --layout PATH --cases PATH [--results PATH]
--                          [--known-faults PATH]
-- Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, ... in the environment.
local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path

local ffi = require("ffi")
local cjson = require("cjson")
local ffiref = require("ffiref")

-- What LuaJIT's FFI cannot express, with the reason: nothing so far.
local SKIPS = {}

-- What cannot run under qemu-user on some ABIs, with the reason. LuaJIT
-- moves a packed record's misaligned fields with word instructions; Linux on
-- MIPS fixes such a user-space access up in the kernel, qemu-user stops the
-- process with SIGBUS instead, which would end the run. (On mipsel and
-- mips64el its compiled code does the same in places that vary from run to
-- run, so there LuaJIT runs with its compiler off: FFIREF_LUAJIT_OPTIONS in
-- the presets. On mips, LuaJIT built from source, it has not so far.)
local MISALIGNED = "qemu-user stops a misaligned access to a packed field with SIGBUS, which Linux on "
    .. "MIPS fixes up in the kernel; LuaJIT moves such fields with word instructions"
local UNDER_EMULATOR = {
    ["mips64el-linux-gnuabi64"] = { "layout/sample-10", "layout/sample-11", "layout/sample-12",
        "copySampleStructure/fields", "copySampleStructure/nan-payloads", "copySampleStructure/counting-bytes",
        "copySampleStructure/limits-and-nan-payloads", "copyUnionStructure/int",
        "copyUnionStructure/float-minus-zero", "copyUnionStructure/float-nan-payload" },
    ["mipsel-linux-gnu"] = { "layout/sample-10", "layout/sample-11", "layout/sample-12",
        "copySampleStructure/fields", "copySampleStructure/limits-and-nan-payloads", "copyUnionStructure/int",
        "copyUnionStructure/float-minus-zero", "copyUnionStructure/float-nan-payload" },
    ["mips-linux-gnu"] = { "layout/sample-10", "layout/sample-11", "layout/sample-12",
        "copySampleStructure/fields", "copySampleStructure/limits-and-nan-payloads", "copyUnionStructure/int",
        "copyUnionStructure/float-minus-zero", "copyUnionStructure/float-nan-payload" },
}

-- On Windows the library writes through msvcrt.dll's stdout, whose POSIX
-- functions carry a leading underscore.
local windows = ffi.os == "Windows"
local function posix(name)
    return windows and (' __asm__("_%s")'):format(name) or ""
end
ffi.cdef([[
typedef struct FILE FILE;
int fflush(FILE *stream);
FILE *tmpfile(void);
void rewind(FILE *stream);
size_t fread(void *buffer, size_t size, size_t count, FILE *stream);
int fclose(FILE *stream);
int fileno(FILE *stream)]] .. posix("fileno") .. [[;
int dup(int fd)]] .. posix("dup") .. [[;
int dup2(int from, int to)]] .. posix("dup2") .. [[;
int close(int fd)]] .. posix("close") .. [[;
]])
local C = windows and ffi.load("msvcrt") or ffi.C
local null = cjson.null

-- ---------------------------------------------------------------- arguments

local OPTIONS = { "library", "layout", "cases", "results", "known-faults" }
local options = {}
for _, name in ipairs(OPTIONS) do
    options[name] = os.getenv("FFIREF_" .. name:upper():gsub("-", "_"))
end
local function usage()
    io.stderr:write("usage: luajit runner.lua --library PATH --layout PATH --cases PATH [--results PATH] ",
        "[--known-faults PATH]\n")
    os.exit(2)
end
for i = 1, #arg, 2 do
    local name = arg[i]:match("^%-%-(.+)$")
    local known = false
    for _, option in ipairs(OPTIONS) do known = known or option == name end
    if not known or arg[i + 1] == nil then usage() end
    options[name] = arg[i + 1]
end
for _, name in ipairs({ "library", "layout", "cases" }) do
    if not options[name] then usage() end
end

local function readFile(path)
    local file = assert(io.open(path, "rb"))
    local text = file:read("*a")
    file:close()
    return text
end

local function exists(path)
    local file = io.open(path, "rb")
    if file then file:close() end
    return file ~= nil
end

local table_ = cjson.decode(readFile(options.cases))
assert(table_.format == 1, options.cases .. ": this runner reads format 1")
local layout = cjson.decode(readFile(options.layout))
local abi = layout.abi
local version = jit.version:gsub("^LuaJIT ", "")
if not jit.status() then
    -- Without its compiler (-joff, or a build that has none) LuaJIT runs
    -- another code path: the results say so.
    version = version .. " (interpreter only)"
end
for _, case in ipairs(UNDER_EMULATOR[abi] or {}) do
    SKIPS[case] = MISALIGNED
end

-- ---------------------------------------------------------------- known faults

-- Up to the first part that is not all digits: 2.1.0-beta3 reads as 2.1.0.
local function versionNumbers(text)
    local numbers = {}
    for part in (text .. "."):gmatch("([^.]*)%.") do
        local digits = part:match("^%d*")
        numbers[#numbers + 1] = tonumber(digits) or 0
        if #digits < #part then break end
    end
    return numbers
end

local function compareVersions(a, b)
    local x, y = versionNumbers(a), versionNumbers(b)
    for i = 1, math.max(#x, #y) do
        if (x[i] or 0) ~= (y[i] or 0) then return (x[i] or 0) < (y[i] or 0) and -1 or 1 end
    end
    return 0
end

local function knownFaults(path)
    if not path then
        path = here .. "/../../conformance/known-faults.json"
        if not exists(path) then return {} end
    end
    local faults = cjson.decode(readFile(path))
    assert(faults.format == 1, path .. ": this runner reads format 1")
    local concerning = {}
    for _, fault in ipairs(faults.faults) do
        local abiMatches = fault.abis == nil
        for _, name in ipairs(fault.abis or {}) do abiMatches = abiMatches or name == abi end
        local versions = fault.versions or {}
        if fault.ffi == "luajit" and abiMatches
            and (versions.from == nil or compareVersions(version, versions.from) >= 0)
            and (versions.before == nil or compareVersions(version, versions.before) < 0) then
            concerning[#concerning + 1] = fault
        end
    end
    return concerning
end
local known = knownFaults(options["known-faults"])

-- A known fault's case: EXPORT/NAME, or EXPORT/* for every case of an export.
local function namesCase(pattern, name)
    return pattern == name or (pattern:sub(-2) == "/*" and name:sub(1, #pattern - 1) == pattern:sub(1, -2))
end

local function knownFault(name)
    for _, fault in ipairs(known) do
        if namesCase(fault.case, name) then return fault end
    end
end

-- ---------------------------------------------------------------- results

local counts = { pass = 0, fail = 0, skip = 0, ["known-fault"] = 0 }
local LABELS = { fail = "FAIL", skip = "SKIP", ["known-fault"] = "KNOWN FAULT" }
local results = options.results and assert(io.open(options.results, "w"))
local ran = {}

local function hex(bytes)
    return (bytes:gsub(".", function(c) return ("%02X "):format(c:byte()) end):gsub(" $", ""))
end

-- Byte strings are marked, as Lua strings do not tell bytes from text.
local BYTES = {}
local function bytes(text) return setmetatable({ text }, BYTES) end

-- A value as a JSON line shows it: bytes in hexadecimal, doubles JSON cannot write by name.
local function plain(value)
    if getmetatable(value) == BYTES then return hex(value[1]) end
    if type(value) == "number" then
        if value ~= value then return "nan" end
        if value == math.huge then return "inf" end
        if value == -math.huge then return "-inf" end
        if value == 0 and 1 / value < 0 then return "-0" end
        return value
    end
    if type(value) == "table" and value ~= null then
        local result = {}
        for key, item in pairs(value) do result[key] = plain(item) end
        return result
    end
    if type(value) == "cdata" then return tostring(value) end
    if value == nil then return null end
    return value
end

local function write(name, status, reason, expected, actual, failure)
    counts[status] = counts[status] + 1
    local shown = failure and ("%s (here: %s)"):format(reason, failure:match("^[^\n]*")) or reason
    if status ~= "pass" then
        io.write(LABELS[status], " luajit: ", name, shown ~= "" and (": " .. shown) or "", "\n")
        io.stdout:flush()
    end
    if results then
        local line = { ffi = "luajit", ffi_version = version, abi = abi, case = name, status = status, reason = reason,
            failure = failure }
        if status == "fail" or status == "known-fault" then
            line.expected, line.actual = expected, actual
        end
        results:write(cjson.encode(line), "\n")
        results:flush()
    end
end

local CHECK = {}


-- Compares by value: tables field by field, byte strings by their bytes.
local function same(a, b)
    if getmetatable(a) == BYTES and getmetatable(b) == BYTES then return a[1] == b[1] end
    if type(a) == "table" and type(b) == "table" and a ~= null and b ~= null then
        for key, value in pairs(a) do if not same(value, b[key]) then return false end end
        for key in pairs(b) do if a[key] == nil then return false end end
        return true
    end
    return a == b
end

local function fail(what, expected, actual)
    error(setmetatable({ what = what, expected = expected, actual = actual }, CHECK), 0)
end

local function expect(what, actual, expected)
    if not same(actual, expected) then fail(what, expected, actual) end
end

-- A double or float the table writes as its bits ("0x" and 16 or 8 hex digits).
local function isBits(value) return type(value) == "string" and value:sub(1, 2) == "0x" end

-- The bits of the size bytes at pointer, as the table writes them (most significant first).
local function bitsAt(pointer, size)
    local raw = ffi.string(pointer, size)
    if ffi.abi("le") then raw = raw:reverse() end
    return "0x" .. (raw:gsub(".", function(c) return ("%02X"):format(c:byte()) end))
end

-- -0 is computed: LuaJIT 2.1.0-beta3 on s390x reads the literal -0.0 as +0.0.
local specials = { nan = 0 / 0, inf = math.huge, ["-inf"] = -math.huge, ["-0"] = 1 / -math.huge }
-- A double of the table: a number, "nan", "inf", "-inf", "-0", or the bits of a double or a float.
local function double(value)
    if isBits(value) then
        local raw = value:sub(3):gsub("%x%x", function(pair) return string.char(tonumber(pair, 16)) end)
        if ffi.abi("le") then raw = raw:reverse() end
        local cell = ffi.new(#raw == 8 and "double[1]" or "float[1]")
        ffi.copy(cell, raw, #raw)
        return tonumber(cell[0])
    end
    if type(value) == "string" then return specials[value] end
    return value
end

-- expected is a value of the table: NaN matches NaN and the sign of a zero counts, but a value the
-- table writes as bits must have exactly those bits.
local function expectDouble(what, actual, expected)
    if isBits(expected) then
        local digits = #expected - 2
        local got = bitsAt(ffi.new(digits == 16 and "double[1]" or "float[1]", actual), digits / 2)
        if got ~= expected then fail(what, expected, got) end
        return
    end
    expected = double(expected)
    local ok
    if expected ~= expected then
        ok = actual ~= actual
    else
        ok = actual == expected and 1 / actual == 1 / expected
    end
    if not ok then fail(what, expected, actual) end
end

-- Runs one case. A failed check or any error fails it; only the skip table skips.
local function runCase(name, fn)
    ran[name] = true
    local fault = knownFault(name)
    if fault and fault.crashes then
        -- It would end the run: reported from its entry, not run.
        local evidence = fault.evidence or {}
        write(name, "known-fault", fault.reason, evidence.expected == nil and null or evidence.expected,
            evidence.actual == nil and null or evidence.actual, "not run: known-faults.json says it kills the process")
        return
    end
    local status, reason, expected, actual = "pass", "", null, null
    if SKIPS[name] then
        status, reason = "skip", SKIPS[name]
    else
        local ok, problem = pcall(fn)
        if not ok then
            status = "fail"
            if getmetatable(problem) == CHECK then
                expected, actual = plain(problem.expected), plain(problem.actual)
                reason = ("%s: expected %s, got %s"):format(problem.what, cjson.encode(expected), cjson.encode(actual))
            else
                reason = tostring(problem)
            end
        end
    end
    local failure = nil
    if fault and status == "fail" then
        status, reason, failure = "known-fault", fault.reason, reason
    elseif fault and status == "pass" then
        status = "fail"
        reason = "declared a known fault in known-faults.json, but it passed: narrow or remove the entry"
    end
    write(name, status, reason, expected, actual, failure)
end

-- ---------------------------------------------------------------- helpers

local function hexBytes(text)
    return (text:gsub("%s", ""):gsub("%x%x", function(pair) return string.char(tonumber(pair, 16)) end))
end

local function narrow(case, key)
    if case[key .. "_hex"] then return hexBytes(case[key .. "_hex"]) end
    return case[key]
end

local function image(images)
    return hexBytes(images[layout.byte_order])
end

local function list(values, map)
    local result = {}
    for i, value in ipairs(values) do result[i] = map and map(value) or value end
    return result
end

local function memory(cdata, size)
    return ffi.string(ffi.cast("const char *", cdata), size or ffi.sizeof(cdata))
end

local function address(pointer)
    return tonumber(ffi.cast("uintptr_t", pointer))
end

-- Code points of a UTF-8 string (the case table's text is UTF-8).
local function codePoints(text)
    local points, i = {}, 1
    while i <= #text do
        local byte = text:byte(i)
        local length = byte < 0x80 and 1 or byte < 0xE0 and 2 or byte < 0xF0 and 3 or 4
        local code = length == 1 and byte or bit.band(byte, bit.rshift(0x7F, length))
        for j = i + 1, i + length - 1 do
            code = code * 64 + bit.band(text:byte(j), 0x3F)
        end
        points[#points + 1] = code
        i = i + length
    end
    return points
end

-- Runs call() with file descriptor 1 on a temporary file; returns its result
-- and the bytes written. The library writes through C's stdout, so that is
-- flushed on both sides.
local function captureStdout(call)
    io.stdout:flush()
    C.fflush(nil)
    local sink = C.tmpfile()
    local saved = C.dup(1)
    C.dup2(C.fileno(sink), 1)
    local ok, result = pcall(call)
    C.fflush(nil)
    C.dup2(saved, 1)
    C.close(saved)
    C.rewind(sink)
    local chunks, buffer = {}, ffi.new("char[4096]")
    repeat
        local got = tonumber(C.fread(buffer, 1, 4096, sink))
        chunks[#chunks + 1] = ffi.string(buffer, got)
    until got < 4096
    C.fclose(sink)
    if not ok then error(result, 0) end
    return result, table.concat(chunks)
end

-- {offset, size} of a field of a declared record, from LuaJIT's own type
-- information (a field's "size" there is its offset; its type is info & 0xffff);
-- path may reach into a member ("content.intValue"). nil when undeclared.
local function fieldOf(record, path)
    local id, offset = tonumber(ffi.typeof(record)), 0
    for name in path:gmatch("[^.]+") do
        local member = ffi.typeinfo(id).sib
        while member and ffi.typeinfo(member).name ~= name do member = ffi.typeinfo(member).sib end
        if not member then return nil end
        local info = ffi.typeinfo(member)
        offset = offset + info.size
        id = bit.band(info.info, 0xffff)
    end
    return { offset, ffi.typeinfo(id).size }
end

local function fieldNames(record)
    local names, member = {}, ffi.typeinfo(tonumber(ffi.typeof(record))).sib
    while member do
        names[#names + 1] = ffi.typeinfo(member).name
        member = ffi.typeinfo(member).sib
    end
    return names
end

local function assign(record, path, value)
    local target, leaf = record, path
    for member, rest in path:gmatch("([^.]+)%.(.+)") do target, leaf = target[member], rest end
    target[leaf] = double(value)
end

local function bitRecord(values)
    local record = ffi.new("BitStructure")
    for name, value in pairs(values) do record[name] = value end
    return record
end

-- The bytes a bit-field record holds for values, from the layout JSON's
-- segments: each field's bits go most significant first into its segments,
-- each segment from its high bit down to its low bit.
local function segmentsImage(fields, values, size)
    local result = {}
    for i = 1, size do result[i] = 0 end
    for name, value in pairs(values) do
        local field = fields[name]
        local remaining = field.width
        for _, segment in ipairs(field.segments) do
            for position = segment.high_bit, segment.low_bit, -1 do
                remaining = remaining - 1
                if bit.band(bit.rshift(value, remaining), 1) == 1 then
                    result[segment.byte + 1] = bit.bor(result[segment.byte + 1], bit.lshift(1, position))
                end
            end
        end
    end
    return string.char(unpack(result))
end

-- ---------------------------------------------------------------- exports

local lib = ffiref.load(options.library)
-- The convert cases hold in the C locale, a C program's own.
os.setlocale("C", "ctype")

for _, name in ipairs(table_.exports) do
    runCase("exports/" .. name, function()
        if not pcall(function() return lib[name] end) then fail("found", name, null) end
    end)
end

-- ---------------------------------------------------------------- layout

local RECORDS = { SampleStructure = true, UnionStructure = true, KeyValueStructure = true, LinkedStructure = true }
runCase("layout/byte_order", function() expect("byte_order", ffi.abi("le") and "little" or "big", layout.byte_order) end)
runCase("layout/pointer_size", function() expect("pointer_size", ffi.sizeof("void *"), layout.pointer_size) end)
runCase("layout/wchar_size", function() expect("wchar_size", ffi.sizeof("wchar_t"), layout.wchar_size) end)
-- cjson keeps no key order: the records in a fixed order, then any others.
local recordNames = { "SampleStructure", "UnionStructure", "KeyValueStructure", "LinkedStructure" }
for name in pairs(layout.records) do
    if not RECORDS[name] and name ~= "BitStructure" then recordNames[#recordNames + 1] = name end
end
for _, name in ipairs(recordNames) do
    local record = layout.records[name]
    if record then
        runCase("layout/" .. name, function()
            if not RECORDS[name] then fail("declared", name, null) end
            expect("size", ffi.sizeof(name), record.size)
            expect("alignment", ffi.alignof(name), record.alignment)
            local wanted, got = {}, {}
            for field, place in pairs(record.fields) do
                wanted[field] = { place.offset, place.size }
                got[field] = fieldOf(name, field) or null
            end
            for _, field in ipairs(fieldNames(name)) do got[field] = got[field] or fieldOf(name, field) end
            expect("fields", got, wanted)
        end)
    end
end
local bits = layout.records.BitStructure
runCase("layout/BitStructure", function()
    expect("size", ffi.sizeof("BitStructure"), bits.size)
    expect("array stride", ffi.sizeof("BitStructure[2]"), 2 * bits.size)
end)
for _, field in ipairs({ "oneBit", "twoBitsA", "threeBits", "twoBitsB", "tenBits" }) do
    local bitField = bits.fields[field]
    runCase("layout/BitStructure." .. field, function()
        local largest = 2 ^ bitField.width - 1
        for _, value in ipairs({ largest, bit.bor(bit.band(0x2D3, largest), 1) }) do
            local values = { [field] = value }
            expect(("%s=%d image"):format(field, value), bytes(memory(bitRecord(values))),
                bytes(segmentsImage(bits.fields, values, bits.size)))
        end
    end)
end
for index, sample in ipairs(layout.samples or {}) do
    runCase("layout/sample-" .. (index - 1), function()
        if sample.record == "BitStructure" then
            local record = bitRecord(sample.values)
            expect("image", bytes(memory(record)), bytes(hexBytes(sample.bytes)))
            if sample.sum then expect("sum", lib.calculateSunFromBitStructure(record), sample.sum) end
            return
        end
        if not RECORDS[sample.record] then fail("declared", sample.record, null) end
        local record = ffi.new(sample.record)
        for path, value in pairs(sample.values) do
            if not fieldOf(sample.record, path) then fail("a declared field", path, null) end
            assign(record, path, value)
        end
        expect("image", bytes(memory(record)), bytes(hexBytes(sample.bytes)))
    end)
end

-- ---------------------------------------------------------------- the case table

local byExport = {}

function byExport.sumStdCall(case)
    expect("result", lib.sumStdCall(case.a, case.b), case.expect)
end

function byExport.printStringCdeclCall(case)
    local text = narrow(case, "text")
    local result, written = captureStdout(function() return lib.printStringCdeclCall(text) end)
    expect("stdout", bytes(written), bytes(narrow(case, "stdout")))
    expect("result is not negative", result >= 0, true)
end

function byExport._data(case)
    expect("initial", bytes(ffi.string(lib._data, case.size)), bytes(case.initial .. "\0"))
    -- math.fmod, not %: LuaJIT's % stops qemu-s390x with an illegal instruction.
    expect("address modulo alignment", math.fmod(address(lib._data), case.alignment), 0)
    ffi.copy(lib._data, case.write) -- the text and its zero byte
    local after = ffi.string(lib._data)
    ffi.copy(lib._data, case.initial)
    expect("after a write", after, case.write)
    expect("restored", bytes(ffi.string(lib._data, case.size)), bytes(case.initial .. "\0"))
end

local SAMPLE_FIELDS = { "firstByte", "halfword", "firstWord", "secondWord", "secondByte", "thirdWord",
    "singleFloat", "firstDoubleword", "secondDoubleword" }

function byExport.copySampleStructure(case)
    if case.bytes then
        -- Odd addresses on both sides, guard bytes around the destination.
        local raw = hexBytes(case.bytes)
        local area = ffi.new("uint8_t[80]")
        ffi.fill(area, 80, 0x5A)
        ffi.copy(area + 1, raw, #raw)
        lib.copySampleStructure(ffi.cast("SampleStructure *", area + 1), ffi.cast("SampleStructure *", area + 41))
        expect("copy with the bytes around it", bytes(memory(area + 40, 38)), bytes("Z" .. raw .. "Z"))
        local same = ffi.cast("SampleStructure *", area + 41)
        lib.copySampleStructure(same, same)
        expect("copied onto itself", bytes(memory(area + 41, 36)), bytes(raw))
        return
    end
    local source = ffi.new("SampleStructure")
    for name, value in pairs(case.fields) do source[name] = double(value) end
    expect("image", bytes(memory(source)), bytes(image(case.image)))
    local destination = ffi.new("SampleStructure")
    lib.copySampleStructure(source, destination)
    expect("copy", bytes(memory(destination)), bytes(memory(source)))
    for _, name in ipairs(SAMPLE_FIELDS) do
        expectDouble(name .. " read back", tonumber(destination[name]), case.fields[name])
    end
end

function byExport.copyUnionStructure(case)
    local source = ffi.new("UnionStructure", { tag = case.tag })
    if case.member == "bytes" then
        for i, value in ipairs(case.value) do source.content.bytes[i - 1] = value end
    else
        source.content[case.member] = double(case.value)
    end
    expect("image", bytes(memory(source)), bytes(image(case.image)))
    local destination = ffi.new("UnionStructure")
    lib.copyUnionStructure(source, destination)
    expect("copy", bytes(memory(destination)), bytes(memory(source)))
    expect("tag read back", destination.tag, case.tag)
    if case.member == "bytes" then
        local got = {}
        for i = 0, 3 do got[i + 1] = destination.content.bytes[i] end
        expect("bytes read back", got, case.value)
    else
        expectDouble(case.member .. " read back", tonumber(destination.content[case.member]), case.value)
    end
end

local BIT_FIELDS = { "oneBit", "twoBitsA", "threeBits", "twoBitsB", "tenBits" }

function byExport.calculateSunFromBitStructure(case)
    if not case.values then
        -- The record as the 3 bytes before a 0xFF byte.
        local area = ffi.new("uint8_t[4]")
        ffi.copy(area, image(case.image) .. "\255", 4)
        expect("sum", lib.calculateSunFromBitStructure(ffi.cast("BitStructure *", area)), case.sum)
        return
    end
    local record = bitRecord(case.values)
    expect("image", bytes(memory(record)), bytes(image(case.image)))
    local readBack = {}
    for _, name in ipairs(BIT_FIELDS) do readBack[name] = record[name] end
    expect("read back", readBack, case.values)
    expect("sum", lib.calculateSunFromBitStructure(record), case.sum)
end

function byExport.fillKeyValueStructure(case)
    local key = ffi.new("int32_t[1]")
    local record = ffi.new("KeyValueStructure", { key = key })
    lib.fillKeyValueStructure(record)
    expect("key", key[0], case.key)
    expect("key pointer kept", address(record.key), address(key))
    expect("text", ffi.string(record.value), case.text)
    local text = address(record.value)
    lib.fillKeyValueStructure(record)
    expect("text address on a second call", address(record.value), text)
end

function byExport.findValueByKey(case)
    local n = #case.keys
    local keys = ffi.new("int32_t[?]", n, case.keys)
    local texts, records = {}, ffi.new("KeyValueStructure[?]", n)
    for i = 0, n - 1 do
        texts[i] = ffi.new("char[?]", 16, "value " .. i)
        records[i].key = keys + i
        records[i].value = texts[i]
    end
    local found = lib.findValueByKey(records, case.count, case.key)
    expect("value pointer", address(found), case.expect == null and 0 or address(texts[case.expect]))
end

function byExport.fillLinkedStructures(case)
    local head = ffi.new("LinkedStructure", { value = -1 })
    lib.fillLinkedStructures(head)
    local values, nodes, node = { head.value }, {}, head
    while node.next ~= nil do
        node = node.next
        nodes[#nodes + 1] = node
        values[#values + 1] = node.value
    end
    for _, allocated in ipairs(nodes) do ffiref.deleteNode(lib, allocated) end
    expect("values", values, case.values)
end

function byExport.findMinimum(case)
    local values = list(case.array, double)
    local array = ffi.new("double[?]", #values, values)
    expectDouble("result", lib.findMinimum(array, case.count), case.expect)
end

function byExport.removeDuplicates(case)
    local values = list(case.array, double)
    local array = ffi.new("double[?]", #values, values)
    local before = memory(array, 8 * #values)
    local count = ffi.new("int32_t[1]", case.count)
    lib.removeDuplicates(array, count)
    if case.expect == null then
        expect("count", count[0], case.count)
        expect("array", bytes(memory(array, 8 * #values)), bytes(before))
        return
    end
    expect("count", count[0], #case.expect)
    for i, value in ipairs(case.expect) do
        if isBits(value) then
            expect("element " .. (i - 1), bitsAt(array + (i - 1), 8), value)
        else
            expectDouble("element " .. (i - 1), array[i - 1], value)
        end
    end
    local tail = 8 * math.max(case.count, 0)
    expect("elements from the entry count on", bytes(memory(array, 8 * #values):sub(tail + 1)),
        bytes(before:sub(tail + 1)))
end

-- ffi.cast makes a C function of a Lua function; free() releases its slot.
function byExport.calculateSum(case)
    local seen = {}
    local add = ffi.cast("CalculateSumCallback", function(operand)
        seen[#seen + 1] = operand
        -- Wrapped here: converting an out-of-range number to int32_t saturates on Arm.
        return bit.tobit(operand + case.add)
    end)
    local result = lib.calculateSum(add, case.operand)
    add:free()
    expect("callback arguments", seen, { case.operand })
    expect("result", result, case.expect)
end

function byExport.createArray(case)
    local seen = {}
    local array = ffi.new("int32_t[3]", case.args)
    local create = ffi.cast("CreateArrayCallback", function(first, second, third, slot)
        seen[#seen + 1] = { first, second, third, slot[0] == nil }
        if case.store then slot[0] = array end
    end)
    local result = lib.createArray(case.args[1], case.args[2], case.args[3], create)
    create:free()
    expect("callback arguments and slot null", seen, { { case.args[1], case.args[2], case.args[3], true } })
    expect("result", address(result), case.store and address(array) or 0)
    expect("array", { array[0], array[1], array[2] }, case.args)
end

function byExport.fillArray(case)
    local seen = {}
    local fill = ffi.cast("FillArrayCallback", function(start, count, array)
        seen[#seen + 1] = { start, count }
        for i, value in ipairs(case.store) do array[i - 1] = value end
    end)
    local ok, result, written = pcall(captureStdout, function() return lib.fillArray(case.start, case.count, fill) end)
    fill:free()
    if not ok then error(result, 0) end
    expect("callback arguments", seen, { { case.start, case.count } })
    expect("stdout", bytes(written), bytes(case.stdout))
    expect("result", result, case.expect)
end

function byExport.removeDuplicatesFromString(case)
    local text = narrow(case, "input")
    local source = ffi.new("char[?]", #text + 1, text)
    local output = ffi.new("char *[1]", ffi.cast("char *", 1)) -- whatever is there is overwritten
    lib.removeDuplicatesFromString(source, output)
    local result = ffi.string(output[0])
    ffiref.deleteArray(lib, output[0]) -- new char[] in the library, delete[] here
    expect("result", bytes(result), bytes(narrow(case, "expect")))
    expect("input", bytes(memory(source, #text + 1)), bytes(text .. "\0"))
end

local firstBuffer
function byExport.findLongest(case)
    local found = lib.findLongest(ffiref.wideList(list(case.list, codePoints)))
    expect("result as code points", ffiref.codePoints(found), codePoints(case.expect))
    firstBuffer = firstBuffer or address(found)
    expect("the address of every call's result", address(found), firstBuffer)
end

function byExport.convert(case)
    local strings = case.expect_hex and list(case.expect_hex, hexBytes) or case.expect
    local expected = table.concat(list(strings, function(text) return text .. "\0" end)) .. "\170"
    local output = ffi.new("char[?]", #expected + 3)
    ffi.fill(output, #expected + 3, 0xAA)
    lib.convert(ffiref.wideList(list(case.list, codePoints)), output)
    expect("output", bytes(memory(output, #expected)), bytes(expected))
end

-- cjson keeps no key order: the exports in the table's own list order.
-- On a Windows ABI a case's "on_windows" keys (but its note) replace its own.
local function onThisAbi(case)
    if not (case.on_windows and abi:match("%-w64%-mingw32$")) then return case end
    local copy = {}
    for key, value in pairs(case) do copy[key] = value end
    for key, value in pairs(case.on_windows) do
        if key ~= "note" then copy[key] = value end
    end
    return copy
end

for _, export in ipairs(table_.exports) do
    for _, case in ipairs(table_.cases[export] or {}) do
        runCase(export .. "/" .. case.name, function()
            if not byExport[export] then error("this runner has no code for " .. export, 0) end
            byExport[export](onThisAbi(case))
        end)
    end
end
for export, cases in pairs(table_.cases) do
    local listed = false
    for _, name in ipairs(table_.exports) do listed = listed or name == export end
    if not listed then
        for _, case in ipairs(cases) do
            runCase(export .. "/" .. case.name, function() error("this runner has no code for " .. export, 0) end)
        end
    end
end

-- Declared skips and known faults that name no case run here fail: the tables stay true.
local unused = {}
for name in pairs(SKIPS) do
    if not ran[name] then unused[#unused + 1] = { name, "the skip table" } end
end
for _, fault in ipairs(known) do
    local matched = false
    for name in pairs(ran) do matched = matched or namesCase(fault.case, name) end
    if not matched then unused[#unused + 1] = { fault.case, "known-faults.json" } end
end
for _, entry in ipairs(unused) do
    write(entry[1], "fail", entry[2] .. " names a case this runner does not have", null, null)
end
if results then results:close() end
io.write(("%d passed, %d failed"):format(counts.pass, counts.fail),
    counts.skip > 0 and (", %d skipped"):format(counts.skip) or "",
    counts["known-fault"] > 0 and (", %d known faults"):format(counts["known-fault"]) or "", "\n")
io.stdout:flush()
os.exit(counts.fail == 0 and 0 or 1)
