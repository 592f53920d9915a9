# SPDX-License-Identifier: MIT
# LuaJIT's FFI, with lua-cjson to read the case table; the shape runner
# (shapes.lua) runs the same way.
if(luajit IN_LIST ffiref_ffis)
  ffiref_add_interpreted_caller(luajit INTERPRETER ${ffiref_prefix}/bin/luajit${CMAKE_EXECUTABLE_SUFFIX} ${FFIREF_LUAJIT_OPTIONS}
    PROBE -e "require('cjson')"
    MISSING "no LuaJIT with cjson ${where} (packages luajit, lua-cjson)"
    RUNNER ${CMAKE_CURRENT_LIST_DIR}/runner.lua SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes.lua)
endif()
