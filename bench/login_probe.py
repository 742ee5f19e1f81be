#!/usr/bin/env python3
"""Floods the Web administration's logins and session look-ups from many loopback addresses and
prints how a real administrator and a real session of the mail server fare meanwhile.

  bench/login_probe.py build/release/tarnquill tests/fixtures/base [goal ...]

The program runs in a temporary copy of the base folder, its CLI pointed at the browser tests'
stand-in for the mail server (tests/browser/cli_standin.py) on loopback, which runs in a process
of its own so that the flood's threads never hold up its answers. Goals (all by default):
  forms     12,000 addresses fetch the plain-HTTP login form in turn, over and over, while
            the administrator on 127.0.0.1 opens the form and posts the right password 3 s
            later, nine times;
  logins    1,000 never-seen addresses each keep a wrong HTTPS login in flight against a 0.5 s
            password check while the administrator (who logged in once before) logs in;
  known     a user without rights logs in once from 127.50.0.1, then keeps 4 wrong HTTPS
            logins in flight from there against a 0.5 s check, while an administrator logs in
            from never-seen addresses, one after the other; known10 the same with a 10 ms check;
  nets      2 networks x 16 addresses each keep a wrong HTTPS login in flight against a 0.5 s
            check, while an administrator logs in from never-seen addresses;
  wide      400 clients post wrong HTTPS logins from 4,000 /24 networks in turn (16 /16s,
            127.100-115.x.1) against a 0.5 s check, while an administrator logs in from
            never-seen networks (127.200.x.1), then from a known address (127.0.0.1);
  widest    1,200 clients post wrong HTTPS logins from 1,024 /24 networks in turn (64 /16s,
            127.100-163.0-15.1), more than the line behind holds, against a 0.5 s check, while
            an administrator logs in from never-seen networks (127.200.x.1) after 10 s, then
            from a known address (127.0.0.1), 5 times each;
  nets16    16 single-address /24 networks of one /16 (127.60.0-15.1) each keep a wrong HTTPS
            login in flight against a 1 s check, while an administrator logs in from never-seen
            /24 networks of that /16 (127.60.100+.1), 3 times; nets8x2 the same 16 posts from 8
            /24 networks x 2 addresses (127.61.0-7.1-2), the administrator from 127.61.100+.1;
  slow5     nets16 against a 5 s check, the administrator given 45 s, 4 times;
  wide4     4 /16 networks x 16 single-address /24 networks (127.70-73.0-15.1) each keep a wrong
            login in flight against a 2 s check, while an administrator logs in from never-seen
            /24 networks of the first of them (127.70.100+.1) 3 times, then from an empty /16
            (127.80.x.1) 3 times, given 60 s each; wide4late the same from 40 s on (in the
            flood's first seconds, no /24 of 127.70/16 has been answered yet, and a /24 that
            holds none finds no post there that it may take the place of);
  knownadmin  the administrator logs in once from 127.0.0.1, then logs in from there 5 times
            while nets16's flood (127.62.0-15.1) keeps its posts in flight against a 1 s check;
  challenges  24 clients from ever-new addresses each fetch a plain-HTTP form and post its
            challenge with an empty user name, over and over, for LOGIN_PROBE_SECONDS (200 by
            default), while the administrator's form, fetched before, waits to be posted at the
            end; the lines the program wrote and its memory are counted;
  setup     the CLI set-up path, each case with a program of its own: the filter's account
            answered "451 Server busy" or another service on the CLI port while a Master of another
            CLI (127.0.0.1:1006) posts; the account refused while a visitor on 127.0.0.1 names
            127.0.0.2:1007, or a CLI address with a NUL; whether the filter's CLI moved;
  setupflood  the account refused, 64 clients post wrong logins from ever-new addresses for
            LOGIN_PROBE_SECONDS (60 by default): the filter account's logins and the log lines;
  same16    16 clients each post from a never-seen /24 of 127.90/16 every time against a 1 s
            check while the administrator logs in from never-seen /24s there (127.90.250+.1);
            same16x2 with a 2 s check, same32 with 32 clients, trusted16 with 127.90.248.0/21
            in "httptrustednetworks";
  flood320  320 clients, 10 fixed addresses in each of 32 /16s (127.100-131), 0.5 s check; the
            administrator from a never-seen address of 127.100/16, then from 127.140/16;
            flood320trusted with both in "httptrustednetworks";
  sessions  made-up session ids from 5,000 addresses for 20 s against a fast mail server, while
            a real session of the mail server is asked for from 127.0.0.1 every half second;
  nat       the same from 127.0.0.1 alone (one NAT) over 64 connections at once, and nat1 over
            one: made-up ids and the real session.
Every loop is bounded in count and time. Nothing here asserts: the figures are read by a person.
"""
import multiprocessing
import os
import random
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
sys.path.insert(0, HERE)
import admin_probe  # noqa: E402  (the paths are set just above)
from admin_probe import free_port  # noqa: E402
from cli_standin import CLIStandIn  # noqa: E402

