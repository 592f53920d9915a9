# SPDX-License-Identifier: MIT
# Source user space: FFIs built from Debian 12's source packages, for an ABI
# whose user space Debian's main archive does not ship (powerpc, ppc64, mips,
# sparc64, m68k, hppa, alpha). `apt-get source` fetches each package from the
# machine's own package sources, read as deb-src entries through a private apt
# configuration (the machine's is left alone); the package is cross-built
# with this build's compiler and installed into a prefix in the build tree.
# Its programs run as `qemu-<cpu> -L /usr/<triple>` (the cross C library)
# with the prefix's lib on LD_LIBRARY_PATH. Nothing runs as root, no binfmt
# handler is needed. For Windows (mingw-w64) the packages are built as
# Windows programs and libraries, run under the build's wine
# (CMAKE_CROSSCOMPILING_EMULATOR): linked statically where a runner links
# them, so that wine needs no library path; LuaJIT's C modules link against
# its DLL, beside luajit.exe where it looks for them.
#
#   include(SourceUserspace)
#   ffiref_source_userspace(FFIS libffi ctypes luajit [SUITE bookworm])
#
# The source index is read at configure time, so that the packages' versions
# are known; the packages are fetched and built at build time, each step a
# custom command, in parallel with the library and its suite. A package is
# built again only when its version, the compiler or this file changes.
#
# The builds are kept outside the build tree, in FFIREF_CACHE_DIR/source
# (TargetUserspace.cmake), one folder per target and recipe: the triple, the
# compiler, the toolchain files, this file and every package's Debian version.
# A later build tree of the same recipe, a fresh clone's too, finds its
# packages built there and builds nothing; a changed recipe is a new folder.
# Afterwards, in the caller's scope:
#   FFIREF_USERSPACE_DIR     the prefix ("" when the source index cannot be read)
#   FFIREF_USERSPACE_ERROR   why it cannot
#   FFIREF_USERSPACE_TARGET  the target that builds the prefix
#   FFIREF_USERSPACE_DESCRIPTION  the packages and their versions, in words
#   FFIREF_SOURCE_<package>_VERSION           Debian's version of each package
#   FFIREF_SOURCE_<package>_UPSTREAM_VERSION  the version it packages
#   FFIREF_SOURCE_fpc_COMPILER, FFIREF_SOURCE_fpc_UNITS  Free Pascal's cross
#                            compiler and the target's units, once built
#
# In script mode (cmake -P) this file runs one step of one package; see the end.

