# SPDX-License-Identifier: MIT
# Windows x86 (32-bit) with MinGW-w64 (Debian's g++-mingw-w64-i686). This
# kernel starts no 32-bit x86 program, and wine's 32-bit loader is one: test
# programs run under Debian's wine32 with qemu-i386 registered for i386
# programs inside a private namespace only (scripts/wine-run.sh --i386-root),
# so plain ctest works. Both come from Debian roots in the build tree
# (cmake/Wine32.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(FFIREF_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

set(FFIREF_WINE32_ROOT ${CMAKE_BINARY_DIR}/userspace/bookworm-i386)
set(FFIREF_WINE32_QEMU ${CMAKE_BINARY_DIR}/userspace/trixie-amd64/usr/bin/qemu-i386)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh --i386-root ${FFIREF_WINE32_ROOT}
    --qemu ${FFIREF_WINE32_QEMU} ${CMAKE_BINARY_DIR}/wineprefix)
