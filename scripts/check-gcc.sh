#!/usr/bin/env bash
# Checks every source, test, benchmark and fuzz target with GCC (Debian's default compiler) as
# well, warnings as errors: the test build compiles with clang, and GCC warns of things clang
# does not (an EXPECT_ under an `if` without braces: -Wdangling-else). Each file of the test
# build's compile database (build/test/compile_commands.json, or the one given) is parsed once
# with g++ -fsyntax-only and the build's own flags (clang's fuzzer instrumentation left out), as
# many at once as there are cores (TQ_GCC_JOBS to choose); no object is written. Exits non-zero and prints GCC's words
# for each file that does not pass.
#
#   scripts/check-gcc.sh [COMPILE_COMMANDS.JSON]
set -euo pipefail
cd "$(dirname "$0")/.."
database=${1:-build/test/compile_commands.json}
[ -f "$database" ] || { echo "check-gcc.sh: no compile database at $database" >&2; exit 1; }
command -v g++ >/dev/null || { echo "check-gcc.sh: g++ is not installed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One line per file: its folder, then the g++ command as a shell-quoted text.
python3 - "$database" >"$out/commands" <<'EOF'
import json, shlex, sys

# Flags of clang's alone (the fuzzer's coverage hooks) and what names an output.
DROPPED = {"-fsanitize=fuzzer-no-link", "-fsanitize=fuzzer", "-c"}
for entry in json.load(open(sys.argv[1])):
    words = entry.get("arguments") or shlex.split(entry["command"])
    # A launcher (ccache) may stand before the compiler.
    while words and not words[0].endswith(("++", "c++", "clang++")) and "ccache" in words[0]:
        words = words[1:]
    kept, skip = ["g++", "-fsyntax-only"], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word not in DROPPED and word not in ("-MD", "-MMD"):
            kept.append(word)
    print(entry["directory"] + "\t" + shlex.join(kept))
EOF

check_one() {
  local directory=${1%%$'\t'*} command=${1#*$'\t'} log
  log=$(mktemp -p "$2")
  if ! (cd "$directory" && eval "$command") >"$log" 2>&1; then
    echo "FAILED" >>"$log"
    cat "$log"
    return 1
  fi
  rm -f "$log"
}
export -f check_one

jobs=${TQ_GCC_JOBS:-$(nproc)}
files=$(wc -l <"$out/commands")
echo "Checking $files files with $(g++ -dumpfullversion 2>/dev/null || g++ -dumpversion) (g++ -fsyntax-only, $jobs at once)"
if ! tr '\n' '\0' <"$out/commands" | xargs -0 -P "$jobs" -I{} bash -c 'check_one "$1" "$2"' _ {} "$out"; then
  echo "check-gcc.sh: $(grep -l '^FAILED$' "$out"/tmp.* 2>/dev/null | wc -l) of $files files do not compile cleanly with g++" >&2
  exit 1
fi
echo "All $files files compile cleanly with g++"
