# SPDX-License-Identifier: MIT
# x32: x86-64 code with 4-byte pointers. Nothing here runs it: this kernel
# refuses x32 programs ("Exec format error") and qemu-x86_64 too ("Invalid ELF
# image"), so the build is checked from its files alone.
set(CROSS_TRIPLE x86_64-linux-gnux32)
set(CROSS_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
