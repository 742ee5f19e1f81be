#!/bin/sh
# Instructions of the first FILE request after a start against those of later ones, the figure a
# loaded machine does not move: the program learns filter_bench's training mail, then answers
# filter_bench's first queued message twice under callgrind, which counts inside the request
# handler only (start-up, the INTF answer and the exit left out), each request apart. The second
# request of the same message finds every token in the count cache and its recipients' header
# made, which no new message does; so a second run answers OTHERS other queued messages first
# (300 by default) and then that message, as a later request of a message not seen before. With
# ROWS the lists are filled as bench/lists_cost.py fills them (ROWS entries, the token white list
# on; with --global the server's black list consulted in every owner's lists, "m_globalblack").
# With --times the program runs without valgrind instead, and the wall times are given: from the
# start to the INTF answer, to the first FILE answer and the second, and the peak memory, for its
# first start on the filled file and for the next one. With --functions the functions whose own
# instructions (callgrind's self cost) in the first request exceed those in the later request of
# the same message are listed, most first, with both figures: what the first request still pays.
#
#   bench/lists_first_request.sh [--times] [--functions] [--global] [BUILD] [ROWS] [OTHERS]
set -eu
times=no
functions=no
global=
while :; do
  case ${1:-} in
    --times) times=yes ;;
    --functions) functions=yes ;;
    --global) global=" m_globalblack = YES;" ;;
    *) break ;;
  esac
  shift
done
build=$(cd "${1:-build/release}" && pwd)
rows=${2:-0}
others=${3:-300}
[ $times = yes ] || command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/first-request.XXXXXX")
base="$work/base"
"$build/filter_bench" --write_mail="$base" >/dev/null
ln -s "$build/tarnquill" "$base/tarnquill"
cd "$base"
export TMPDIR="$base/tmp/"
./tarnquill --mode l -g "$base/Train/Good" -s "$base/Train/Spam" >"$work/learn.out"
if [ "$rows" -gt 0 ]; then
  python3 - "$base" "$rows" "$global" <<'PY'
import os, random, sqlite3, sys
base, rows, extra = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(11)
def word():
    return "zq" + "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(4, 10)))
db = sqlite3.connect(os.path.join(base, "data/tarnquill.sqlite"))
db.execute("INSERT OR IGNORE INTO entities (user,domain) VALUES('', '')")
server = db.execute("SELECT id FROM entities WHERE user='' AND domain=''").fetchone()[0]
users = []
for u in range(100):
    db.execute("INSERT OR IGNORE INTO entities (user,domain) VALUES(?, ?)", (f"user{u}", "mail.example.test"))
    users.append(db.execute("SELECT id FROM entities WHERE user=? AND domain=?", (f"user{u}", "mail.example.test")).fetchone()[0])
third = rows // 3
entries = [(server, 528 if i % 2 else 512, word()) for i in range(third)]
for black in (256, 257):
    entries += [(server if i % 2 else users[i % 100], black, word() + "@" + word() + ".example") for i in range(third)]
db.executemany("INSERT OR IGNORE INTO lists VALUES(?, ?, ?, NULL)", entries)
db.commit()
db.close()
open(os.path.join(base, "data/tarnquill.settings"), "w").write("{ m_usetokenwhiteandblacklist = YES;" + extra + " }\n")
PY
fi
# One run of the same message twice, its profile dumped before each scan: callgrind.out.2 holds
# the first request, callgrind.out the second (callgrind.out.1, what came before, is nothing).
message=$(sed -n '2s/^[0-9]* FILE //p' requests)
printf '1 INTF 3\n2 FILE %s\n3 FILE %s\n' "$message" "$message" >"$work/requests"
sqlite3 data/tarnquill.sqlite "DELETE FROM messageids"
if [ $times = yes ]; then
  for start in "first start" "next start"; do
    echo "$start:"
    sqlite3 data/tarnquill.sqlite "DELETE FROM messageids"
    python3 - "$work/requests" <<'PY'
