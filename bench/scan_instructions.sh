#!/bin/sh
# Instructions per scanned request, a figure that a loaded machine does not move: the program
# learns filter_bench's training mail, then answers FILE requests for filter_bench's queued
# messages under callgrind, which counts only inside the request handler (the trained sets are
# loaded and in use; start-up, the INTF answer and the exit are left out).
#
#   bench/scan_instructions.sh [--branches] [BUILD] [REQUESTS]
#
# BUILD is a release build folder holding tarnquill and filter_bench (default build/release);
# REQUESTS the number of FILE requests (default all 3000). Prints the total and the figure per
# request; the callgrind output stays in the scratch folder it names, for callgrind_annotate.
# With --branches the same run also simulates the branch predictor (the simulation of
# cachegrind's --branch-sim=yes) and prints the conditional branches and the mispredicted ones
# per request as well.
set -eu
branch_sim=no
if [ "${1:-}" = "--branches" ]; then
  branch_sim=yes
  shift
fi
build=$(cd "${1:-build/release}" && pwd)
requests=${2:-3000}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/scan-instructions.XXXXXX")
base="$work/base"
"$build/filter_bench" --write_mail="$base"
ln -s "$build/tarnquill" "$base/tarnquill"
cd "$base"
export TMPDIR="$base/tmp/"
./tarnquill --mode l -g "$base/Train/Good" -s "$base/Train/Spam" >"$work/learn.out"
head -n $((requests + 1)) requests >"$work/requests"
valgrind --tool=callgrind --branch-sim="$branch_sim" --collect-atstart=no --toggle-collect='cgp::ExtFilter::Process(*' \
  --callgrind-out-file="$work/callgrind.out" ./tarnquill <"$work/requests" >"$work/scan.out" \
  2>"$work/valgrind.err"
answered=$(grep -c '^[0-9][0-9]* \(OK\|ADDHEADER\|REJECTED\|ERROR\|DISCARD\)' "$work/scan.out" || true)
total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$work/callgrind.out")
if [ "$answered" -ne "$requests" ] || [ -z "$total" ]; then
  echo "expected $requests answers, got $answered (see $work)" >&2
  exit 1
fi
echo "requests answered:         $answered"
echo "instructions in requests:  $total"
echo "instructions per request:  $((total / answered))"
if [ "$branch_sim" = yes ]; then
  # The events line names the columns of the totals line: Ir Bc Bcm Bi Bim.
  column() {
    awk -v name="$1" '/^events:/ { for (i = 2; i <= NF; ++i) if ($i == name) at = i - 1 }
      /^totals:/ { print $(at + 1) }' "$work/callgrind.out"
  }
  conditional=$(column Bc)
  mispredicted=$(column Bcm)
  indirect_missed=$(column Bim)
  echo "conditional branches:      $((conditional / answered)) per request"
  echo "mispredicted conditional:  $((mispredicted / answered)) per request"
  echo "mispredicted indirect:     $((indirect_missed / answered)) per request"
fi
echo "callgrind output:          $work/callgrind.out"
