# SPDX-License-Identifier: MIT
# 32-bit big-endian PA-RISC under qemu-hppa: the stack grows upwards.
set(CROSS_TRIPLE hppa-linux-gnu)
set(CROSS_PROCESSOR hppa)
set(CROSS_QEMU qemu-hppa)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
