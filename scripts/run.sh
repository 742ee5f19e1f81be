#!/usr/bin/env bash
# Runs tarnquill as the mail server runs it: an External Filter on standard input and output,
# started in a mail-server base directory. Builds the release build first when it is missing or
# stale (build output goes to standard error). The program is linked into BASE, so BASE is also
# the filter's own base directory (its "data/" folder lands there), and its Web administration
# answers on port 8001 (see the README).
#
#   scripts/run.sh [BASE [OPTION...]]
#
# Without BASE it uses build/run inside the checkout, made on first use from the test fixture's
# small server layout, so nothing outside the checkout is touched. Type request lines such as
# "1 INTF 3" and "2 FILE Queue/1.msg"; end with Ctrl-D. Options after BASE go to the program
# (for example "--mode r" for the router test, "--help" for all of them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build build/release --target tarnquill >&2

if [ $# -ge 1 ]; then
  base=$1
  shift
  [ -d "$base" ] || { echo "run.sh: no such folder: $base" >&2; exit 1; }
else
  base=$root/build/run
  if [ ! -d "$base" ]; then
    mkdir -p "$base"
    cp -R tests/fixtures/base/. "$base/"
  fi
fi
base=$(cd "$base" && pwd)

ln -sf "$root/build/release/tarnquill" "$base/tarnquill"
# The Web administration's files ("http/", with jQuery) beside the program; a folder of the
# base's own is left alone.
if [ ! -e "$base/http" ] || [ -L "$base/http" ]; then
  ln -sfn "$root/build/release/http" "$base/http"
fi
cd "$base"
exec "$base/tarnquill" "$@"
