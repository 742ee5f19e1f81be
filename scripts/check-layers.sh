#!/usr/bin/env bash
# Fails when a source file includes a header of a subsystem above its own. Layers, lowest first:
#   kel bigint cgp parser core stats store tokens scan learn httpd cluster webadmin app
# drop stands beside app and sees only kel, bigint and cgp (tarnquill-drop links nothing else).
# It also fails when code reaches for the application object through Tarnquill::Instance() or
# InstanceOrNull() outside src/app, the command server (src/cluster/command_server.cpp) and the
# class's own definition (src/core/tarnquill.h, src/core/tarnquill.cpp): everything else is given
# the object, or what it holds, by its caller.
set -euo pipefail
cd "$(dirname "$0")/.."
order=(kel bigint cgp parser core stats store tokens scan learn httpd cluster webadmin app)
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
# Parsed with the shell's own expansions: a process per line of a thousand takes minutes on a
# loaded machine.
include_pattern='#[[:space:]]*include "([^/"]+)/'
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
done < <(grep -rnE '^\s*#\s*include "[^"/]+/' src || true)

# Calls of the global: qualified, or unqualified inside the class's own members. Comments are
# left out; declarations ("static Tarnquill& Instance();") are no calls.
instance_call='Tarnquill::Instance(OrNull)?\(|InstanceOrNull\(|(^|[^A-Za-z0-9_:.>&*[:space:]])[[:space:]]*Instance\(\)'
while IFS= read -r hit; do
  file=${hit%%:*}
  case $file in
    src/app/* | src/cluster/command_server.cpp | src/core/tarnquill.h | src/core/tarnquill.cpp) continue ;;
  esac
  code=${hit#*:*:}
  code=${code%%//*}
  if echo "$code" | grep -qE "$instance_call"; then
    echo "instance check: $hit (only src/app and the command server ask for the application object)"
    bad=1
  fi
done < <(grep -rnE "$instance_call" src || true)
exit $bad
