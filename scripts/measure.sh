#!/usr/bin/env bash
# Measures the filter on your own mail: trains a scratch copy of the filter on a sample, scans a
# held-back part as queued messages with an envelope to a local account, and prints how many of
# each kind scored at or above the spam level (0.60). Stops at the first step that fails and
# says which.
#
#   scripts/measure.sh SAMPLE HELD [BASE]
#
# SAMPLE and HELD each hold good/ and spam/: SAMPLE one message per file (files without an
# extension) or mailbox files ending in ".mbox", HELD one message per file. Relative paths are
# taken from the folder the script is started in. BASE (default build/measure) is made afresh
# from the test fixture's small server layout unless it exists and holds data/ already: then
# its settings stay (change one in BASE/data/tarnquill.settings and scan again with --scan-only
# given before SAMPLE). BASE/train.log and BASE/answers.txt keep what the filter wrote.
# TQ_BUILD names another build folder of this checkout (default build/release).
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

fail() {
  echo "measure.sh: $*" >&2
  exit 1
}

scan_only=no
if [ "${1:-}" = --scan-only ]; then
  scan_only=yes
  shift
fi
[ $# -ge 2 ] && [ $# -le 3 ] || fail "usage: scripts/measure.sh [--scan-only] SAMPLE HELD [BASE]"
absolute() {
  case $1 in
    /*) echo "$1" ;;
    *) echo "$caller/$1" ;;
  esac
}
sample=$(absolute "$1")
held=$(absolute "$2")
base=$(absolute "${3:-$root/build/measure}")
for kind in good spam; do
  [ -d "$held/$kind" ] || fail "no folder $held/$kind"
  [ $scan_only = yes ] || [ -d "$sample/$kind" ] || fail "no folder $sample/$kind"
done

if [ $scan_only = no ]; then
  case $(realpath -m -- "$base") in
    "$(realpath -m -- "$root/build")"/?*) ;;
    *) fail "BASE must lie inside build/, since it is made afresh: $base" ;;
  esac
  rm -rf "$base"
  mkdir -p "$base"
  cp -R tests/fixtures/base/. "$base/"

  echo "Training on $sample ..."
  code=0
  scripts/run.sh "$base" --mode l -s "$sample/spam" -g "$sample/good" > "$base/train.log" 2>&1 ||
    code=$?
  [ $code -eq 0 ] || fail "training ended with exit code $code; see $base/train.log"
  summary=$(grep '^\* Training: ' "$base/train.log" | tail -n 1)
  echo "${summary#\* Training: }"
  case $summary in
    *"Learned nothing"*) fail "training learned nothing; see $base/train.log" ;;
  esac
else
  [ -d "$base/data" ] || fail "no trained filter in $base: run without --scan-only first"
fi

# The held-back messages as queued messages with an envelope to a local account.
rm -rf "$base/Queue/held"
mkdir -p "$base/Queue/held"
count=0
for kind in good spam; do
  for f in "$held/$kind"/*; do
    [ -f "$f" ] || continue
    printf 'P I 20250602101500 <sender@example.org>\nR W 1 <postmaster@mail.example.test>\nS SMTP [192.0.2.10]\n\n' |
      cat - "$f" > "$base/Queue/held/$kind-$(basename "$f")"
    count=$((count + 1))
  done
done
[ $count -gt 0 ] || fail "no message files in $held/good or $held/spam"

# One filter process scans them all.
(cd "$base" && {
  echo "1 INTF 3"
  n=2
  for f in Queue/held/*; do
    echo "$n FILE $f"
    n=$((n + 1))
  done
}) > "$base/requests.txt"
echo "Scanning $count held-back messages ..."
code=0
scripts/run.sh "$base" --httpd 0 < "$base/requests.txt" > "$base/answers.txt" || code=$?
[ $code -eq 0 ] || fail "the scan ended with exit code $code; see $base/answers.txt"
scored=$(grep -c '^[0-9]* ADDHEADER .*X-Tarnquill-Score: ' "$base/answers.txt" || true)
[ "$scored" -eq $count ] ||
  fail "only $scored of $count messages were scored; see $base/answers.txt"

# Each answer's request number names its file; count the scores at or above 0.60.
awk 'NR == FNR { file[$1] = $3; next }
     /^[0-9]+ ADDHEADER / && match($0, /X-Tarnquill-Score: [0-9.]+/) {
       kind = substr(file[$1], 12, 4); total[kind]++
       if (substr($0, RSTART + 19, RLENGTH - 19) + 0 >= 0.60) over[kind]++ }
     END { for (k in total) print k ": " over[k] + 0 " of " total[k] " scored 0.60 or more" }' \
  "$base/requests.txt" "$base/answers.txt" | sort
