# SPDX-License-Identifier: MIT
# 64-bit little-endian PowerPC, ELFv2, under qemu-ppc64le.
set(CROSS_TRIPLE powerpc64le-linux-gnu)
set(CROSS_PROCESSOR ppc64le)
set(CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
