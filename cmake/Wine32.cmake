# SPDX-License-Identifier: MIT
# 32-bit wine for the x86 DLL's programs: Debian 12's wine32 in an i386 root,
# and Debian 13's qemu-i386, both extracted into the build tree
# (TargetUserspace.cmake) and used by scripts/wine-run.sh --i386-root.
#
#   include(Wine32)
#   ffiref_wine32(ROOT QEMU)    # stops configuring when either cannot be had
#
# The toolchain file names ROOT and QEMU in CMAKE_CROSSCOMPILING_EMULATOR
# before the project exists; this makes them.
#
# Why Debian 13's qemu: Debian 12's qemu-i386 (7.2) keeps one record per guest
# page and walks them on every mmap; wine reserves most of the 32-bit address
# space, and each wine process then spends some 45 s of CPU in qemu before it
# runs a line of its own. qemu 8 and later keep ranges: the same start takes a
# second. Debian 13's qemu-user is statically linked, so it runs as it is.
include(${CMAKE_CURRENT_LIST_DIR}/TargetUserspace.cmake)

function(ffiref_wine32 root qemu)
  ffiref_target_userspace(ARCH i386 PACKAGES wine32)
  if(NOT FFIREF_USERSPACE_DIR)
    message(FATAL_ERROR "no 32-bit wine: ${FFIREF_USERSPACE_ERROR}")
  endif()
  if(NOT FFIREF_USERSPACE_DIR STREQUAL root)
    message(FATAL_ERROR "wine32 is in ${FFIREF_USERSPACE_DIR}, the toolchain file expects ${root}")
  endif()

  # wine's user32.dll imports zlib1.dll, which Debian's libwine makes in its
  # maintainer script (not run by an extraction) from the MinGW build of zlib:
  # that file with wine's "builtin DLL" mark at offset 64. The same here.
  set(zlib ${root}/usr/i686-w64-mingw32/lib/zlib1.dll)
  set(builtin ${root}/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll)
  if(NOT EXISTS ${builtin})
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} -c [[
import sys
dll = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(dll[:64] + b"Wine builtin DLL" + bytes(16) + dll[96:])
]] ${zlib} ${builtin}
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not make ${builtin}")
    endif()
  endif()

  ffiref_target_userspace(ARCH amd64 SUITE trixie PACKAGES qemu-user)
  if(NOT FFIREF_USERSPACE_DIR)
    message(FATAL_ERROR "no qemu-i386 from Debian 13: ${FFIREF_USERSPACE_ERROR}")
  endif()
  # Only qemu-i386 is used; its 40 siblings weigh 440 MB.
  file(GLOB others ${FFIREF_USERSPACE_DIR}/usr/bin/qemu-*)
  list(REMOVE_ITEM others ${qemu})
  if(others)
    file(REMOVE ${others})
  endif()
  if(NOT EXISTS ${qemu})
    message(FATAL_ERROR "the Debian 13 root ${FFIREF_USERSPACE_DIR} holds no ${qemu}")
  endif()
endfunction()
