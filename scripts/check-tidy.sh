#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy on the C++ files a change touches and fails on
# any finding. The change is what differs from TQ_TIDY_BASE (default: where this branch left
# main; on main itself, the last commit), uncommitted and new files included; a changed header
# brings in the source file of the same name. More than TQ_TIDY_MAX_FILES files (default 40) are
# skipped with a note, as a whole-tree run takes minutes: `scripts/check-tidy.sh --all` checks
# every file. Needs the compile database of the test build (cmake -S . -B build/test).
set -euo pipefail
cd "$(dirname "$0")/.."
db=build/test
if [ ! -f "$db/compile_commands.json" ]; then
  echo "check-tidy: no $db/compile_commands.json; configure the test build first"
  exit 1
fi
paths=('src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')

if [ "${1:-}" = "--all" ]; then
  mapfile -t touched < <(git ls-files -co --exclude-standard -- "${paths[@]}")
else
  base=${TQ_TIDY_BASE:-}
  if [ -z "$base" ]; then
    base=$(git merge-base HEAD main 2>/dev/null || git merge-base HEAD origin/main 2>/dev/null ||
           git rev-parse HEAD)
    if [ "$base" = "$(git rev-parse HEAD)" ] && git diff --quiet HEAD; then
      base=$(git rev-parse -q --verify HEAD~1 || git rev-parse HEAD)
    fi
  fi
  mapfile -t touched < <({
    git diff --name-only --diff-filter=ACMR "$base" -- "${paths[@]}"
    git ls-files -o --exclude-standard -- "${paths[@]}"
  } | sort -u)
fi

# Source files only (a header is checked through the source files that include it), and only
# those the test build compiles.
files=()
for f in "${touched[@]}"; do
  [ -f "$f" ] || continue
  case $f in
    *.h) f=${f%.h}.cpp; [ -f "$f" ] || continue ;;
  esac
  grep -qF "\"file\": \"$PWD/$f\"" "$db/compile_commands.json" && files+=("$f")
done
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')

if [ ${#files[@]} -eq 0 ]; then
  echo "check-tidy: no changed source files"
  exit 0
fi
max=${TQ_TIDY_MAX_FILES:-40}
if [ "${1:-}" != "--all" ] && [ ${#files[@]} -gt "$max" ]; then
  echo "check-tidy: ${#files[@]} changed files, more than $max; skipped (run scripts/check-tidy.sh --all)"
  exit 0
fi
echo "check-tidy: ${#files[@]} files"
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$db" --quiet 2> >(grep -v " generated\.$" >&2)
