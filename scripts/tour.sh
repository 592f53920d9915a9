#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the tour (preset tour: no test suite, nothing but a
# C/C++ compiler and CMake needed) and runs the tour, which loads the library
# by path and calls every export.
#
# usage: scripts/tour.sh   (CMAKE_BUILD_PARALLEL_LEVEL sets the build jobs)
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
cd "$root"
case "${1:-}" in
  -h | --help) awk 'NR > 2 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
  "") ;;
  *) echo "tour.sh: no options but --help" >&2; exit 2 ;;
esac

if ! command -v cmake >/dev/null || ! command -v c++ >/dev/null || ! command -v make >/dev/null; then
  echo "tour.sh: CMake, a C/C++ compiler and make are needed; installing them first"
  scripts/install-deps.sh tour
fi
echo "tour.sh: building the library and the tour in build/tour ..."
mkdir -p build
cmake --preset tour >build/tour.log 2>&1 || { cat build/tour.log; exit 1; }
cmake --build --preset tour -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >>build/tour.log 2>&1 ||
  { cat build/tour.log; exit 1; }
echo
build/tour/examples/tour build/tour/libffiref.so
