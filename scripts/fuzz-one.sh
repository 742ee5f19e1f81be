#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time: fuzz-one.sh TARGET CORPUS SECONDS [DICTIONARY].
# New inputs go to a scratch folder so the saved corpus in the checkout is only read; a crash
# input is kept in fuzz-crashes/ beside the target. The dictionary (tests/fuzz/<unit>.dict: the
# words of the input's syntax) is used when it exists.
set -euo pipefail
target=$1 corpus=$2 seconds=$3 dictionary=${4:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
crashes="$(dirname "$target")/fuzz-crashes"
mkdir -p "$crashes"
dirs=("$scratch")
[ -d "$corpus" ] && dirs+=("$corpus")
options=()
[ -n "$dictionary" ] && [ -f "$dictionary" ] && options+=("-dict=$dictionary")
exec "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
     -artifact_prefix="$crashes/" "${options[@]}" "${dirs[@]}"
