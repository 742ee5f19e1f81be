#!/usr/bin/env bash
# Measures the filter on your own mail: trains a scratch copy of the filter on a sample, scans a
# held-back part as the mail server would queue it, and prints how many of each kind scored at
# or above the spam level the settings hold, with a small table at a few other levels. Says what
# it does before each step, passes on the warnings the filter logs at its start, and stops at
# the first step that fails and says which (settings that do not parse, as the program reads
# them, are checked before anything is trained or scanned). The folders, and the files in them,
# may be symbolic links.
#
#   scripts/measure.sh [--scan-only] SAMPLE HELD [BASE]
#
# SAMPLE and HELD each hold good/ and spam/: SAMPLE one message per file (files without an
# extension) or mailbox files ending in ".mbox", HELD one message per file. Relative paths are
# taken from the folder the script is started in. BASE (default build/measure, which must lie
# inside build/) is made afresh from the test fixture's small server layout at each run and
# trained on SAMPLE. With --scan-only it is not: its token sets and settings stay, so a setting
# changed in BASE/data/tarnquill.settings is measured by scanning again (SAMPLE is then not
# read). Each held-back message is queued with its own sender (its Return-Path, else its From
# address) and a local recipient (its To address in a local domain of BASE, else the main
# domain's postmaster); see scripts/measure_scan.py. BASE/train.log and BASE/answers.txt keep
# what the filter wrote. TQ_BUILD names another build folder of this checkout (default
# build/release).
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
# The inputs are checked before anything is removed. Folders and message files may be symbolic
# links, as the program takes them: find follows them (-L).
message=$(find -L "$held/good" "$held/spam" -mindepth 1 -maxdepth 1 -type f -print -quit)
[ -n "$message" ] || fail "no message files in $held/good or $held/spam"
if [ $scan_only = no ]; then
  for kind in good spam; do
    [ -n "$(find -L "$sample/$kind" -mindepth 1 -type f -print -quit)" ] ||
      fail "no message files in $sample/$kind"
  done
fi

if [ $scan_only = yes ]; then
  [ -d "$base/data" ] || fail "no trained filter in $base: run without --scan-only first"
else
  case $(realpath -m -- "$base") in
    "$(realpath -m -- "$root/build")"/?*) ;;
    *) fail "BASE must lie inside build/, since it is made afresh: $base" ;;
  esac
  echo "Making $base afresh ..."
  rm -rf "$base"
  mkdir -p "$base"
  cp -R tests/fixtures/base/. "$base/"
fi
# The program first, with the build's output shown: a fresh clone compiles for a while.
echo "Building the program where needed ..."
scripts/run.sh "$base" --version > /dev/null || fail "the program could not be built"

# The settings as the program reads them, before anything is measured with them: the filter
# would move a file that does not parse aside and measure its defaults. An explanation of one
# held-back message reads them and leaves the file as it is; its log says whether it was refused.
check_settings() {
  local log
  echo "Checking the settings in $base/data/tarnquill.settings ..."
  log=$(cd "$base" && ./tarnquill --mode x --json "$message" 2>&1 > /dev/null < /dev/null) || true
  if grep -q '^\* Settings: The settings file .* was refused' <<< "$log"; then
    grep '^\* Settings: The settings file ' <<< "$log" >&2 || true
    fail "the settings file $base/data/tarnquill.settings does not parse: mend it and scan again"
  fi
  # A new BASE has none until training makes it; one trained before should.
  if [ $scan_only = yes ] && grep -q '^\* Settings: Custom settings file not found' <<< "$log"; then
    echo "There is no settings file: the defaults are measured."
  fi
}

check_settings

if [ $scan_only = no ]; then
  # The run's log goes to train.log; its progress lines are shown as they come.
  echo "Training on $sample ..."
  set +e
  scripts/run.sh "$base" --mode l -s "$sample/spam" -g "$sample/good" 2>&1 |
    tee "$base/train.log" | { grep --line-buffered -E '^\* Training: (Progress|Reading)' || true; }
  code=${PIPESTATUS[0]}
  set -e
  [ "$code" -eq 0 ] || fail "training ended with exit code $code; see $base/train.log"
  summary=$(grep '^\* Training: ' "$base/train.log" | tail -n 1)
  echo "${summary#\* Training: }"
  case $summary in
    *"Learned nothing"*) fail "training learned nothing; see $base/train.log" ;;
  esac
fi

# Queued with each message's own envelope, scanned by one filter process, counted.
echo "Listing the held-back messages in $held ..."
PYTHONDONTWRITEBYTECODE=1 exec python3 scripts/measure_scan.py "$root" "$base" "$held"
