#!/usr/bin/env bash
# Fails when a source file includes a header of a subsystem above its own (layers in
# scripts/layers.sh), or names an include path with "..", which would step round that check.
# It also fails when code outside src/app names one of the two process-wide objects' getters,
# Tarnquill::Instance() / InstanceOrNull() and SStatistics::Instance(), called, with blanks or
# taken by address: everything else is given the object, or what it holds, by its caller. The
# classes' own files are the exception. And it fails when a file of the mail path can reach the
# settings object or its lock (see below).
# The built libraries' calls are checked by scripts/check-links.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/layers.sh
source scripts/layers.sh

bad=0
# Parsed with the shell's own expansions: a process per line of a thousand takes minutes on a
# loaded machine.
include_pattern='#[[:space:]]*include "([^/"]+)/'
while IFS= read -r hit; do
  echo "layer check: $hit (an include path never steps up with \"..\")"
  bad=1
done < <(grep -rnE '^\s*#\s*include\s*[<"][^">]*\.\.' src || true)

while IFS= read -r hit; do
  file=${hit%%:*}
  from=${file#src/}
  from=${from%%/*}
  [[ $hit =~ $include_pattern ]] || continue
  to=${BASH_REMATCH[1]}
  [ -d "src/$to" ] || continue
  if ! allowed "$from" "$to"; then
    echo "layer check: $hit (src/$from may not include src/$to)"
    bad=1
  fi
done < <(grep -rnE '^\s*#\s*include\s*"[^"/]+/' src || true)

# The mail path (scan, learning, tokens, the lists) reads the applied settings' snapshot
# (core/applied_settings.h) and never the settings object, so that no message can wait for a page's
# save: it neither includes core/settings.h or one of its parts (the store, the applier, the
# filtered lists; nor core/tarnquill.h, which includes it), where the settings' writer lock is.
# scripts/check-links.sh checks the same in the built libraries.
while IFS= read -r hit; do
  code=${hit#*:*:}
  code=${code%%//*}
  if echo "$code" | grep -qE 'core/(settings|settings_store|settings_applier|filtered_lists|tarnquill)\.h'; then
    echo "mail path check: $hit (the mail path reads the applied settings' snapshot)"
    bad=1
  fi
done < <(grep -rnE 'core/(settings|settings_store|settings_applier|filtered_lists|tarnquill)\.h' src/scan src/learn src/tokens src/store || true)

# The page files take the settings as an edit and the published values, never the settings
# object. (The settings' writer lock is a member of theirs: no code outside them can name it.)
while IFS= read -r hit; do
  echo "page settings check: $hit (a page takes core/settings_edit.h, core/commit_mode.h and core/settings_view.h)"
  bad=1
done < <(grep -rnE '^\s*#\s*include\s*"core/settings\.h"' src/webadmin || true)

# Any mention of the getters in code, whatever the spacing and whether called or taken by
# address; comments are left out.
getter='(^|[^A-Za-z0-9_])Instance(OrNull)?([^A-Za-z0-9_]|$)'
while IFS= read -r hit; do
  file=${hit%%:*}
  case $file in
    src/app/* | src/core/tarnquill.h | src/core/tarnquill.cpp | src/stats/statistics.h | \
      src/stats/statistics.cpp) continue ;;
  esac
  code=${hit#*:*:}
  code=${code%%//*}
  if echo "$code" | grep -qE "$getter"; then
    echo "instance check: $hit (only src/app asks for the process's objects)"
    bad=1
  fi
done < <(grep -rnE "$getter" src || true)
exit $bad
