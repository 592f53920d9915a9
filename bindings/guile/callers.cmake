# SPDX-License-Identifier: MIT
# Guile's (system foreign) on the user space's Guile 3.0, with guile-json to
# read the tables. Run from source: Guile's evaluator takes about a second
# of processor time for the runner under qemu, less than compiling it would
# save. The root has no /usr/bin/guile (update-alternatives makes it, and no
# maintainer script runs in an extracted root): guile-3.0 is the program.
if(guile IN_LIST ffiref_ffis)
  ffiref_add_interpreted_caller(guile INTERPRETER ${ffiref_prefix}/bin/guile-3.0 --no-auto-compile
    PROBE -c "(use-modules (json) (system foreign))"
    MISSING "no Guile 3.0 with guile-json ${where} (packages guile-3.0, guile-json)"
    RUNNER ${CMAKE_CURRENT_LIST_DIR}/runner.scm)
endif()
