#!/usr/bin/env bash
# Fails when a source file includes a header of a subsystem above its own. Layers, lowest first:
#   kel bigint cgp core parser stats store tokens scan learn httpd cluster webadmin app
# drop stands beside app and sees only kel, bigint and cgp (tarnquill-drop links nothing else).
set -euo pipefail
cd "$(dirname "$0")/.."
order=(kel bigint cgp core parser stats store tokens scan learn httpd cluster webadmin app)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

allowed() {  # allowed FROM TO
  local from=$1 to=$2
  [ "$from" = "$to" ] && return 0
  if [ "$from" = drop ]; then
    case $to in kel|bigint|cgp) return 0 ;; *) return 1 ;; esac
  fi
  [ -n "${rank[$to]+x}" ] && [ -n "${rank[$from]+x}" ] && [ "${rank[$to]}" -le "${rank[$from]}" ]
}

bad=0
while IFS= read -r hit; do
  file=${hit%%:*}
  from=$(echo "$file" | cut -d/ -f2)
  to=$(echo "$hit" | sed -E 's/.*#include "([^/"]+)\/.*/\1/')
  [ -d "src/$to" ] || continue
  if ! allowed "$from" "$to"; then
    echo "layer check: $hit (src/$from may not include src/$to)"
    bad=1
  fi
done < <(grep -rnE '^\s*#\s*include "[^"/]+/' src || true)
exit $bad
