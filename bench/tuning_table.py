#!/usr/bin/env python3
"""The guide's table "Tuning on real mail", measured again: filter_bench's generated mail (list
mail with the list's envelope sender, a third of it HTML) is learned by the program of a release
build, and the held-back queued messages are explained (--mode x --json, the score the filter
answers) once per row of settings. FP is good mail at or above the spam level, FN spam below it.
For the defaults it also counts, for each check, the good messages marked as spam that it added
to, and those it alone put over the spam level.

    bench/tuning_table.py [BUILD] [MESSAGES]

BUILD is a release build folder (default build/release). filter_bench is part of the test
suite: on a build configured without it (as scripts/run.sh makes build/release) the script turns
it on in that build and builds filter_bench and tarnquill first, which needs the test suite's
packages (scripts/test.sh installs them);
MESSAGES the number of queued messages explained per row (default all 3000, half of them spam).
The date check is off in every row, as it was when the generated mail bore a fixed date in
January 2024 (it is dated the day it is made now), so that the rows compare with the guide's. Each program
run is bounded (RUN_SECONDS); the scratch folder is removed at the end unless --keep is given.
"""
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile

RUN_SECONDS = 1800  # one learn or explain run of the program

# Every row's settings: the date check off, as in the guide's table, and the row's changes.
BASE_SETTINGS = {"m_checkmessagedate": "NO"}
THREE_OFF = {"m_fromcheckenabled": "NO", "m_longtokensequencesenabled": "NO",
             "m_singleletterseqenabled": "NO"}
ROWS = [
    ("none (defaults)", {}),
    ("`m_fromnomatchadd` 0.05", {"m_fromnomatchadd": "0.05"}),
    ("`spamlevel` 0.70", {"spamlevel": "0.70"}),
    ("`m_longtokensequencesenabled` NO", {"m_longtokensequencesenabled": "NO"}),
    ("From check, long runs and single-letter runs off", THREE_OFF),
    ("those three and the HTML comment count off",
     dict(THREE_OFF, m_htmlcommentcountenabled="NO")),
    ("those four and hidden text off",
     dict(THREE_OFF, m_htmlcommentcountenabled="NO", m_invisibilitydetection="NO")),
]


def run(command, cwd, env, output=None):
    with open(output or os.devnull, "w") as out:
        done = subprocess.run(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.DEVNULL,
                              timeout=RUN_SECONDS)
    return done.returncode


def explain(base, env, names, settings):
    """The JSON answers of the explain mode for the named queued files under these settings."""
    text = "".join("  %s = %s;\n" % item for item in sorted(settings.items()))
    with open(os.path.join(base, "data", "tarnquill.settings"), "w") as f:
        f.write("{\n" + text + "}\n")
    answers = os.path.join(base, "answers.json")
    code = run(["./tarnquill", "--mode", "x", "--json"] + names, base, env, answers)
    if code != 0:
        raise SystemExit("the explain run ended with exit code %d" % code)
    with open(answers) as f:
        return [json.loads(line) for line in f]


def ensure_programs(build):
    """Builds tarnquill and filter_bench in the build folder when filter_bench is missing, with
    the test suite turned on there (filter_bench belongs to it); says what failed otherwise."""
    programs = [os.path.join(build, p) for p in ("tarnquill", "filter_bench")]
    if all(os.path.isfile(p) for p in programs):
        return
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        raise SystemExit("%s is no build folder: make the release build first (see "
                         "bench/README.md)" % build)
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    steps = [["cmake", "-S", source, "-B", build, "-DBUILD_TESTING=ON"],
             ["cmake", "--build", build, "--target", "filter_bench", "tarnquill"]]
    for step in steps:
        print("tuning_table.py: " + " ".join(step), file=sys.stderr)
        if subprocess.run(step, stdout=sys.stderr).returncode != 0:
            raise SystemExit("could not build filter_bench in %s: it needs the test suite's "
                             "packages (GoogleTest, Google Benchmark; scripts/test.sh installs "
                             "them)" % build)
    for program in programs:
        if not os.path.isfile(program):
            raise SystemExit("%s is missing after the build (is Google Benchmark installed?)"
                             % program)


def is_spam(name):
    # filter_bench queues good and spam mail in turn: Queue/b<n>.msg is spam for an odd n.
    return int(os.path.basename(name)[1:-4]) % 2 == 1


def main():
    args = [a for a in sys.argv[1:] if a != "--keep"]
    keep = len(args) != len(sys.argv) - 1
    build = os.path.abspath(args[0] if args else "build/release")
    limit = int(args[1]) if len(args) > 1 else 3000
    ensure_programs(build)
    work = tempfile.mkdtemp(prefix="tuning-table.")
    base = os.path.join(work, "base")
    try:
        if run([os.path.join(build, "filter_bench"), "--write_mail=" + base], work,
               os.environ) != 0:
            raise SystemExit("filter_bench could not write the mail")
        os.symlink(os.path.join(build, "tarnquill"), os.path.join(base, "tarnquill"))
        env = dict(os.environ, TMPDIR=os.path.join(base, "tmp") + "/")
        with open(os.path.join(base, "requests")) as f:
            names = [line.split()[2] for line in f if " FILE " in line][:limit]
        if run(["./tarnquill", "--mode", "l", "-g", "Train/Good", "-s", "Train/Spam"], base,
               env, os.path.join(work, "learn.out")) != 0:
            raise SystemExit("learning failed (see %s)" % work)
        good = sum(1 for name in names if not is_spam(name))
        spam = len(names) - good
        print("| change | FP (of %d) | FN (of %d) |" % (good, spam))
        print("|---|---|---|")
        defaults = None
        for label, changes in ROWS:
            answers = explain(base, env, names, dict(BASE_SETTINGS, **changes))
            if defaults is None:
                defaults = answers
            fp = sum(1 for a in answers if not is_spam(a["file"]) and a["spam"])
            fn = sum(1 for a in answers if is_spam(a["file"]) and not a["spam"])
            print("| %s | %d | %d |" % (label, fp, fn))

        # What put good mail over the spam level at the defaults.
        added = collections.Counter()
        alone = collections.Counter()
        marked = [a for a in defaults if not is_spam(a["file"]) and a["spam"]]
        for answer in marked:
            # The sum before it was held within 0 ... 1: what taking one amount away leaves.
            total = answer["clamped"]["from"] if answer["clamped"] else answer["score"]
            for addition in answer["additions"] + answer["token_additions"]:
                if addition["amount"] <= 0:
                    continue
                added[addition["check"]] += 1
                if total - addition["amount"] < answer["spam_level"]:
                    alone[addition["check"]] += 1
        print()
        print("Good messages marked as spam at the defaults: %d" % len(marked))
        print("| check | added to | alone over the spam level |")
        print("|---|---|---|")
        for check, count in added.most_common():
            print("| %s | %d | %d |" % (check, count, alone[check]))
    finally:
        if keep:
            print("kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
