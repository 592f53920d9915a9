# SPDX-License-Identifier: MIT
# 64-bit little-endian Arm under qemu-aarch64.
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_PROCESSOR aarch64)
set(CROSS_QEMU qemu-aarch64)
# Debian 13 builds its arm64 programs with pointer authentication, whose
# architected algorithm qemu computes slowly (Python's callers took four
# times as long); the implementation-defined one is cheap and as strict.
set(CROSS_QEMU_CPU max,pauth-impdef=on)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
