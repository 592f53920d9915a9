#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what the stages need, runs each stage's workflow
# preset (cmake --workflow --preset STAGE: configure, build, every CTest test
# of that build and, for an ABI, its archive), gathers the archives into
# build/dist/ with SHA256SUMS, each stage's results as a bundle in
# build/bundles/STAGE.tar.gz, then prints the FFI conformance matrix, writes
# it as a page (build/conformance.html, its screenshot build/conformance.png)
# and ends with one line per stage, where the page is, and "N passed, N failed".
#
# usage: scripts/test.sh [--quick] [--full-matrix] [--jobs N] [STAGE...]
#   (no stage)   every workflow preset of CMakePresets.json, as CI runs it
#   --quick      the host stage (ci) only, for an edit-build-test loop
#   --full-matrix  also the heavy FFIs (JVM, SBCL) on every ABI, not only on the
#                host (and the JVM on s390x and armhf), GHC on s390x, and the FFIs
#                built from source only for it (FFIREF_FULL_MATRIX=ON)
#   --jobs N     parallel build jobs and tests (default: CMAKE_BUILD_PARALLEL_LEVEL or all cores)
#   --list       the stages
# Each stage's whole output is also kept in build/logs/STAGE.log.
set -uo pipefail
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
cd "$root"

usage() { awk 'NR > 2 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; }
stages_of_presets() {
  command -v cmake >/dev/null || scripts/install-deps.sh default >/dev/null
  cmake --workflow --list-presets | sed -n 's/^  "\([^"]*\)".*/\1/p'
}

stages=()
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; echo; echo "stages: $(stages_of_presets | tr '\n' ' ')"; exit 0 ;;
    --list) stages_of_presets; exit 0 ;;
    --quick) stages+=(ci) ;;
    --full-matrix) export FFIREF_FULL_MATRIX=ON ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift ;;
    --jobs=*) jobs=${1#--jobs=} ;;
    -*) echo "test.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) stages+=("$1") ;;
  esac
  shift
done

valid=$(stages_of_presets)
[ ${#stages[@]} -gt 0 ] || mapfile -t stages <<<"$valid"
for stage in "${stages[@]}"; do
  grep -qx -- "$stage" <<<"$valid" || {
    echo "test.sh: unknown stage '$stage'; valid: $(tr '\n' ' ' <<<"$valid")" >&2
    exit 2
  }
done
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs

scripts/install-deps.sh "${stages[@]}" || { echo "installing the stages' packages failed"; echo "0 passed, 1 failed"; exit 1; }

mkdir -p build/logs

# On a fresh machine half the run goes into user spaces: the Debian roots
# that a stage's configure extracts and the FFIs that its build compiles from
# source, mostly on one core. A second, lower-priority job prepares other
# ABIs' stages (their configure, then their source builds) while the first
# runs stages. Whichever job comes to a stage first claims it (a folder in
# build/logs); the first job waits only for a stage the second is preparing,
# never runs beside it. The second job takes the stages that build FFIs from
# source first, and the first job leaves them for last. Warm, the second job
# only configures ahead. Its output: build/logs/STAGE.prepare.log.
# The stages of another ABI (a toolchain file): "STAGE roots", then "STAGE source"
# for those that build FFIs from source (the Windows DLLs among them).
cross_stages=$(/usr/bin/python3 -c 'import json
presets = json.load(open("CMakePresets.json"))
configure = {p["name"]: p for p in presets["configurePresets"]}
def variables(preset):
    parents = preset.get("inherits", [])
    merged = {}
    for parent in [parents] if isinstance(parents, str) else parents:
        merged.update(variables(configure[parent]))
    return {**merged, **preset.get("cacheVariables", {})}
stages = [w["name"] for w in presets["workflowPresets"]
          if w["steps"][0]["name"] == w["name"] and "toolchainFile" in configure[w["name"]]]
source = [s for s in stages if variables(configure[s]).get("FFIREF_SOURCE_FFIS") or "mingw" in configure[s]["toolchainFile"]]
print("\n".join([f"{s} roots" for s in stages if s not in source] + [f"{s} source" for s in source]))')
host=() roots=() source=()
for stage in "${stages[@]}"; do
  case $(awk -v s="$stage" '$1 == s { print $2 }' <<<"$cross_stages") in
    roots) roots+=("$stage") ;;
    source) source+=("$stage") ;;
    *) host+=("$stage") ;;
  esac
