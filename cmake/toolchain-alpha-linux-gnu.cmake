# SPDX-License-Identifier: MIT
# 64-bit little-endian Alpha under qemu-alpha.
set(CROSS_TRIPLE alpha-linux-gnu)
set(CROSS_PROCESSOR alpha)
set(CROSS_QEMU qemu-alpha)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
