# SPDX-License-Identifier: MIT
# Compiles a runner unless the one already there was compiled from the same
# inputs: cmake -DRECIPE=file -DSTAMP=file -P compile-runner.cmake
#
# RECIPE (written by ffiref_add_compiled_caller) sets dir, sources, prepare,
# compile and key. The runner's key is a hash of its sources' names and
# contents and of key (compiler, its identity, options), kept in
# <dir>/runner.key: a root kept in the cache across build trees, a fresh
# clone's too, has its runner compiled once, and again when a source, an
# option or the compiler changes. Clone paths are no part of the key.
# STAMP is touched for the build system, whose rule reruns this script when
# a source or the recipe is newer than it.
cmake_minimum_required(VERSION 3.25)
include(${RECIPE})

set(text "${key}\n")
foreach(source IN LISTS sources)
  get_filename_component(name ${source} NAME)
  file(SHA256 ${source} hash)
  string(APPEND text "${name} ${hash}\n")
endforeach()
string(SHA256 hash "${text}")

# Build trees sharing a cached root take turns.
file(LOCK ${dir}.lock GUARD PROCESS TIMEOUT 7200)
set(old "")
if(EXISTS ${dir}/runner.key AND EXISTS ${dir}/runner)
  file(READ ${dir}/runner.key old)
endif()
if(old STREQUAL hash)
  message(STATUS "The runner in ${dir} is compiled from these sources and options: nothing to compile")
else()
  # An interrupted compile leaves no key that matches.
  file(REMOVE ${dir}/runner.key ${dir}/runner)
  # A changed source gets a new time: compilers that skip a module whose
  # source is older than its object file see it.
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME)
    file(COPY_FILE ${source} ${dir}/${name} ONLY_IF_DIFFERENT)
  endforeach()
  foreach(step IN ITEMS prepare compile)
    if(${step})
      execute_process(COMMAND ${${step}} WORKING_DIRECTORY ${dir} RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${step} failed (${status}): ${${step}}")
      endif()
    endif()
  endforeach()
  if(NOT EXISTS ${dir}/runner)
    message(FATAL_ERROR "the compiler wrote no ${dir}/runner")
  endif()
  file(WRITE ${dir}/runner.key ${hash})
endif()
file(TOUCH ${STAMP})
