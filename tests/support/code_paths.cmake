# SPDX-License-Identifier: MIT
# ffiref_chooses_code_paths(target): the program makes the library it loads
# take each of its code paths in turn (code_paths.h). It answers glibc's CPU
# feature question in glibc's place, so it must export that function.
function(ffiref_chooses_code_paths target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/code_paths.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_link_options(${target} PRIVATE
                        "LINKER:--export-dynamic-symbol=__x86_get_cpuid_feature_leaf")
  endif()
endfunction()
