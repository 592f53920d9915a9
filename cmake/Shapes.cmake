# SPDX-License-Identifier: MIT
# The call shapes: a second library, libffiref_shapes (ffiref_shapes.dll),
# generated at build time from conformance/shapes.json for this ABI, with its
# header, exports, the cases every runner makes and the compiled C caller
# that is their reference. libffiref keeps exactly its 17 exports; the calls
# those cannot make (records by value, narrow integers and floats, long
# argument lists, variadics, callbacks that take and return records) live here.
#
# Sets FFIREF_SHAPES_CASES (this ABI's shapes-cases.json), the folder of
# what is generated (ffiref_shapes_generated: a Rust caller, shapes_runner.rs,
# too, which bindings/rust compiles per user space) and the targets
# ffiref_shapes (the library), ffiref_shapes_runner (the C caller that loads
# it by path) and ffiref_shapes_runner_linked (the same, linked with it).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(CheckCSourceCompiles)

set(ffiref_shapes_dir ${CMAKE_BINARY_DIR}/shapes)
set(ffiref_shapes_generated ${ffiref_shapes_dir}/generated)
set(FFIREF_SHAPES_CASES ${ffiref_shapes_generated}/shapes-cases.json)

# What the cases depend on beyond the table: the size of a pointer, whether
# char is signed, and whether __stdcall exists (32-bit Windows).
check_c_source_compiles("int main(void) { static int signed_char[(char)-1 < 0 ? 1 : -1]; return signed_char[0]; }"
                        FFIREF_CHAR_IS_SIGNED)
# CMake's own measure is missing where it could not read the compiler's ABI
# (Debian 13's loong64 compiler, run from a root).
include(CheckTypeSize)
check_type_size("void *" FFIREF_POINTER_SIZE LANGUAGE C)
set(ffiref_shapes_facts --pointer-size ${FFIREF_POINTER_SIZE} --char-signed $<BOOL:${FFIREF_CHAR_IS_SIGNED}>)
if(WIN32 AND FFIREF_POINTER_SIZE EQUAL 4)
  list(APPEND ffiref_shapes_facts --stdcall)
endif()
set(ffiref_shapes_outputs ffiref_shapes.h ffiref_shapes.c ffiref_shapes.map ffiref_shapes.def shapes_runner.c
    shapes_runner.rs shapes-cases.json)
list(TRANSFORM ffiref_shapes_outputs PREPEND ${ffiref_shapes_generated}/)
add_custom_command(OUTPUT ${ffiref_shapes_outputs}
                   COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/conformance/generate_shapes.py
                           --table ${PROJECT_SOURCE_DIR}/conformance/shapes.json --out ${ffiref_shapes_generated}
                           --abi ${FFIREF_ABI} ${ffiref_shapes_facts}
                   DEPENDS ${PROJECT_SOURCE_DIR}/conformance/shapes.json
                           ${PROJECT_SOURCE_DIR}/conformance/generate_shapes.py
                   COMMENT "Generating the call shapes for ${FFIREF_ABI}" VERBATIM)
add_custom_target(ffiref_shapes_cases ALL DEPENDS ${FFIREF_SHAPES_CASES})

add_library(ffiref_shapes SHARED ${ffiref_shapes_generated}/ffiref_shapes.c)
set_target_properties(ffiref_shapes PROPERTIES
  C_STANDARD 11 C_EXTENSIONS OFF
  NO_SONAME ON SKIP_BUILD_RPATH ON INSTALL_RPATH ""
  C_VISIBILITY_PRESET hidden
  # The DLL and the programs that link it share a folder, where Windows looks first.
  RUNTIME_OUTPUT_DIRECTORY ${ffiref_shapes_dir} LIBRARY_OUTPUT_DIRECTORY ${ffiref_shapes_dir})
target_include_directories(ffiref_shapes PUBLIC $<BUILD_INTERFACE:${ffiref_shapes_generated}>)
ffiref_warnings(ffiref_shapes)
if(WIN32)
  # --kill-at exports the __stdcall functions by their plain names.
  set_target_properties(ffiref_shapes PROPERTIES PREFIX "")
  target_sources(ffiref_shapes PRIVATE ${ffiref_shapes_generated}/ffiref_shapes.def)
  target_link_options(ffiref_shapes PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup -static)
  if(FFIREF_POINTER_SIZE EQUAL 4)
    # The linker's import library names the __stdcall functions as exported,
    # plainly; a C caller refers to them decorated.
    add_custom_command(TARGET ffiref_shapes POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
                               -DOBJECT=$<TARGET_OBJECTS:ffiref_shapes> -DDLL=$<TARGET_FILE_NAME:ffiref_shapes>
                               -DOUT=$<TARGET_LINKER_FILE:ffiref_shapes> -P ${PROJECT_SOURCE_DIR}/cmake/StdcallImports.cmake
                       VERBATIM)
  endif()
else()
  target_link_options(ffiref_shapes PRIVATE -Wl,--version-script=${ffiref_shapes_generated}/ffiref_shapes.map
                      -Wl,--as-needed)
  if(NOT FFIREF_SANITIZE)
    target_link_options(ffiref_shapes PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(ffiref_shapes PROPERTIES LINK_DEPENDS ${ffiref_shapes_generated}/ffiref_shapes.map)
endif()

foreach(runner ffiref_shapes_runner ffiref_shapes_runner_linked)
  add_executable(${runner} ${ffiref_shapes_generated}/shapes_runner.c)
  set_target_properties(${runner} PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF
                        RUNTIME_OUTPUT_DIRECTORY ${ffiref_shapes_dir})
  target_include_directories(${runner} PRIVATE ${ffiref_shapes_generated})
  ffiref_warnings(${runner})
endforeach()
target_link_libraries(ffiref_shapes_runner PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(ffiref_shapes_runner ffiref_shapes)
if(WIN32)
  target_link_libraries(ffiref_shapes_runner_linked PRIVATE ffiref_shapes)
else()
  # With no SONAME the link would record the library's path as the linker saw it,
  # relative to the build tree; found by name it records the name, and the
  # run-time path finds it.
  target_link_directories(ffiref_shapes_runner_linked PRIVATE ${ffiref_shapes_dir})
  target_link_libraries(ffiref_shapes_runner_linked PRIVATE -l:$<TARGET_FILE_NAME:ffiref_shapes>)
  set_target_properties(ffiref_shapes_runner_linked PROPERTIES BUILD_RPATH ${ffiref_shapes_dir})
  add_dependencies(ffiref_shapes_runner_linked ffiref_shapes)
endif()
target_compile_definitions(ffiref_shapes_runner_linked PRIVATE FFIREF_SHAPES_LINKED)

install(TARGETS ffiref_shapes
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ffiref_shapes_generated}/ffiref_shapes.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${FFIREF_SHAPES_CASES} DESTINATION ${CMAKE_INSTALL_DATADIR}/ffiref)
