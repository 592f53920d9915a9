# SPDX-License-Identifier: MIT
# 64-bit little-endian MIPS, n64, under qemu-mips64el.
set(CROSS_TRIPLE mips64el-linux-gnuabi64)
set(CROSS_PROCESSOR mips64el)
set(CROSS_QEMU qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
