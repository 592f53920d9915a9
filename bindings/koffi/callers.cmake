# SPDX-License-Identifier: MIT
# Koffi on the user space's Node.js. Its native part comes in one npm package
# per processor, and npm installs only one into a node_modules folder: the
# host's lives in bindings/koffi/node_modules, an extracted root's (a target's
# or another Debian release's) in FFIREF_KOFFI_MODULES, the node_modules of
# "npm ci --cpu=<arch> --os=linux" run on a copy of bindings/koffi's package
# files. Node resolves require() from a module's own folder, so for a root
# the runner and binding are copied beside a link to it. The shape runner
# (shapes.js) runs the same way.
if(NOT koffi IN_LIST ffiref_ffis)
  return()
endif()
# On the Windows DLL: Node.js for Windows and Koffi's Windows module, pinned
# by windows/package-lock.json and installed into the build tree by
# "npm ci --os=win32 --cpu=CPU", which takes the optional packages of one CPU
# name: Node's x86 package names x86 where Koffi's names ia32, so x86 takes
# two folders. The runner and binding are copied beside Koffi's node_modules.
# Node refuses to start on the Windows version wine reports unless told to.
if(ffiref_windows)
  set(lock ${CMAKE_CURRENT_LIST_DIR}/windows/package-lock.json)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(node_cpu x64)
    set(koffi_cpu x64)
  else()
    set(node_cpu x86)
    set(koffi_cpu ia32)
  endif()
  file(READ ${lock} lock_data)
  string(JSON node_version GET "${lock_data}" packages node_modules/node-win-${node_cpu} version)
  set(ffiref_origin_koffi "npm, Node.js ${node_version} for Windows")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lock})
  find_program(FFIREF_NPM npm)
  set(cpus ${node_cpu} ${koffi_cpu})
  list(REMOVE_DUPLICATES cpus)
  foreach(cpu IN LISTS cpus)
    set(dir ${CMAKE_BINARY_DIR}/npm-win32-${cpu})
    set(installed ${dir}/node_modules/.package-lock.json)
    if(FFIREF_NPM AND (NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed}))
      message(STATUS "Installing Node.js and Koffi for Windows ${cpu} ...")
      file(COPY ${CMAKE_CURRENT_LIST_DIR}/windows/package.json ${lock} DESTINATION ${dir})
      execute_process(COMMAND ${FFIREF_NPM} ci --os=win32 --cpu=${cpu} --ignore-scripts
                              --no-audit --no-fund --loglevel=error
                      WORKING_DIRECTORY ${dir})
    endif()
  endforeach()
  set(node ${CMAKE_BINARY_DIR}/npm-win32-${node_cpu}/node_modules/node-win-${node_cpu}/bin/node.exe)
  set(modules ${CMAKE_BINARY_DIR}/npm-win32-${koffi_cpu})
  if(NOT EXISTS ${node} OR NOT EXISTS ${modules}/node_modules/@koromix/koffi-win32-${koffi_cpu})
    ffiref_caller_unavailable(koffi "npm (package npm) could not install node-win-${node_cpu} and Koffi for win32-${koffi_cpu} from ${lock} into ${CMAKE_BINARY_DIR}/npm-win32-*")
    return()
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/runner.js ${modules}/runner.js COPYONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ffiref.js ${modules}/ffiref.js COPYONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/shapes.js ${modules}/shapes.js COPYONLY)
  ffiref_add_caller(koffi LAUNCHER ${CMAKE_COMMAND} -E env NODE_SKIP_PLATFORM_CHECK=1 ${launcher} ${node}
                    COMMAND ${modules}/runner.js SHAPES ${modules}/shapes.js)
  return()
endif()
# Node's name for this processor, the suffix of Koffi's native package.
set(node_arch "")
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
foreach(pair "x86_64:x64" "amd64:x64" "aarch64:arm64" "arm64:arm64" "arm:arm" "armv7l:arm"
             "i686:ia32" "i386:ia32" "ppc64le:ppc64" "riscv64:riscv64" "loongarch64:loong64")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 candidate)
  if(processor STREQUAL candidate)
    list(GET pair 1 node_arch)
  endif()
endforeach()
set(runner ${CMAKE_CURRENT_LIST_DIR}/runner.js)
set(shapes ${CMAKE_CURRENT_LIST_DIR}/shapes.js)
set(modules ${CMAKE_CURRENT_LIST_DIR}/node_modules)
if(ffiref_root)
  set(modules "${FFIREF_KOFFI_MODULES}")
endif()
if(ffiref_root AND EXISTS ${modules}/@koromix/koffi-linux-${node_arch})
  set(copy ${ffiref_results_dir}/koffi)
  if(ffiref_space)
    string(APPEND copy .${ffiref_space})
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/runner.js ${copy}/runner.js COPYONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ffiref.js ${copy}/ffiref.js COPYONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/shapes.js ${copy}/shapes.js COPYONLY)
  file(REMOVE ${copy}/node_modules)
  file(CREATE_LINK ${modules} ${copy}/node_modules SYMBOLIC)
  set(runner ${copy}/runner.js)
  set(shapes ${copy}/shapes.js)
endif()
if(NOT node_arch)
  ffiref_caller_unavailable(koffi "Koffi ships no build for ${CMAKE_SYSTEM_PROCESSOR}")
elseif(NOT EXISTS ${ffiref_prefix}/bin/node)
  ffiref_caller_unavailable(koffi "no Node.js ${where} (package nodejs)")
elseif(ffiref_root AND NOT EXISTS ${modules}/@koromix/koffi-linux-${node_arch})
  ffiref_caller_unavailable(koffi "Koffi for ${node_arch} is not in ${modules} (npm ci --cpu=${node_arch} --os=linux beside a copy of bindings/koffi/package*.json)")
else()
  # Koffi's native binary may ask more of the processor than the emulator
  # has: its riscv64 build uses the vector extension and Zcb, which qemu 7.2
  # does not run. Such a binary cannot run here at all; any other failure to
  # load is left to the test, which says what went wrong (without
  # node_modules, how to install Koffi).
  execute_process(COMMAND ${launcher} ${ffiref_prefix}/bin/node -e "require('${modules}/koffi')"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status STREQUAL "Illegal instruction")
    set(processor "this processor")
    if(launcher)
      list(GET launcher 0 processor)
    endif()
    string(CONCAT reason "Koffi ${ffiref_koffi_version}'s binary for linux-${node_arch} stops with SIGILL "
           "on loading: it uses instructions that ${processor} does not run")
    ffiref_caller_unavailable(koffi "${reason}" DECLARED)
  else()
    ffiref_add_caller(koffi LAUNCHER ${launcher} ${ffiref_prefix}/bin/node COMMAND ${runner} SHAPES ${shapes})
  endif()
endif()
