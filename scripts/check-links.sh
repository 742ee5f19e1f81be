#!/usr/bin/env bash
# Fails when a library of the build calls up: every symbol a library leaves undefined must be
# defined in the library itself, in one below it (the order of scripts/check-layers.sh) or
# outside the project (the C++ library, OpenSSL, SQLite, ...). It reads the built archives, so it
# sees the calls the include check cannot: a call through a declaration made in a lower layer.
# It also fails when a library of the mail path (scan, learn, tokens, store) refers to the
# settings object, its parts or its lock in any symbol it defines or leaves undefined: the mail
# path reads the applied settings' snapshot, so that no message waits for a page's save.
# Usage: scripts/check-links.sh [build folder, default build/test]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
# shellcheck source=scripts/layers.sh
source scripts/layers.sh

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
libs=("${order[@]}" drop)
for lib in "${libs[@]}"; do
  archive="$build/libtq_$lib.a"
  if [ ! -f "$archive" ]; then
    echo "link check: $archive is missing (build first)"
    exit 1
  fi
  # Strong definitions name the library that owns a symbol; weak ones (inline functions,
  # templates) only satisfy the library's own references.
  nm -g --defined-only "$archive" 2>/dev/null |
    awk -v strong="$tmp/$lib.strong" -v all="$tmp/$lib.defined" \
      'NF == 3 { print $3 > all; if ($2 ~ /^[TDBRGSu]$/) print $3 > strong }'
  touch "$tmp/$lib.strong" "$tmp/$lib.defined"
  nm -g -u "$archive" 2>/dev/null | awk 'NF == 2 && $1 == "U" { print $2 }' |
    sort -u >"$tmp/$lib.undefined"
done

# Which library owns each symbol, and which pairs may call each other.
for lib in "${libs[@]}"; do
  sed "s/^/$lib /" "$tmp/$lib.strong"
done >"$tmp/owners"
for lib in "${libs[@]}"; do
  for other in "${libs[@]}"; do
    allowed "$lib" "$other" && echo "$lib $other"
  done
done >"$tmp/pairs"
for lib in "${libs[@]}"; do
  sort -u "$tmp/$lib.defined" >"$tmp/own"
  comm -23 "$tmp/$lib.undefined" "$tmp/own" | sed "s/^/$lib /"
done >"$tmp/open"
awk -v pairs="$tmp/pairs" -v owners="$tmp/owners" '
  BEGIN {
    while ((getline line < pairs) > 0) { split(line, p, " "); ok[p[1] " " p[2]] = 1 }
    while ((getline line < owners) > 0) { split(line, o, " "); owner[o[2]] = o[1] }
  }
  ($2 in owner) && !((($1 " " owner[$2])) in ok) { print $1, owner[$2], $2 }
' "$tmp/open" >"$tmp/bad"
while read -r lib other symbol; do
  echo "link check: libtq_$lib uses $(echo "$symbol" | c++filt) of libtq_$other" \
    "(src/$lib may not call src/$other)"
done <"$tmp/bad"

# The mail path's symbols, demangled, that name one of the settings classes (as a scope, a
# parameter or a type's name; the settings' writer lock is a member of theirs).
settings_names='(^|[^A-Za-z0-9_])(Settings|SettingsStore|SettingsApplier|SettingsFilteredLists)([^A-Za-z0-9_]|$)'
for lib in scan learn tokens store; do
  nm -C "$build/libtq_$lib.a" 2>/dev/null | sed -nE 's/^ *([0-9a-f]+ +)?[A-Za-z] +//p' |
    { grep -E "$settings_names" || true; } | sort -u | sed "s/^/$lib /"
done >"$tmp/mail"
while read -r lib symbol; do
  echo "mail path link check: libtq_$lib refers to $symbol" \
    "(the mail path reads the applied settings' snapshot)"
done <"$tmp/mail"
[ ! -s "$tmp/bad" ] && [ ! -s "$tmp/mail" ]
