# SPDX-License-Identifier: MIT
# 32-bit little-endian SuperH SH-4. Nothing here runs it, and not for want of
# an emulator: Debian 12's sh4 compiler (gcc 12.2) drops a 32-bit load that
# is compared with zero at -O1 and above (its SH-only pass sh_treg_combine
# deletes the load and the test, so `if (*p)` branches on a stale flag), and
# the target's C library was built with it: under qemu-sh4 a dynamically
# linked program faults in ld.so relocating itself, a static one spins in
# __libc_start_main. So the build is checked from its files, like x32, and is
# built without optimisation, where that pass does not run.
set(CROSS_TRIPLE sh4-linux-gnu)
set(CROSS_PROCESSOR sh4)
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O0 -g -DNDEBUG" CACHE STRING "sh4: never optimised")
  set(CMAKE_${lang}_FLAGS_RELEASE "-O0 -DNDEBUG" CACHE STRING "sh4: never optimised")
  set(CMAKE_${lang}_FLAGS_MINSIZEREL "-O0 -DNDEBUG" CACHE STRING "sh4: never optimised")
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
