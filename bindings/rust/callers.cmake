# SPDX-License-Identifier: MIT
# Rust with libloading. cargo compiles the runner offline, once per build and
# user space, into the build tree, against the crates (libloading,
# serde_json) and the standard library of the Debian release that runs it:
#  - on this machine, with Debian's /usr/bin/cargo and /usr/bin/rustc (never
#    a rustup toolchain that PATH may name first);
#  - in a Debian root of this machine's architecture (Debian 13 beside the
#    host), with the root's own cargo and rustc, run natively through the
#    root's own dynamic loader;
#  - in a cross build's root, with this machine's rustc for the target (the
#    same Debian release as the root), the root's standard library for that
#    target (libstd-rust-dev) and the cross compiler as linker.
# The runner then runs under the user space's launcher.
if(NOT rust IN_LIST ffiref_ffis)
  return()
endif()

set(dir ${CMAKE_BINARY_DIR}/rust${ffiref_space})
set(registry ${ffiref_prefix}/share/cargo/registry)
set(cargo /usr/bin/cargo)
set(rustc /usr/bin/rustc)
set(rustflags "-D warnings")
set(target_options "")
set(linker_variable "")
set(output ${dir}/target/debug/runner)
if(launcher AND NOT CMAKE_CROSSCOMPILING)
  # Under qemu-x86_64 a build takes minutes; the root's compiler is a
  # program of this machine's architecture, so its own loader starts it on
  # the root's libraries.
  file(GLOB loader ${ffiref_root}/usr/lib/${ffiref_multiarch}/ld-linux*.so.*)
  if(NOT loader OR NOT EXISTS ${ffiref_prefix}/bin/rustc OR NOT EXISTS ${ffiref_prefix}/bin/cargo)
    ffiref_caller_unavailable(rust "no rustc and cargo ${where} (packages rustc, cargo)")
    return()
  endif()
  list(GET loader 0 loader)
  set(run "\"${loader}\" --library-path \"${ffiref_root}/usr/lib/${ffiref_multiarch}:${ffiref_root}/usr/lib\"")
  # rustc finds its standard library beside its program, here the loader.
  file(CONFIGURE OUTPUT ${dir}/bin/rustc CONTENT "#!/bin/sh\nexec ${run} \"${ffiref_prefix}/bin/rustc\" --sysroot \"${ffiref_prefix}\" \"$@\"\n")
  file(CONFIGURE OUTPUT ${dir}/bin/cargo CONTENT "#!/bin/sh\nexec ${run} \"${ffiref_prefix}/bin/cargo\" \"$@\"\n")
  file(CHMOD ${dir}/bin/rustc ${dir}/bin/cargo PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(cargo ${dir}/bin/cargo)
  set(rustc ${dir}/bin/rustc)
elseif(launcher)
  # Rust's name of the target: s390x-linux-gnu is s390x-unknown-linux-gnu.
  string(REGEX REPLACE "^([^-]+)-linux-" "\\1-unknown-linux-" triple "${FFIREF_ABI}")
  if(NOT EXISTS ${ffiref_prefix}/lib/rustlib/${triple}/lib)
    ffiref_caller_unavailable(rust "no Rust standard library for ${triple} ${where} (package libstd-rust-dev)")
    return()
  endif()
  set(target_options --target ${triple})
  # Applies to the target alone: build scripts are built for this machine.
  string(APPEND rustflags " --sysroot ${ffiref_prefix}")
  string(TOUPPER "CARGO_TARGET_${triple}_LINKER" linker_variable)
  string(REPLACE "-" "_" linker_variable "${linker_variable}")
  set(linker ${CMAKE_C_COMPILER})
  if(NOT linker)
    set(linker ${CMAKE_CXX_COMPILER})
  endif()
  set(linker_variable ${linker_variable}=${linker})
  set(output ${dir}/target/${triple}/debug/runner)
endif()
if(NOT EXISTS ${cargo} OR NOT EXISTS ${rustc})
  ffiref_caller_unavailable(rust "no Debian rustc and cargo on this machine to build the runner (packages rustc, cargo)")
  return()
endif()
file(GLOB crates ${registry}/libloading-* ${registry}/serde_json-*)
list(LENGTH crates found)
if(found LESS 2)
  ffiref_caller_unavailable(rust "no libloading and serde_json crates in ${registry} (packages librust-libloading-dev, librust-serde-json-dev)")
  return()
endif()

# Debian's crates replace the registry; nothing is fetched. CARGO_HOME in
# the build tree keeps the user's cargo configuration out.
file(CONFIGURE OUTPUT ${dir}/.cargo/config.toml CONTENT
     "[source.crates-io]\nreplace-with = \"debian\"\n\n[source.debian]\ndirectory = \"${registry}\"\n\n[net]\noffline = true\n")
set(sources ${CMAKE_CURRENT_LIST_DIR}/Cargo.toml ${CMAKE_CURRENT_LIST_DIR}/build.rs
            ${CMAKE_CURRENT_LIST_DIR}/ffiref.rs ${CMAKE_CURRENT_LIST_DIR}/runner.rs)
add_custom_command(
  OUTPUT ${output}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sources} ${dir}
  COMMAND ${CMAKE_COMMAND} -E env CARGO_HOME=${dir}/cargo-home RUSTC=${rustc} "RUSTFLAGS=${rustflags}"
          FFIREF_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR} ${linker_variable}
          ${cargo} build --offline --jobs 1 --quiet ${target_options} --manifest-path ${dir}/Cargo.toml
          --target-dir ${dir}/target
  DEPENDS ${sources}
  WORKING_DIRECTORY ${dir}
  COMMENT "Compiling the Rust runner against the crates ${where}"
  VERBATIM)
set(target ffiref_rust_runner)
if(ffiref_space)
  string(APPEND target _${ffiref_space})
endif()
add_custom_target(${target} ALL DEPENDS ${output})

# The call shapes' runner is generated with the library (shapes_runner.rs):
# Rust's own C ABI, no crate, so rustc alone compiles it, as cargo's would.
set(shapes "")
if(TARGET ffiref_shapes)
  set(shapes_output ${dir}/shapes_runner)
  set(shapes_options --edition 2021 -D warnings)
  if(target_options)
    list(APPEND shapes_options ${target_options} --sysroot ${ffiref_prefix} -C linker=${linker})
  endif()
  execute_process(COMMAND ${rustc} --version OUTPUT_VARIABLE rustc_said OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "[0-9]+[.][0-9]+[.][0-9]+" rustc_version "${rustc_said}")
  add_custom_command(
    OUTPUT ${shapes_output}
    COMMAND ${CMAKE_COMMAND} -E env FFIREF_RUSTC_VERSION=${rustc_version}
            ${rustc} ${shapes_options} ${ffiref_shapes_generated}/shapes_runner.rs -o ${shapes_output}
    DEPENDS ${ffiref_shapes_generated}/shapes_runner.rs
    WORKING_DIRECTORY ${dir}
    COMMENT "Compiling the Rust shape runner ${where}"
    VERBATIM)
  add_custom_target(${target}_shapes ALL DEPENDS ${shapes_output})
  set(shapes SHAPES ${shapes_output})
endif()
ffiref_add_caller(rust LAUNCHER ${launcher} COMMAND ${output} ${shapes})
