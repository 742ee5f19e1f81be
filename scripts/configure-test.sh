#!/usr/bin/env bash
# Configures the test build, build/test: one sanitizer build (ASan+UBSan) for the tests and the
# fuzz targets, every source compiled once. With clang the fuzz targets are built beside the
# tests (TQ_FUZZ; TQ_FUZZ_SECONDS, default 30, is each target's bounded run, and 0 builds none);
# without clang the default compiler builds the tests and the replay drivers alone. A build/test
# made before with another compiler is configured afresh (its objects are rebuilt). Used by
# scripts/test.sh and scripts/test-under-load.sh; ccache is the launcher when it is at hand.
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=()
command -v ccache >/dev/null &&
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fuzz_seconds=${TQ_FUZZ_SECONDS:-30}
compiler=() fuzz=(-DTQ_FUZZ=OFF)
if command -v clang++ >/dev/null; then
  if ! grep -qE '^CMAKE_CXX_COMPILER:[A-Z]+=.*clang\+\+$' build/test/CMakeCache.txt 2>/dev/null; then
    compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    if [ -f build/test/CMakeCache.txt ]; then compiler+=(--fresh); fi
  fi
  [ "$fuzz_seconds" = "0" ] || fuzz=(-DTQ_FUZZ=ON -DTQ_FUZZ_SECONDS="$fuzz_seconds")
fi
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug "${compiler[@]}" "${fuzz[@]}" \
      "${launcher[@]}" >/dev/null
