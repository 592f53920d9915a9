# SPDX-License-Identifier: MIT
# 64-bit big-endian SPARC V9 under qemu-sparc64: misaligned loads fault.
set(CROSS_TRIPLE sparc64-linux-gnu)
set(CROSS_PROCESSOR sparc64)
set(CROSS_QEMU qemu-sparc64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
