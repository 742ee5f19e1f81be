#!/usr/bin/env bash
# Fails when a C++ file of the project is off the committed .clang-format, or names a data member
# in snake_case_ (members are camelCase_ across the tree). Run `scripts/check-format.sh --fix` to
# reformat in place; member names are renamed by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' \
                       'tests/*.h' 'bench/*.cpp' 'bench/*.h')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = "--fix" ]; then
  exec clang-format -i "${files[@]}"
fi
clang-format --dry-run -Werror "${files[@]}"
# Members: lower camel case with a trailing underscore. Names of settings keys and scratch-file
# prefixes inside quotes are texts, not members.
if grep -nE '\b[a-z][a-z0-9]*(_[a-z0-9]+)+_\b' "${files[@]}" | grep -vE '"[^"]*\b[a-z0-9_]+_\b[^"]*"' |
     grep -vE '\b(m|tq)_[a-z0-9_]*_\b'; then
  echo "check-format: members are named camelCase_ (the lines above use snake_case_)"
  exit 1
fi
