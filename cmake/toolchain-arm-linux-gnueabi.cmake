# SPDX-License-Identifier: MIT
# 32-bit little-endian Arm, soft-float (doubles in integer registers), under qemu-arm.
set(CROSS_TRIPLE arm-linux-gnueabi)
set(CROSS_PROCESSOR arm)
set(CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
