# SPDX-License-Identifier: MIT
# 64-bit LoongArch (lp64d) under qemu-loongarch64. Debian 12 has no cross
# compiler for it, and its qemu 7.2 stops with SIGILL in the C library that
# Debian 13's cross compiler links: both come from Debian 13.
set(CROSS_TRIPLE loongarch64-linux-gnu)
set(CROSS_PROCESSOR loongarch64)
set(CROSS_QEMU qemu-loongarch64)
set(CROSS_DEBIAN13_PACKAGES g++-loongarch64-linux-gnu libc6-dev-loong64-cross)
include(${CMAKE_CURRENT_LIST_DIR}/debian13-cross.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
