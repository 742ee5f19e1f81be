#!/usr/bin/env bash
# Tries the Web administration without a mail server: builds the release build when needed,
# then runs the filter in a fresh build/try-admin folder with the browser tests' stand-in for
# the mail server's CLI, and prints the address and the accounts to log in with. Ctrl-C ends it.
#
#   scripts/try-admin.sh [PORT]     (default 8001)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=${1:-8001}

if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build build/release --target tarnquill >&2
exec python3 scripts/try_admin.py "$root/build/release/tarnquill" "$root/build/try-admin" "$port"
