# SPDX-License-Identifier: MIT
# Checks that every file named in LIST (one path a line) carries an SPDX
# licence identifier in its first three lines.
#
# usage: cmake -DLIST=FILE -P CheckSpdx.cmake
file(STRINGS ${LIST} files)
set(missing)
foreach(path IN LISTS files)
  file(STRINGS ${path} head LIMIT_COUNT 3)
  if(NOT head MATCHES "SPDX-License-Identifier: MIT")
    list(APPEND missing ${path})
  endif()
endforeach()
list(LENGTH files checked)
if(missing)
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "no SPDX-License-Identifier line in:\n  ${missing}")
endif()
message(STATUS "${checked} files carry their SPDX line")
