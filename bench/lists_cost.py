#!/usr/bin/env python3
"""What the white and black lists cost a scan: the program learns filter_bench's training mail,
then answers the FILE requests for its queued messages with the lists off (empty, the token white
list not used: a new installation) and on (`m_usetokenwhiteandblacklist = YES`) with ROWS entries
each, none of which any message matches, so that every answer stays the same.

    bench/lists_cost.py [--build BUILD] [--rows 3,30000] [--runs 5] [--requests 3000]
                        [--instructions]

The entries of a size: three rows are one token white list entry, one case-blind one and one
black-listed address of the server; a larger size is a third of each kind of list: token white
list entries (half of them case-blind), white-listed and black-listed addresses (half of those of
the server, half of 100 users of the local domain). Before every run the reply history is
emptied, so that every message is new to it, as on a server, and the program records each one.

Each figure is the CPU time (user plus system, all threads) of a run that answers INTF and the
requests less that of a run that answers INTF and the first request only, per request after the
first, the median of RUNS: what a message costs once the filter has read its lists. The first
request reads them (and reads them again after any change of the lists by another program); what
that costs is printed apart, as the first request's CPU time beyond that of the lists off. The
runs of the settings alternate, so that a change of the host's speed touches them alike. With
--instructions each setting also runs once under callgrind, which counts the instructions inside
the request handler only (as bench/scan_instructions.sh does), all requests included.
"""

import argparse
import os
import random
import re
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build/release")
ap.add_argument("--rows", default="3,30000")
ap.add_argument("--runs", type=int, default=5)
ap.add_argument("--requests", type=int, default=3000)
ap.add_argument("--instructions", action="store_true")
args = ap.parse_args()
build = os.path.abspath(args.build)
work = tempfile.mkdtemp(prefix="lists-cost.")
base = os.path.join(work, "base")
subprocess.run([os.path.join(build, "filter_bench"), "--write_mail=" + base], check=True,
               stdout=subprocess.DEVNULL)
os.symlink(os.path.join(build, "tarnquill"), os.path.join(base, "tarnquill"))
env = dict(os.environ, TMPDIR=os.path.join(base, "tmp/"))
subprocess.run(["./tarnquill", "--mode", "l", "-g", base + "/Train/Good", "-s", base + "/Train/Spam"],
               cwd=base, env=env, check=True, stdout=subprocess.DEVNULL)
lines = open(os.path.join(base, "requests")).read().splitlines(True)
requests = "".join(lines[:args.requests + 1]).encode()
first = "".join(lines[:2]).encode()

rnd = random.Random(11)
def word():
    # "zq" begins no word of the generated mail: no entry matches a message.
    return "zq" + "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(4, 10)))

def fill(folder, rows):
    db = sqlite3.connect(os.path.join(folder, "data/tarnquill.sqlite"))
    db.execute("INSERT OR IGNORE INTO entities (user,domain) VALUES('', '')")
    server = db.execute("SELECT id FROM entities WHERE user='' AND domain=''").fetchone()[0]
    domain = "mail.example.test"
    users = []
    for u in range(100):
        db.execute("INSERT OR IGNORE INTO entities (user,domain) VALUES(?, ?)", (f"user{u}", domain))
        users.append(db.execute("SELECT id FROM entities WHERE user=? AND domain=?",
                                (f"user{u}", domain)).fetchone()[0])
    entries = []
    if rows <= 3:
        entries = [(server, 528, "Zq" + word()), (server, 512, word()),
                   (server, 257, word() + "@" + word() + ".example")][:rows]
    else:
        third = rows // 3
        for i in range(third):
            entries.append((server, 528 if i % 2 else 512, word()))
        for black in (256, 257):
            for i in range(third):
                owner = server if i % 2 else users[i % len(users)]
                entries.append((owner, black, word() + "@" + word() + ".example"))
    db.executemany("INSERT OR IGNORE INTO lists VALUES(?, ?, ?, NULL)", entries)
    db.commit()
    count = db.execute("SELECT COUNT(*) FROM lists").fetchone()[0]
    db.close()
    with open(os.path.join(folder, "data/tarnquill.settings"), "w") as f:
        f.write("{ m_usetokenwhiteandblacklist = YES; }\n")
    return count

settings = [("off", 0)] + [(f"on, {int(r):,} rows", int(r)) for r in args.rows.split(",")]
folders = {}
for name, rows in settings:
    folder = os.path.join(work, re.sub(r"\W+", "-", name))
    shutil.copytree(base, folder, symlinks=True)
    if rows:
        print(f"{name}: {fill(folder, rows)} rows in the lists")
    folders[name] = folder

def forget_history(folder):
    db = sqlite3.connect(os.path.join(folder, "data/tarnquill.sqlite"))
    db.execute("DELETE FROM messageids")
    db.commit()
    db.close()

# The CPU time of the children reaped so far, before and after the run.
def run(folder, stdin):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    forget_history(folder)
    out = subprocess.run(["./tarnquill"], cwd=folder, env=dict(env, TMPDIR=folder + "/tmp/"),
                         input=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime), out

answers = {}
per_request = {name: [] for name, _ in settings}
first_cost = {name: [] for name, _ in settings}
for r in range(args.runs):
    order = list(settings) if r % 2 == 0 else list(reversed(settings))
    for name, _ in order:
        whole, out = run(folders[name], requests)
        start, _ = run(folders[name], first)
        per_request[name].append((whole - start) / (args.requests - 1) * 1e6)
        first_cost[name].append(start * 1e6)
        answered = [re.sub(r"\d+ ?ms", "N ms", l) for l in out.decode("latin-1").splitlines()
                    if re.match(r"^\d+ [A-Z]", l)]
        answers.setdefault(name, answered)
        if len(answered) != args.requests + 1:
            sys.exit(f"{name}: expected {args.requests + 1} answers, got {len(answered)} ({work})")

off = statistics.median(per_request["off"])
print(f"{'setting':<22} {'CPU us/request (median)':>24} {'runs':>40} {'ratio':>7} "
      f"{'first request, us more':>24}")
start_off = statistics.median(first_cost["off"])
for name, _ in settings:
    m = statistics.median(per_request[name])
    runs = ", ".join(f"{v:.0f}" for v in per_request[name])
    extra = statistics.median(first_cost[name]) - start_off
    print(f"{name:<22} {m:>24.1f} {runs:>40} {m / off:>6.2f}x {extra:>24.0f}")
for name, _ in settings[1:]:
    if answers[name] != answers["off"]:
        print(f"{name}: the answers differ from those with the lists off")

if args.instructions:
    for name, _ in settings:
        folder = folders[name]
        forget_history(folder)
        out = os.path.join(work, "callgrind." + re.sub(r"\W+", "-", name))
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        "--toggle-collect=cgp::ExtFilter::Process(*", "--callgrind-out-file=" + out,
                        "./tarnquill"], cwd=folder, env=dict(env, TMPDIR=folder + "/tmp/"),
                       input=requests, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        total = int(re.search(r"^totals: (\d+)", open(out).read(), re.M).group(1))
        print(f"{name:<22} instructions per request: {total // args.requests:,}")
print("work folder:", work)
