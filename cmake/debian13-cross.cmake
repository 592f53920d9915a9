# SPDX-License-Identifier: MIT
# Shared part of the toolchain files of ABIs for which only Debian 13 has a
# cross compiler (and whose programs only Debian 13's qemu-user runs): both
# come from a Debian 13 x86-64 root (cmake/TargetUserspace.cmake), made when
# the build is configured. The compiler and its binutils run natively in that
# root through wrappers: a private user and mount namespace with the root as
# /, the host's folders that hold a build's files (/tmp, /work, /root, /home,
# ..., and /usr/src for GoogleTest's sources) mounted at their own paths, so
# every path means the same inside and out. Nothing outside the namespace
# changes. A thin toolchain file sets CROSS_TRIPLE, CROSS_PROCESSOR,
# CROSS_QEMU (the name of the qemu-user program) and CROSS_DEBIAN13_PACKAGES
# (the cross compiler's packages), includes this file, then cross-linux.cmake.
if(NOT CROSS_TRIPLE OR NOT CROSS_QEMU OR NOT CROSS_DEBIAN13_PACKAGES)
  message(FATAL_ERROR "debian13-cross.cmake needs CROSS_TRIPLE, CROSS_QEMU and CROSS_DEBIAN13_PACKAGES")
endif()
# try_compile projects read this file again: they get the root's paths.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_DEBIAN13_ROOT)
if(NOT CROSS_DEBIAN13_ROOT)
  include(${CMAKE_CURRENT_LIST_DIR}/TargetUserspace.cmake)
  ffiref_target_userspace(ARCH amd64 SUITE trixie PACKAGES ${CROSS_DEBIAN13_PACKAGES} qemu-user)
  if(NOT FFIREF_USERSPACE_DIR)
    message(FATAL_ERROR "no Debian 13 cross compiler for ${CROSS_TRIPLE}: ${FFIREF_USERSPACE_ERROR}")
  endif()
  # The folder in the cache, not the build tree's link to it: the wrappers
  # and the source builds that use them stay the same for every build tree.
  get_filename_component(CROSS_DEBIAN13_ROOT ${FFIREF_USERSPACE_DIR} REALPATH)
  # Only this ABI's qemu is used; its 40 siblings weigh 440 MB.
  file(GLOB others ${CROSS_DEBIAN13_ROOT}/usr/bin/qemu-*)
  list(REMOVE_ITEM others ${CROSS_DEBIAN13_ROOT}/usr/bin/${CROSS_QEMU})
  if(others)
    file(REMOVE ${others})
  endif()
  foreach(tool IN ITEMS gcc g++ cpp ar ranlib nm strip objcopy objdump readelf ld as)
    file(CONFIGURE OUTPUT ${CROSS_DEBIAN13_ROOT}.bin/${CROSS_TRIPLE}-${tool} @ONLY CONTENT [[
#!/bin/sh
# Debian 13's @CROSS_TRIPLE@-@tool@, run natively in its root (cmake/debian13-cross.cmake).
exec unshare --user --map-root-user --mount --fork sh -c '
  root=$1
  shift
  for dir in /* /usr/src; do
    case $dir in
      /usr | /bin | /sbin | /lib | /lib32 | /lib64 | /libx32 | /etc | /var | /run | /boot | /sys | /lost+found) continue ;;
    esac
    [ -d "$dir" ] || continue
    mkdir -p "$root$dir" && mount --rbind "$dir" "$root$dir" || exit 1
  done
  exec unshare --root="$root" --wd="$PWD" "$@"' sh "@CROSS_DEBIAN13_ROOT@" /usr/bin/@CROSS_TRIPLE@-@tool@ "$@"
]])
    file(CHMOD ${CROSS_DEBIAN13_ROOT}.bin/${CROSS_TRIPLE}-${tool}
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endif()
set(CROSS_COMPILER_PREFIX ${CROSS_DEBIAN13_ROOT}.bin/${CROSS_TRIPLE}-)
set(CROSS_SYSROOT ${CROSS_DEBIAN13_ROOT}/usr/${CROSS_TRIPLE})
set(CROSS_QEMU ${CROSS_DEBIAN13_ROOT}/usr/bin/${CROSS_QEMU})
