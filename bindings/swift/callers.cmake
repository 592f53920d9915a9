# SPDX-License-Identifier: MIT
# Swift (Debian 13's swiftlang, for amd64 and arm64 only). The runner is
# compiled by each user space's own swiftc (ffiref_add_compiled_caller:
# inside a root, where the compiler finds its resource folder, Foundation and
# the C library's module maps), with the header beside the binding's module
# map, then run like every other runner.
if(NOT swift IN_LIST ffiref_ffis)
  return()
endif()

block()
  set(swiftc ${ffiref_prefix}/bin/swiftc)
  if(NOT EXISTS ${swiftc})
    # Debian 12, this machine's release, has no Swift at all.
    set(declared "")
    if(NOT ffiref_root)
      set(declared DECLARED)
    endif()
    ffiref_caller_unavailable(swift "no Swift ${where} (package swiftlang, Debian 13 and later)" ${declared})
  else()
    ffiref_add_compiled_caller(swift COMPILER ${swiftc}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/FFIRefLibrary.swift ${CMAKE_CURRENT_LIST_DIR}/main.swift
              ${CMAKE_CURRENT_LIST_DIR}/module.modulemap ${PROJECT_SOURCE_DIR}/include/ffiref.h
      OPTIONS -O -warnings-as-errors -I . FFIRefLibrary.swift main.swift -o runner
      LIBRARY_PATH /usr/lib/swift/linux
      # Its first user space, this machine's, has no Swift.
      CONTRACT)
  endif()
endblock()
