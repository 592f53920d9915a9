#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program under wine and exits with its exit code.
#
# usage: scripts/wine-run.sh [--i386-root ROOT --qemu QEMU | --amd64-root ROOT] PREFIX PROGRAM.exe [ARG...]
#
# PREFIX is a private wine prefix (created on first use, under the build
# directory). The program's output goes to files and is copied out once it
# ends: wine's helper processes outlive the program and would keep a pipe
# open, so whoever reads our output (ctest) would wait forever.
#
# Without --i386-root the program is an x64 one, run by the host's wine64.
# With it, a 32-bit one, run by the wine32 of ROOT (an i386 Debian root,
# cmake/Wine32.cmake). This kernel runs no 32-bit x86 program, so the script
# enters a private user and mount namespace, mounts binfmt_misc there and
# registers QEMU (a qemu-i386) for i386 programs: wine's processes start each
# other as usual, under qemu-i386 with ROOT as its library prefix. The handler
# exists only in that namespace (Linux 6.7 or later); nothing outside changes.
# With --amd64-root, an x64 one run by the wine64 of ROOT, an amd64 Debian 13
# root (wine 10; Deno and Bun need DLLs that Debian 12's wine 8 lacks). Its
# programs need the root's newer C library, so wine runs chrooted into ROOT in
# a private user, mount and PID namespace, with the host's own folders (/work,
# /tmp, ...) bound at the same paths.
set -uo pipefail

case "${1:-}" in
  -h | --help | "") awk 'NR > 2 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; [ -n "${1:-}" ]; exit ;;
esac
root=
qemu=
chroot_root=
if [ "$1" = --amd64-root ]; then
  chroot_root=${2:?--amd64-root needs a directory}
  shift 2
elif [ "$1" = --i386-root ]; then
  root=${2:?--i386-root needs a directory}
  [ "${3:-}" = --qemu ] || { echo "wine-run.sh: --i386-root needs --qemu" >&2; exit 2; }
  qemu=${4:?--qemu needs a qemu-i386}
  shift 4
fi
prefix=${1:?usage: wine-run.sh [--i386-root ROOT --qemu QEMU | --amd64-root ROOT] PREFIX PROGRAM.exe [ARG...]}
shift

if [ -n "$root" ]; then
  if [ -z "${FFIREF_WINE_NAMESPACE:-}" ]; then
    FFIREF_WINE_NAMESPACE=1 exec unshare --user --map-root-user --mount --fork \
      "$0" --i386-root "$root" --qemu "$qemu" "$prefix" "$@"
  fi
  if ! mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc; then
    echo "wine-run.sh: binfmt_misc cannot be mounted in a user namespace here (Linux 6.7 or later can)" >&2
    exit 1
  fi
  # i386 ELF executables (the magic and mask of Debian's qemu-user-binfmt);
  # F: the kernel opens qemu-i386 now, not at each start.
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
    >/proc/sys/fs/binfmt_misc/register || exit 1
  export QEMU_LD_PREFIX=$root
  wine=("$root/usr/lib/wine/wine")
  # The root's own server, started below before any wine process would start
  # Debian's wrapper script (which looks for a server on the host).
  wineserver=("$root/usr/lib/wine/wineserver32")
  export WINEARCH=win32
  # A server and wine's services cost some 20 s to start under emulation:
  # they stay a minute for the next program.
  linger=60
