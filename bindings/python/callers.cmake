# SPDX-License-Identifier: MIT
# ctypes and cffi (ABI mode): the user space's Python 3, with cffi for the
# second (Debian's python3-cffi).
foreach(ffi IN ITEMS ctypes cffi)
  if(ffi IN_LIST ffiref_ffis)
    ffiref_add_interpreted_caller(${ffi} INTERPRETER ${ffiref_prefix}/bin/python3 PROBE -c "import ${ffi}"
      MISSING "${ffiref_prefix}/bin/python3 cannot import ${ffi} (package python3-${ffi})"
      RUNNER ${CMAKE_CURRENT_LIST_DIR}/${ffi}_runner.py)
  endif()
endforeach()
