# SPDX-License-Identifier: MIT
# 64-bit big-endian PowerPC, ELFv1 (function descriptors), under qemu-ppc64.
set(CROSS_TRIPLE powerpc64-linux-gnu)
set(CROSS_PROCESSOR ppc64)
set(CROSS_QEMU qemu-ppc64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
