# SPDX-License-Identifier: MIT
# P/Invoke on Mono. The runner is C#, compiled once per build on this machine
# with mcs into the build tree (CIL, the same file for every ABI) and run by
# the user space's own Mono; it needs mscorlib and System.Json, which reads
# the JSON files.
if(NOT mono IN_LIST ffiref_ffis)
  return()
endif()

block()
  find_program(FFIREF_MCS mcs)
  set(runner ${CMAKE_CURRENT_BINARY_DIR}/mono/runner.exe)
  if(FFIREF_MCS AND NOT TARGET ffiref_mono_runner)
    set(sources ${CMAKE_CURRENT_LIST_DIR}/Runner.cs ${CMAKE_CURRENT_LIST_DIR}/Json.cs
                ${CMAKE_CURRENT_LIST_DIR}/FFIRef.cs)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/mono)
    # -noconfig: mcs references mscorlib and what -r names alone.
    add_custom_command(OUTPUT ${runner}
                       COMMAND ${FFIREF_MCS} -noconfig -unsafe -warnaserror -nologo -r:System.Json.dll
                               -out:${runner} ${sources}
                       DEPENDS ${sources} COMMENT "Compiling the Mono runner" VERBATIM)
    add_custom_target(ffiref_mono_runner ALL DEPENDS ${runner})
  endif()

  # Where Debian's Mono cannot run under qemu-user, as measured (Mono 6.8,
  # qemu 7.2).
  set(cannot_run_mipsel-linux-gnu
      "Mono 6.8 under qemu-mipsel dies before the first case, even for a program that prints one line: SIGSEGV in its JIT's code, or SIGBUS on a misaligned load in System.SpanHelpers.SequenceEqual that Linux on MIPS would fix up and qemu-user does not; Mono has no interpreter for mipsel (--interpreter: not supported on this architecture)")

  set(mono ${ffiref_prefix}/bin/mono)
  if(ffiref_root)
    # Mono finds its assemblies beside its program, but would look for its
    # configuration (which maps System.Native to libmono-native.so) in
    # <root>/usr/etc: name the root's own.
    list(APPEND mono --config ${ffiref_root}/etc/mono/config)
  endif()
  if(launcher AND NOT CMAKE_CROSSCOMPILING)
    # A root of this machine's own architecture (a newer Debian beside the
    # host's): Mono 6.12's amd64 JIT aborts under qemu-x86_64 ("Assertion
    # ... offset == (gint32)offset": the emulator maps the program and the
    # code it makes too far apart for a 32-bit call), so the root's own
    # dynamic loader starts it, on the root's libraries. Mono looks for
    # mscorlib beside its program, here the loader: MONO_PATH names the root's.
    file(GLOB loader ${ffiref_root}/usr/lib/${ffiref_multiarch}/ld-linux*.so.*)
    if(loader)
      list(GET loader 0 loader)
      set(launcher ${CMAKE_COMMAND} -E env MONO_PATH=${ffiref_prefix}/lib/mono/4.5 ${loader}
                   --library-path ${ffiref_root}/usr/lib/${ffiref_multiarch}:${ffiref_root}/usr/lib)
    endif()
  elseif(launcher AND FFIREF_ABI STREQUAL "s390x-linux-gnu")
    # Mono's s390x JIT reaches its trampolines from the code it makes with
    # 32-bit relative branches; qemu-user puts the program at 0x4000000000
    # and new mappings at the host's 0x7f..., too far apart. A guest address
    # space of 4 GiB keeps them together.
    list(INSERT launcher 1 -R 0x100000000)
  endif()

  if(launcher AND DEFINED cannot_run_${FFIREF_ABI})
    ffiref_caller_unavailable(mono "${cannot_run_${FFIREF_ABI}}" DECLARED)
  elseif(NOT FFIREF_MCS)
    ffiref_caller_unavailable(mono "no C# compiler on this machine to build the runner (package mono-mcs)")
  elseif(NOT EXISTS ${ffiref_prefix}/lib/mono/4.5/mscorlib.dll)
    ffiref_caller_unavailable(mono "no Mono with mscorlib ${where} (packages mono-runtime, libmono-corlib4.5-cil)")
  elseif(NOT EXISTS ${ffiref_prefix}/lib/mono/4.5/System.Json.dll)
    ffiref_caller_unavailable(mono "no System.Json ${where} (package libmono-system-json4.0-cil)")
  else()
    ffiref_add_interpreted_caller(mono INTERPRETER ${mono} PROBE --version
      MISSING "no Mono ${where} (package mono-runtime)"
      RUNNER ${runner})
  endif()

  # A crash (a known fault declared so) leaves no mono_crash.*.json behind
  # and starts no debugger.
  set(test mono)
  if(ffiref_space)
    set(test mono.${ffiref_space})
  endif()
  foreach(name IN ITEMS ${test} ${test}.contract)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "MONO_CRASH_NOFILE=1;MONO_DEBUG=no-gdb-backtrace")
    endif()
  endforeach()
endblock()
