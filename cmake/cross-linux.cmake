# SPDX-License-Identifier: MIT
# Shared part of the Linux cross toolchain files: each thin file sets
# CROSS_TRIPLE (the GNU triple of the Debian cross compiler), CROSS_PROCESSOR
# and CROSS_QEMU (the qemu-user binary that runs its programs; none for an ABI
# that nothing here can run), optionally CROSS_QEMU_CPU (qemu's -cpu, for
# every program of the ABI, the FFI callers' too) and CROSS_QEMU_OPTIONS (for
# the suite's programs), then includes this one.
# Programs built for the target run under qemu with the target's sysroot, so
# plain ctest runs the suite there.
if(NOT CROSS_TRIPLE OR NOT CROSS_PROCESSOR)
  message(FATAL_ERROR "cross-linux.cmake needs CROSS_TRIPLE and CROSS_PROCESSOR")
endif()
# try_compile projects re-read the toolchain file; pass these along in case
# they came from the command line rather than a thin file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_TRIPLE CROSS_PROCESSOR CROSS_QEMU CROSS_QEMU_CPU)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_PROCESSOR})
# Debian's cross compiler, unless a toolchain file names another
# (CROSS_COMPILER_PREFIX: debian13-cross.cmake).
if(NOT CROSS_COMPILER_PREFIX)
  set(CROSS_COMPILER_PREFIX ${CROSS_TRIPLE}-)
endif()
set(CMAKE_C_COMPILER ${CROSS_COMPILER_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${CROSS_COMPILER_PREFIX}g++)
# Names the layout data file of this ABI.
set(FFIREF_ABI ${CROSS_TRIPLE})

if(NOT CROSS_SYSROOT)
  set(CROSS_SYSROOT /usr/${CROSS_TRIPLE})
endif()
set(CMAKE_FIND_ROOT_PATH ${CROSS_SYSROOT})
# Tools (python3, readelf) come from the host; libraries, headers and
# packages only from the target's tree, so the host's GoogleTest package is
# never picked up and the suite builds Debian's GoogleTest sources instead.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(CROSS_QEMU)
  find_program(CROSS_QEMU_PATH ${CROSS_QEMU} NO_CACHE REQUIRED)
  set(CROSS_QEMU_COMMAND ${CROSS_QEMU_PATH})
  if(CROSS_QEMU_CPU)
    list(APPEND CROSS_QEMU_COMMAND -cpu ${CROSS_QEMU_CPU})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU_COMMAND} -L ${CROSS_SYSROOT} ${CROSS_QEMU_OPTIONS})
endif()
