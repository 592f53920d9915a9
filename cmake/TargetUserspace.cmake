# SPDX-License-Identifier: MIT
# Target user space: a Debian root of another architecture (or of the host's,
# from another release), extracted into the build tree, in which that ABI's
# own interpreters (Python, LuaJIT, Node.js) and libraries (libffi, cJSON) run
# under qemu-user. Nothing is installed or configured in it (no maintainer
# scripts run), so no binfmt handler and no kernel state is needed: programs
# start as `qemu-<cpu> -L <root> <program>`.
#
#   include(TargetUserspace)
#   ffiref_target_userspace(ARCH s390x FFIS ctypes cffi libffi luajit
#                           [PACKAGES extra...] [SUITE trixie])
#
# SUITE is a Debian release's code name (bookworm by default). The root comes
# from the sources apt on this machine reads, with every suite name of this
# machine's release swapped for SUITE (bookworm-updates -> trixie-updates),
# written to build/<preset>/userspace/sources-<suite>/.
#
# Packages: FFIREF_USERSPACE_<ffi>_PACKAGES names the Debian packages that
# bring an FFI and what its runner needs; where a release names them
# otherwise (a versioned interpreter such as php8.2-cli / php8.4-cli, an
# openjdk-17 / openjdk-25), FFIREF_USERSPACE_<ffi>_PACKAGES_<suite> replaces
# the list for that release. Every root also holds the C library and the
# C++ runtime: the library needs libstdc++. FFIREF_USERSPACE_<ffi>_UNPACK
# names packages whose files alone a runner needs (the interfaces a compiled
# runner is built against): they are unpacked into the root without their
# dependencies.
#
# The root is made at configure time, so that what it holds can be asked
# there, and made again only when its recipe (architecture, suite, packages,
# sources files) changes or it is a week old (so that Debian's updates reach
# it). Roots are kept outside the build tree, in FFIREF_CACHE_DIR/roots (see
# ffiref_cache_folder), one folder per recipe, and the build tree links
# build/<preset>/userspace/<suite>-<arch> to it: a later build tree of the
# same recipe, a fresh clone's too, extracts nothing. Afterwards, in the
# caller's scope:
#   FFIREF_USERSPACE_DIR        the root ("" when it could not be made)
#   FFIREF_USERSPACE_ERROR      why it could not be made
#   FFIREF_USERSPACE_UNSERVED   TRUE when that was the mirror's doing (404s)
#   FFIREF_USERSPACE_KOFFI_MODULES  node_modules with Koffi for this ABI (koffi only)
#
# In script mode (cmake -P) this file makes the root itself; see the end.

# Debian packages that bring each FFI and what its runner needs.
set(FFIREF_USERSPACE_ctypes_PACKAGES python3)
set(FFIREF_USERSPACE_cffi_PACKAGES python3 python3-cffi)
set(FFIREF_USERSPACE_libffi_PACKAGES libffi-dev libcjson-dev)
set(FFIREF_USERSPACE_luajit_PACKAGES luajit lua-cjson)
set(FFIREF_USERSPACE_koffi_PACKAGES nodejs)
set(FFIREF_USERSPACE_fiddle_PACKAGES ruby)
set(FFIREF_USERSPACE_pypy-ctypes_PACKAGES pypy3)
set(FFIREF_USERSPACE_pypy-cffi_PACKAGES pypy3)
set(FFIREF_USERSPACE_ruby-ffi_PACKAGES ruby ruby-ffi)
# php-cli names the release's PHP (php8.2-cli in Debian 12); FFI is in its
# php*-common.
set(FFIREF_USERSPACE_php_PACKAGES php-cli)
set(FFIREF_USERSPACE_platypus_PACKAGES libffi-platypus-perl)
set(FFIREF_USERSPACE_mono_PACKAGES mono-runtime libmono-corlib4.5-cil libmono-system-json4.0-cil)
# The Java runners read JSON with Gson.
set(FFIREF_USERSPACE_jna_PACKAGES openjdk-17-jre-headless libjna-java libgoogle-gson-java)
set(FFIREF_USERSPACE_jna_PACKAGES_trixie openjdk-25-jre-headless libjna-java libgoogle-gson-java)
set(FFIREF_USERSPACE_java-ffm_PACKAGES_trixie openjdk-25-jre-headless libgoogle-gson-java)
# ocamlrun (ocaml-base), ctypes' stub libraries and bytecode archives come
# with ctypes' run-time package; the runner is compiled on the host against
# the root's ctypes interfaces, which need none of the OCaml compiler that
# their packages depend on.
set(FFIREF_USERSPACE_ocaml-ctypes_PACKAGES libctypes-ocaml)
set(FFIREF_USERSPACE_ocaml-ctypes_UNPACK libctypes-ocaml-dev libintegers-ocaml-dev libbigarray-compat-ocaml-dev)
set(FFIREF_USERSPACE_racket_PACKAGES racket)
set(FFIREF_USERSPACE_guile_PACKAGES guile-3.0 guile-json)
# Deno and Bun are programs from npm (bindings/deno-bun) that need only the
# C library and libgcc_s, which every root has.
set(FFIREF_USERSPACE_deno_PACKAGES "")
set(FFIREF_USERSPACE_bun_PACKAGES "")
# The Rust runner is compiled against the root's standard library and crates:
# by this machine's rustc for a root of another architecture (the same Debian
# release, so the same rustc); in a Debian 13 root of this machine's
# architecture by the root's own cargo and rustc.
set(FFIREF_USERSPACE_rust_PACKAGES libstd-rust-dev librust-libloading-dev librust-serde-json-dev)
set(FFIREF_USERSPACE_rust_PACKAGES_trixie rustc cargo librust-libloading-dev librust-serde-json-dev)
# The root's own compiler and units compile the Free Pascal runner.
set(FFIREF_USERSPACE_fpc_PACKAGES fp-compiler fp-units-fcl)

