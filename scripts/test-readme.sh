#!/usr/bin/env bash
# Runs every shell example of the README verbatim in a fresh copy of this checkout (see
# scripts/readme_examples.py), with the programs of an existing build: TQ_BUILD when set, else
# build/release when it has been made, else build/test. The copy and the examples' output go to
# BUILD/readme/ (examples.log there holds what each example wrote).
#
#   scripts/test-readme.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${TQ_BUILD:-}
if [ -z "$build" ]; then
  for candidate in build/release build/test; do
    if [ -f "$candidate/build.ninja" ]; then
      build=$candidate
      break
    fi
  done
fi
[ -n "$build" ] || { echo "test-readme.sh: no build yet: run scripts/test.sh first" >&2; exit 1; }
case $build in /*) ;; *) build=$root/$build ;; esac
[ -f "$build/build.ninja" ] || { echo "test-readme.sh: not a build folder: $build" >&2; exit 1; }
export TQ_BUILD=$build PYTHONDONTWRITEBYTECODE=1
exec python3 scripts/readme_examples.py "$root" "$build/readme"
