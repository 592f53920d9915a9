# SPDX-License-Identifier: MIT
# ctypes and cffi (ABI mode): the user space's Python 3, with cffi for the
# second (Debian's python3-cffi). The same runners under PyPy, which has both
# built in, are the rows pypy-ctypes and pypy-cffi (the runners name
# themselves after the implementation).
# The shape runners (ctypes_shapes.py, cffi_shapes.py) run the same way.
set(shapes_ctypes SHAPES ${CMAKE_CURRENT_LIST_DIR}/ctypes_shapes.py)
set(shapes_cffi SHAPES ${CMAKE_CURRENT_LIST_DIR}/cffi_shapes.py)
foreach(ffi IN ITEMS ctypes cffi)
  if(ffi IN_LIST ffiref_ffis)
    ffiref_add_interpreted_caller(${ffi} INTERPRETER ${ffiref_prefix}/bin/python3 PROBE -c "import ${ffi}"
      MISSING "${ffiref_prefix}/bin/python3 cannot import ${ffi} (package python3-${ffi})"
      RUNNER ${CMAKE_CURRENT_LIST_DIR}/${ffi}_runner.py ${shapes_${ffi}})
  endif()
  if(pypy-${ffi} IN_LIST ffiref_ffis)
    ffiref_add_interpreted_caller(pypy-${ffi} INTERPRETER ${ffiref_prefix}/bin/pypy3 ${FFIREF_PYPY_OPTIONS}
      PROBE -c "import ${ffi}"
      MISSING "no PyPy 3 that imports ${ffi} ${where} (package pypy3)"
      RUNNER ${CMAKE_CURRENT_LIST_DIR}/${ffi}_runner.py ${shapes_${ffi}})
  endif()
endforeach()
