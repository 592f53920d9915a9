# SPDX-License-Identifier: MIT
# Free Pascal with dynlibs. The runner is compiled once per build and user
# space into the build tree by that user space's own compiler and units (the
# RTL, fcl-json): ppcx64 is a static program of this machine's architecture,
# so a Debian root's compiler runs natively, given the root's units by path
# (-n: no fpc.cfg), and this machine's linker links the runner. The runner
# then runs under the user space's launcher. For an ABI without Debian user
# space, the compiler is a cross compiler of this machine built from Debian
# 12's source (cmake/SourceUserspace.cmake) with the target's units; it links
# the runner with the target's binutils against the cross C library.
if(NOT fpc IN_LIST ffiref_ffis)
  return()
endif()

set(dir ${CMAKE_BINARY_DIR}/fpc${ffiref_space})
set(runner ${dir}/runner)
set(sources ${CMAKE_CURRENT_LIST_DIR}/ffiref.pas ${CMAKE_CURRENT_LIST_DIR}/runner.pas)
set(target ffiref_fpc_runner)
if(ffiref_space)
  string(APPEND target _${ffiref_space})
endif()
file(MAKE_DIRECTORY ${dir}/units)

if(ffiref_made_by AND CMAKE_CROSSCOMPILING)
  set(compiler ${FFIREF_SOURCE_fpc_COMPILER})
  set(units ${FFIREF_SOURCE_fpc_UNITS})
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The target's binutils and C library.
  set(linking -XP${triple}- -Fl${CROSS_SYSROOT}/lib)
  set(comment "with the cross compiler ${where}")
else()
  set(multiarch ${ffiref_multiarch})
  if(NOT multiarch)
    set(multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  set(compiler "")
  if(NOT CMAKE_CROSSCOMPILING AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
    file(GLOB compiler ${ffiref_prefix}/lib/${multiarch}/fpc/*/ppcx64)
  endif()
  if(NOT compiler)
    ffiref_caller_unavailable(fpc "no Free Pascal compiler for x86-64 ${where} (package fp-compiler)")
    return()
  endif()
  list(GET compiler 0 compiler)
  get_filename_component(units ${compiler} DIRECTORY)
  set(units ${units}/units/x86_64-linux)
  if(NOT EXISTS ${units}/fcl-json/fpjson.ppu)
    ffiref_caller_unavailable(fpc "no fcl-json units ${where} (package fp-units-fcl)")
    return()
  endif()
  # This machine's C library.
  set(linking -Fl/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  set(comment "with the compiler and units ${where}")
endif()

# GCC's start files (crtbegin.o) for the linker, beside the C library.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=crtbegin.o
                OUTPUT_VARIABLE start_files OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(start_files "${start_files}" DIRECTORY)

# -Sew: a warning fails the build. FFIREF_SOURCE_DIR tells the runner where
# the kit's known faults are.
add_custom_command(
  OUTPUT ${runner}
  COMMAND ${CMAKE_COMMAND} -E env FFIREF_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}
          ${compiler} -n -vew -Sew "-Fu${units}/*" -Fu${CMAKE_CURRENT_LIST_DIR} ${linking} -Fl${start_files}
          -FU${dir}/units -o${runner} ${CMAKE_CURRENT_LIST_DIR}/runner.pas
  DEPENDS ${sources}
  WORKING_DIRECTORY ${dir}
  COMMENT "Compiling the Free Pascal runner ${comment}"
  VERBATIM)
add_custom_target(${target} ALL DEPENDS ${runner})
if(ffiref_made_by)
  add_dependencies(${target} ${ffiref_made_by})
endif()
ffiref_add_caller(fpc LAUNCHER ${launcher} COMMAND ${runner})
