# SPDX-License-Identifier: MIT
# Unpacks ARCHIVE into a fresh DIR and checks that the folder it holds
# (named like the archive) has every path of EXPECT ("|"-separated).
#
# usage: cmake -DARCHIVE=FILE -DDIR=DIR "-DEXPECT=lib/x|include/y" -P UnpackArchive.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
file(ARCHIVE_EXTRACT INPUT ${ARCHIVE} DESTINATION ${DIR})
get_filename_component(name ${ARCHIVE} NAME)
string(REGEX REPLACE "\\.(tar\\.gz|zip)$" "" name "${name}")
string(REPLACE "|" ";" expected "${EXPECT}")
set(missing)
foreach(path IN LISTS expected)
  if(NOT EXISTS ${DIR}/${name}/${path})
    list(APPEND missing ${path})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${name} lacks: ${missing}")
endif()
list(LENGTH expected count)
message(STATUS "${name}: all ${count} expected files are there")
