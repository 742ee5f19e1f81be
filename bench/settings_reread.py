#!/usr/bin/env python3
# What a settings file of many keys that no setting knows (a script gone wrong) costs the mail:
# the program runs as the mail server runs it, a small settings file is read at its start, then
# a file of KEYS unknown keys (beside two known values) is written by hand, and the next FILE
# request answers only after the change check in front of it has read that file. It prints the
# wait of that first FILE request, then of the FILE requests after each of REREADS edits of one
# known value in the same file, and the wait of a FILE request when nothing changed; and how many
# log lines name an unknown key at each read.
#
#   bench/settings_reread.py PROGRAM tests/fixtures/base [KEYS] [REREADS]
#
# KEYS is 100000 and REREADS 5 unless given. The Web administration stays off (--httpd 0).
import os, shutil, statistics, subprocess, sys, tempfile, threading, time, queue

program = os.path.abspath(sys.argv[1])
fixture = sys.argv[2]
keys = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
rereads = int(sys.argv[4]) if len(sys.argv) > 4 else 5
answer_timeout = 600

folder = tempfile.mkdtemp(prefix="tq-reread-")
base = os.path.join(folder, "base")
shutil.copytree(fixture, base)
os.makedirs(os.path.join(base, "data"), exist_ok=True)
settings = os.path.join(base, "data", "tarnquill.settings")


def write_settings(text):
    # Aside, then renamed over: the program never reads a half-written file.
    aside = settings + ".writing"
    with open(aside, "w") as out:
        out.write(text)
    os.rename(aside, settings)


def unknown_file(spamlevel):
    parts = ["{ cliport = 1; spamlevel = %s; " % spamlevel]
    parts.extend("zzunknown%d = 1; " % i for i in range(keys))
    parts.append("}\n")
    return "".join(parts)


write_settings("{ cliport = 1; }\n")
link = os.path.join(base, "tarnquill")
os.symlink(program, link)
env = dict(os.environ, TMPDIR=os.path.join(folder, "") )
process = subprocess.Popen([link, "--httpd", "0"], cwd=base, env=env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
lines = queue.Queue()


def read():
    for line in process.stdout:
        lines.put(line.decode(errors="replace").rstrip("\n"))
    lines.put(None)


threading.Thread(target=read, daemon=True).start()
number = 0
unknown_lines = 0


def request(text):
    """Sends one request line; the seconds until its answer, and the log lines before it."""
    global number, unknown_lines
    number += 1
    start = time.monotonic()
    process.stdin.write(("%d %s\n" % (number, text)).encode())
    process.stdin.flush()
    named = 0
    while True:
        line = lines.get(timeout=answer_timeout)
        if line is None:
            sys.exit("the program ended before it answered request %d" % number)
        if line.startswith("%d " % number):
            unknown_lines = named
            return time.monotonic() - start
        if "unknown key" in line:
            named += 1


try:
    request("INTF 3")
    request("FILE Queue/1.msg")
    quiet = statistics.median(request("FILE Queue/1.msg") for _ in range(5))
    load = os.getloadavg()
    write_settings(unknown_file("0.70"))
    first = request("FILE Queue/1.msg")
    first_lines = unknown_lines
    waits = []
    for i in range(rereads):
        write_settings(unknown_file("0.7%d" % (1 + i % 2)))
        waits.append(request("FILE Queue/1.msg"))
    print("load average %.2f %.2f %.2f" % load)
    print("FILE with no change: %.1f ms" % (quiet * 1000))
    print("first FILE after writing %d unknown keys: %.1f ms (%d lines name unknown keys)"
          % (keys, first * 1000, first_lines))
    print("FILE after each re-read: %s ms, median %.1f ms (%d lines name unknown keys)"
          % (", ".join("%.1f" % (w * 1000) for w in waits), statistics.median(waits) * 1000,
             unknown_lines))
finally:
    try:
        process.stdin.close()
        process.wait(timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        process.kill()
    shutil.rmtree(folder, ignore_errors=True)
