-- SPDX-License-Identifier: MIT
-- Makes every call of the call shapes through LuaJIT's FFI and reports what
-- it sent and got back; conformance/judge_shapes.py judges. The declarations
-- are the cases file's own C (ffi.cdef of its cdef text), the library is
-- loaded by path with ffi.load.
--
-- usage: luajit shapes.lua --library PATH --shapes shapes-cases.json --report FILE [--after CASE]
local ffi = require("ffi")
local bit = require("bit")
local cjson = require("cjson")

-- What LuaJIT's FFI cannot express, with the reason (LuaJIT's own error).
local SKIPS = {
    ["feature:callback-record"] = "LuaJIT makes no callback that takes or returns a record by value: ffi.cast "
        .. "of a Lua function to such a function pointer type raises \"cannot convert 'function' to "
        .. "'struct F32x2 (*)()'\"",
    ["feature:long-double"] = "LuaJIT cannot call a function that takes or returns a long double: the call "
        .. "raises \"NYI: cannot call this C function (yet)\"",
}

-- What LuaJIT cannot call on some processors, with the reason: calls with
-- more stack arguments than it passes there (32 words on a 32-bit ABI).
local NYI = "the call raises \"NYI: cannot call this C function (yet)\""
-- The calls of 20 arguments of 8 bytes each, or int32_t and double in turn.
local function eightByteArgs20(reason)
    return { "args20_int64/*", "args20_double/*", "args20_interleaved/*", "args20_blocks/*", reason = reason }
end
local MIPS32 = eightByteArgs20("LuaJIT on 32-bit MIPS cannot make a call whose stack arguments take 144 bytes (20 "
    .. "values of 8 bytes, or int32_t and double in turn, beyond the 16 bytes of a0-a3): " .. NYI
    .. "; one of 120 bytes (args20_floats_first) it makes")
local STACK_LIMITED = {
    x86 = { "args20_int64/*", "args20_double/*", "args20_blocks/*",
        reason = "LuaJIT on 32-bit x86 cannot make a call whose arguments take 160 bytes of stack (20 values of 8 "
            .. "bytes): " .. NYI .. "; one of 100 bytes (variadic_many_doubles) it makes" },
    arm = ffi.abi("hardfp") and { "args20_int64/*",
        reason = "LuaJIT on 32-bit Arm cannot make a call whose stack arguments take 144 bytes (the 18 int64_t "
            .. "beyond the core registers): " .. NYI .. "; one of 96 bytes (args20_double) it makes" }
        or eightByteArgs20("LuaJIT on 32-bit Arm with soft-float, where doubles go in the core registers too, "
            .. "cannot make a call whose stack arguments take 144 bytes (20 values of 8 bytes, or int32_t and double "
            .. "in turn, beyond r0-r3): " .. NYI .. "; one of 120 bytes (args20_floats_first) it makes"),
    mips = MIPS32,
    mipsel = MIPS32,
}
for _, pattern in ipairs(STACK_LIMITED[ffi.arch] or {}) do
    SKIPS[pattern] = STACK_LIMITED[ffi.arch].reason
end

-- ---------------------------------------------------------------- arguments

local options = {}
local function usage()
    io.stderr:write("usage: luajit shapes.lua --library PATH --shapes PATH --report PATH [--after CASE]\n")
    os.exit(2)
end
for i = 1, #arg, 2 do
    local name = arg[i]:match("^%-%-(.+)$")
    if not (name == "library" or name == "shapes" or name == "report" or name == "after") or not arg[i + 1] then
        usage()
    end
    options[name] = arg[i + 1]
end
if not (options.library and options.shapes and options.report) then usage() end

local function readFile(path)
    local file = assert(io.open(path, "rb"))
    local text = file:read("*a")
    file:close()
    return text
end

local cases = cjson.decode(readFile(options.shapes))
assert(cases.format == 1, options.shapes .. ": this runner reads format 1")
ffi.cdef(cases.cdef)
local lib = ffi.load(options.library)

local version = jit.version:gsub("^LuaJIT ", "")
if not jit.status() then
    -- Without its compiler (-joff, or a build that has none) LuaJIT runs
    -- another code path: the results say so.
    version = version .. " (interpreter only)"
end

-- ---------------------------------------------------------------- values

local floatBits = ffi.new("union { uint32_t u; float f; }")
local doubleBits = ffi.new("union { uint64_t u; double d; }")

-- A number of the cases ("0x" bits, or a decimal string of a 64-bit
-- integer) as a uint64_t, exactly: tonumber would round it to a double.
local function uint64(text, base)
    local digits, negative = text, false
    if base == 16 then
        digits = text:sub(3)
    elseif text:sub(1, 1) == "-" then
        digits, negative = text:sub(2), true
    end
    local n = 0ULL
    for i = 1, #digits do
        n = n * base + tonumber(digits:sub(i, i), 16)
    end
    return negative and -n or n
end

local function decimal(cdata)
    return (tostring(cdata):gsub("U?LL$", ""))
end

