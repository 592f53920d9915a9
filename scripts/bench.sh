#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the `bench` preset (Release), runs the benchmark binary once, prints
# which code path findMinimum and removeDuplicates take on this machine, each
# target's ratio against its baseline from the same run and whether it is
# met, and every code path's ratios side by side; then compares findMinimum
# with numpy.min. Not part of scripts/test.sh: timings on a shared machine are
# noisy.
#
# usage: scripts/bench.sh [extra Google Benchmark flags...]
#        scripts/bench.sh --help
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
case "${1:-}" in
  -h | --help) awk 'NR > 2 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
esac

scripts/install-deps.sh bench
echo "bench.sh: building preset bench (Release) ..."
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
echo "bench.sh: running the benchmarks (a few minutes) ..."

results=build/bench/results.json
echo "cpu:$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2-); cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# Repetitions interleaved at random: on a shared machine the memory's speed
# drifts over a run, and a benchmark and its baseline should see the same drift.
build/bench/bench/ffiref_bench --benchmark_out="$results" --benchmark_out_format=json \
  --benchmark_enable_random_interleaving=true "$@" >build/bench/results.txt
echo "full results: build/bench/results.txt, $results"
echo
status=0
/usr/bin/python3 bench/report.py "$results" || status=$?
echo
/usr/bin/python3 bench/numpy_min.py build/bench/libffiref.so || status=$?
exit "$status"
