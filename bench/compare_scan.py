#!/usr/bin/env python3
# Before/after check for changes that must not change what the filter answers: an old and a new
# build of the program learn and then scan the same generated mail (plain, HTML, quoted-printable
# and base64 parts, look-alike drug names, links, the test string) in two identical copies of the
# fixture base directory, first with empty lists and then with filled lists and the token white
# list on, and once more with the debug and scoring-value lines logged. Every output line (times
# of processing masked) and every queued file must be the same.
#
#   bench/compare_scan.py OLD/tarnquill NEW/tarnquill tests/fixtures/base /tmp/compare [messages]
#
# Exits 0 and prints SAME when nothing differs; otherwise prints the first differences.
import os, random, shutil, sqlite3, subprocess, sys, re

old, new, fixture, work = (os.path.abspath(a) for a in sys.argv[1:5])
N = int(sys.argv[5]) if len(sys.argv) > 5 else 1500
rnd = random.Random(5)
syll = ["ba","ke","lo","mi","nu","ra","se","ti","vo","za","st","tr","ch","ng","pr","sh"]
vocab = ["the","and","viagra","vanilla","somalia","china's","capitalists","climatologists","v-i-a-g-r-a",
         "c1alis","cialis","propecia","soma","free","click","here","invoice","meeting","Friday",
         "Price","FREE!!","$100","money$","!win","unsubscribe","http://www.example.com/x?y=1",
         "mailto:someone@example.net","caf\xe9","na\xefve","1pt","#fffffe","3px"]
for i in range(3000):
    w = "".join(rnd.choice(syll) for _ in range(rnd.randint(2, 4)))
    if rnd.random() < 0.1: w = w.capitalize()
    vocab.append(w)
weights = [1.0 / (r + 1) for r in range(len(vocab))]

def words(n):
    return " ".join(rnd.choices(vocab, weights, k=n))

def text(lines):
    return "\n".join(words(rnd.randint(3, 12)) for _ in range(lines)) + "\n"

senders = ["alice@example.org", "news@lists.example.com", "spammer@bad.example", "bob@mail.example.test",
           "x@sub.domain.example.net", "friend@partner.example", "promo@shop.example"]

def message(n):
    frm = rnd.choice(senders)
    h = [f"Return-Path: <{frm}>",
         f"Received: from h{n}.example.net (h{n}.example.net [192.0.2.{n % 250 + 1}])\n\tby mx.example.org with ESMTP id {n}; Mon, 1 Jan 2024 12:00:00 +0000",
         f"From: \"{words(2)}\" <{frm}>", "To: bob@mail.example.test",
         f"Subject: {words(rnd.randint(1, 8))}", f"Date: Mon, {1 + n % 28} Jan 2024 12:00:00 +0100",
         f"Message-ID: <{n}.{rnd.randint(1, 10**9)}@example.com>"]
    if rnd.random() < 0.3:
        h.append(f"In-Reply-To: <{rnd.randint(1, 50)}.1@example.com>")
    if rnd.random() < 0.2:
        h.append("List-Id: Example <example.lists.example.com>")
    h.append("MIME-Version: 1.0")
    kind = rnd.random()
    if kind < 0.5:
        h.append("Content-Type: text/plain; charset=iso-8859-1")
        body = text(rnd.randint(2, 40))
    elif kind < 0.8:
        b = "b" + str(n)
        h.append(f"Content-Type: multipart/alternative; boundary=\"{b}\"")
        html = "<html><head><title>" + words(3) + "</title><style>p{color:red}</style></head><body bgcolor=\"#ffffff\">\n"
        for _ in range(rnd.randint(2, 20)):
            html += f"<p style=\"color:#333\">{words(8)} <a href=\"http://click.example.com/{rnd.randint(1,999)}\">{words(2)}</a> &amp; &nbsp;</p>\n"
        if rnd.random() < 0.2: html += "<font color=white>" + words(4) + "</font>\n<!-- " + words(3) + " -->\n"
        html += "</body></html>\n"
        body = (f"--{b}\nContent-Type: text/plain\n\n{text(5)}\n--{b}\nContent-Type: text/html; charset=utf-8\n"
                f"Content-Transfer-Encoding: quoted-printable\n\n" + html.replace("=", "=3D") + f"\n--{b}--\n")
    else:
        import base64
        h.append("Content-Type: text/plain; charset=utf-8")
        h.append("Content-Transfer-Encoding: base64")
        raw = text(rnd.randint(2, 20)).encode("latin-1")
        enc = base64.b64encode(raw).decode()
        body = "\n".join(enc[i:i + 76] for i in range(0, len(enc), 76)) + "\n"
    if rnd.random() < 0.01:
        body += "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n"
    return "\n".join(h) + "\n\n" + body

envelopes = ["P I 20250602101500 <{f}>\nR W 1 <bob@mail.example.test>\nS SMTP [198.51.100.23]\n\n",
             "P I 20250602101500 <{f}>\nR W 1 <bob@mail.example.test>\nR W 2 <postmaster@mail.example.test>\nS SMTP [198.51.100.23]\n\n",
             "P I 20250602101500 <{f}>\nR W 1 <someone@elsewhere.example>\nS SMTP [127.0.0.1]\nS AUTH bob@mail.example.test\n\n"]

def build(base):
    shutil.copytree(fixture, base)
    for d in ["Train/Good", "Train/Spam", "tmp"]:
        os.makedirs(os.path.join(base, d), exist_ok=True)

