# SPDX-License-Identifier: MIT
# The import library of a 32-bit DLL that exports its __stdcall functions by
# their plain names (--kill-at): a caller's compiler refers to them decorated
# (_name@N for N bytes of arguments), which the linker's own import library
# lacks. Made with dlltool from the decorated names in the DLL's object file.
#   cmake -DNM=... -DDLLTOOL=... -DOBJECT=file.obj -DDLL=name.dll -DOUT=lib.dll.a -P StdcallImports.cmake
execute_process(COMMAND ${NM} ${OBJECT} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[0-9a-fA-F]+ T _[A-Za-z0-9_@]+" defined "${symbols}")
set(def "LIBRARY ${DLL}\nEXPORTS\n")
foreach(line IN LISTS defined)
  string(REGEX REPLACE ".* T _" "" name "${line}")
  string(APPEND def "    ${name}\n")
endforeach()
get_filename_component(folder ${OUT} DIRECTORY)
set(decorated ${folder}/decorated.def)
file(WRITE ${decorated} "${def}")
execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${decorated} --dllname ${DLL} --output-lib ${OUT}
                COMMAND_ERROR_IS_FATAL ANY)