HOST = "127.0.0.1"
DOMAIN = "mail.example.test"  # the main domain of tests/fixtures/base
ADMIN = "postmaster@" + DOMAIN
PASSWORD = "tarnquill"
FILTER_ACCOUNT = "filter@" + DOMAIN
USER = "user@" + DOMAIN  # an account without rights
REAL_SESSION = "realsession"
CHECK_SECONDS = 0.5  # the mail server's time for a wrong password in "logins"


def exchange(port, source, request, tls=False, timeout=30.0):
    """The answer's bytes (to the close), or b"" when the connection failed."""
    try:
        s = socket.socket()
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect((HOST, port))
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            s = context.wrap_socket(s, server_hostname="localhost")
        s.sendall(request)
        answer = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
        s.close()
        return answer
    except OSError:
        return b""


def get(port, source, target):
    return exchange(port, source, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode())


def post(port, source, target, body, tls=False):
    request = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/x-www-form-"
               "urlencoded\r\nContent-Length: %d\r\n\r\n%s" % (target, len(body), body)).encode()
    return exchange(port, source, request, tls)


def status(answer):
    return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0


def address(i, base=1):
    """The i-th loopback address from 127.<base>.0.1 on, 250 to a /24."""
    return "127.%d.%d.%d" % (base + i // 62500, (i // 250) % 250, 1 + i % 250)


class Program(admin_probe.Program):
    """The program of admin_probe.py, its CLI pointed at the stand-in and HTTPS served beside
    plain HTTP."""

    def __init__(self, program, fixture, cli_port, extra=""):  # pylint: disable=super-init-not-called
        self.folder = tempfile.mkdtemp(prefix="tq-login-probe-")
        self.base = os.path.join(self.folder, "base")
        shutil.copytree(fixture, self.base)
        os.makedirs(os.path.join(self.base, "data"), exist_ok=True)
        self.port = free_port()
        with open(os.path.join(self.base, "data", "tarnquill.settings"), "w") as settings:
            settings.write('{ httplistenport = %d; cliip = 127.0.0.1; cliport = %d; useapop = NO; '
                           'cgaccount = "%s"; httpallowedmethods = 3; %s}\n'
                           % (self.port, cli_port, FILTER_ACCOUNT, extra))
        link = os.path.join(self.base, "tarnquill")
        os.symlink(os.path.abspath(program), link)
        # The templates the build installs beside the program.
        os.symlink(os.path.join(os.path.dirname(os.path.abspath(program)), "http"),
                   os.path.join(self.base, "http"))
        tmp = os.path.join(self.folder, "tmp")
        os.makedirs(tmp)
        self.process = subprocess.Popen([link], cwd=self.base,
                                        env=dict(os.environ, TMPDIR=tmp + "/"),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and admin_probe.get_version(self.port) is None:
            time.sleep(0.2)


def mail_server(check_seconds=CHECK_SECONDS, login=None, banner=None, host="127.0.0.1", port=0):
    answers = {"GetAccountRights " + FILTER_ACCOUNT: "201 (Master)",
               "Route " + ADMIN: '201 (LOCAL, "%s")' % ADMIN,
               "GetAccountRights " + ADMIN: "201 (Master)",
               "VerifyAccountPassword %s PASSWORD %s" % (ADMIN, PASSWORD): "200 OK",
               "Route " + USER: '201 (LOCAL, "%s")' % USER,
               "GetAccountRights " + USER: "201 ()",
               "VerifyAccountPassword %s PASSWORD %s" % (USER, PASSWORD): "200 OK",
               "GetWebUserSession " + REAL_SESSION: '201 {fullAccountName="%s";}' % ADMIN}

    def fallback(line):
        words = line.split(" ")
        if words[0] == "VerifyAccountPassword":
            time.sleep(check_seconds)
            return "515 incorrect password"
        if words[0] == "CreateWebUserSession":
            return "201 s%d" % random.randrange(1 << 30)
        if words[0] == "GetWebUserSession":
            return "512 unknown session"
        return None

    if banner is None:
        return CLIStandIn(answers, fallback, login, host=host, port=port)
    return CLIStandIn(answers, fallback, login, banner, host=host, port=port)


class StandInProcess:
    """mail_server(check_seconds) served by a process of its own: this process's interpreter
    lock, shared by hundreds of flooding threads, would otherwise delay its answers by seconds
    and the figures would measure the probe rather than the program."""

    def __init__(self, check_seconds=CHECK_SECONDS, **options):
        self._pipe, child = multiprocessing.get_context("fork").Pipe()
        self._process = multiprocessing.get_context("fork").Process(
            target=StandInProcess._serve, args=(child, check_seconds, options), daemon=True)
        self._process.start()
        self.port = self._pipe.recv()

    @staticmethod
    def _serve(pipe, check_seconds, options):
        cli = mail_server(check_seconds, **options)
        pipe.send(cli.port)
        while True:
            try:
                asked = pipe.recv()
            except EOFError:
                return
            if asked != "received":
                return
            pipe.send(cli.received())

    def received(self):
        self._pipe.send("received")
        return self._pipe.recv()

    def close(self):
        try:
            self._pipe.send("close")
        except OSError:
            pass
        self._process.join(timeout=10)
        if self._process.is_alive():
            self._process.kill()


def field(page, name):
    found = re.search(rb'name="%s" value="([^"]*)"' % name.encode(), page)
    return found.group(1).decode() if found else ""


def plain_login(port, source="127.0.0.1", wait=0.0):
    """Opens the form, waits, posts the right password enciphered as the browser does."""
    page = get(port, source, "/login")
    key, modulus, challenge, keytime = (field(page, n) for n in ("pk_key", "pk_mod", "pk_data",
                                                                "pk_time"))
    if not modulus:
        return "no form"
    time.sleep(wait)
    public = rsa.RSAPublicNumbers(int(key, 16), int(modulus, 16)).public_key()
    block = public.encrypt((challenge + " " + PASSWORD).encode(),
                           padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), None))
    auth = block.hex().rjust(len(modulus), "0")
    answer = post(port, source, "/login", "login=1&username=%s&pk_time=%s&auth=%s"
                  % (ADMIN.replace("@", "%40"), keytime, auth))
    if status(answer) == 303:
        return "in"
    return "expired" if b"expired" in answer else "refused %d" % status(answer)


