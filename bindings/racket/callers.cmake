# SPDX-License-Identifier: MIT
# Racket's ffi/unsafe on the user space's own Racket (the Chez Scheme back end
# on amd64, arm64, armhf and i386; Racket BC elsewhere in Debian 12). The
# runner is compiled once per build by that Racket (under the emulator for a
# target: each VM has its own compiled form), into a copy of runner.rkt and
# ffiref.rkt in the build tree, whose compiled/ folder Racket then loads.
if(NOT racket IN_LIST ffiref_ffis)
  return()
endif()
set(racket ${ffiref_prefix}/bin/racket)
set(copy ${ffiref_results_dir}/racket${ffiref_space})
if(FFIREF_TARGET_ARCH STREQUAL "armhf" AND EXISTS ${racket})
  execute_process(COMMAND ${launcher} ${racket} -n -e ""
                  RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed AND said MATCHES "illegal instruction")
    ffiref_caller_unavailable(racket
      "Debian 12's Racket CS cannot start on armhf: its Chez Scheme code, in ARM state, calls the C runtime (built as Thumb-2) with BL instead of BLX, so its first call into C (S_return) runs Thumb code as ARM code and stops with SIGILL ('Error: illegal instruction', before any Racket code runs)"
      DECLARED)
    return()
  endif()
endif()
ffiref_add_interpreted_caller(racket INTERPRETER ${racket}
  PROBE -l racket/base -l ffi/unsafe -l json
  MISSING "no Racket ${where} (package racket)"
  RUNNER ${copy}/runner.rkt)
set(test racket)
if(ffiref_space)
  set(test racket.${ffiref_space})
endif()
if(NOT TEST ${test})
  return()
endif()
set(compiled ${copy}/compiled/runner_rkt.zo)
set(sources ${CMAKE_CURRENT_LIST_DIR}/runner.rkt ${CMAKE_CURRENT_LIST_DIR}/ffiref.rkt)
# raco is a shell script: start it through the racket program itself.
add_custom_command(OUTPUT ${compiled}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${copy}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sources} ${copy}
  COMMAND ${launcher} ${racket} -l- raco make ${copy}/runner.rkt
  DEPENDS ${sources}
  COMMENT "Compiling the Racket runner with the Racket ${where}"
  VERBATIM)
add_custom_target(ffiref_racket_runner${ffiref_space} ALL DEPENDS ${compiled})
