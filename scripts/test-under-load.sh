#!/usr/bin/env bash
# Proves the tests pass on a busy or small machine: runs the test build's whole CTest suite
# TQ_LOAD_RUNS times (default 3) while stress-ng keeps TQ_LOAD_HOGS busy loops running (default
# twice the cores), then once pinned to two cores (taskset -c 0,1) with no extra load. Prints each
# run's wall time and failed tests; exits non-zero when any run had a failure.
#
#   scripts/test-under-load.sh                 # builds build/test when needed, then the four runs
#   scripts/test-under-load.sh -L integration  # further arguments go to every ctest run
#
# TQ_LOAD_CPUS (a taskset list such as "0,1") confines the loaded runs, both the busy loops and
# the tests, to those cores: a loaded small machine inside a shared one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

command -v stress-ng >/dev/null || { echo "stress-ng is missing (Debian package stress-ng)"; exit 2; }
command -v taskset >/dev/null || { echo "taskset is missing (Debian package util-linux)"; exit 2; }

cores=$(nproc)
runs=${TQ_LOAD_RUNS:-3}
hogs=${TQ_LOAD_HOGS:-$((2 * cores))}
pin=()
if [ -n "${TQ_LOAD_CPUS:-}" ]; then
  pin=(taskset -c "$TQ_LOAD_CPUS")
  cores=$("${pin[@]}" nproc)
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
scripts/configure-test.sh
cmake --build build/test -j "$(nproc)"

logs=build/test/under-load
mkdir -p "$logs"
stress_pid=""
stop_stress() {
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
trap stop_stress EXIT

summary=()
failed_runs=0
# run ID LABEL JOBS [PREFIX...]: one CTest run of the whole suite, its time and failures noted.
run() {
  local id=$1 name=$2 jobs=$3
  shift 3
  local log="$logs/$id.log" start end status=0
  echo "== $name: ctest -j $jobs"
  start=$(date +%s)
  "$@" ctest --test-dir build/test --output-on-failure -j "$jobs" "${ctest_args[@]}" >"$log" 2>&1 ||
    status=$?
  end=$(date +%s)
  local failures
  failures=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || true)
  local count=0
  [ -n "$failures" ] && count=$(printf '%s\n' "$failures" | wc -l)
  [ "$status" -ne 0 ] && [ "$count" -eq 0 ] && count="?"  # ctest failed without a test list
  summary+=("$name: $((end - start)) s, failures: $count")
  echo "   $((end - start)) s, failures: $count (log: $log)"
  [ -n "$failures" ] && printf '%s\n' "$failures"
  if [ "$status" -ne 0 ]; then failed_runs=$((failed_runs + 1)); fi
}

ctest_args=("$@")
for i in $(seq 1 "$runs"); do
  "${pin[@]}" stress-ng --cpu "$hogs" --quiet &
  stress_pid=$!
  run "loaded-$i" "loaded run $i (stress-ng --cpu $hogs${TQ_LOAD_CPUS:+ on cores $TQ_LOAD_CPUS})" \
      "$cores" "${pin[@]}"
  stop_stress
done
run pinned "pinned run (taskset -c 0,1)" 2 taskset -c 0,1

echo "== Summary"
printf '%s\n' "${summary[@]}"
[ "$failed_runs" -eq 0 ]
