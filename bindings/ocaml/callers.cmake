# SPDX-License-Identifier: MIT
# OCaml ctypes with its libffi-backed Foreign. The host's ocamlfind compiles
# the binding and the runner to bytecode, once per build and user space,
# linked with that user space's own ctypes (ctypes' bytecode archives carry
# the C type sizes and libffi ABI codes of the processor they were built
# for); the user space runs it with its own ocamlrun and stub libraries, so
# the calls go through the target's ctypes stubs and libffi. Bytecode runs on
# any ocamlrun of the OCaml version that compiled it, whatever its processor,
# byte order or word size.
if(NOT ocaml-ctypes IN_LIST ffiref_ffis)
  return()
endif()

find_program(FFIREF_OCAMLFIND ocamlfind)
get_property(compiler GLOBAL PROPERTY ffiref_ocaml_compiler)
if(NOT compiler AND FFIREF_OCAMLFIND)
  # -r: Foreign's own package (ctypes-foreign) must be there too.
  execute_process(COMMAND ${FFIREF_OCAMLFIND} query -r ctypes.foreign RESULT_VARIABLE no_ctypes OUTPUT_QUIET ERROR_QUIET)
  if(NOT no_ctypes)
    execute_process(COMMAND ${FFIREF_OCAMLFIND} ocamlc -version
                    OUTPUT_VARIABLE compiler OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set_property(GLOBAL PROPERTY ffiref_ocaml_compiler ${compiler})
  endif()
endif()
if(NOT compiler AND FFIREF_OCAMLFIND)
  execute_process(COMMAND ${FFIREF_OCAMLFIND} query -format %v ctypes RESULT_VARIABLE no_ctypes
                  OUTPUT_VARIABLE ctypes_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT no_ctypes)
    ffiref_caller_unavailable(ocaml-ctypes "this machine's ctypes ${ctypes_version} comes without its libffi-backed Foreign (package ctypes-foreign, which Debian 13 does not ship), and the runner is compiled with this machine's OCaml" DECLARED)
    return()
  endif()
endif()
if(NOT compiler)
  ffiref_caller_unavailable(ocaml-ctypes "no ocamlfind with ctypes.foreign on this machine to compile the runner (packages ocaml-nox, ocaml-findlib, libctypes-ocaml-dev)")
  return()
endif()
execute_process(COMMAND ${FFIREF_OCAMLFIND} query yojson RESULT_VARIABLE no_yojson OUTPUT_QUIET ERROR_QUIET)
if(no_yojson)
  ffiref_caller_unavailable(ocaml-ctypes "no Yojson on this machine to compile the runner (package libyojson-ocaml-dev)")
  return()
endif()

# What the user space has: ocamlrun, the stub libraries, ctypes' bytecode
# archives and its interfaces (in a root, unpacked from the -dev packages).
set(ocamlrun ${ffiref_prefix}/bin/ocamlrun)
set(libraries ${ffiref_prefix}/lib/ocaml)
set(stublibs ${libraries}/stublibs)
set(archives ${libraries}/bigarray-compat/bigarray_compat.cma ${libraries}/integers/integers.cma
             ${libraries}/ctypes/ctypes.cma ${libraries}/ctypes/ctypes-foreign.cma)
set(interfaces -I ${libraries}/bigarray-compat -I ${libraries}/integers -I ${libraries}/ctypes)
set(missing "no ocamlrun with ctypes ${where} (packages libctypes-ocaml, libctypes-ocaml-dev)")
# Bytecode runs only on the runtime of the OCaml version that compiled it.
if(NOT EXISTS ${ocamlrun})
  ffiref_caller_unavailable(ocaml-ctypes "${missing}")
  return()
endif()
execute_process(COMMAND ${launcher} ${ocamlrun} -version OUTPUT_VARIABLE said RESULT_VARIABLE failed ERROR_QUIET)
string(REGEX MATCH "[0-9]+[.][0-9]+[.][0-9]+" runtime "${said}")
if(failed OR NOT runtime)
  ffiref_caller_unavailable(ocaml-ctypes "${missing}")
  return()
endif()
if(NOT runtime STREQUAL compiler)
  ffiref_caller_unavailable(ocaml-ctypes
    "the runner is bytecode of this machine's OCaml ${compiler}, which OCaml ${runtime}'s ocamlrun ${where} cannot run"
    DECLARED)
  return()
endif()
# Yojson reads the JSON files: pure OCaml, linked into the runner from this
# machine's package (libyojson-ocaml-dev), so a user space needs none of it.
set(packages unix,threads.posix,yojson)
set(run_options -I ${stublibs})
if(ffiref_root)
  foreach(file IN ITEMS ${archives} ${libraries}/ctypes/META ${libraries}/ctypes/foreign.cmi
                        ${libraries}/integers/unsigned.cmi ${libraries}/bigarray-compat/bigarray_compat.cmi
                        ${stublibs}/dllctypes_stubs.so ${stublibs}/dllctypes-foreign_stubs.so
                        ${stublibs}/dllintegers_stubs.so ${stublibs}/dllunix.so ${stublibs}/dllthreads.so)
    if(NOT EXISTS ${file})
      ffiref_caller_unavailable(ocaml-ctypes "${missing}")
      return()
    endif()
  endforeach()
  file(STRINGS ${libraries}/ctypes/META version REGEX "^version *=" LIMIT_COUNT 1)
  string(REGEX REPLACE "^version *= *\"([^\"]*)\".*" "\\1" version "${version}")
else()
  # This machine's own ctypes, through ocamlfind: its folders and stub
  # libraries differ between OCaml 4 (Debian 12) and OCaml 5 (Debian 13).
  execute_process(COMMAND ${FFIREF_OCAMLFIND} query -format %v ctypes
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    ffiref_caller_unavailable(ocaml-ctypes "${missing}")
    return()
  endif()
  string(APPEND packages ,ctypes.foreign)
  set(archives "")
  set(interfaces "")
  set(run_options "")
endif()

# Compiled in the build tree (ocamlc writes its .cmi and .cmo beside the
# sources), against the user space's own ctypes interfaces (on some
# processors they differ from this machine's) and linked with its archives;
# the standard library, unix and threads are this machine's, the same
# OCaml. The shape runner (shapes.ml) is compiled and linked the same way.
# ctypes has no version query at run time: the runners are told the version
# of the ctypes they are linked with.
set(dir ${CMAKE_BINARY_DIR}/ocaml${ffiref_space})
set(runner ${dir}/runner.bc)
set(shapes ${dir}/shapes.bc)
set(sources ${CMAKE_CURRENT_LIST_DIR}/ffiref.ml ${CMAKE_CURRENT_LIST_DIR}/runner.ml ${CMAKE_CURRENT_LIST_DIR}/shapes.ml)
file(CONFIGURE OUTPUT ${dir}/ctypes_version.ml CONTENT "let version = \"${version}\"\n")
add_custom_command(
  OUTPUT ${runner} ${shapes}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sources} ${dir}
  COMMAND ${FFIREF_OCAMLFIND} ocamlc -thread -package ${packages} ${interfaces} -strict-sequence
          -w +a-4-9-40-41-42-44-45-70 -warn-error +a -c ctypes_version.ml ffiref.ml runner.ml shapes.ml
  COMMAND ${FFIREF_OCAMLFIND} ocamlc -thread -package ${packages} -linkpkg ${archives}
          ctypes_version.cmo ffiref.cmo runner.cmo -o runner.bc
  COMMAND ${FFIREF_OCAMLFIND} ocamlc -thread -package ${packages} -linkpkg ${archives}
          ctypes_version.cmo shapes.cmo -o shapes.bc
  DEPENDS ${sources} ${dir}/ctypes_version.ml ${archives}
  WORKING_DIRECTORY ${dir}
  COMMENT "Compiling the OCaml ctypes runners, linked with the ctypes ${where}"
  VERBATIM)
set(target ffiref_ocaml_runner)
if(ffiref_space)
  string(APPEND target _${ffiref_space})
endif()
add_custom_target(${target} ALL DEPENDS ${runner})
ffiref_add_caller(ocaml-ctypes LAUNCHER ${launcher} ${ocamlrun} ${run_options} COMMAND ${runner} SHAPES ${shapes})