def forms(program, cli):
    stop = threading.Event()
    fetched = [0]

    def flood(first):
        i = first
        while not stop.is_set():
            get(program.port, address(i % 12000, 10), "/login")
            fetched[0] += 1
            i += 8

    threads = [threading.Thread(target=flood, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    results = []
    while len(results) < 9:
        results.append(plain_login(program.port, wait=3.0))
    stop.set()
    for t in threads:
        t.join()
    print("forms: %d forms fetched by 12,000 addresses in turn; administrator's logins 3 s after "
          "the form: %s" % (fetched[0], ", ".join(results)))


def logins(program, cli):
    https_login = ("login=1&username=%s&password=%s" % (ADMIN.replace("@", "%40"), PASSWORD))
    first = post(program.port, "127.0.0.1", "/login", https_login, tls=True)  # a known address
    stop = threading.Event()
    counts = {}
    lock = threading.Lock()

    def attacker(i):
        source = address(i, 20)
        while not stop.is_set():
            code = status(post(program.port, source, "/login",
                               "login=1&username=%s&password=wrong%d" % (ADMIN.replace("@", "%40"), i),
                               tls=True))
            with lock:
                counts[code] = counts.get(code, 0) + 1

    threads = [threading.Thread(target=attacker, args=(i,)) for i in range(1000)]
    for t in threads:
        t.start()
    time.sleep(5)
    times = []
    for _ in range(3):
        # Timed by another process: this one's threads share one interpreter lock.
        timed = subprocess.run(
            ["curl", "-k", "-s", "-o", "/dev/null", "--max-time", "60", "--interface", "127.0.0.1",
             "-w", "%{http_code} %{time_total}", "-d", https_login,
             "https://127.0.0.1:%d/login" % program.port],
            capture_output=True, text=True, check=False).stdout.split()
        times.append("%.1f s (%s)" % (float(timed[1]), timed[0]) if len(timed) == 2 else "failed")
    stop.set()
    for t in threads:
        t.join(timeout=60)
    print("logins: first login %d; administrator during the flood: %s; attackers' answers %s"
          % (status(first), ", ".join(times), counts))


def https_login(account, password):
    return "login=1&username=%s&password=%s" % (account.replace("@", "%40"), password)


def timed_login(port, source, body, limit=30):
    """An HTTPS login by curl from source (another process: this one's threads share one
    interpreter lock): "303 in 0.2 s", or what went wrong."""
    timed = subprocess.run(
        ["curl", "-k", "-s", "-o", "/dev/null", "--max-time", str(limit), "--interface", source,
         "-w", "%{http_code} %{time_total}", "-d", body, "https://127.0.0.1:%d/login" % port],
        capture_output=True, text=True, check=False).stdout.split()
    return (int(timed[0]), float(timed[1])) if len(timed) == 2 else (0, float(limit))


def flood_and_admin(program, label, attackers, tries=5, fresh=lambda i: "127.0.0.%d" % (100 + i),
                    known_tries=0, warmup=3, limit=30):
    """Runs the attackers (each a function looping until the event is set) and logs the
    administrator in from never-seen addresses meanwhile (from warmup seconds on), one after the
    other, then known_tries times from 127.0.0.1 (known once it logged in before)."""
    stop = threading.Event()
    counts = {}
    lock = threading.Lock()

    def count(code):
        with lock:
            counts[code] = counts.get(code, 0) + 1

    threads = [threading.Thread(target=a, args=(stop, count)) for a in attackers]
    for t in threads:
        t.start()
    time.sleep(warmup)
    results = []
    for i in range(tries):
        results.append(timed_login(program.port, fresh(i), https_login(ADMIN, PASSWORD), limit))
    known_results = [timed_login(program.port, HOST, https_login(ADMIN, PASSWORD), limit)
                     for _ in range(known_tries)]
    stop.set()
    for t in threads:
        t.join(timeout=60)
    logged = [seconds for code, seconds in results if code == 303]
    print("%s: administrator from never-seen addresses logged in %d of %d (%s); attackers' "
          "answers %s" % (label, len(logged), tries,
                          ", ".join("%d in %.2f s" % r for r in results), counts))
    if known_results:
        print("%s: administrator from its known address: %s"
              % (label, ", ".join("%d in %.2f s" % r for r in known_results)))
    refused = [line for line in program.lines if "answered 503 in the last minute" in line]
    if refused:
        print("%s: %d log lines about refused login posts, the last: %s"
              % (label, len(refused), refused[-1]))
    mine = [line for line in refused if ".0/24 " in line and any(
        line.split(" from ")[1].startswith(fresh(i).rsplit(".", 1)[0] + ".0/24") for i in range(tries))]
    for line in mine:
        print("%s: %s" % (label, line))


def wrong_poster(port, source, account, n):
    def attack(stop, count):
        i = 0
        while not stop.is_set():
            count(status(post(port, source, "/login", https_login(account, "wrong%d-%d" % (n, i)),
                              tls=True)))
            i += 1
    return attack


def known(program, cli, label="known"):
    first = status(post(program.port, "127.50.0.1", "/login", https_login(USER, PASSWORD),
                        tls=True))
    print("%s: the user's first login %d" % (label, first))
    flood_and_admin(program, label,
                    [wrong_poster(program.port, "127.50.0.1", USER, n) for n in range(4)])


def nets(program, cli):
    flood_and_admin(program, "nets",
                    [wrong_poster(program.port, "127.60.%d.%d" % (n // 16, 1 + n % 16), ADMIN, n)
                     for n in range(32)])


def wide_poster(port, first, step, wides=16, per=250):
    """Wrong posts from the /24 networks 127.100.0.1 on in turn, per of each of wides /16s (by
    default the 4,000 of 127.100.0.1 to 127.115.249.1)."""
    def attack(stop, count):
        k = first
        while not stop.is_set():
            net = k % (wides * per)
            source = "127.%d.%d.1" % (100 + net // per, net % per)
            count(status(post(port, source, "/login", https_login(ADMIN, "wrong%d" % k), tls=True)))
            k += step
    return attack


def wide(program, cli):
    first = status(post(program.port, HOST, "/login", https_login(ADMIN, PASSWORD), tls=True))
    print("wide: the administrator's first login from %s %d" % (HOST, first))
    flood_and_admin(program, "wide", [wide_poster(program.port, t, 400) for t in range(400)],
                    fresh=lambda i: "127.200.%d.1" % i, known_tries=3)


def challenges(program, cli):
    seconds = float(os.environ.get("LOGIN_PROBE_SECONDS", "200"))
    page = get(program.port, "127.0.0.1", "/login")
    mine = {n: field(page, n) for n in ("pk_key", "pk_mod", "pk_data", "pk_time")}
    public = rsa.RSAPublicNumbers(int(mine["pk_key"], 16), int(mine["pk_mod"], 16)).public_key()
    oaep = padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), None)
    stop = threading.Event()
    posted = [0]
    lines_before = len(program.lines)
    rss_before = admin_probe.rss_kib(program.process.pid)

    def attacker(t):
        n = 0
        while not stop.is_set():
            source = address(t * 100000 + n, 70)
            n += 1
            form = get(program.port, source, "/login")
            challenge, keytime = field(form, "pk_data"), field(form, "pk_time")
            if not challenge:
                continue
            auth = public.encrypt((challenge + " x").encode(), oaep).hex()
            post(program.port, source, "/login", "login=1&username=&pk_time=%s&auth=%s"
                 % (keytime, auth.rjust(len(mine["pk_mod"]), "0")))
            posted[0] += 1

    threads = [threading.Thread(target=attacker, args=(t,)) for t in range(24)]
    start = time.monotonic()
    for t in threads:
        t.start()
    peak = rss_before
    while time.monotonic() - start < seconds:
        time.sleep(1)
        peak = max(peak, admin_probe.rss_kib(program.process.pid))
    stop.set()
    for t in threads:
        t.join(timeout=60)
    elapsed = time.monotonic() - start
    time.sleep(1)
    lines = len(program.lines) - lines_before
    auth = public.encrypt((mine["pk_data"] + " " + PASSWORD).encode(), oaep).hex()
    answer = post(program.port, "127.0.0.1", "/login", "login=1&username=%s&pk_time=%s&auth=%s"
                  % (ADMIN.replace("@", "%40"), mine["pk_time"], auth.rjust(len(mine["pk_mod"]), "0")))
    result = "in" if status(answer) == 303 else (
        "expired" if b"expired" in answer else "refused %d" % status(answer))
    print("challenges: %d posts with an empty name in %.0f s (%.0f a second) from ever-new "
          "addresses; the administrator's form, %.0f s old: %s; %d log lines written; RSS %d MiB "
          "before, %d MiB at most" % (posted[0], elapsed, posted[0] / elapsed, elapsed + 1, result,
                                      lines, rss_before // 1024, peak // 1024))


def lookups(cli):
    return sum(1 for line in cli.received() if line.startswith("GetWebUserSession "))


def session_flood(program, cli, sources, threads=64, seconds=20):
    stop = threading.Event()

    def attacker(t):
        n = 0
        while not stop.is_set():
            get(program.port, sources(t, n), "/Session/fake%d-%d/general" % (t, n))
            n += 1

    before = lookups(cli)
    clients = [threading.Thread(target=attacker, args=(t,)) for t in range(threads)]
    start = time.monotonic()
    for t in clients:
        t.start()
    time.sleep(2)
    taken = None
    asked = time.monotonic()
    while time.monotonic() - start < seconds:
        if status(get(program.port, "127.0.0.1", "/Session/%s/general" % REAL_SESSION)) == 200:
            taken = time.monotonic() - asked
            break
        time.sleep(0.5)
    while time.monotonic() - start < seconds:
        time.sleep(0.2)
    stop.set()
    for t in clients:
        t.join(timeout=60)
    elapsed = time.monotonic() - start
    count = lookups(cli) - before - (1 if taken is not None else 0)
    return count, elapsed, taken


def sessions(program, cli):
    count, elapsed, taken = session_flood(program, cli,
                                          lambda t, n: address((t * 997 + n * 64) % 5000, 30))
    print("sessions: %d look-ups of made-up ids in %.0f s (%.1f a second) from 5,000 addresses; "
          "real session taken over after %s" % (count, elapsed, count / elapsed,
                                               "%.1f s" % taken if taken is not None else "never"))


def nat(program, cli, threads=64):
    count, elapsed, taken = session_flood(program, cli, lambda t, n: "127.0.0.1", threads)
    print("nat: %d look-ups of made-up ids in %.0f s from 127.0.0.1 over %d connections at once; "
          "real session from the same address taken over after %s"
          % (count, elapsed, threads, "%.1f s" % taken if taken is not None else "never"))


def nat1(program, cli):
    nat(program, cli, 1)


def widest(program, cli):
    first = status(post(program.port, HOST, "/login", https_login(ADMIN, PASSWORD), tls=True))
    print("widest: the administrator's first login from %s %d" % (HOST, first))
    flood_and_admin(program, "widest",
                    [wide_poster(program.port, t, 1200, wides=64, per=16) for t in range(1200)],
                    fresh=lambda i: "127.200.%d.1" % i, known_tries=5, warmup=10)


def known10(program, cli):
    known(program, cli, "known10")


def one_wide_flood(program, second, per_net=1, nets=16):
    """Posters of a /16: nets /24 networks of per_net addresses each, one post in flight each."""
    return [wrong_poster(program.port, "127.%d.%d.%d" % (second, n // per_net, 1 + n % per_net),
                         ADMIN, n) for n in range(nets * per_net)]


def nets16(program, cli, label="nets16", tries=3, limit=30):
    flood_and_admin(program, label, one_wide_flood(program, 60), tries=tries,
                    fresh=lambda i: "127.60.%d.1" % (100 + i), limit=limit)


def nets8x2(program, cli):
    flood_and_admin(program, "nets8x2", one_wide_flood(program, 61, per_net=2, nets=8), tries=3,
                    fresh=lambda i: "127.61.%d.1" % (100 + i))


def slow5(program, cli):
    nets16(program, cli, "slow5", tries=4, limit=45)


def wide4(program, cli, label="wide4", warmup=6):
    attackers = []
    for second in range(70, 74):
        attackers += one_wide_flood(program, second)
    flood_and_admin(program, label + " (first 3 inside 127.70/16, last 3 from 127.80/16)",
                    attackers, tries=6, warmup=warmup, limit=60,
                    fresh=lambda i: "127.70.%d.1" % (100 + i) if i < 3 else "127.80.%d.1" % i)


def wide4late(program, cli):
    wide4(program, cli, "wide4late", warmup=40)


def knownadmin(program, cli):
    first = status(post(program.port, HOST, "/login", https_login(ADMIN, PASSWORD), tls=True))
    print("knownadmin: the administrator's first login from %s %d" % (HOST, first))
    flood_and_admin(program, "knownadmin", one_wide_flood(program, 62), tries=0, known_tries=5)


# ---- The CLI set-up path and the order of the line behind (round ten) ----------------------

OTHER_CLI = ("127.0.0.1", 1006)  # a Master's CLI of the visitor's, on a port below 1024
LOOPBACK_CLI = ("127.0.0.2", 1007)  # the same on another loopback address


def filter_login(refusal):
    """A stand-in login that answers the filter's own account with refusal and takes the
    administrator's password."""
    def login(user, password):
        if user == FILTER_ACCOUNT:
            return refusal
        return "200 OK" if password == PASSWORD else "515 incorrect password"
    return login


def foreign_service():
    """Another service on the CLI's port: greets as a mail relay and answers 500 to every line."""
    listener = socket.create_server((HOST, 0))

    def serve(connection):
        with connection:
            try:
                connection.sendall(b"220 mx.example.test ESMTP ready\r\n")
                for _ in connection.makefile("rb"):
                    connection.sendall(b"500 5.5.1 command unrecognized\r\n")
            except OSError:
                pass

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener


def settings_text(program):
    with open(os.path.join(program.base, "data", "tarnquill.settings"), "rb") as settings:
        return settings.read()


def setup_post(program, source, fields):
    body = https_login(ADMIN, PASSWORD) + "".join("&%s=%s" % item for item in fields)
    answer = post(program.port, source, "/login", body, tls=True)
    text = answer.decode("utf-8", "replace")
    for words in ("can be set only", "Invalid IP", "(CLI) cannot be reached",
                  "neither took nor refused", "not set up"):
        if words in text:
            return "%d \"...%s...\"" % (status(answer), words)
    return "%d" % status(answer)


def moved(program, before):
    after = settings_text(program)
    if after == before:
        return "nothing moved"
    found = [re.search(rb"%s = ([^;]*);" % key, after) for key in (b"cliip", b"cliport")]
    shown = [m.group(1).decode("utf-8", "replace").replace("\0", "\\0") if m else "?"
             for m in found]
    return "the filter's CLI moved to %s:%s" % tuple(shown)


def other_cli(host, port):
    try:
        return StandInProcess(login=filter_login("200 OK"), host=host, port=port)
    except (OSError, EOFError):
        return None


def setup_case(label, program_path, fixture, configured_options, fields, source=HOST,
               foreign=False):
    """The filter's CLI as configured_options say (or another service), a Master's CLI of the
    visitor's at OTHER_CLI and LOOPBACK_CLI; one set-up post from source with fields."""
    service = foreign_service() if foreign else None
    cli = None if foreign else StandInProcess(**configured_options)
    port = service.getsockname()[1] if foreign else cli.port
    others = [other_cli(*OTHER_CLI), other_cli(*LOOPBACK_CLI)]
    program = Program(program_path, fixture, port)
    try:
        before = settings_text(program)
        fields = [(name, value.replace("CONFIGURED", str(port))) for name, value in fields]
        answer = setup_post(program, source, fields)
        time.sleep(0.5)
        raw = [line for line in program.lines if "\0" in line]
        print("%s: answer %s; %s; %d log lines with a NUL" % (label, answer, moved(program, before),
                                                            len(raw)))
    finally:
        program.stop()
        for other in others:
            if other is not None:
                other.close()
        if cli is not None:
            cli.close()
        if service is not None:
            service.close()


def setup_paths(program_path, fixture):
    other = [("cliip", OTHER_CLI[0]), ("cliport", str(OTHER_CLI[1]))]
    setup_case("setup busy: the filter's pass answered 451, a Master of another CLI posts",
               program_path, fixture, {"login": filter_login("451 Server busy, try later")}, other)
    setup_case("setup foreign: another service greets 220 ESMTP, a Master of another CLI posts",
               program_path, fixture, {}, other, foreign=True)
    refused = {"login": filter_login("515 incorrect password")}
    setup_case("setup address: account refused, a visitor on 127.0.0.1 names 127.0.0.2:1007",
               program_path, fixture, refused,
               [("cliip", LOOPBACK_CLI[0]), ("cliport", str(LOOPBACK_CLI[1]))])
    setup_case("setup nul: account refused, cliip 127.0.0.1 with a NUL", program_path, fixture,
               refused, [("cliip", "127.0.0.1%00x"), ("cliport", "CONFIGURED")])


def setup_flood(program_path, fixture):
    """The account refused; 64 clients post wrong HTTPS logins from ever-new addresses for
    LOGIN_PROBE_SECONDS (60 by default): logins of the filter's account at the CLI a second, and
    the program's log lines."""
    seconds = float(os.environ.get("LOGIN_PROBE_SECONDS", "60"))
    cli = StandInProcess(0.0, login=filter_login("515 incorrect password"))
    program = Program(program_path, fixture, cli.port)
    try:
        stop = threading.Event()
        posted = [0]
        lines_before = len(program.lines)
        own_before = cli.received().count("user " + FILTER_ACCOUNT)

        def attacker(t):
            n = 0
            while not stop.is_set():
                post(program.port, address(t * 100000 + n, 80), "/login",
                     https_login(ADMIN, "wrong%d" % n), tls=True)
                posted[0] += 1
                n += 1

        threads = [threading.Thread(target=attacker, args=(t,)) for t in range(64)]
        start = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join(timeout=60)
        elapsed = time.monotonic() - start
        own = cli.received().count("user " + FILTER_ACCOUNT) - own_before
        lines = len(program.lines) - lines_before
        print("setup flood: %d posts in %.0f s from ever-new addresses; %d logins of the filter's "
              "account (%.1f a second); %d log lines (%.0f a minute)"
              % (posted[0], elapsed, own, own / elapsed, lines, lines * 60 / elapsed))
    finally:
        program.stop()
        cli.close()


def new_net_poster(port, wide, first, step, used):
    """Wrong posts, each from a /24 of 127.<wide>/16 not used before (third bytes below 200)."""
    def attack(stop, count):
        k = first
        while not stop.is_set():
            source = "127.%d.%d.%d" % (wide, k % 200, 1 + k // 200)
            count(status(post(port, source, "/login", https_login(ADMIN, "wrong%d" % k), tls=True)))
            k += step
    return attack


def same16(program, cli, label="same16", posters=16, tries=3, limit=90):
    flood_and_admin(program, label, [new_net_poster(program.port, 90, t, posters, None)
                                     for t in range(posters)],
                    tries=tries, fresh=lambda i: "127.90.%d.1" % (250 + i), limit=limit)


def same16x2(program, cli):
    same16(program, cli, "same16x2")


def same32(program, cli):
    same16(program, cli, "same32", posters=32, limit=120)


def trusted16(program, cli):
    same16(program, cli, "trusted16 (127.90.248.0/21 trusted)")


def flood320(program, cli, label="flood320"):
    """320 posters, 10 fixed addresses in each of 32 /16s (127.100-131), 0.5 s check; the
    administrator from a never-seen address inside 127.100/16, then twice from an empty /16."""
    attackers = []
    for wide in range(100, 132):
        attackers += [wrong_poster(program.port, "127.%d.%d.1" % (wide, n), ADMIN, wide * 10 + n)
                      for n in range(10)]
    flood_and_admin(program, label + " (first inside 127.100/16, then 2 from 127.140/16)",
                    attackers, tries=3, warmup=10, limit=150,
                    fresh=lambda i: "127.100.%d.1" % (200 + i) if i < 1 else "127.140.%d.1" % i)


def flood320trusted(program, cli):
    flood320(program, cli, "flood320trusted (127.100.200.0/24 and 127.140.0.0/16 trusted)")


GOALS = {"forms": forms, "logins": logins, "known": known, "known10": known10, "nets": nets,
         "wide": wide, "widest": widest, "challenges": challenges, "sessions": sessions, "nat": nat,
         "nat1": nat1, "nets16": nets16, "nets8x2": nets8x2, "slow5": slow5, "wide4": wide4,
         "wide4late": wide4late, "knownadmin": knownadmin, "same16": same16,
         "same16x2": same16x2, "same32": same32, "trusted16": trusted16, "flood320": flood320,
         "flood320trusted": flood320trusted}
# Goals that run their own programs and stand-ins.
OWN_RUNS = {"setup": setup_paths, "setupflood": setup_flood}
# Settings a goal adds.
EXTRA = {"trusted16": "httptrustednetworks = \"127.90.248.0/21\"; ",
         "flood320trusted": "httptrustednetworks = \"127.100.200.0/24, 127.140.0.0/16\"; "}
# The password check of a goal, when not CHECK_SECONDS.
CHECKS = {"known10": 0.01, "nets16": 1.0, "nets8x2": 1.0, "slow5": 5.0, "wide4": 2.0,
          "wide4late": 2.0, "knownadmin": 1.0, "same16": 1.0, "same16x2": 2.0, "same32": 1.0,
          "trusted16": 1.0}


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
    for goal in sys.argv[3:] or list(GOALS) + list(OWN_RUNS):
        if goal in OWN_RUNS:
            OWN_RUNS[goal](sys.argv[1], sys.argv[2])
            continue
        cli = StandInProcess(CHECKS.get(goal, CHECK_SECONDS))
        program = Program(sys.argv[1], sys.argv[2], cli.port, EXTRA.get(goal, ""))
        try:
            GOALS[goal](program, cli)
        finally:
            program.stop()
            cli.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
