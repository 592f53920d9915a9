# SPDX-License-Identifier: MIT
# 32-bit big-endian MIPS, o32, under qemu-mips.
set(CROSS_TRIPLE mips-linux-gnu)
set(CROSS_PROCESSOR mips)
set(CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
