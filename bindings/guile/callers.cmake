# SPDX-License-Identifier: MIT
# Guile's (system foreign) on the user space's Guile 3.0, with guile-json to
# read the tables; the shape runner (shapes.scm) the same way. Run from
# source: Guile's evaluator takes about a second of processor time for the
# runner under qemu, less than compiling it would save. The root has no /usr/bin/guile (update-alternatives makes it, and no
# maintainer script runs in an extracted root): guile-3.0 is the program.
if(NOT guile IN_LIST ffiref_ffis)
  return()
endif()
set(guile ${ffiref_prefix}/bin/guile-3.0)
set(interpreter ${guile})
if(ffiref_root)
  # Guile finds its compiled modules by stat()ing their paths, which
  # qemu-user (7.2) does not look up under -L for 32-bit targets: without
  # them it expands every module from source (minutes). Name the root's own
  # folders by their host paths (-E sets the program's environment).
  set(lib ${ffiref_root}/usr/lib/${ffiref_multiarch}/guile/3.0)
  set(share ${ffiref_root}/usr/share/guile)
  set(interpreter -E GUILE_LOAD_PATH=${share}/3.0:${share}/site/3.0
                  -E GUILE_LOAD_COMPILED_PATH=${lib}/ccache:${lib}/site-ccache ${guile})
endif()
set(missing "no Guile 3.0 with guile-json ${where} (packages guile-3.0, guile-json)")
if(NOT EXISTS ${guile})
  ffiref_caller_unavailable(guile "${missing}")
  return()
endif()
execute_process(COMMAND ${launcher} ${interpreter} --no-auto-compile -c "(use-modules (json) (system foreign))"
                RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
if(failed)
  ffiref_caller_unavailable(guile "${missing}")
else()
  ffiref_add_caller(guile LAUNCHER ${launcher} ${interpreter} --no-auto-compile
                    COMMAND ${CMAKE_CURRENT_LIST_DIR}/runner.scm SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes.scm)
endif()
