# SPDX-License-Identifier: MIT
# SBCL + CFFI (sbcl-cffi) on the user space's own SBCL, with Debian's CFFI
# and yason sources (/usr/share/common-lisp/source). ASDF compiles them and
# the runner once per build and user space into the build tree (its output
# translations), never into /usr or a home folder; the tests then load the
# compiled files.
if(NOT sbcl-cffi IN_LIST ffiref_ffis)
  return()
endif()
# SBCL compiling CFFI and yason under qemu for another processor is costly:
# on aarch64 it had used more than 2 minutes of CPU time (22 minutes on this
# shared 2-core machine) and was not done, per ABI and release. Cross builds
# run it only in the full matrix, even where every other heavy FFI runs
# (FFIREF_EVERY_FFI); the host's Debian 13 root compiles it in about a minute.
if(CMAKE_CROSSCOMPILING AND NOT FFIREF_FULL_MATRIX)
  ffiref_caller_not_run(sbcl-cffi "SBCL compiling CFFI under qemu for another processor takes minutes of CPU time per ABI; scripts/test.sh --full-matrix runs it here")
  return()
endif()
set(sbcl ${ffiref_prefix}/bin/sbcl)
set(core ${ffiref_prefix}/lib/sbcl/sbcl.core)
set(sources ${ffiref_prefix}/share/common-lisp/source)
set(missing "no SBCL with CFFI and yason ${where} (packages sbcl, cl-cffi, cl-yason)")
if(NOT EXISTS ${sbcl} OR NOT EXISTS ${core} OR NOT EXISTS ${sources}/cl-cffi/cffi.asd
   OR NOT EXISTS ${sources}/yason/yason.asd)
  ffiref_caller_unavailable(sbcl-cffi "${missing}")
  return()
endif()

# Debian's CFFI is built from a tag whose system has no version: the one of
# its package, for the results.
set(cffi_version unknown)
find_program(FFIREF_GZIP gzip)
if(FFIREF_GZIP AND EXISTS ${ffiref_prefix}/share/doc/cl-cffi/changelog.Debian.gz)
  execute_process(COMMAND ${FFIREF_GZIP} -dc ${ffiref_prefix}/share/doc/cl-cffi/changelog.Debian.gz
                  OUTPUT_VARIABLE changelog ERROR_QUIET)
  if(changelog MATCHES "^[^ ]+ \\(([0-9]+:)?([0-9.]+)")
    set(cffi_version ${CMAKE_MATCH_2})
  endif()
endif()

# The root's own SBCL files by their host paths (SBCL_HOME finds its
# contribs, ASDF among them), whatever qemu-user looks up under -L.
set(fasls ${CMAKE_BINARY_DIR}/bindings/sbcl-cffi${ffiref_space})
set(lisp ${CMAKE_COMMAND} -E env SBCL_HOME=${ffiref_prefix}/lib/sbcl
         CL_SOURCE_REGISTRY=${sources}// ASDF_OUTPUT_TRANSLATIONS=/:${fasls}/
         ${launcher} ${sbcl} --core ${core})
set(stamp ${fasls}/compiled.stamp)
set(runner_sources ${CMAKE_CURRENT_LIST_DIR}/ffiref.lisp ${CMAKE_CURRENT_LIST_DIR}/runner.lisp
                   ${CMAKE_CURRENT_LIST_DIR}/ffiref-runner.asd)
add_custom_command(OUTPUT ${stamp}
  COMMAND ${lisp} --noinform --non-interactive --no-sysinit --no-userinit
          --eval "(require :asdf)" --eval "(push #p\"${CMAKE_CURRENT_LIST_DIR}/\" asdf:*central-registry*)"
          --eval "(handler-bind ((warning (function muffle-warning))) (asdf:load-system \"ffiref-runner\"))"
  COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
  DEPENDS ${runner_sources}
  COMMENT "Compiling CFFI, yason and the CFFI runner with the SBCL ${where}"
  VERBATIM)
add_custom_target(ffiref_sbcl_cffi_runner${ffiref_space} ALL DEPENDS ${stamp})

# The shape runner passes records by value through cffi-libffi, whose
# groveller compiles a C program against libffi's ffi.h and runs it while the
# system is compiled. In a root of this machine's processor that is this
# machine's C compiler (the root's programs need the root's C library, which
# runs only under qemu), its program run natively: it prints the sizes and
# constants of libffi.so.8's interface, the same on both sides. SBCL under
# qemu-user for another processor cannot start a program of the target (the
# kernel runs what it starts, with no emulator: run-program says "Exec format
# error"), so there the shape runner cannot be built.
set(shapes "")
set(test sbcl-cffi)
if(ffiref_space)
  set(test sbcl-cffi.${ffiref_space})
endif()
if(CMAKE_CROSSCOMPILING AND TARGET ffiref_shapes)
  ffiref_caller_manifest(${test} sbcl-cffi ${ffiref_shapes_results_dir})
  file(WRITE ${ffiref_shapes_results_dir}/${test}.jsonl
       "{\"ffi\": \"sbcl-cffi\", \"ffi_version\": null, \"abi\": \"${FFIREF_ABI}\", \"case\": \"*\", "
       "\"status\": \"unavailable\", \"reason\": \"records by value need cffi-libffi, whose groveller compiles "
       "and runs a C program of the target while SBCL builds it, and SBCL under qemu-user cannot start one "
       "(run-program: Exec format error)\"}\n")
elseif(NOT CMAKE_CROSSCOMPILING)
  get_filename_component(cc ${CMAKE_C_COMPILER} REALPATH)
  set(shapes_stamp ${fasls}/shapes.stamp)
  set(shapes_sources ${CMAKE_CURRENT_LIST_DIR}/shapes.lisp ${CMAKE_CURRENT_LIST_DIR}/ffiref-shapes.asd)
  add_custom_command(OUTPUT ${shapes_stamp}
    COMMAND ${CMAKE_COMMAND} -E env CC=${cc}
            ${lisp} --noinform --non-interactive --no-sysinit --no-userinit
            --eval "(require :asdf)" --eval "(push #p\"${CMAKE_CURRENT_LIST_DIR}/\" asdf:*central-registry*)"
            --eval "(handler-bind ((warning (function muffle-warning))) (asdf:load-system \"ffiref-shapes\"))"
    COMMAND ${CMAKE_COMMAND} -E touch ${shapes_stamp}
    DEPENDS ${shapes_sources} ${stamp}
    COMMENT "Compiling cffi-libffi and the CFFI shape runner with the SBCL ${where}"
    VERBATIM)
  add_custom_target(ffiref_sbcl_cffi_shapes${ffiref_space} ALL DEPENDS ${shapes_stamp})
  set(shapes SHAPES ${CMAKE_CURRENT_LIST_DIR}/run-shapes.lisp --cffi-version ${cffi_version})
endif()
ffiref_add_caller(sbcl-cffi LAUNCHER ${lisp} --script
                  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.lisp --cffi-version ${cffi_version} ${shapes})
