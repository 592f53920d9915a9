# SPDX-License-Identifier: MIT
# GHC's FFI. The runner is compiled by each user space's own GHC with
# Debian's json package (ffiref_add_compiled_caller: inside a root, whose GHC
# package database holds absolute paths and whose GHC links with the root's
# gcc), then run like every other runner.
if(NOT ghc IN_LIST ffiref_ffis)
  return()
endif()

block()
  # Debian's ghc-<version>; Debian 13's plain ghc link comes from a
  # maintainer script, which an extracted root never runs.
  file(GLOB compilers ${ffiref_prefix}/bin/ghc-[0-9]*)
  file(GLOB json ${ffiref_root}/var/lib/ghc/package.conf.d/json-*.conf)
  if(NOT compilers)
    ffiref_caller_unavailable(ghc "no GHC ${where} (package ghc)")
  elseif(NOT json)
    ffiref_caller_unavailable(ghc "no json package for GHC ${where} (package libghc-json-dev)")
  else()
    list(GET compilers 0 compiler)
    string(REGEX REPLACE ".*/ghc-" "" version ${compiler})
    # Under qemu (s390x: an unregisterised GHC, compiling through C with the
    # root's gcc) -O takes over half an hour; -O0 a fraction of it.
    set(optimise -O)
    if(CMAKE_CROSSCOMPILING)
      set(optimise -O0)
    endif()
    ffiref_add_compiled_caller(ghc COMPILER ${compiler}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/FFIRef.hs ${CMAKE_CURRENT_LIST_DIR}/Runner.hs
      OPTIONS ${optimise} -Wall -Werror -package unix -outputdir objects FFIRef.hs Runner.hs -o runner
      # GHC wants the package database's cache, which ghc's maintainer
      # script writes.
      PREPARE /usr/bin/ghc-pkg-${version} recache)
  endif()
endblock()