# CFFI and yason are Lisp sources that the runner compiles; their packages
# depend on a C toolchain for CFFI's groveller, which the runner never uses.
set(FFIREF_USERSPACE_sbcl-cffi_PACKAGES sbcl)
set(FFIREF_USERSPACE_sbcl-cffi_UNPACK cl-cffi cl-yason cl-alexandria cl-babel cl-trivial-features
    cl-trivial-gray-streams)
set(FFIREF_USERSPACE_jnr-ffi_PACKAGES openjdk-17-jre-headless libjnr-ffi-java libgoogle-gson-java)
set(FFIREF_USERSPACE_jnr-ffi_PACKAGES_trixie openjdk-25-jre-headless libjnr-ffi-java libgoogle-gson-java)
# Compilers, their runners built inside the root (scripts/root-run.sh);
# Debian's ghc is a bash script (Debian 12's a /bin/sh one), and bash and
# dash, being essential, come only when named.
set(FFIREF_USERSPACE_ghc_PACKAGES ghc libghc-json-dev bash)
set(FFIREF_USERSPACE_ghc_PACKAGES_bookworm ghc libghc-json-dev dash)
set(FFIREF_USERSPACE_swift_PACKAGES swiftlang)
# Node's names of the CPUs that Koffi ships a Linux binary for, by Debian
# architecture.
set(FFIREF_USERSPACE_amd64_NODE_CPU x64)
set(FFIREF_USERSPACE_arm64_NODE_CPU arm64)
set(FFIREF_USERSPACE_armhf_NODE_CPU arm)
set(FFIREF_USERSPACE_i386_NODE_CPU ia32)
set(FFIREF_USERSPACE_ppc64el_NODE_CPU ppc64)
set(FFIREF_USERSPACE_riscv64_NODE_CPU riscv64)
set(FFIREF_USERSPACE_loong64_NODE_CPU loong64)

if(NOT CMAKE_SCRIPT_MODE_FILE)

