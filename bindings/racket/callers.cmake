# SPDX-License-Identifier: MIT
# Racket's ffi/unsafe on the user space's own Racket (the Chez Scheme back end
# on amd64, arm64, armhf and i386; Racket BC elsewhere in Debian 12). The
# runner and the shape runner are compiled once per build by that Racket
# (under the emulator for a target: each VM has its own compiled form), into a
# copy of runner.rkt, ffiref.rkt and shapes.rkt in the build tree, whose
# compiled/ folder Racket then loads.
if(NOT racket IN_LIST ffiref_ffis)
  return()
endif()
set(FFIREF_RACKET_OPTIONS "" CACHE STRING
    "Options of Racket running the caller, e.g. -j where the emulator cannot run its JIT's code")
set(racket ${ffiref_prefix}/bin/racket ${FFIREF_RACKET_OPTIONS})
set(copy ${ffiref_results_dir}/racket${ffiref_space})

# Where Debian's Racket cannot start at all, measured (by Debian architecture,
# or release and architecture): the reason, given when a bare start fails.
set(cannot_start_armhf
    "${ffiref_origin}'s Racket CS cannot start on armhf: its Chez Scheme code, in ARM state, calls the C runtime (built as Thumb-2) with BL instead of BLX, so its first call into C (S_return) runs Thumb code as ARM code, before any Racket code runs (Debian 12's 8.7 stops with SIGILL, 'Error: illegal instruction'; Debian 13's 8.16 decodes it as a NEON store into its own code, 'Error: invalid memory reference')")
set(cannot_start_Debian12_ppc64el
    "Racket BC aborts at start under qemu-ppc64le 7.2: its garbage collector write-protects pages of old objects and takes the SIGSEGV of a write to one as its write barrier, but qemu reports that fault as SEGV_MAPERR (si_code 1) instead of SEGV_ACCERR and the collector's handler aborts (with or without the JIT, -j)")
string(REPLACE " " "" release "${ffiref_origin}")
set(cannot_start "")
if(DEFINED cannot_start_${release}_${FFIREF_TARGET_ARCH})
  set(cannot_start "${cannot_start_${release}_${FFIREF_TARGET_ARCH}}")
elseif(DEFINED cannot_start_${FFIREF_TARGET_ARCH})
  set(cannot_start "${cannot_start_${FFIREF_TARGET_ARCH}}")
endif()
if(ffiref_root AND cannot_start AND EXISTS ${ffiref_prefix}/bin/racket)
  execute_process(COMMAND ${launcher} ${racket} -n -e ""
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    ffiref_caller_unavailable(racket "${cannot_start}" DECLARED)
    return()
  endif()
endif()

# qemu-user (7.2) does not look stat() up under -L for 32-bit targets, so
# Racket there sees the host's own Racket files instead of its root's, and its
# compiler rewrites them (measured: Debian 13's raco on i386 wrote 166 compiled
# files into the host's /usr/share/racket/collects, after which the host's
# Racket stopped with "version mismatch"). Nothing run here may touch the host.
if(ffiref_root AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  ffiref_caller_unavailable(racket "qemu-user 7.2 does not look stat() up in the root (-L) for 32-bit targets: this Racket would load and recompile the host's own Racket files instead of its root's, writing into the host's /usr/share/racket (seen on i386), so it is not run here" DECLARED)
  return()
endif()

ffiref_add_interpreted_caller(racket INTERPRETER ${racket}
  PROBE -l racket/base -l ffi/unsafe -l json
  MISSING "no Racket ${where} (package racket)"
  RUNNER ${copy}/runner.rkt SHAPES ${copy}/shapes.rkt)
set(test racket)
if(ffiref_space)
  set(test racket.${ffiref_space})
endif()
if(NOT TEST ${test})
  return()
endif()
set(compiled ${copy}/compiled/runner_rkt.zo ${copy}/compiled/shapes_rkt.zo)
set(sources ${CMAKE_CURRENT_LIST_DIR}/runner.rkt ${CMAKE_CURRENT_LIST_DIR}/ffiref.rkt
            ${CMAKE_CURRENT_LIST_DIR}/shapes.rkt)
# raco is a shell script: start it through the racket program itself.
add_custom_command(OUTPUT ${compiled}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${copy}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sources} ${copy}
  COMMAND ${launcher} ${racket} -l- raco make ${copy}/runner.rkt ${copy}/shapes.rkt
  DEPENDS ${sources}
  COMMENT "Compiling the Racket runners with the Racket ${where}"
  VERBATIM)
add_custom_target(ffiref_racket_runner${ffiref_space} ALL DEPENDS ${compiled})
