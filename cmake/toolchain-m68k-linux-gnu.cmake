# SPDX-License-Identifier: MIT
# 32-bit big-endian Motorola 68k under qemu-m68k: int and pointers are aligned to 2.
set(CROSS_TRIPLE m68k-linux-gnu)
set(CROSS_PROCESSOR m68k)
set(CROSS_QEMU qemu-m68k)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
