# SPDX-License-Identifier: MIT
# 64-bit RISC-V (lp64d) under qemu-riscv64.
set(CROSS_TRIPLE riscv64-linux-gnu)
set(CROSS_PROCESSOR riscv64)
set(CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