done
stages=("${host[@]}" "${roots[@]}" "${source[@]}")
ahead=("${source[@]}" "${roots[@]}")
prepare_ahead() {
  local stage
  for stage in "$@"; do
    mkdir "build/logs/$stage.claim" 2>/dev/null || continue
    {
      nice -n 10 cmake --preset "$stage" &&
        if nice -n 10 cmake --build --preset "$stage" --target help | grep ' ffiref_source_userspace$' >/dev/null; then
          nice -n 10 cmake --build --preset "$stage" --target ffiref_source_userspace
        fi
    } >"build/logs/$stage.prepare.log" 2>&1
    touch "build/logs/$stage.prepared"
  done
}
rm -rf build/logs/*.prepared build/logs/*.claim
preparing=""
if [ ${#stages[@]} -gt 1 ] && [ ${#ahead[@]} -gt 0 ]; then
  prepare_ahead "${ahead[@]}" &
  preparing=$!
  trap 'pkill -TERM -P "$preparing" 2>/dev/null; kill "$preparing" 2>/dev/null' EXIT
fi
# The first job takes a stage that the second has not taken, and waits for
# one that it has until its preparation has ended (or the second job has).
claim() {
  grep -qx -- "$1" < <(printf '%s\n' "${ahead[@]}") || return 0
  mkdir "build/logs/$1.claim" 2>/dev/null && return 0
  while [ ! -e "build/logs/$1.prepared" ] && kill -0 "$preparing" 2>/dev/null; do
    sleep 2
  done
}

passed=0
failed=0
report=()
index=0
for stage in "${stages[@]}"; do
  index=$((index + 1))
  echo
  echo "======== $stage ($index/${#stages[@]})"
  log=build/logs/$stage.log
  started=$(date +%s)
  claim "$stage"
  cmake --workflow --preset "$stage" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  # The stage's results as one file that travels: build/bundles/STAGE.tar.gz.
  /usr/bin/python3 conformance/conformance.py bundle --stage "$stage" 2>&1 | tee -a "$log"
  bundled=${PIPESTATUS[0]}
  [ "$status" -ne 0 ] || status=$bundled
  seconds=$(($(date +%s) - started))
  result=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    report+=("$(printf 'PASS  %-10s %5ss  %s' "$stage" "$seconds" "$result")")
  else
    failed=$((failed + 1))
    report+=("$(printf 'FAIL  %-10s %5ss  %s' "$stage" "$seconds" "${result:-(exit $status)}")")
  fi
done

# The archives the stages packaged, side by side with their checksums.
archives=()
for stage in "${stages[@]}"; do
  for archive in build/"$stage"/package/ffiref-*.tar.gz build/"$stage"/package/ffiref-*.zip; do
    [ -f "$archive" ] && archives+=("$archive")
  done
done
if [ ${#archives[@]} -gt 0 ]; then
  rm -rf build/dist && mkdir -p build/dist && cp "${archives[@]}" build/dist/
  (cd build/dist && sha256sum ffiref-* >SHA256SUMS)
  echo
  echo "======== archives (build/dist)"
  cat build/dist/SHA256SUMS
fi

# What every FFI caller saw on every ABI built so far, and the page that
# shows it, with a screenshot of that page.
page=""
if [ -f conformance/conformance.py ] && compgen -G 'build/*/clients/*.jsonl' >/dev/null; then
  echo
  echo "======== conformance (build/conformance.md)"
  rm -f build/conformance.png
  /usr/bin/python3 conformance/conformance.py build && cat build/conformance.md && page="$root/build/conformance.html"
  [ -z "$page" ] || /usr/bin/python3 conformance/screenshot.py build/conformance.html build/conformance.png
fi

echo
echo "======== summary"
printf '%s\n' "${report[@]}"
if [ -n "$page" ]; then
  echo "conformance page: file://$page$([ -f build/conformance.png ] && echo ", its screenshot build/conformance.png")"
fi
echo "results bundles: $root/build/bundles/ (conformance/conformance.py --out DIR BUNDLE... merges them)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
