# SPDX-License-Identifier: MIT
# Windows x64 with MinGW-w64 (Debian's g++-mingw-w64-x86-64). Test programs
# run under wine64 through scripts/wine-run.sh, so plain ctest works.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(FFIREF_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# One wine prefix per build directory, created on first use.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
