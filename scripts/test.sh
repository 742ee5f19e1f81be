#!/usr/bin/env bash
# Installs what the build and the tests need (only when something is missing), checks every
# source and test with GCC too (scripts/check-gcc.sh: the build is clang's, and each compiler
# warns of what the other does not), builds the test build once (clang, sanitizers on, and the
# fuzz targets beside the tests, every source compiled once), fuzzes each target for a bounded
# time (TQ_FUZZ_SECONDS, default 30; 0 skips, and builds no fuzz targets), as many at once as
# there are cores, runs every test, then each test binary once more whole and shuffled
# (TQ_SHUFFLE_SEED, printed). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Each step says what it starts, so that a long quiet one (configuring, the static checks, the
# build) is told from a hung run.
step() { echo "==> $* ($(date -u +%H:%M:%S) UTC)"; }

# The build's own packages (the programs, the Web files and the Debian package; the README lists
# the same line), then what the tests, checks, fuzzing and benchmarks add.
packages=(
  cmake ninja-build g++ libssl-dev libsqlite3-dev zlib1g-dev libboost-program-options-dev
  libboost-regex-dev libjs-jquery dpkg-dev file
  clang libclang-rt-14-dev clang-format clang-tidy ccache pkg-config openssl git
  googletest libgtest-dev libgmock-dev libbenchmark-dev libgmime-3.0-dev bogofilter
  dovecot-imapd curl
  tesseract-ocr tesseract-ocr-eng python3-pil fonts-dejavu-core
  chromium chromium-driver python3-selenium
  stress-ng
  wamerican
)
step "Looking for the packages the build and the tests need"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# House checks first: they are quick and need no build.
step "Checking the layers"
scripts/check-layers.sh
step "Checking the format"
scripts/check-format.sh

jobs=$(nproc)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
step "Configuring the test build (build/test)"
scripts/configure-test.sh
step "Static checks (clang-tidy) on the files this change touches"
scripts/check-tidy.sh  # the files this change touches; needs the test build's compile database
step "Checking every source and test with GCC as well (g++ -fsyntax-only)"
scripts/check-gcc.sh build/test/compile_commands.json
step "Building build/test with $jobs jobs"
cmake --build build/test -j "$jobs"
step "Checking the calls between the built libraries"
scripts/check-links.sh build/test
if grep -q '^TQ_FUZZ:BOOL=ON$' build/test/CMakeCache.txt && [ -n "$(ls tests/fuzz/fuzz_*.cpp 2>/dev/null)" ]; then
  step "Fuzzing each target"
  ctest --test-dir build/test -C Fuzz -L fuzz --output-on-failure -j "$jobs"
fi
step "Running the tests"
ctest --test-dir build/test --output-on-failure -j "$jobs"

# Each test binary once more, whole and in a shuffled order: a test that leans on what an earlier
# one left behind fails here, though CTest's one process per test hides it. The seed is fixed and
# printed, so a failure repeats with the command shown.
seed=${TQ_SHUFFLE_SEED:-6268}
step "Shuffled runs: each test binary whole with --gtest_shuffle --gtest_random_seed=$seed"
mkdir -p build/test/shuffled
shuffled_run() {
  local binary=$1 seed=$2 log
  log=shuffled/$(basename "$binary").log
  if (cd build/test && "./$(basename "$binary")" --gtest_shuffle --gtest_random_seed="$seed" \
        >"$log" 2>&1); then
    echo "  passed: $(basename "$binary")"
  else
    echo "  FAILED: $(basename "$binary") (build/test/$log), repeat with:"
    echo "    (cd build/test && ./$(basename "$binary") --gtest_shuffle --gtest_random_seed=$seed)"
    grep -F '[  FAILED  ]' "build/test/$log" | sort -u | sed 's/^/    /'
    return 1
  fi
}
export -f shuffled_run
shopt -s nullglob
binaries=(build/test/*_tests build/test/*_itests)
shopt -u nullglob
printf '%s\n' "${binaries[@]}" | xargs -P "$jobs" -I{} bash -c 'shuffled_run "$1" "$2"' _ {} "$seed"
