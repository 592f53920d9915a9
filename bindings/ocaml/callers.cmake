# SPDX-License-Identifier: MIT
# OCaml ctypes with its libffi-backed Foreign. The runner is compiled once per
# build, by the host's ocamlfind, to bytecode; each user space runs that
# bytecode with its own ocamlrun and its own stub libraries (ctypes', integers',
# unix, threads), so the calls go through the target's ctypes stubs and libffi.
# Bytecode runs on any ocamlrun of the same OCaml version, whatever its
# processor, byte order or word size.
if(NOT ocaml-ctypes IN_LIST ffiref_ffis)
  return()
endif()

set(ocaml_dir ${CMAKE_BINARY_DIR}/ocaml)
set(ocaml_runner ${ocaml_dir}/runner.bc)
if(NOT TARGET ffiref_ocaml_runner)
  find_program(FFIREF_OCAMLFIND ocamlfind)
  set(ffiref_ocaml_compiler "")
  if(FFIREF_OCAMLFIND)
    execute_process(COMMAND ${FFIREF_OCAMLFIND} query -format %v ctypes.foreign
                    OUTPUT_VARIABLE ffiref_ctypes_version OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE no_ctypes ERROR_QUIET)
    execute_process(COMMAND ${FFIREF_OCAMLFIND} ocamlc -version
                    OUTPUT_VARIABLE ffiref_ocaml_compiler OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT FFIREF_OCAMLFIND OR no_ctypes OR NOT ffiref_ocaml_compiler)
    ffiref_caller_unavailable(ocaml-ctypes "no ocamlfind with ctypes.foreign on this machine to compile the runner "
                                           "(packages ocaml-nox, ocaml-findlib, libctypes-ocaml-dev)")
    return()
  endif()
  set_property(GLOBAL PROPERTY ffiref_ocaml_compiler ${ffiref_ocaml_compiler})
  # ctypes has no version query at run time: the runner reports the one it
  # was built with.
  file(CONFIGURE OUTPUT ${ocaml_dir}/ctypes_version.ml CONTENT "let version = \"${ffiref_ctypes_version}\"\n")
  set(sources ${CMAKE_CURRENT_LIST_DIR}/ffiref.ml ${CMAKE_CURRENT_LIST_DIR}/runner.ml)
  # Compiled in the build tree: ocamlc writes its .cmi and .cmo beside the sources.
  add_custom_command(
    OUTPUT ${ocaml_runner}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sources} ${ocaml_dir}
    COMMAND ${FFIREF_OCAMLFIND} ocamlc -thread -package ctypes.foreign,unix -linkpkg -strict-sequence
            -w +a-4-9-40-41-42-44-45-70 -warn-error +a ctypes_version.ml ffiref.ml runner.ml -o runner.bc
    DEPENDS ${sources} ${ocaml_dir}/ctypes_version.ml
    WORKING_DIRECTORY ${ocaml_dir}
    COMMENT "Compiling the OCaml ctypes runner to bytecode"
    VERBATIM)
  add_custom_target(ffiref_ocaml_runner ALL DEPENDS ${ocaml_runner})
endif()
get_property(ffiref_ocaml_compiler GLOBAL PROPERTY ffiref_ocaml_compiler)

set(ocamlrun ${ffiref_prefix}/bin/ocamlrun)
set(stublibs ${ffiref_prefix}/lib/ocaml/stublibs)
set(missing "no ocamlrun with ctypes' stub libraries ${where} (package libctypes-ocaml)")
foreach(file IN ITEMS ${ocamlrun} ${stublibs}/dllctypes_stubs.so ${stublibs}/dllctypes-foreign_stubs.so
                      ${stublibs}/dllintegers_stubs.so ${stublibs}/dllunix.so ${stublibs}/dllthreads.so)
  if(NOT EXISTS ${file})
    ffiref_caller_unavailable(ocaml-ctypes "${missing}")
    return()
  endif()
endforeach()
# Bytecode runs only on the runtime of the OCaml version that compiled it.
execute_process(COMMAND ${launcher} ${ocamlrun} -version OUTPUT_VARIABLE said RESULT_VARIABLE failed ERROR_QUIET)
string(REGEX MATCH "[0-9]+[.][0-9]+[.][0-9]+" runtime "${said}")
if(failed OR NOT runtime)
  ffiref_caller_unavailable(ocaml-ctypes "${missing}")
  return()
endif()
if(NOT runtime STREQUAL ffiref_ocaml_compiler)
  ffiref_caller_unavailable(ocaml-ctypes "the runner's bytecode is compiled by this machine's OCaml "
                                         "${ffiref_ocaml_compiler}; ${where} ocamlrun is OCaml ${runtime}")
  return()
endif()
ffiref_add_caller(ocaml-ctypes LAUNCHER ${launcher} ${ocamlrun} -I ${stublibs} COMMAND ${ocaml_runner})
