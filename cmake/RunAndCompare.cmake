# SPDX-License-Identifier: MIT
# Runs a command and compares its standard output with an expected text.
#
# usage: cmake -DEXPECTED=FILE "-DCOMMAND=PROGRAM|ARG|..." -P RunAndCompare.cmake
# The command's words are separated by "|": arguments after the script would
# be read by cmake itself (qemu's -L is cmake's -L).
# Fails when the command fails or when any line differs; shows the first
# difference.
# Policies as in the project: list() keeps empty elements (blank lines).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" command "${COMMAND}")
if(NOT command OR NOT EXPECTED)
  message(FATAL_ERROR "usage: cmake -DEXPECTED=FILE \"-DCOMMAND=PROGRAM|ARG|...\" -P RunAndCompare.cmake")
endif()

execute_process(COMMAND ${command} OUTPUT_VARIABLE actual ERROR_VARIABLE errors
                RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the command failed (${status}):\n${actual}${errors}")
endif()
if(NOT actual STREQUAL expected)
  # Line lists: escape the semicolons so that every line stays one element.
  string(REPLACE ";" "\\;" actual_lines "${actual}")
  string(REPLACE ";" "\\;" expected_lines "${expected}")
  string(REPLACE "\n" ";" actual_lines "${actual_lines}")
  string(REPLACE "\n" ";" expected_lines "${expected_lines}")
  list(LENGTH actual_lines actual_count)
  list(LENGTH expected_lines expected_count)
  set(line 0)
  while(line LESS actual_count AND line LESS expected_count)
    list(GET actual_lines ${line} a)
    list(GET expected_lines ${line} e)
    if(NOT a STREQUAL e)
      break()
    endif()
    math(EXPR line "${line} + 1")
  endwhile()
  math(EXPR number "${line} + 1")
  set(a "(none)")
  set(e "(none)")
  if(line LESS actual_count)
    list(GET actual_lines ${line} a)
  endif()
  if(line LESS expected_count)
    list(GET expected_lines ${line} e)
  endif()
  message(FATAL_ERROR "output differs from ${EXPECTED} at line ${number}:\n"
                      "  expected: ${e}\n  actual:   ${a}\nwhole output:\n${actual}${errors}")
endif()