elif [ -n "$chroot_root" ]; then
  if [ -z "${FFIREF_WINE_NAMESPACE:-}" ]; then
    FFIREF_WINE_NAMESPACE=1 exec unshare --user --map-root-user --mount --pid --fork \
      "$0" --amd64-root "$chroot_root" "$prefix" "$@"
  fi
  # The usr-merge links that the root's maintainer scripts would make: its
  # programs' loader is /lib64/ld-linux-x86-64.so.2.
  for link in bin lib lib64 sbin; do
    [ -e "$chroot_root/$link" ] || ln -s "usr/$link" "$chroot_root/$link"
  done
  mkdir -p "$chroot_root/proc" "$chroot_root/dev"
  mount -t proc proc "$chroot_root/proc" && mount --rbind /dev "$chroot_root/dev" || exit 1
  for dir in /*; do
    case $dir in /usr | /etc | /var | /bin | /sbin | /lib* | /proc | /dev | /sys | /boot | /run) continue ;; esac
    [ -d "$dir" ] && [ ! -L "$dir" ] || continue
    mkdir -p "$chroot_root$dir" && mount --rbind "$dir" "$chroot_root$dir" || exit 1
  done
  wine=(chroot "$chroot_root" /usr/lib/wine/wine64)
  # Debian's wineserver is a shell script, and the root has no shell.
  wineserver=(chroot "$chroot_root" /usr/lib/wine/wineserver64)
  export WINESERVER=/usr/lib/wine/wineserver64
  # The root's user32.dll needs zlib1.dll, which Debian ships as a native DLL
  # that its wine finds through a link that a maintainer script makes; PATH
  # finds it too.
  export WINEPATH='Z:\usr\x86_64-w64-mingw32\lib'
  linger=10
else
  wine=("${FFIREF_WINE64:-/usr/lib/wine/wine64}")
  wineserver=("$(dirname "${wine[0]}")/wineserver")
  linger=10
fi
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko installers, no window.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

mkdir -p "$prefix"
# Only one run creates the prefix; the others wait for it. wine gives its own
# first start five minutes to set the prefix up, which emulation can exceed:
# wait for every process of the server instead, then look at the result.
ready=$prefix/.ready
if [ ! -f "$ready" ]; then
  (
    flock 9
    if [ ! -f "$ready" ]; then
      # A server that leaves soon after wine's last process, for -w.
      "${wineserver[@]}" -p5 9>&- >/dev/null 2>&1 </dev/null
      "${wine[@]}" wineboot --init 9>&- >"$prefix.log" 2>&1 </dev/null
      "${wineserver[@]}" -w
      if [ -f "$prefix/drive_c/windows/system32/kernel32.dll" ]; then
        touch "$ready"
      else
        echo "wine-run.sh: wine could not set up $prefix ($prefix.log)" >&2
        exit 1
      fi
    fi
  ) 9>"$prefix.lock" || exit 1
fi

# A server that outlives each program spares the next one its start-up; a
# second call finds it running and does nothing.
"${wineserver[@]}" -p"$linger" >/dev/null 2>&1 </dev/null

output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
hung=0

# run: the program, its output into the files, its status in status. A
# program under wine now and then stops making progress for good: Deno and
# Bun under Debian 13's wine, idle from their start or with their main thread
# ended while three of their threads wait on futexes that no wine server is
# left to wake (the leader a zombie). A program that writes nothing and uses
# no processor time for a minute, or whose main thread has ended while other
# threads stay for 10 s, is killed, and hung says so.
idle_limit=${FFIREF_WINE_IDLE_LIMIT:-60}
run() {
  : >"$output"
  : >"$errors"
  hung=0
  "${wine[@]}" "$@" >"$output" 2>"$errors" </dev/null &
  local pid=$! lingering=0 idle=0 seen="" now state threads
  # This script's own /proc: the chroot's shows its PID namespace.
  local proc=/proc
  [ -z "$chroot_root" ] || proc=$chroot_root/proc
  while state=$(awk '/^State:/ { print $2 }' "$proc/$pid/status" 2>/dev/null); do
    threads=$(awk '/^Threads:/ { print $2 }' "$proc/$pid/status" 2>/dev/null)
    if [ "$state" != Z ]; then
      lingering=0
    elif [ "${threads:-1}" -le 1 ]; then
      break
    elif [ $((lingering += 1)) -ge 10 ]; then
      echo "wine-run.sh: $1: its main thread ended, $threads threads stayed for 10 s: killed" >>"$errors"
      kill -KILL "$pid"
      hung=1
      break
    fi
    # Processor time (user and system ticks, after the command's name) and output so far.
    now="$(sed 's/.*) //' "$proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }') $(stat -c %s "$output" "$errors" | tr '\n' ' ')"
    if [ "$now" != "$seen" ]; then
      seen=$now
      idle=0
    elif [ $((idle += 1)) -ge "$idle_limit" ]; then
      echo "wine-run.sh: $1: no output and no processor time for $idle_limit s: killed" >>"$errors"
      kill -KILL "$pid"
      # In its own PID namespace, wine's helpers (a wineboot that hangs with
      # it, say) are this script's children: they go too, or the next run
      # would wait for them.
      if [ -n "$chroot_root" ]; then
        for entry in "$proc"/[0-9]*; do
          [ "${entry##*/}" = "$$" ] || kill -KILL "${entry##*/}" 2>/dev/null
        done
      fi
      hung=1
      break
    fi
    sleep 1
  done
  wait "$pid"
  status=$?
}

run "$@"
# A failure without a single byte of output is wine's own start failing (a
# client can meet a server that is just shutting down; WINEDEBUG=-all hides
# wine's message): one more try. A program that fails in silence fails twice.
# So does one that hung as above: its second run counts.
if [ "$hung" -eq 1 ] || { [ "$status" -ne 0 ] && [ ! -s "$output" ] && [ ! -s "$errors" ]; }; then
  [ "$hung" -eq 1 ] && cat "$errors" >&2
  sleep 1
  run "$@"
fi
cat "$output"
cat "$errors" >&2
exit "$status"