set(FFIREF_USERSPACE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# What builds keep for later build trees (extracted roots, FFIs built from
# source) lives outside every build tree, by default in ~/.cache/ffiref (or
# $XDG_CACHE_HOME/ffiref, or $FFIREF_CACHE_DIR); empty: in the build tree.
if(DEFINED ENV{FFIREF_CACHE_DIR})
  set(ffiref_cache_default $ENV{FFIREF_CACHE_DIR})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(ffiref_cache_default $ENV{XDG_CACHE_HOME}/ffiref)
elseif(DEFINED ENV{HOME})
  set(ffiref_cache_default $ENV{HOME}/.cache/ffiref)
else()
  set(ffiref_cache_default "")
endif()
set(FFIREF_CACHE_DIR "${ffiref_cache_default}" CACHE PATH
    "Where extracted roots and source builds are kept for later build trees (empty: in the build tree)")

# ffiref_cache_folder(OUT KIND NAME RECIPE): the folder KIND/NAME-<hash of
# RECIPE> of the cache, made if need be and marked as used now; folders of
# the same KIND and NAME that no build has used for two weeks are removed.
# OUT is "" when the cache is off.
function(ffiref_cache_folder out kind name recipe)
  set(${out} "" PARENT_SCOPE)
  if(NOT FFIREF_CACHE_DIR)
    return()
  endif()
  string(SHA256 key "${recipe}")
  string(SUBSTRING ${key} 0 16 key)
  set(dir ${FFIREF_CACHE_DIR}/${kind}/${name}-${key})
  file(MAKE_DIRECTORY ${FFIREF_CACHE_DIR}/${kind})
  file(TOUCH ${dir}.used)
  file(GLOB others ${FFIREF_CACHE_DIR}/${kind}/${name}-*.used)
  string(TIMESTAMP now "%s")
  foreach(other IN LISTS others)
    file(TIMESTAMP ${other} used "%s")
    math(EXPR age "${now} - ${used}")
    if(age GREATER 1209600)
      string(REGEX REPLACE "[.]used$" "" folder ${other})
      message(STATUS "Removing ${folder}: no build has used it for two weeks")
      file(GLOB leftovers ${folder} ${folder}.*)
      file(REMOVE_RECURSE ${leftovers})
    endif()
  endforeach()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# The sources apt on this machine reads, found as apt finds them.
function(ffiref_apt_sources out)
  find_program(FFIREF_APT_CONFIG apt-config REQUIRED)
  execute_process(COMMAND ${FFIREF_APT_CONFIG} shell list Dir::Etc::sourcelist/f
                          parts Dir::Etc::sourceparts/d
                  OUTPUT_VARIABLE shell RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "apt-config failed")
  endif()
  string(REGEX MATCH "list='([^']*)'" _ "${shell}")
  set(list "${CMAKE_MATCH_1}")
  string(REGEX MATCH "parts='([^']*)'" _ "${shell}")
  set(parts "${CMAKE_MATCH_1}")
  set(files)
  if(list AND EXISTS "${list}")
    list(APPEND files "${list}")
  endif()
  if(parts)
    file(GLOB part_files "${parts}/*.list" "${parts}/*.sources")
    list(SORT part_files)
    list(APPEND files ${part_files})
  endif()
  if(NOT files)
    message(FATAL_ERROR "apt has no sources on this machine (${list}, ${parts}*.sources)")
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The machine's sources for another release: copies in the build tree with
# this machine's code name swapped for SUITE in every suite name (the Suites:
# field of a deb822 file, the third word of a one-line entry).
function(ffiref_apt_sources_for out suite)
  ffiref_apt_sources(files)
  file(STRINGS /etc/os-release release REGEX "^VERSION_CODENAME=")
  string(REGEX REPLACE "^VERSION_CODENAME=\"?([a-z]+)\"?$" "\\1" codename "${release}")
  if(NOT codename OR codename STREQUAL suite)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  set(copies "")
  foreach(file IN LISTS files)
    file(READ ${file} text)
    string(REGEX MATCHALL "(^|\n)(Suites:|[ \t]*deb(-src)?[ \t])[^\n]*" entries "${text}")
    foreach(entry IN LISTS entries)
      if(entry MATCHES "Suites:")
        # Word by word: a match takes the blank that the next one starts with.
        string(REGEX REPLACE "[ \t]+" ";" words "${entry}")
        list(TRANSFORM words REPLACE "^${codename}(-|$)" "${suite}\\1")
        list(JOIN words " " swapped)
      else()
        # deb [options] URI suite components...
        string(REGEX REPLACE "(://[^ \t]*[ \t]+)${codename}([- \t])" "\\1${suite}\\2" swapped "${entry}")
      endif()
      string(REPLACE "${entry}" "${swapped}" text "${text}")
    endforeach()
    get_filename_component(name ${file} NAME)
    set(copy ${CMAKE_BINARY_DIR}/userspace/sources-${suite}/${name})
    # Written only when it changes.
    set(old "")
    if(EXISTS ${copy})
      file(READ ${copy} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${copy} "${text}")
    endif()
    list(APPEND copies ${copy})
  endforeach()
  set(${out} ${copies} PARENT_SCOPE)
endfunction()

function(ffiref_target_userspace)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "ARCH;SUITE" "FFIS;PACKAGES")
  if(NOT arg_ARCH)
    message(FATAL_ERROR "ffiref_target_userspace needs ARCH (a Debian architecture)")
  endif()
  if(NOT arg_SUITE)
    set(arg_SUITE bookworm)
  endif()
  # The C library and the C++ runtime come with every root: the library
  # needs libstdc++ and cannot be loaded without it.
  set(packages libc6 libstdc++6 ${arg_PACKAGES})
  foreach(ffi IN LISTS arg_FFIS)
    if(DEFINED FFIREF_USERSPACE_${ffi}_PACKAGES_${arg_SUITE})
      list(APPEND packages ${FFIREF_USERSPACE_${ffi}_PACKAGES_${arg_SUITE}})
    elseif(DEFINED FFIREF_USERSPACE_${ffi}_PACKAGES)
      list(APPEND packages ${FFIREF_USERSPACE_${ffi}_PACKAGES})
    else()
      message(FATAL_ERROR "ffiref_target_userspace: no packages known for FFI '${ffi}'")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  set(unpack "")
  foreach(ffi IN LISTS arg_FFIS)
    list(APPEND unpack ${FFIREF_USERSPACE_${ffi}_UNPACK})
  endforeach()
  list(REMOVE_DUPLICATES unpack)
  list(SORT unpack)

  ffiref_apt_sources_for(sources ${arg_SUITE})
  find_program(FFIREF_MMDEBSTRAP mmdebstrap REQUIRED)

  set(link ${CMAKE_BINARY_DIR}/userspace/${arg_SUITE}-${arg_ARCH})
  set(FFIREF_USERSPACE_DIR "" PARENT_SCOPE)
  set(FFIREF_USERSPACE_UNSERVED FALSE PARENT_SCOPE)
  set(FFIREF_USERSPACE_KOFFI_MODULES "" PARENT_SCOPE)
  # What the root is made of: the stamp holds the recipe of the root that is
  # there (the sources files by their contents, so that it does not depend
  # on this build tree), so a changed recipe makes it again.
  string(REPLACE ";" "," include "${packages}")
  set(recipe "arch=${arg_ARCH}\nsuite=${arg_SUITE}\ninclude=${include}\n")
  if(unpack)
    string(REPLACE ";" "," unpack "${unpack}")
    string(APPEND recipe "unpack=${unpack}\n")
  endif()
  set(contents "")
  foreach(file IN LISTS sources)
    file(SHA256 ${file} hash)
    list(APPEND contents ${hash})
  endforeach()
  ffiref_cache_folder(dir roots ${arg_SUITE}-${arg_ARCH} "${recipe}sources=${contents}\n")
  if(dir)
    # One build tree extracts a root at a time; the others then find it made.
    file(LOCK ${dir}.lock GUARD FUNCTION TIMEOUT 3600)
  else()
    set(dir ${link})
  endif()
  set(stamp ${dir}.stamp)
  set(made "")
  if(EXISTS ${stamp})
    file(READ ${stamp} made)
    # A week-old root is made again, so that Debian's updates reach it.
    file(TIMESTAMP ${stamp} made_at "%s")
    string(TIMESTAMP now "%s")
    math(EXPR age "${now} - ${made_at}")
    if(age GREATER 604800)
      set(made "")
    endif()
  endif()
  if(NOT made STREQUAL "${recipe}sources=${contents}\n")
    message(STATUS "Extracting the ${arg_SUITE} ${arg_ARCH} user space (${include}) into ${dir} ...")
    file(REMOVE ${stamp})
    file(WRITE ${dir}.recipe "${recipe}sources=${sources}\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -DFFIREF_MMDEBSTRAP=${FFIREF_MMDEBSTRAP} -DDIR=${dir}
                            -DRECIPE=${dir}.recipe -P ${FFIREF_USERSPACE_SCRIPT}
                    RESULT_VARIABLE status)
    if(status EQUAL 0)
      file(WRITE ${stamp} "${recipe}sources=${contents}\n")
    else()
      set(FFIREF_USERSPACE_ERROR "the ${arg_SUITE} ${arg_ARCH} user space could not be extracted (${dir}.log)"
          PARENT_SCOPE)
      # Packages the archive lists but its mirror does not serve (yet): no
      # fault of this build, tried again at the next configure.
      file(READ ${dir}.log log)
      if(log MATCHES "Failed to fetch[^\n]*404")
        set(FFIREF_USERSPACE_ERROR "the mirror serves not every package of the ${arg_SUITE} ${arg_ARCH} root (404 Not Found, ${dir}.log); tried again at the next configure"
            PARENT_SCOPE)
        set(FFIREF_USERSPACE_UNSERVED TRUE PARENT_SCOPE)
      endif()
      return()
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} ${FFIREF_USERSPACE_SCRIPT})
  # The build tree names the root by its usual path, a link to the cache.
  if(NOT dir STREQUAL link)
    foreach(suffix IN ITEMS "" .stamp)
      set(target "")
      if(IS_SYMLINK ${link}${suffix})
        file(READ_SYMLINK ${link}${suffix} target)
      endif()
      if(NOT target STREQUAL "${dir}${suffix}")
        file(REMOVE_RECURSE ${link}${suffix})
        get_filename_component(parent ${link} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${dir}${suffix} ${link}${suffix} SYMBOLIC)
      endif()
    endforeach()
  endif()

  if(koffi IN_LIST arg_FFIS)
    set(cpu ${FFIREF_USERSPACE_${arg_ARCH}_NODE_CPU})
    if(NOT cpu)
      message(FATAL_ERROR "Koffi ships no binary for ${arg_ARCH}")
    endif()
    # Koffi pinned by its lock file, with the binary package of this CPU
    # (npm picks optional packages by --cpu/--os, not by the host).
    find_program(FFIREF_NPM npm REQUIRED)
    set(koffi_dir ${CMAKE_BINARY_DIR}/koffi-${cpu})
    set(lock ${PROJECT_SOURCE_DIR}/bindings/koffi/package-lock.json)
    set(native ${koffi_dir}/node_modules/@koromix/koffi-linux-${cpu}/package.json)
    if(NOT EXISTS ${native} OR ${lock} IS_NEWER_THAN ${native})
      message(STATUS "Installing Koffi for ${cpu} ...")
      file(MAKE_DIRECTORY ${koffi_dir})
      file(COPY ${PROJECT_SOURCE_DIR}/bindings/koffi/package.json ${lock} DESTINATION ${koffi_dir})
      execute_process(COMMAND ${FFIREF_NPM} ci --cpu=${cpu} --os=linux --libc=glibc --ignore-scripts
                              --no-audit --no-fund --loglevel=error
                      WORKING_DIRECTORY ${koffi_dir} RESULT_VARIABLE status)
      # An npm that does not know --cpu installs the host's binary instead.
      if(NOT status EQUAL 0 OR NOT EXISTS ${native})
        set(FFIREF_USERSPACE_ERROR "npm could not install Koffi for ${cpu} in ${koffi_dir}" PARENT_SCOPE)
        return()
      endif()
      file(TOUCH ${native})
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lock})
    set(FFIREF_USERSPACE_KOFFI_MODULES ${koffi_dir}/node_modules PARENT_SCOPE)
  endif()

  set(FFIREF_USERSPACE_DIR ${link} PARENT_SCOPE)
