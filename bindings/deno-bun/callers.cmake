# SPDX-License-Identifier: MIT
# Deno and Bun: each a single prebuilt program, from npm (one package per
# operating system and processor, pinned by package-lock.json), for x86-64
# and arm64 Linux and Windows. The host's come with "npm ci" in
# bindings/deno-bun (scripts/install-deps.sh); a root's (another processor's)
# and the Windows ones are installed at configure time into the build tree.
# On Linux they run in the first user space only: the same program whatever
# Debian release is around it, so its origin is npm. The shape runners
# (shapes-deno.js, shapes-bun.js) run the same way.
set(deno_bun_ffis "")
foreach(ffi deno bun)
  if(ffi IN_LIST ffiref_ffis)
    list(APPEND deno_bun_ffis ${ffi})
  endif()
endforeach()
if(NOT deno_bun_ffis)
  return()
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/package-lock.json lock)
string(JSON deno_version GET "${lock}" packages node_modules/@deno/linux-x64-glibc version)
string(JSON bun_version GET "${lock}" packages node_modules/@oven/bun-linux-x64 version)
set(lock_file ${CMAKE_CURRENT_LIST_DIR}/package-lock.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lock_file})

# npm ci of package-lock.json into DIR for one OS and CPU (npm picks optional
# packages by --os/--cpu, not by the host), again when the lock file changes;
# sets install_error when it fails.
function(deno_bun_install dir os cpu)
  if(EXISTS ${dir}/node_modules/.package-lock.json AND NOT ${lock_file} IS_NEWER_THAN ${dir}/node_modules/.package-lock.json)
    return()
  endif()
  message(STATUS "Installing Deno and Bun for ${os}-${cpu} ...")
  find_program(FFIREF_NPM npm REQUIRED)
  file(MAKE_DIRECTORY ${dir})
  file(COPY ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package.json ${lock_file} DESTINATION ${dir})
  execute_process(COMMAND ${FFIREF_NPM} ci --os=${os} --cpu=${cpu} --libc=glibc --ignore-scripts
                          --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(install_error "npm could not install Deno and Bun for ${os}-${cpu} in ${dir}" PARENT_SCOPE)
  endif()
endfunction()

# On the Windows DLL: deno.exe and bun.exe (x64 only), which need DLLs that
# Debian 12's wine 8.0 lacks (both stop before main: "bcryptprimitives.dll
# ... not found"), under Debian 13's wine 10 from an amd64 root made here,
# chrooted in a private namespace (scripts/wine-run.sh --amd64-root).
if(ffiref_windows)
  set(install_error "")
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    foreach(ffi IN LISTS deno_bun_ffis)
      ffiref_caller_unavailable(${ffi} "npm has Windows programs of it for x64 and arm64 only" DECLARED)
    endforeach()
    return()
  endif()
  include(${PROJECT_SOURCE_DIR}/cmake/TargetUserspace.cmake)
  ffiref_target_userspace(ARCH amd64 SUITE trixie PACKAGES wine64)
  deno_bun_install(${CMAKE_BINARY_DIR}/deno-bun-win32-x64 win32 x64)
  set(modules ${CMAKE_BINARY_DIR}/deno-bun-win32-x64/node_modules)
  set(deno_program ${modules}/@deno/win32-x64/deno.exe)
  set(bun_program ${modules}/@oven/bun-windows-x64/bin/bun.exe)
  set(launcher ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh --amd64-root ${FFIREF_USERSPACE_DIR}
               ${CMAKE_BINARY_DIR}/wine10-prefix)
  set(ffiref_manifest_userspace "Debian 13's wine64 10.0 in an amd64 root, chrooted (scripts/wine-run.sh --amd64-root)")
  foreach(ffi IN LISTS deno_bun_ffis)
    if(NOT FFIREF_USERSPACE_DIR)
      ffiref_caller_unavailable(${ffi} "${FFIREF_USERSPACE_ERROR}")
    elseif(install_error OR NOT EXISTS ${${ffi}_program})
      ffiref_caller_unavailable(${ffi} "npm could not install ${ffi} for win32-x64 in ${modules} ${install_error}")
    elseif(ffi STREQUAL "deno")
      ffiref_add_caller(deno LAUNCHER ${CMAKE_COMMAND} -E env DENO_NO_UPDATE_CHECK=1 ${launcher} ${deno_program}
                        run --allow-all --no-config COMMAND ${CMAKE_CURRENT_LIST_DIR}/runner-deno.js
                        SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes-deno.js)
    else()
      ffiref_add_caller(bun LAUNCHER ${launcher} ${bun_program} --no-install
                        COMMAND ${CMAKE_CURRENT_LIST_DIR}/runner-bun.js SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes-bun.js)
    endif()
    # The contract test starts the program several times under wine 10 in
    # its namespace: seen over 300 s at load, where one run takes 20 s.
    if(TEST ${ffi}.contract)
      set_tests_properties(${ffi}.contract PROPERTIES TIMEOUT 1200)
    endif()
  endforeach()
  return()
endif()

# npm's name of the processor and the programs' paths below node_modules.
set(cpu "")
if(ffiref_root)
  string(REGEX REPLACE "-linux-gnu.*" "" processor "${ffiref_multiarch}")
else()
  set(processor ${CMAKE_HOST_SYSTEM_PROCESSOR})
endif()
if(processor STREQUAL "x86_64")
  set(cpu x64)
  set(bun_package bun-linux-x64)
elseif(processor STREQUAL "aarch64")
  set(cpu arm64)
  set(bun_package bun-linux-aarch64)
endif()
set(deno_program @deno/linux-${cpu}-glibc/deno)
set(bun_program @oven/${bun_package}/bin/bun)

set(modules ${CMAKE_CURRENT_LIST_DIR}/node_modules)
set(install_error "")
if(cpu AND ffiref_root)
  # A root's processor: its own packages in the build tree.
  deno_bun_install(${CMAKE_BINARY_DIR}/deno-bun-${cpu} linux ${cpu})
  set(modules ${CMAKE_BINARY_DIR}/deno-bun-${cpu}/node_modules)
endif()

# Deno asks the network whether it is the latest release unless told not to.
set(deno_command ${CMAKE_COMMAND} -E env DENO_NO_UPDATE_CHECK=1 ${launcher} ${modules}/${deno_program}
                 run --allow-all --no-config)
set(bun_command ${launcher} ${modules}/${bun_program} --no-install)
foreach(ffi IN LISTS deno_bun_ffis)
  if(ffi STREQUAL "deno")
    set(name "Deno ${deno_version}")
  else()
    set(name "Bun ${bun_version}")
  endif()
  if(NOT cpu)
    ffiref_caller_unavailable(${ffi} "${name} ships Linux programs for x86-64 and arm64 only" DECLARED)
  elseif(install_error)
    ffiref_caller_unavailable(${ffi} "${install_error}")
  elseif(NOT EXISTS ${modules}/${${ffi}_program})
    ffiref_caller_unavailable(${ffi} "${name} is not in ${modules} (npm ci in ${CMAKE_CURRENT_LIST_DIR})")
  else()
    ffiref_add_caller(${ffi} LAUNCHER ${${ffi}_command} COMMAND ${CMAKE_CURRENT_LIST_DIR}/runner-${ffi}.js
                      SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes-${ffi}.js)
  endif()
endforeach()
