#!/bin/sh
# System calls per scanned request: the program learns filter_bench's training mail, then runs
# under `strace -f -c` twice, once answering only the INTF request and once answering it and
# REQUESTS FILE requests for filter_bench's queued messages. The difference of the two counts,
# call by call, is what the requests cost (start-up and exit cancel out); it is printed per
# request, with the total.
#
#   bench/scan_syscalls.sh [BUILD] [REQUESTS]
#
# BUILD is a release build folder holding tarnquill and filter_bench (default build/release);
# REQUESTS the number of FILE requests (default all 3000).
set -eu
build=$(cd "${1:-build/release}" && pwd)
requests=${2:-3000}
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/scan-syscalls.XXXXXX")
base="$work/base"
"$build/filter_bench" --write_mail="$base" >/dev/null
ln -s "$build/tarnquill" "$base/tarnquill"
cd "$base"
export TMPDIR="$base/tmp/"
./tarnquill --mode l -g "$base/Train/Good" -s "$base/Train/Spam" >"$work/learn.out"
head -n 1 requests >"$work/intf"
head -n $((requests + 1)) requests >"$work/requests"
strace -f -c -o "$work/intf.strace" ./tarnquill <"$work/intf" >"$work/intf.out"
strace -f -c -o "$work/scan.strace" ./tarnquill <"$work/requests" >"$work/scan.out"
answered=$(grep -c '^[0-9][0-9]* \(OK\|ADDHEADER\|REJECTED\|ERROR\|DISCARD\)' "$work/scan.out" || true)
if [ "$answered" -ne "$requests" ]; then
  echo "expected $requests answers, got $answered (see $work)" >&2
  exit 1
fi
# strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall.
awk -v n="$requests" '
  function take(file, into,   line, f, k) {
    while ((getline line < file) > 0) {
      k = split(line, f, " ")
      if (k < 5 || f[1] !~ /^[0-9.]+$/ || f[k] == "total") continue
      into[f[k]] += f[4]
    }
  }
  BEGIN {
    take(ARGV[1], before); take(ARGV[2], after)
    for (c in after) { d = after[c] - before[c]; if (d > 0) { per[c] = d / n; sum += d } }
    printf "%-20s %10s\n", "system call", "per request"
    while (length(per) > 0) {
      best = ""; for (c in per) if (best == "" || per[c] > per[best]) best = c
      if (per[best] >= 0.005) printf "%-20s %10.2f\n", best, per[best]
      delete per[best]
    }
    printf "%-20s %10.2f\n", "total", sum / n
    exit
  }' "$work/intf.strace" "$work/scan.strace"
echo "strace output: $work"
