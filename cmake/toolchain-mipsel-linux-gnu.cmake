# SPDX-License-Identifier: MIT
# 32-bit little-endian MIPS, o32, under qemu-mipsel.
set(CROSS_TRIPLE mipsel-linux-gnu)
set(CROSS_PROCESSOR mipsel)
set(CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