-- A scalar value of the cases as LuaJIT passes it.
local function scalar(typeName, value)
    if typeName == "float" then
        floatBits.u = tonumber(value:sub(3), 16)
        return floatBits.f
    elseif typeName == "double" or typeName == "long double" then
        doubleBits.u = uint64(value, 16)
        return doubleBits.d
    elseif typeName == "int64_t" then
        return ffi.cast("int64_t", uint64(value, 10))
    elseif typeName == "uint64_t" then
        return uint64(value, 10)
    elseif typeName == "size_t" then
        return ffi.cast("size_t", uint64(value, 10))
    elseif typeName == "pointer" then
        return ffi.cast("void *", ffi.cast("uintptr_t", uint64(value, 10)))
    end
    return value -- a number, or a boolean for bool
end

-- Fills a record (or a nested one in place) from its members' values; a
-- union's value is its first member's.
local fill
local function set(container, key, typeName, value)
    local record = cases.records[typeName]
    if record then
        fill(container[key], record, value)
    else
        container[key] = scalar(typeName, value)
    end
end

function fill(made, record, value)
    for i, member in ipairs(record.members) do
        if member.count then
            for j = 1, member.count do
                set(made[member.name], j - 1, member.type, value[i][j])
            end
        else
            set(made, member.name, member.type, value[i])
        end
        if record.kind == "union" then break end
    end
end

local function make(typeName, value)
    local record = cases.records[typeName]
    if record then
        local made = ffi.new(typeName)
        fill(made, record, value)
        return made
    end
    return scalar(typeName, value)
end

-- A value LuaJIT handed back, as the cases write it.
local function form(typeName, value)
    local record = cases.records[typeName]
    if record then
        local out = {}
        for i, member in ipairs(record.members) do
            if member.count then
                local array = {}
                for j = 1, member.count do
                    array[j] = form(member.type, value[member.name][j - 1])
                end
                out[i] = array
            else
                out[i] = form(member.type, value[member.name])
            end
            if record.kind == "union" then break end
        end
        return out
    end
    if (typeName == "float" or typeName == "double") and type(value) ~= "number" then
        -- Any use of such a value may crash the process: only its type is shown.
        error(("LuaJIT handed a %s back as a %s, not a number"):format(typeName, type(value)), 0)
    end
    if typeName == "float" then
        floatBits.f = value
        return "0x" .. bit.tohex(floatBits.u, -8)
    elseif typeName == "double" or typeName == "long double" then
        doubleBits.d = value
        return "0x" .. bit.tohex(doubleBits.u, -16)
    elseif typeName == "int64_t" or typeName == "uint64_t" then
        return decimal(value)
    elseif typeName == "size_t" then
        return decimal(ffi.cast("uint64_t", value))
    elseif typeName == "pointer" then
        return decimal(ffi.cast("uint64_t", ffi.cast("uintptr_t", value)))
    end
    return value
end

-- ---------------------------------------------------------------- calls

local function call(case)
    local fn = cases.functions[case["function"]]
    local fixed = fn.fixed or #fn.args
    local args, received, callback = {}, nil, nil
    for i, typeName in ipairs(fn.args) do
        local type_ = cases.callbacks[typeName]
        if type_ then
            -- Records what it receives and returns the case's callback result.
            received = {}
            callback = ffi.cast(typeName, function(...)
                local got = { ... }
                for j, argType in ipairs(type_.args) do
                    received[j] = form(argType, got[j])
                end
                return make(type_.result, case.callback.result)
            end)
            args[i] = callback
        elseif i > fixed then
            -- A variadic argument goes as the type of its cdata (a Lua number
            -- as a double).
            local value = make(typeName, case.args[i])
            args[i] = type(value) == "number" and typeName ~= "double" and ffi.new(typeName, value) or value
        else
            args[i] = make(typeName, case.args[i])
        end
    end
    local ok, result = pcall(lib[case["function"]], unpack(args, 1, #fn.args))
    local seen = ffi.string(lib[cases.seen]())
    if callback then callback:free() end
    if not ok then error(result, 0) end
    return { result = form(fn.result, result), seen = seen, callback = received }
end

-- ---------------------------------------------------------------- report

local function matches(pattern, case)
    local feature = pattern:match("^feature:(.+)$")
    if feature then
        for _, name in ipairs(cases.functions[case["function"]].features) do
            if name == feature then return true end
        end
        return false
    end
    local glob = "^" .. pattern:gsub("[%^%$%(%)%%%.%[%]%+%-%?]", "%%%0"):gsub("%*", ".*") .. "$"
    return case.name:match(glob) ~= nil
end

local report = assert(io.open(options.report, "w"))
local function write(line)
    report:write(cjson.encode(line), "\n")
    report:flush()
end

write({ ffi_version = version, skips = SKIPS })
local started = options.after == nil
for _, case in ipairs(cases.cases) do
    if started then
        local reason
        for pattern, why in pairs(SKIPS) do
            if matches(pattern, case) then reason = why end
        end
        if reason then
            write({ case = case.name, status = "skip", reason = reason })
        else
            local ok, got = pcall(call, case)
            if ok then
                got.case, got.status = case.name, "called"
                write(got)
            else
                write({ case = case.name, status = "error", reason = tostring(got) })
            end
        end
    end
    started = started or case.name == options.after
end
report:close()