if os.path.exists(work): shutil.rmtree(work)
os.makedirs(work)
A, B = os.path.join(work, "old"), os.path.join(work, "new")
build(A)
for n in range(600):
    p = os.path.join(A, "Train/Good" if n % 2 == 0 else "Train/Spam", str(n))
    open(p, "w", encoding="latin-1").write(message(n))
for n in range(N):
    m = message(10000 + n)
    frm = re.search(r"Return-Path: <([^>]*)>", m).group(1)
    env = rnd.choice(envelopes).format(f=frm)
    open(os.path.join(A, "Queue", f"q{n}.msg"), "w", encoding="latin-1").write(env + m)
shutil.copytree(A, B)

def run(program, base, args, requests=None):
    link = os.path.join(base, "tarnquill")
    if not os.path.exists(link): os.symlink(program, link)
    env = dict(os.environ, TMPDIR=os.path.join(base, "tmp/"))
    p = subprocess.run([link] + args, cwd=base, input=requests, capture_output=True, env=env, timeout=600)
    return p.stdout.decode("latin-1").splitlines()

norm = [(re.compile(r"\d+ ?ms"), "N ms"), (re.compile(r"\d+(\.\d+)? ?msgs?/s"), "N msg/s"),
        (re.compile(r"tq-base-\w+|/tmp/\S+/(old|new)"), "BASE"), (re.compile(r"(old|new)/"), "X/")]
# Written by the Web server's own thread as it starts (or finds its port taken by another
# program on the machine), so its place among the main thread's lines varies from run to run: it
# is compared at the end, where it must still appear.
unordered = ["Httpd: Starting on port", "Httpd: Unable to listen on port",
             "Httpd: will try again in"]
def normal(lines):
    out, moved = [], []
    for l in lines:
        # Made when the Web server first needs it, at no fixed point of the output.
        if "Made the HTTPS certificate" in l: continue
        # Written by the definition updater's thread a fixed time after the start: among the
        # requests, or not at all, as the run's length on the machine decides.
        if "Downloader: Starting definition updater in" in l: continue
        # The descriptor limit of the machine, which older builds do not log.
        if "Filter: Open files limit: " in l: continue
        for r, s in norm: l = r.sub(s, l)
        (moved if any(u in l for u in unordered) else out).append(l)
    return out + sorted(moved)

def compare(what, a, b):
    a, b = normal(a), normal(b)
    if a == b:
        print(f"{what}: {len(a)} lines identical")
        return True
    import difflib
    print(f"{what}: DIFFERENT")
    for l in list(difflib.unified_diff(a, b, lineterm=""))[:40]: print(l)
    return False

ok = True
ok &= compare("learn", run(old, A, ["--mode", "l", "-g", A + "/Train/Good", "-s", A + "/Train/Spam"]),
              run(new, B, ["--mode", "l", "-g", B + "/Train/Good", "-s", B + "/Train/Spam"]))
req = "1 INTF 3\n" + "".join(f"{n + 2} FILE Queue/q{n}.msg\n" for n in range(N))
ok &= compare("scan, empty lists", run(old, A, [], req.encode()), run(new, B, [], req.encode()))

def fill(base):
    db = sqlite3.connect(os.path.join(base, "data/tarnquill.sqlite"))
    db.execute("INSERT OR IGNORE INTO entities (user,domain) VALUES('', '')")
    db.execute("INSERT OR IGNORE INTO entities (user,domain) VALUES('bob', 'mail.example.test')")
    g = db.execute("SELECT id FROM entities WHERE user='' AND domain=''").fetchone()[0]
    u = db.execute("SELECT id FROM entities WHERE user='bob'").fetchone()[0]
    db.execute("INSERT OR IGNORE INTO lists VALUES(?, 256, 'partner.example', NULL)", (g,))
    db.execute("INSERT OR IGNORE INTO lists VALUES(?, 257, 'spammer@bad.example', NULL)", (g,))
    db.execute("INSERT OR IGNORE INTO lists VALUES(?, 256, 'domain.example.net', NULL)", (u,))
    db.execute("INSERT OR IGNORE INTO lists VALUES(?, 257, 'shop.example', NULL)", (u,))
    db.execute("INSERT OR IGNORE INTO lists VALUES(?, 512, 'invoice', NULL)", (g,))
    db.execute("INSERT OR REPLACE INTO entities_flags VALUES(?, 3)", (u,))
    db.commit()
    db.close()
for base in (A, B):
    fill(base)
    with open(os.path.join(base, "data/tarnquill.settings"), "w") as f:
        f.write("{ m_usetokenwhiteandblacklist = YES; m_globalwhite = YES; }\n")
ok &= compare("scan, lists filled", run(old, A, [], req.encode()), run(new, B, [], req.encode()))
# The same with every token's score and the scoring values in the log.
for base in (A, B):
    with open(os.path.join(base, "data/tarnquill.settings"), "w") as f:
        f.write("{ m_usetokenwhiteandblacklist = YES; m_globalwhite = YES; log_debug = YES;"
                " log_scoringvalues = YES; }\n")
ok &= compare("scan, lists filled, debug log", run(old, A, [], req.encode()),
              run(new, B, [], req.encode()))
for n in range(N):
    qa = open(os.path.join(A, "Queue", f"q{n}.msg"), "rb").read()
    qb = open(os.path.join(B, "Queue", f"q{n}.msg"), "rb").read()
    if qa != qb:
        print("queue file differs:", n); ok = False; break
print("SAME" if ok else "DIFFERENT")
sys.exit(0 if ok else 1)
