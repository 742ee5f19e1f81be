# The layer order of src/, lowest first, shared by check-layers.sh (includes) and check-links.sh
# (the built libraries' symbols). drop stands beside app and sees only kel, bigint and cgp
# (tarnquill-drop links nothing else). Sourced, not run.
# shellcheck shell=bash
order=(kel bigint cgp parser core stats store tokens learn scan update httpd cluster webadmin app)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

allowed() {  # allowed FROM TO: may src/FROM include or call src/TO?
  local from=$1 to=$2
  [ "$from" = "$to" ] && return 0
  if [ "$from" = drop ]; then
    case $to in kel|bigint|cgp) return 0 ;; *) return 1 ;; esac
  fi
  [ "$to" = drop ] && return 1
  [ -n "${rank[$to]+x}" ] && [ -n "${rank[$from]+x}" ] && [ "${rank[$to]}" -le "${rank[$from]}" ]
}