# The source packages that make each FFI and what its runner needs, each after
# those it needs.
set(FFIREF_SOURCE_libffi_PACKAGES libffi cjson)
set(FFIREF_SOURCE_ctypes_PACKAGES libffi python3.11)
set(FFIREF_SOURCE_luajit_PACKAGES luajit lua5.1 lua-cjson)
set(FFIREF_SOURCE_fiddle_PACKAGES libffi ruby3.1)
set(FFIREF_SOURCE_ruby-ffi_PACKAGES libffi ruby3.1 ruby-ffi)
# Free Pascal: a cross compiler of this machine that emits the target's code,
# with the RTL and the units its runner uses.
set(FFIREF_SOURCE_fpc_PACKAGES fpc)
# What a package is built against.
set(FFIREF_SOURCE_python3.11_NEEDS libffi)
set(FFIREF_SOURCE_lua-cjson_NEEDS lua5.1)
set(FFIREF_SOURCE_ruby3.1_NEEDS libffi)
set(FFIREF_SOURCE_ruby-ffi_NEEDS libffi ruby3.1)
# Packages used as their upstream tarball, without Debian's patches (see the
# fetch step).
set(FFIREF_SOURCE_UPSTREAM_ONLY python3.11 lua5.1 ruby3.1 ruby-ffi)
# The extension modules CPython builds: those its runner and ctypes import.
set(FFIREF_SOURCE_PYTHON_MODULES _ctypes _struct _json math _random _sha512 _bisect)
# The extensions Ruby builds: those its runners require (json/*: json's
# parser and generator; etc: tempfile's tmpdir; monitor: RubyGems; bigdecimal:
# the ffi gem's long double results).
set(FFIREF_SOURCE_RUBY_EXTENSIONS fiddle json json/* etc monitor bigdecimal)

if(NOT CMAKE_SCRIPT_MODE_FILE)

include(${CMAKE_CURRENT_LIST_DIR}/TargetUserspace.cmake)
if(WIN32)
  list(APPEND FFIREF_SOURCE_lua-cjson_NEEDS luajit)
endif()
set(FFIREF_SOURCE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# Writes deb-src entries for SUITE of the machine's sources (its own release's
# entries, renamed to SUITE) into DIR: one-line entries to DIR/source.list,
# deb822 ones to DIR/source.sources.
function(ffiref_source_entries dir suite)
  ffiref_apt_sources_for(files ${suite})
  set(lines "")
  set(stanzas "")
  foreach(file IN LISTS files)
    file(READ ${file} text)
    string(REPLACE ";" "\\;" text "${text}")
    string(REPLACE "\n" ";" text "${text}")
    if(file MATCHES "\\.sources$")
      set(stanza "")
      set(wanted OFF)
      foreach(line IN LISTS text ITEMS "")
        if(line MATCHES "^[ \t]*$")
          if(wanted)
            string(APPEND stanzas "${stanza}\n")
          endif()
          set(stanza "")
          set(wanted OFF)
        elseif(line MATCHES "^Types:")
          string(APPEND stanza "Types: deb-src\n")
        elseif(line MATCHES "^Suites:")
          if(" ${line} " MATCHES "[ \t]${suite}[ \t]")
            set(wanted ON)
          endif()
          string(APPEND stanza "Suites: ${suite}\n")
        elseif(NOT line MATCHES "^#")
          string(APPEND stanza "${line}\n")
        endif()
      endforeach()
    else()
      foreach(line IN LISTS text)
        if(line MATCHES "^deb[ \t]+((\\[[^]]*\\][ \t]+)?[^ \t]+)[ \t]+${suite}[ \t]+(.*)$")
          string(APPEND lines "deb-src ${CMAKE_MATCH_1} ${suite} ${CMAKE_MATCH_3}\n")
        endif()
      endforeach()
    endif()
  endforeach()
  if(NOT lines AND NOT stanzas)
    message(FATAL_ERROR "none of apt's sources on this machine (${files}) names the suite ${suite}")
  endif()
  file(MAKE_DIRECTORY ${dir})
  file(CONFIGURE OUTPUT ${dir}/source.list CONTENT "${lines}")
  file(CONFIGURE OUTPUT ${dir}/source.sources CONTENT "${stanzas}")
endfunction()

function(ffiref_source_userspace)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "SUITE" "FFIS")
  if(NOT arg_SUITE)
    set(arg_SUITE bookworm)
  endif()
  set(packages "")
  foreach(ffi IN LISTS arg_FFIS)
    if(NOT DEFINED FFIREF_SOURCE_${ffi}_PACKAGES)
      message(FATAL_ERROR "ffiref_source_userspace: no source packages known for FFI '${ffi}'")
    endif()
    list(APPEND packages ${FFIREF_SOURCE_${ffi}_PACKAGES})
  endforeach()
  list(REMOVE_DUPLICATES packages)

  # The source index: shared by the build trees that share the cache.
  set(apt ${CMAKE_BINARY_DIR}/userspace/source/apt)
  if(FFIREF_CACHE_DIR)
    set(apt ${FFIREF_CACHE_DIR}/source/apt-${arg_SUITE})
  endif()
  set(FFIREF_USERSPACE_DIR "" PARENT_SCOPE)
  set(FFIREF_USERSPACE_TARGET "" PARENT_SCOPE)

  # The source index, read again when the machine's sources change.
  find_program(FFIREF_APT_GET apt-get REQUIRED)
  find_program(FFIREF_APT_CACHE apt-cache REQUIRED)
  ffiref_source_entries(${apt}/sources.list.d ${arg_SUITE})
  execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Downloads run as this user: as root, apt would hand them to its sandbox
  # user, who may not write into the build tree.
  set(apt_options -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=${apt}/sources.list.d
      -o Dir::State::Lists=${apt}/lists -o Dir::Cache=${apt}/cache -o APT::Sandbox::User=${user})
  file(MAKE_DIRECTORY ${apt}/lists/partial ${apt}/cache/archives/partial)
  file(GLOB index ${apt}/lists/*Sources*)
  if(NOT index OR ${apt}/sources.list.d/source.list IS_NEWER_THAN ${apt}/updated
     OR ${apt}/sources.list.d/source.sources IS_NEWER_THAN ${apt}/updated)
    message(STATUS "Reading Debian's source index (${arg_SUITE}) ...")
    execute_process(COMMAND ${FFIREF_APT_GET} ${apt_options} update
                    OUTPUT_FILE ${apt}/update.log ERROR_FILE ${apt}/update.log RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(FFIREF_USERSPACE_ERROR "apt-get could not read Debian's source index (${apt}/update.log)" PARENT_SCOPE)
      return()
    endif()
    file(TOUCH ${apt}/updated)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FFIREF_SOURCE_SCRIPT})

  # What the steps run: make as a sub-make of this build's, so that the
  # packages share its jobs (GNU make hands its job slots to a command that
  # names $(MAKE)).
  set(make make)
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(make "$(MAKE)")
  endif()
  find_program(FFIREF_DPKG_SOURCE dpkg-source REQUIRED)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE triple
                  OUTPUT_STRIP_TRAILING_WHITESPACE)

  # Every package's Debian version, from the index.
  set(versions "")
  foreach(package IN LISTS packages)
    execute_process(COMMAND ${FFIREF_APT_CACHE} ${apt_options} showsrc --only-source ${package}
                    OUTPUT_VARIABLE record RESULT_VARIABLE status ERROR_QUIET)
    string(REGEX MATCH "\nVersion: ([^\n]+)" _ "\n${record}")
    set(version_${package} "${CMAKE_MATCH_1}")
    if(NOT status EQUAL 0 OR NOT version_${package})
      set(FFIREF_USERSPACE_ERROR "Debian's source index (${arg_SUITE}) has no package ${package}" PARENT_SCOPE)
      return()
    endif()
    list(APPEND versions "${package}=${version_${package}}")
  endforeach()

  # Where the packages are built: in the cache, a folder named after the
  # recipe, which holds a copy of this file and of the toolchain files, so
  # that nothing of the build tree that made it is needed again.
  get_filename_component(toolchain_dir ${CMAKE_TOOLCHAIN_FILE} DIRECTORY)
  get_filename_component(toolchain_name ${CMAKE_TOOLCHAIN_FILE} NAME)
  set(toolchain_files ${CMAKE_TOOLCHAIN_FILE})
  foreach(shared IN ITEMS cross-linux.cmake mingw-common.cmake debian13-cross.cmake)
    if(EXISTS ${toolchain_dir}/${shared})
      list(APPEND toolchain_files ${toolchain_dir}/${shared})
    endif()
  endforeach()
  set(script ${FFIREF_SOURCE_SCRIPT})
  set(toolchain ${CMAKE_TOOLCHAIN_FILE})
  set(key "${triple} ${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_VERSION} ${versions}")
  foreach(file IN LISTS toolchain_files FFIREF_SOURCE_SCRIPT)
    file(SHA256 ${file} hash)
    string(APPEND key " ${hash}")
  endforeach()
  ffiref_cache_folder(dir source ${triple} "${key}")
  if(NOT dir)
    set(dir ${CMAKE_BINARY_DIR}/userspace/source)
  else()
    file(MAKE_DIRECTORY ${dir}/toolchain)
    foreach(file IN LISTS toolchain_files)
      get_filename_component(name ${file} NAME)
      file(COPY_FILE ${file} ${dir}/toolchain/${name} ONLY_IF_DIFFERENT)
    endforeach()
    file(COPY_FILE ${FFIREF_SOURCE_SCRIPT} ${dir}/SourceUserspace.cmake ONLY_IF_DIFFERENT)
    set(script ${dir}/SourceUserspace.cmake)
    set(toolchain ${dir}/toolchain/${toolchain_name})
    message(STATUS "Source builds for ${triple}: ${dir}")
  endif()
  set(prefix ${dir}/prefix)
  # A toolchain file that makes its compiler's root is told where it is.
  set(toolchain_options "")
  if(CROSS_DEBIAN13_ROOT)
    set(toolchain_options -DCROSS_DEBIAN13_ROOT=${CROSS_DEBIAN13_ROOT})
  endif()
  # A package's recipe: what its steps need and what its build depends on
  # (the package's version, the compiler); a changed recipe builds it again.
  string(CONCAT common "set(triple ${triple})\nset(system ${CMAKE_SYSTEM_NAME})\nset(cc ${CMAKE_C_COMPILER})\n"
             "set(compiler_version ${CMAKE_C_COMPILER_VERSION})\nset(toolchain ${toolchain})\n"
             "set(toolchain_options ${toolchain_options})\n"
             "set(prefix ${prefix})\nset(apt_get ${FFIREF_APT_GET})\nset(apt_options ${apt_options})\n")

  set(stamps ${dir}/stamp)
  set(targets "")
  set(description "")
  foreach(package IN LISTS packages)
    set(version ${version_${package}})
    string(REGEX REPLACE "^[0-9]+:" "" upstream "${version}")
    string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
    set(FFIREF_SOURCE_${package}_VERSION ${version} PARENT_SCOPE)
    list(APPEND description "${package} ${version}")
    set(FFIREF_SOURCE_${package}_UPSTREAM_VERSION ${upstream} PARENT_SCOPE)

    string(CONCAT recipe "${common}set(version ${version})\nset(src ${dir}/src/${package})\n"
               "set(bld ${dir}/build/${package})\nset(download ${dir}/download/${package})\n")
    set(needs "")
    foreach(need IN LISTS FFIREF_SOURCE_${package}_NEEDS)
      string(APPEND recipe "set(src_${need} ${dir}/src/${need})\n")
      list(APPEND needs ${stamps}/${need}-install)
    endforeach()
    if(package STREQUAL "python3.11")
      # The build Python must be the same version as the one built: Debian's,
      # beside the Python this build runs.
      get_filename_component(python_dir ${Python3_EXECUTABLE} DIRECTORY)
      find_program(FFIREF_BUILD_PYTHON python3.11 PATHS ${python_dir} NO_DEFAULT_PATH REQUIRED)
      string(APPEND recipe "set(build_python ${FFIREF_BUILD_PYTHON})\n")
    elseif(package STREQUAL "ruby3.1" OR package STREQUAL "ruby-ffi")
      # A cross build of Ruby needs a build Ruby of the same version:
      # Debian's. The ffi gem's extconf.rb runs on the target's Ruby, under
      # the emulator, and its Makefile's file commands on the build Ruby.
      find_program(FFIREF_BUILD_RUBY ruby3.1 REQUIRED)
      string(APPEND recipe "set(build_ruby ${FFIREF_BUILD_RUBY})\n")
      if(package STREQUAL "ruby-ffi")
        string(APPEND recipe "set(target_run ${CMAKE_CROSSCOMPILING_EMULATOR} -E LD_LIBRARY_PATH=${prefix}/lib)\n")
      endif()
    elseif(package STREQUAL "fpc")
      # This machine's Free Pascal (the same 3.2.2) builds the cross compiler
      # and the packages' fpmake programs; fpcmake writes the makefiles that
      # Debian's source leaves out.
      find_program(FFIREF_HOST_FPC fpc REQUIRED)
      find_program(FFIREF_FPCMAKE fpcmake REQUIRED)
      # Free Pascal's name of the CPU, and of its cross compiler: ppcross
      # and the CPU's short name.
      string(REGEX REPLACE "-.*" "" cpu ${triple})
      set(cross ppcross${cpu})
      if(cpu STREQUAL "powerpc")
        set(cross ppcrossppc)
      endif()
      string(REGEX REPLACE "\\+.*" "" fpc_version ${upstream})
      string(APPEND recipe "set(host_fpc ${FFIREF_HOST_FPC})\nset(fpcmake ${FFIREF_FPCMAKE})\n"
                           "set(cpu ${cpu})\nset(cross_name ${cross})\n")
      # Where the install step puts them, as Debian lays Free Pascal out.
      set(FFIREF_SOURCE_fpc_COMPILER ${prefix}/lib/${triple}/fpc/${fpc_version}/${cross} PARENT_SCOPE)
      set(FFIREF_SOURCE_fpc_UNITS ${prefix}/lib/${triple}/fpc/${fpc_version}/units/${cpu}-linux PARENT_SCOPE)
    elseif(package STREQUAL "luajit" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
      # LuaJIT's build tools must have the target's pointer size: for a 32-bit
      # target they are static i686 programs, run under qemu-i386.
      find_program(FFIREF_I686_CC i686-linux-gnu-gcc REQUIRED)
      find_program(FFIREF_QEMU_I386 qemu-i386 REQUIRED)
      string(APPEND recipe "set(host_cc \"${FFIREF_I686_CC} -static\")\nset(host_run ${FFIREF_QEMU_I386})\n")
    endif()
    set(recipe_file ${stamps}/${package}.recipe.cmake)
    file(CONFIGURE OUTPUT ${recipe_file} CONTENT "${recipe}")

    set(previous ${recipe_file})
    foreach(step IN ITEMS fetch configure build install)
      set(depends ${previous} ${script})
      if(step STREQUAL "configure")
        list(APPEND depends ${needs})
      endif()
      add_custom_command(
        OUTPUT ${stamps}/${package}-${step}
        COMMAND ${CMAKE_COMMAND} -Dmake=${make} -DPACKAGE=${package} -DSTEP=${step} -DRECIPE=${recipe_file}
                -DLOG=${dir}/log/${package}-${step}.log -DSTAMP=${stamps}/${package}-${step}
                "-DDEPENDS=${depends}" -P ${script}
        DEPENDS ${depends}
        COMMENT "${package} ${version} for ${triple}: ${step}"
        VERBATIM)
      set(previous ${stamps}/${package}-${step})
    endforeach()
    add_custom_target(ffiref_source_${package} DEPENDS ${stamps}/${package}-install)
    foreach(need IN LISTS FFIREF_SOURCE_${package}_NEEDS)
      add_dependencies(ffiref_source_${package} ffiref_source_${need})
    endforeach()
    list(APPEND targets ffiref_source_${package})
  endforeach()
  add_custom_target(ffiref_source_userspace ALL)
  add_dependencies(ffiref_source_userspace ${targets})
  file(MAKE_DIRECTORY ${prefix}/bin ${prefix}/lib ${prefix}/include)

  set(FFIREF_USERSPACE_DIR ${prefix} PARENT_SCOPE)
  set(FFIREF_USERSPACE_TARGET ffiref_source_userspace PARENT_SCOPE)
  list(JOIN description ", " description)
  set(FFIREF_USERSPACE_DESCRIPTION "built here from Debian's source packages ${description}" PARENT_SCOPE)
endfunction()

else()
# Script mode: STEP (fetch, configure, build or install) of PACKAGE, with the
# settings of RECIPE; make is the build's make. The commands' output goes to
# LOG; the step prints its time, or the end of LOG when it fails.
cmake_minimum_required(VERSION 3.25)
# Build trees that share the cache may run the same step at once: one runs
# it, the other then finds it done (its stamp newer than what it depends on).
file(LOCK ${STAMP}.lock GUARD PROCESS TIMEOUT 7200)
if(EXISTS ${STAMP})
  set(done TRUE)
  foreach(input IN LISTS DEPENDS)
    if(${input} IS_NEWER_THAN ${STAMP})
      set(done FALSE)
    endif()
  endforeach()
  if(done)
    return()
  endif()
endif()
include(${RECIPE})
get_filename_component(log_dir ${LOG} DIRECTORY)
file(MAKE_DIRECTORY ${log_dir})
file(WRITE ${LOG} "")
# The packages' own build systems read these; only the step's settings
# count, and pkg-config sees the prefix alone.
foreach(variable CC CXX CPP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS DESTDIR PYTHONPATH PYTHONHOME
                 PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR)
  unset(ENV{${variable}})
endforeach()
set(ENV{CONFIG_SITE} /dev/null)
# The compiler's own binutils (configure looks for <triple>-ar and the like)
# come first: those of a compiler that is not on the PATH are beside it.
get_filename_component(cc_dir ${cc} DIRECTORY)
if(cc_dir AND NOT cc_dir STREQUAL "/usr/bin")
  set(ENV{PATH} "${cc_dir}:$ENV{PATH}")
  # Such a compiler names its linker by a path in its own root, which
  # libtool would look for here.
  if(EXISTS ${cc_dir}/${triple}-ld)
    set(ENV{LD} ${cc_dir}/${triple}-ld)
  endif()
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)

# cpu_seconds(VARIABLE): the processor time (user and system) of the commands
# this step has run so far, from the kernel's account of this process.
function(cpu_seconds out)
  file(READ /proc/self/stat stat)
  string(REGEX REPLACE "^.*\\) " "" stat "${stat}")
  separate_arguments(fields UNIX_COMMAND "${stat}")
  # cutime and cstime, fields 16 and 17 of proc(5), in clock ticks.
  list(GET fields 13 user)
  list(GET fields 14 system)
  execute_process(COMMAND getconf CLK_TCK OUTPUT_VARIABLE ticks OUTPUT_STRIP_TRAILING_WHITESPACE)
  math(EXPR seconds "(${user} + ${system}) / ${ticks}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()
string(TIMESTAMP started "%s")

# run(DIR command...): runs a command in DIR; its output goes to the log.
function(run dir)
  string(JOIN " " line ${ARGN})
  file(APPEND ${LOG} "\$ ${line}\n")
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} OUTPUT_VARIABLE output ERROR_VARIABLE output
                  RESULT_VARIABLE status)
  file(APPEND ${LOG} "${output}")
  if(NOT status EQUAL 0)
    file(STRINGS ${LOG} lines)
    list(LENGTH lines count)
    math(EXPR first "${count} - 40")
    if(first LESS 0)
      set(first 0)
    endif()
    list(SUBLIST lines ${first} 40 tail)
    list(JOIN tail "\n" tail)
    message(FATAL_ERROR "${tail}\n${PACKAGE} ${version} for ${triple}: ${STEP} failed (${status}): ${line}\n"
                        "Its whole output: ${LOG}")
  endif()
endfunction()

# The make of the build, split into program and options.
separate_arguments(make UNIX_COMMAND "${make}")
set(host ${triple})

if(STEP STREQUAL "fetch")
  file(REMOVE_RECURSE ${src} ${bld} ${download})
  file(MAKE_DIRECTORY ${download})
  list(FIND FFIREF_SOURCE_UPSTREAM_ONLY ${PACKAGE} upstream_only)
  if(upstream_only EQUAL -1)
    # Unpacked with Debian's patches applied, as Debian builds it.
    run(${download} ${apt_get} ${apt_options} source --only-source ${PACKAGE}=${version})
  else()
    # CPython: Debian's patches change configure.ac and need configure made
    # again (autoreconf), or the patched Makefile installs files under names
    # the shipped configure does not give them; none of them touches ctypes
    # but on Arm. Lua 5.1: only its headers are used, and Debian's luaconf.h
    # includes a header of Debian's own build. Ruby 3.1: Debian's patches
    # change configure.ac too, and its Makefile then runs autoconf. The ffi
    # gem: the Debian part of its source package is not served (404).
    # Only the tarball is needed, and apt keeps it once its hash matches the
    # index, whatever became of the package's other files.
    set(command ${apt_get} ${apt_options} source --only-source --download-only ${PACKAGE}=${version})
    string(JOIN " " line ${command})
    execute_process(COMMAND ${command} WORKING_DIRECTORY ${download} OUTPUT_VARIABLE output ERROR_VARIABLE output)
    file(APPEND ${LOG} "\$ ${line}\n${output}")
    file(GLOB tarball ${download}/*.orig.tar.*)
    if(NOT tarball)
      message(FATAL_ERROR "${output}\n${PACKAGE} ${version}: no upstream tarball from: ${line}")
    endif()
    run(${download} ${CMAKE_COMMAND} -E tar xf ${tarball})
  endif()
  file(GLOB tree LIST_DIRECTORIES true ${download}/*)
  list(FILTER tree EXCLUDE REGEX "\\.(dsc|tar\\.[a-z0-9]+|diff\\.gz)$")
  list(LENGTH tree count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${PACKAGE}: expected one source folder in ${download}, found: ${tree}")
  endif()
  get_filename_component(parent ${src} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(RENAME ${tree} ${src})
  file(REMOVE_RECURSE ${download})
  file(MAKE_DIRECTORY ${bld})

elseif(PACKAGE STREQUAL "libffi")
  if(STEP STREQUAL "configure")
    execute_process(COMMAND sh ${src}/config.guess OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Debian's options (debian/rules), then only what the runners need.
    set(linking --enable-pax_emutramp --disable-static)
    if(system STREQUAL "Windows")
      set(linking --enable-static --disable-shared)
    endif()
    run(${bld} ${src}/configure --host=${host} --build=${build} --prefix=${prefix} CC=${cc} ${linking}
        --disable-exec-static-tramp --without-gcc-arch --disable-docs --disable-multi-os-directory)
  elseif(STEP STREQUAL "build")
    run(${bld} ${make})
  else()
    run(${bld} ${make} install)
  endif()

elseif(PACKAGE STREQUAL "cjson")
  # Debian builds it with CMake, as this build does: its toolchain file.
  if(STEP STREQUAL "configure")
    set(shared ON)
    if(system STREQUAL "Windows")
      set(shared OFF)
    endif()
    run(${bld} ${CMAKE_COMMAND} -S ${src} -B ${bld} -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE=${toolchain} ${toolchain_options}
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${prefix} -DCMAKE_INSTALL_LIBDIR=lib
        -DENABLE_CJSON_TEST=OFF -DBUILD_SHARED_LIBS=${shared})
  elseif(STEP STREQUAL "build")
    run(${bld} ${make})
  else()
    run(${bld} ${make} install)
  endif()

elseif(PACKAGE STREQUAL "python3.11")
  if(STEP STREQUAL "configure")
    execute_process(COMMAND sh ${src}/config.guess OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Every optional extension module but those the runner imports is left
    # out (n/a), and so are the tests and pip. A cross build cannot run its
    # checks for /dev/ptmx and getaddrinfo: answered here, or left out.
    # configure asks pkg-config where libffi is (the prefix's), setup.py
    # looks there.
    file(STRINGS ${src}/configure lines REGEX "py_cv_module_[a-z0-9_]+")
    string(REGEX MATCHALL "py_cv_module_[a-z0-9_]+" all "${lines}")
    list(REMOVE_DUPLICATES all)
    set(left_out "")
    foreach(variable IN LISTS all)
      string(REPLACE "py_cv_module_" "" module ${variable})
      if(NOT module IN_LIST FFIREF_SOURCE_PYTHON_MODULES)
        list(APPEND left_out ${variable}=n/a)
      endif()
    endforeach()
    run(${bld} ${src}/configure --host=${host} --build=${build} --prefix=${prefix} CC=${cc}
        --with-build-python=${build_python} --without-ensurepip --disable-test-modules --disable-ipv6
        ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no CPPFLAGS=-I${prefix}/include LDFLAGS=-L${prefix}/lib
        "OPT=-DNDEBUG -fwrapv -O2 -Wall" ${left_out})
  elseif(STEP STREQUAL "build")
    run(${bld} ${make})
  else()
    run(${bld} ${make} install)
  endif()

elseif(PACKAGE STREQUAL "luajit")
  # Built in its source tree, as LuaJIT's makefiles expect. Statically: the
  # interpreter is all the runner needs, and its objects are compiled once.
  set(options CROSS=${host}- TARGET_SYS=Linux BUILDMODE=static PREFIX=${prefix} Q= E=@:)
  if(system STREQUAL "Windows")
    # luajit.exe and lua51.dll, the DLL that C modules link against; its
    # install target knows only POSIX systems. libgcc goes into the DLL: on
    # x86 it would need libgcc_s_dw2-1.dll, which Windows does not have.
    set(options CROSS=${host}- TARGET_SYS=Windows TARGET_SHLDFLAGS=-static-libgcc Q= E=@:)
  endif()
  if(DEFINED host_cc)
    list(APPEND options "HOST_CC=${host_cc}" "MINILUA_X=${host_run} host/minilua"
         "BUILDVM_X=${host_run} host/buildvm")
  endif()
  if(STEP STREQUAL "build")
    run(${src} ${make} ${options})
  elseif(STEP STREQUAL "install" AND system STREQUAL "Windows")
    file(COPY ${src}/src/luajit.exe ${src}/src/lua51.dll DESTINATION ${prefix}/bin)
  elseif(STEP STREQUAL "install")
    run(${src} ${make} ${options} install)
    # Development releases install only luajit-<version>; Debian renames it.
    file(GLOB programs RELATIVE ${prefix}/bin ${prefix}/bin/luajit-*)
    file(CREATE_LINK ${programs} ${prefix}/bin/luajit SYMBOLIC)
  endif()

elseif(PACKAGE STREQUAL "fpc")
  # A cross compiler (ppcross<cpu>, a program of this machine) built once by
  # this machine's Free Pascal 3.2.2, the same version, so without the
  # compiler's bootstrap cycle; then the RTL and the packages the runner uses
  # (fcl-json and what it needs), compiled by it with the target's binutils.
  # Installed into PREFIX/lib/TRIPLE/fpc/VERSION: the compiler and
  # units/CPU-linux.
  set(fpc ${src}/fpcsrc)
  set(cross ${fpc}/compiler/${cross_name})
  set(packages rtl-objpas fcl-base fcl-json)
  set(target CPU_TARGET=${cpu} OS_TARGET=linux FPC=${cross} BINUTILSPREFIX=${triple}- FPCFPMAKE=${host_fpc})
  set(install INSTALL_PREFIX=${prefix} DEB_HOST_MULTIARCH=${triple})
  if(STEP STREQUAL "configure")
    # What Debian's rules write before the build: the compiler's version
    # string, and the makefiles of the folders built here.
    file(WRITE ${fpc}/compiler/version.inc "'${version}'\n")
    run(${fpc} ${fpcmake} -Tlinux -q compiler/Makefile.fpc rtl/Makefile.fpc rtl/linux/Makefile.fpc)
    foreach(package IN LISTS packages)
      run(${fpc} ${fpcmake} -Tlinux -q packages/${package}/Makefile.fpc)
    endforeach()
  elseif(STEP STREQUAL "build")
    run(${fpc}/compiler ${make} compiler PPC_TARGET=${cpu} CPU_UNITDIR=${cpu} EXENAME=${cross_name} FPC=${host_fpc})
    run(${fpc}/rtl ${make} all ${target})
    foreach(package IN LISTS packages)
      run(${fpc}/packages/${package} ${make} all ${target})
    endforeach()
  elseif(STEP STREQUAL "install")
    run(${fpc}/compiler ${make} exeinstall PPC_TARGET=${cpu} CPU_UNITDIR=${cpu} EXENAME=${cross_name}
        FPC=${host_fpc} ${install})
    run(${fpc}/rtl ${make} install ${target} ${install} CROSSINSTALL=1)
    foreach(package IN LISTS packages)
      run(${fpc}/packages/${package} ${make} install ${target} ${install} CROSSINSTALL=1)
    endforeach()
  endif()

elseif(PACKAGE STREQUAL "lua-cjson")
  # Against Lua 5.1's headers, as Debian builds it: LuaJIT's declare
  # luaL_setfuncs, which lua-cjson defines itself for Lua 5.1. Installed
  # where LuaJIT (built with this prefix) looks for C modules.
  set(options CC=${cc} LUA_INCLUDE_DIR=${src_lua5.1}/src PREFIX=${prefix})
  if(system STREQUAL "Windows")
    list(APPEND options TARGET=cjson.dll CJSON_CFLAGS= "CJSON_LDFLAGS=-shared ${src_luajit}/src/lua51.dll"
         LUA_CMODULE_DIR=${prefix}/bin)
  endif()
  if(STEP STREQUAL "build")
    run(${src} ${make} ${options})
  elseif(STEP STREQUAL "install")
    run(${src} ${make} ${options} install)
  endif()

elseif(PACKAGE STREQUAL "ruby3.1")
  if(STEP STREQUAL "configure")
    execute_process(COMMAND sh ${src}/tool/config.guess OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Only the extensions the runners require; no documentation, no JIT.
    # Debian's optimisation, without debugging information (Ruby's default
    # is -O3 -ggdb3). Fiddle finds libffi through pkg-config (the prefix's).
    list(JOIN FFIREF_SOURCE_RUBY_EXTENSIONS "," extensions)
    run(${bld} ${src}/configure --host=${host} --build=${build} --prefix=${prefix} CC=${cc}
        --with-baseruby=${build_ruby} --with-ext=${extensions} --disable-install-doc --disable-jit-support
        --disable-dtrace --without-gmp optflags=-O2 debugflags=-g0 CPPFLAGS=-I${prefix}/include
        LDFLAGS=-L${prefix}/lib)
  elseif(STEP STREQUAL "build")
    run(${bld} ${make})
  else()
    # Without the gems: `install` would download the bundled gems' archives,
    # which the tarball leaves out, and a cross build installs gems into the
    # build Ruby's gem folder (/var/lib/gems on Debian), not the prefix.
    run(${bld} ${make} install-local install-ext "INSTRUBY_OPTS=--exclude=default-gems --exclude=bundled-gems")
  endif()

elseif(PACKAGE STREQUAL "ruby-ffi")
  # ffi_c against the prefix's libffi, into the target Ruby's site folders,
  # beside the gem's Ruby files.
  if(STEP STREQUAL "configure")
    run(${bld} ${target_run} ${prefix}/bin/ruby ${src}/ext/ffi_c/extconf.rb --enable-system-libffi)
  elseif(STEP STREQUAL "build")
    run(${bld} ${make} RUBY=${build_ruby})
  else()
    run(${bld} ${make} install RUBY=${build_ruby})
    file(GLOB site ${prefix}/lib/ruby/site_ruby/[0-9]*)
    file(COPY ${src}/lib/ DESTINATION ${site})
  endif()
endif()

string(TIMESTAMP finished "%s")
math(EXPR seconds "${finished} - ${started}")
cpu_seconds(cpu)
file(TOUCH ${STAMP})
message(STATUS "${PACKAGE} ${version} for ${triple}: ${STEP} ${seconds} s (processor time ${cpu} s)")
endif()