import subprocess, sys, time
requests = open(sys.argv[1]).read().splitlines()
start = time.monotonic()
filter = subprocess.Popen(["./tarnquill"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
answered = []
for request in requests:
    filter.stdin.write(request + "\n")
    filter.stdin.flush()
    number = request.split()[0] + " "
    while not filter.stdout.readline().startswith(number):
        pass
    answered.append((time.monotonic() - start) * 1000)
peak = [l.split()[1] for l in open(f"/proc/{filter.pid}/status") if l.startswith("VmHWM:")][0]
filter.stdin.close()
filter.wait()
print(f"INTF answered:        {answered[0]:9.1f} ms after the start")
print(f"first FILE answered:  {answered[1] - answered[0]:9.1f} ms after it")
print(f"second FILE answered: {answered[2] - answered[1]:9.1f} ms after that")
print(f"peak memory:          {int(peak) / 1024:9.0f} MiB")
PY
  done
  exit 0
fi
valgrind --tool=callgrind --collect-atstart=no --toggle-collect='cgp::ExtFilter::Process(*' \
  --dump-before='TarnquillApp::Filter*' --callgrind-out-file="$work/callgrind.out" \
  ./tarnquill <"$work/requests" >"$work/scan.out" 2>"$work/valgrind.err"
# The second run: the other messages, then the same one, whose request the last part holds.
mkdir "$work/later"
{
  echo '1 INTF 3'
  sed -n "3,$((others + 2))p" requests | awk '{ print NR + 1, $2, $3 }'
  echo "$((others + 2)) FILE $message"
} >"$work/later/requests"
sqlite3 data/tarnquill.sqlite "DELETE FROM messageids"
valgrind --tool=callgrind --collect-atstart=no --toggle-collect='cgp::ExtFilter::Process(*' \
  --dump-before='TarnquillApp::Filter*' --callgrind-out-file="$work/later/callgrind.out" \
  ./tarnquill <"$work/later/requests" >"$work/later/scan.out" 2>"$work/later/valgrind.err"
total() { sed -n 's/^totals: \([0-9]*\).*/\1/p' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
first=$(total "$work/callgrind.out.2")
second=$(total "$work/callgrind.out")
later=$(total "$work/later/callgrind.out")
printf '%-34s %s instructions\n' "first request:" "$first" "second request (same message):" "$second"
printf '%-34s %s\n' "ratio:" "$(ratio "$first" "$second")"
printf '%-34s %s instructions\n' "after $others other messages:" "$later"
printf '%-34s %s\n' "ratio:" "$(ratio "$first" "$later")"
echo "callgrind output: $work/callgrind.out.2 (first), $work/callgrind.out (second)," \
  "$work/later/callgrind.out (after the others)"
[ $functions = yes ] || exit 0
command -v callgrind_annotate >/dev/null || { echo "callgrind_annotate is not installed" >&2; exit 1; }
echo "own instructions, first request against the later one (difference, first, later):"
python3 - "$work/callgrind.out.2" "$work/later/callgrind.out" <<'PY'
import re, subprocess, sys
def self_costs(path):
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", "--inclusive=no", path],
                          capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(?:\S*?:)?(.+?)(?: \[.*\])?$", line)
        if m and "PROGRAM TOTALS" not in line:
            costs[m.group(2)] = costs.get(m.group(2), 0) + int(m.group(1).replace(",", ""))
    return costs
first, later = self_costs(sys.argv[1]), self_costs(sys.argv[2])
# The frames around the handler (main and the request loop) are given the whole request.
total = int(re.search(r"^totals: (\d+)", open(sys.argv[1]).read(), re.M).group(1))
rows = sorted(((first[f] - later.get(f, 0), f) for f in first if first[f] < total), reverse=True)
for difference, function in rows[:25]:
    if difference < 200:
        break
    print(f"{difference:>9,} {first.get(function, 0):>9,} {later.get(function, 0):>9,}  {function[:110]}")
PY
