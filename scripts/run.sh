#!/usr/bin/env bash
# Runs tarnquill as the mail server runs it: an External Filter on standard input and output,
# started in a mail-server base directory. Builds the release build first when it is missing or
# stale, only the two programs and the Web files (build output goes to standard error); a release
# build it makes is configured without the test suite (BUILD_TESTING=OFF), so it needs only the
# build's own packages. The programs are put into BASE, so BASE is also
# the filter's own base directory (its "data/" folder lands there), and its Web administration
# answers on port 8001 (see the README).
#
#   scripts/run.sh [BASE] [OPTION...]
#
# BASE is the first argument when it does not begin with "-"; without it, build/run inside the
# checkout. A missing BASE inside the checkout's build/ folder (build/run, build/try) is made from
# the test fixture's small server layout, so nothing outside the checkout is touched; any other
# BASE must exist. Everything after BASE goes to the program ("--help" lists it all, "--httpd 0"
# runs without the Web administration). Type request lines such as "1 INTF 3" and
# "2 FILE Queue/1.msg"; end with Ctrl-D.
#
# TQ_BUILD names another build folder of this checkout to take the programs from (the tests use
# the test build); default build/release.
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# The arguments are checked before anything is built.
if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
  base=$1
  shift
  case $base in
    /*) ;;
    *) base=$caller/$base ;;
  esac
else
  base=$root/build/run
fi
make_base=no
if [ ! -d "$base" ]; then
  [ ! -e "$base" ] || fail "not a folder: $base"
  # Where it would be, with ".." and links resolved as far as they exist (build/ itself may
  # not exist yet in a fresh clone).
  where=$(realpath -m -- "$base")
  case $where in
    "$(realpath -m -- "$root/build")"/?*) make_base=yes ;;
    *) fail "no such folder: $base (only folders inside build/ are made from the fixture)" ;;
  esac
fi

build=${TQ_BUILD:-build/release}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
if [ ! -f "$build/build.ninja" ]; then
  [ -z "${TQ_BUILD:-}" ] || fail "TQ_BUILD names no build folder: $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
cmake --build "$build" --target tarnquill tarnquill-drop >&2

if [ $make_base = yes ]; then
  mkdir -p "$base"
  cp -R tests/fixtures/base/. "$base/"
fi
base=$(cd "$base" && pwd)

# The filter takes its base directory from the path it was started by, so a link will do; the
# Drop module reads its own executable's folder, so it gets a copy.
ln -sf "$build/tarnquill" "$base/tarnquill"
cp -f "$build/tarnquill-drop" "$base/tarnquill-drop.new"
mv -f "$base/tarnquill-drop.new" "$base/tarnquill-drop"
# The Web administration's files ("http/", with jQuery) beside the program; a folder of the
# base's own is left alone.
if [ ! -e "$base/http" ] || [ -L "$base/http" ]; then
  ln -sfn "$build/http" "$base/http"
fi
cd "$base"
exec "$base/tarnquill" "$@"
