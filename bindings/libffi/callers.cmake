# SPDX-License-Identifier: MIT
# libffi from C: the runner and the shape runner are built with this build's
# compiler against the user space's libffi and cJSON, found through
# pkg-config (in the root when there is one), one program each per user space.
if(NOT libffi IN_LIST ffiref_ffis)
  return()
endif()
set(runner ffiref_libffi_runner)
if(ffiref_space)
  string(APPEND runner _${ffiref_space})
endif()
if(ffiref_made_by)
  # A prefix this build makes from Debian's sources (cmake/SourceUserspace.cmake)
  # has no pkg-config files yet when the build is configured; what they will
  # say is known.
  # For Windows both are static libraries (the runner needs no DLL path
  # under wine), cJSON's header must not mark its functions dllexport, and
  # its -fstack-protector-strong needs mingw-w64's libssp.
  add_library(${runner}_libraries INTERFACE)
  target_include_directories(${runner}_libraries SYSTEM INTERFACE ${ffiref_prefix}/include
                             ${ffiref_prefix}/include/cjson)
  set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
  set(runtime "")
  if(WIN32)
    set(suffix ${CMAKE_STATIC_LIBRARY_SUFFIX})
    target_compile_definitions(${runner}_libraries INTERFACE CJSON_HIDE_SYMBOLS)
    set(runtime ssp)
  endif()
  target_link_libraries(${runner}_libraries INTERFACE ${ffiref_prefix}/lib/libffi${suffix}
                        ${ffiref_prefix}/lib/libcjson${suffix} ${runtime})
  add_dependencies(${runner}_libraries ${ffiref_made_by})
  set(libraries ${runner}_libraries)
  set(version ${FFIREF_SOURCE_libffi_UPSTREAM_VERSION})
else()
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    ffiref_caller_unavailable(libffi "pkg-config not found (package pkg-config)")
    return()
  endif()
  if(ffiref_root)
    # pkg-config puts the root before the paths it gives; find_library leaves
    # paths under a root path as they are.
    list(APPEND CMAKE_FIND_ROOT_PATH ${ffiref_root})
    set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ffiref_root})
    set(ENV{PKG_CONFIG_LIBDIR}
        "${ffiref_root}/usr/lib/${ffiref_multiarch}/pkgconfig:${ffiref_root}/usr/share/pkgconfig")
  endif()
  pkg_check_modules(${runner}_ffi QUIET IMPORTED_TARGET libffi)
  pkg_check_modules(${runner}_cjson QUIET IMPORTED_TARGET libcjson)
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  unset(ENV{PKG_CONFIG_LIBDIR})
  if(NOT ${runner}_ffi_FOUND OR NOT ${runner}_cjson_FOUND)
    ffiref_caller_unavailable(libffi "libffi or cJSON not found by pkg-config ${where} (packages libffi-dev, libcjson-dev)")
    return()
  endif()
  set(libraries PkgConfig::${runner}_ffi PkgConfig::${runner}_cjson)
  set(version ${${runner}_ffi_VERSION})
endif()
# The case runner, and the shape runner (shapes.c) when the build has the
# call shapes' library.
string(REPLACE _runner _shapes shapes ${runner})
set(programs ${runner})
set(shapes_command "")
if(TARGET ffiref_shapes)
  add_executable(${shapes} ${CMAKE_CURRENT_LIST_DIR}/shapes.c)
  add_dependencies(${shapes} ffiref_shapes ffiref_shapes_cases)
  list(APPEND programs ${shapes})
  set(shapes_command SHAPES $<TARGET_FILE:${shapes}>)
endif()
add_executable(${runner} ${CMAKE_CURRENT_LIST_DIR}/runner.c)
add_dependencies(${runner} ffiref ffiref_layout)
foreach(program IN LISTS programs)
  set_target_properties(${program} PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
  target_compile_definitions(${program} PRIVATE _POSIX_C_SOURCE=200809L FFIREF_LIBFFI_VERSION="${version}")
  target_link_libraries(${program} PRIVATE ${libraries} ${CMAKE_DL_LIBS} m)
  if(ffiref_root)
    # Debian keeps ffi.h in the multiarch folder, which only a native compiler
    # searches; the libraries' own dependencies are resolved in the root too.
    # The program itself is linked against the compiler's C library, Debian
    # 12's: a Debian 13 root's libffi and cJSON need no newer symbol version
    # of it (the link would stop at one), and its newer C library runs
    # programs linked against older ones.
    target_include_directories(${program} SYSTEM PRIVATE ${ffiref_root}/usr/include/${ffiref_multiarch})
    target_link_options(${program} PRIVATE
                        -Wl,-rpath-link,${ffiref_root}/usr/lib/${ffiref_multiarch}
                        -Wl,-rpath-link,${ffiref_root}/lib/${ffiref_multiarch})
  endif()
  ffiref_warnings(${program})
endforeach()
ffiref_add_caller(libffi LAUNCHER ${launcher} COMMAND $<TARGET_FILE:${runner}> ${shapes_command})
# A node or string released with the wrong operator (free, delete for
# delete[]) or not at all shows up here.
if(FFIREF_VALGRIND AND NOT ffiref_root)
  ffiref_add_caller(valgrind.libffi LAUNCHER ${FFIREF_VALGRIND_COMMAND}
                    COMMAND $<TARGET_FILE:${runner}> LABELS valgrind NO_RESULTS)
endif()
