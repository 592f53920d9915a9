# SPDX-License-Identifier: MIT
# Writes the ABI of LIBRARY with abidw and compares it with BASELINE (or, with
# UPDATE, replaces the baseline). abidw keeps only what the public header
# declares and the library exports, without file locations or DT_NEEDED, so
# that compiler and path details make no noise.
execute_process(
  COMMAND ${ABIDW} --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed
          --headers-dir ${HEADERS} --drop-private-types --exported-interfaces-only
          --out-file ${FRESH} ${LIBRARY}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "abidw failed (exit ${status})")
endif()
if(UPDATE)
  file(COPY_FILE ${FRESH} ${BASELINE})
  message(STATUS "Baseline ${BASELINE} updated: review and commit it")
  return()
endif()
execute_process(COMMAND ${ABIDIFF} --no-show-locs ${BASELINE} ${FRESH} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The ABI differs from abi/ffiref.abi (abidiff exit ${status}). Intended? "
                      "cmake --build --preset abi --target abi-baseline, then commit the baseline.")
endif()
message(STATUS "No change against abi/ffiref.abi")