endfunction()

else()
# Script mode: make the root DIR from RECIPE.
# (Policies as in the project: GLOB_RECURSE does not follow links.)
cmake_minimum_required(VERSION 3.25)

file(STRINGS ${RECIPE} recipe)
foreach(line IN LISTS recipe)
  string(REGEX MATCH "^([a-z]+)=(.*)$" _ "${line}")
  set(recipe_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

file(REMOVE_RECURSE ${DIR})
string(TIMESTAMP started "%s")
# Packages to unpack without their dependencies: downloaded by the root's
# own apt (the target's architecture) once its packages are extracted.
set(hook "")
if(recipe_unpack)
  string(REPLACE "," " " unpack "${recipe_unpack}")
  # (No semicolon: the hook is one argument of a CMake list.)
  set(hook "--extract-hook=mkdir -p \"$1/tmp\" && cd \"$1/tmp\" && APT_CONFIG=\"$MMDEBSTRAP_APT_CONFIG\" apt-get download ${unpack} && ls ./*.deb | xargs -I{} dpkg-deb -x {} \"$1\" && rm -f ./*.deb")
endif()
# The sources files are given as mirrors: mmdebstrap copies them as they are,
# one-line or deb822 alike. The variant extract only unpacks the packages and
# their dependencies.
function(extract)
  execute_process(
    COMMAND ${FFIREF_MMDEBSTRAP} --variant=extract --arch=${recipe_arch}
            --include=${recipe_include} ${hook} ${recipe_suite} ${DIR} ${ARGN}
    OUTPUT_FILE ${DIR}.log ERROR_FILE ${DIR}.log
    RESULT_VARIABLE status)
  file(READ ${DIR}.log log)
  set(status ${status} PARENT_SCOPE)
  set(log "${log}" PARENT_SCOPE)
endfunction()
extract(${recipe_sources})
if(NOT status EQUAL 0 AND log MATCHES "Failed to fetch")
  # A suite of updates may list a build that its mirror does not serve yet
  # (seen: trixie-security's s390x openssl, "404 Not Found" for the .deb):
  # then the root is made from the release's own suite, without its updates.
  set(release_sources "")
  foreach(file IN LISTS recipe_sources)
    file(READ ${file} text)
    string(REGEX MATCHALL "(^|\n)(Suites:|[ \t]*deb(-src)?[ \t])[^\n]*" entries "${text}")
    foreach(entry IN LISTS entries)
      if(entry MATCHES "Suites:")
        string(REGEX REPLACE "[ \t]+[^ \t]+-[^ \t]*" "" kept "${entry}")
        if(kept MATCHES "Suites:$")
          set(kept "${entry}\nEnabled: no")
        endif()
      elseif(entry MATCHES "://[^ \t]*[ \t]+[^ \t]+-")
        string(REGEX REPLACE "^(\n?[ \t]*)deb" "\\1# deb" kept "${entry}")
      else()
        set(kept "${entry}")
      endif()
      string(REPLACE "${entry}" "${kept}" text "${text}")
    endforeach()
    get_filename_component(name ${file} NAME)
    file(WRITE ${DIR}.release/${name} "${text}")
    list(APPEND release_sources ${DIR}.release/${name})
  endforeach()
  message(STATUS "${recipe_suite} ${recipe_arch}: a package of an update suite could not be fetched; "
                 "extracting from ${recipe_suite} alone")
  file(RENAME ${DIR}.log ${DIR}.updates.log)
  file(REMOVE_RECURSE ${DIR})
  extract(${release_sources})
  file(REMOVE_RECURSE ${DIR}.release)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mmdebstrap failed (${status}):\n${log}")
endif()

# Packages link some files absolutely (/lib64/ld64.so.2 ->
# /lib/powerpc64le-linux-gnu/ld64.so.2). qemu -L looks a path up in the root
# but the host resolves the link, and outside the root, so make every such
# link relative. /dev is the host's anyway.
file(GLOB_RECURSE entries LIST_DIRECTORIES true ${DIR}/*)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "${DIR}/dev/" in_dev)
  if(IS_SYMLINK ${entry} AND NOT in_dev EQUAL 0)
    file(READ_SYMLINK ${entry} target)
    if(IS_ABSOLUTE "${target}")
      get_filename_component(parent ${entry} DIRECTORY)
      file(RELATIVE_PATH relative ${parent} ${DIR}${target})
      file(REMOVE ${entry})
      file(CREATE_LINK ${relative} ${entry} SYMBOLIC)
    endif()
  endif()
endforeach()

# Debian 13's packages put everything under /usr; the links /lib -> usr/lib
# and the like come with its base system, which the variant extract leaves
# out. Programs ask for /lib/ld-linux-*.so and /lib/<multiarch>/libc.so.6,
# which qemu -L looks up in the root first: without the links, in the host.
foreach(name IN ITEMS bin sbin lib lib32 lib64 libx32)
  if(IS_DIRECTORY ${DIR}/usr/${name} AND NOT EXISTS ${DIR}/${name} AND NOT IS_SYMLINK ${DIR}/${name})
    file(CREATE_LINK usr/${name} ${DIR}/${name} SYMBOLIC)
  endif()
endforeach()

# Without a loader cache of its own, the root's loader reads the host's
# (qemu -L falls back to the host's files), whose entries for the same CPU
# family it then loads from the host: the host's /lib32/libc.so.6 in an i386
# root. An empty cache is none: the loader searches the root's folders.
if(NOT EXISTS ${DIR}/etc/ld.so.cache)
  file(WRITE ${DIR}/etc/ld.so.cache "")
endif()

string(TIMESTAMP finished "%s")
math(EXPR seconds "${finished} - ${started}")
file(REMOVE ${RECIPE})
message(STATUS "${recipe_suite} ${recipe_arch} user space ready in ${seconds} s: ${DIR}")
endif()
