#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command inside an extracted Debian root as if it were the system:
# a compiler whose own paths are absolute (GHC's package database, Swift's
# resource folder) finds its files there, and the tools it starts are the
# root's. For compiled runners; never needed to run one.
#
# usage: scripts/root-run.sh [--qemu QEMU] ROOT DIR COMMAND [ARG...]
#
# The command runs chrooted into ROOT, in DIR (a path inside ROOT), in a
# private user and mount namespace with this machine's /dev, /proc and /tmp
# bound in. With --qemu (a root of another architecture), that namespace's
# own binfmt_misc routes the root's programs to QEMU (a qemu-user program of
# this machine, with this machine's libraries bound in where the root has
# none of its architecture). Nothing outside the namespace changes (binfmt_misc
# in a user namespace needs Linux 6.7 or later).
set -euo pipefail

case "${1:-}" in
  -h | --help | "") awk 'NR > 2 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; [ -n "${1:-}" ]; exit ;;
esac
qemu=
if [ "$1" = --qemu ]; then
  qemu=${2:?--qemu needs a qemu-user program}
  shift 2
fi
root=$(cd "${1:?usage: root-run.sh [--qemu QEMU] ROOT DIR COMMAND...}" && pwd)
dir=${2:?usage: root-run.sh [--qemu QEMU] ROOT DIR COMMAND...}
shift 2

if [ -z "${FFIREF_ROOT_NAMESPACE:-}" ]; then
  qemu_args=()
  [ -z "$qemu" ] || qemu_args=(--qemu "$qemu")
  FFIREF_ROOT_NAMESPACE=1 exec unshare --user --map-root-user --mount --fork "$0" "${qemu_args[@]}" "$root" "$dir" "$@"
fi

bind() { # bind SOURCE TARGET-IN-ROOT
  mkdir -p "$root$2"
  mount --rbind "$1" "$root$2"
}
bind /dev /dev
bind /proc /proc
bind /tmp /tmp
if [ -n "$qemu" ]; then
  # The ELF class, byte order and machine of the root's programs, read from
  # its C library; e_type is left out (programs, position-independent ones).
  libc=$(find "$root/usr/lib/" "$root/lib/" -maxdepth 2 -name libc.so.6 -print -quit)
  header=$(od -An -tx1 -N20 -v "$libc" | tr -s ' \n' ' ')
  read -r -a bytes <<<"$header"
  magic='' mask=''
  for i in $(seq 0 19); do
    if [ "$i" -le 6 ] || [ "$i" -ge 18 ]; then
      magic+="\\x${bytes[$i]}" mask+='\xff'
    else
      magic+='\x00' mask+='\x00'
    fi
  done
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || {
    echo "root-run.sh: binfmt_misc cannot be mounted in a user namespace here (Linux 6.7 or later can)" >&2
    exit 1
  }
  # F: the kernel opens QEMU now; its loader and libraries are still looked
  # up in the root at each start, so this machine's are bound in.
  printf '%b' ":ffiref-root:M::$magic:$mask:$(readlink -f "$qemu"):F" >/proc/sys/fs/binfmt_misc/register
  multiarch=$(gcc -print-multiarch)
  bind "/usr/lib/$multiarch" "/usr/lib/$multiarch"
  loader=$(readlink -f /lib64/ld-linux-x86-64.so.2 2>/dev/null || true)
  [ -z "$loader" ] || { mkdir -p "$root/lib64"; touch "$root/lib64/ld-linux-x86-64.so.2"; mount --bind "$loader" "$root/lib64/ld-linux-x86-64.so.2"; }
fi
# (An extracted root may have no shell: unshare changes root and folder.)
exec unshare --root "$root" --wd "$dir" "$@"
