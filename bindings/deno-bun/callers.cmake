# SPDX-License-Identifier: MIT
# Deno and Bun: each a single prebuilt program, from npm (one package per
# operating system and processor, pinned by package-lock.json), for x86-64
# and arm64 Linux only. The host's come with "npm ci" in bindings/deno-bun
# (scripts/install-deps.sh); a root's (another processor's) are installed at
# configure time with "npm ci --cpu=<cpu>" into the build tree and run under
# the root's emulator. They run in the first user space only: the same
# program whatever Debian release is around it, so its origin is npm.
set(deno_bun_ffis "")
foreach(ffi deno bun)
  if(ffi IN_LIST ffiref_ffis)
    list(APPEND deno_bun_ffis ${ffi})
  endif()
endforeach()
if(NOT deno_bun_ffis)
  return()
endif()
set(deno_bun_saved_origin "${ffiref_origin}")
set(ffiref_origin npm)
file(READ ${CMAKE_CURRENT_LIST_DIR}/package-lock.json lock)
string(JSON deno_version GET "${lock}" packages node_modules/@deno/linux-x64-glibc version)
string(JSON bun_version GET "${lock}" packages node_modules/@oven/bun-linux-x64 version)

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
  # The packages of the root's processor (npm picks optional packages by
  # --cpu/--os, not by the host), installed again when the lock file changes.
  set(dir ${CMAKE_BINARY_DIR}/deno-bun-${cpu})
  set(modules ${dir}/node_modules)
  set(lock_file ${CMAKE_CURRENT_LIST_DIR}/package-lock.json)
  if(NOT EXISTS ${modules}/.package-lock.json OR ${lock_file} IS_NEWER_THAN ${modules}/.package-lock.json)
    message(STATUS "Installing Deno and Bun for ${cpu} ...")
    find_program(FFIREF_NPM npm REQUIRED)
    file(MAKE_DIRECTORY ${dir})
    file(COPY ${CMAKE_CURRENT_LIST_DIR}/package.json ${lock_file} DESTINATION ${dir})
    execute_process(COMMAND ${FFIREF_NPM} ci --cpu=${cpu} --os=linux --libc=glibc --ignore-scripts
                            --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(install_error "npm could not install Deno and Bun for ${cpu} in ${dir}")
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lock_file})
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
    ffiref_add_caller(${ffi} LAUNCHER ${${ffi}_command} COMMAND ${CMAKE_CURRENT_LIST_DIR}/runner-${ffi}.js)
  endif()
endforeach()
set(ffiref_origin "${deno_bun_saved_origin}")
