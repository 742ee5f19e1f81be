#!/usr/bin/env bash
# Tries the Web administration without a mail server: builds the release build when needed,
# then runs the filter in build/try-admin with the browser tests' stand-in for the mail server's
# CLI, and prints the address and the accounts to log in with. Ctrl-C ends it.
#
#   scripts/try-admin.sh [--keep] [--dir FOLDER] [--spam PATH]... [--good PATH]... [PORT]
#
# PORT defaults to 8001, FOLDER to build/try-admin. FOLDER is made afresh at each start unless
# --keep is given (then its settings, lists, token sets and statistics stay from the last run);
# while one runs there, another start on the same FOLDER refuses before it changes anything
# (give each its own --dir and PORT to run two). A FOLDER outside build/ that try-admin did not
# make is refused, since it would be emptied. Messages of the
# --spam and --good paths (message files, mailbox files ending in ".mbox", or folders of them)
# are learned before the start, and the single messages then scanned with the fixture's queued
# message, so the Database and Statistics pages show them. TQ_BUILD names another build folder of this checkout (default build/release).
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  echo "usage: scripts/try-admin.sh [--keep] [--dir FOLDER] [--spam PATH]... [--good PATH]..." \
    "[PORT]" >&2
  exit 1
}

# The arguments are checked before anything is built.
keep=0
port=8001
dir=$root/build/try-admin
feed=()
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --dir)
      [ $# -ge 2 ] && [ -n "$2" ] || usage
      case $2 in /*) dir=$2 ;; *) dir=$caller/$2 ;; esac
      shift
      ;;
    --spam | --good)
      [ $# -ge 2 ] || usage
      path=$2
      case $path in /*) ;; *) path=$caller/$path ;; esac
      [ -e "$path" ] || { echo "try-admin.sh: no such file or folder: $2" >&2; exit 1; }
      feed+=("$1" "$path")
      shift
      ;;
    -*) usage ;;
    *)
      [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ] || usage
      port=$1
      ;;
  esac
  shift
done

# A running instance's folder, a taken port: said before the build, which takes a while.
PYTHONDONTWRITEBYTECODE=1 python3 scripts/try_admin.py check "$dir" "$port" || exit 1

build=${TQ_BUILD:-build/release}
case $build in /*) ;; *) build=$root/$build ;; esac
if [ ! -f "$build/build.ninja" ]; then
  [ -z "${TQ_BUILD:-}" ] || { echo "try-admin.sh: TQ_BUILD names no build folder: $build" >&2; exit 1; }
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
cmake --build "$build" --target tarnquill >&2
PYTHONDONTWRITEBYTECODE=1 exec python3 scripts/try_admin.py "$build/tarnquill" "$dir" "$port" "$keep" \
  ${feed[@]+"${feed[@]}"}
