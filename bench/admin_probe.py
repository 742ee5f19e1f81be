#!/usr/bin/env python3
"""Attacks the Web administration of the real program on loopback and prints what it measures.

  bench/admin_probe.py build/release/tarnquill tests/fixtures/base [goal ...]

The program runs in a temporary copy of the base folder, its administration on a free loopback
port. Each goal is one attack of the kind a visitor without a login can make; the clients come
from several loopback addresses (127.0.0.x), every loop is bounded in count and time, and the
program is stopped at the end. Goals: slowbody, longhead, upload, login, slowhead, tlsflood
(all by default). Nothing here asserts: the figures are read by a person and compared with the goals.
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def connect(port, source, timeout=10.0):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((HOST, port))
    return s


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def folder_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def get_version(port, source="127.0.0.250"):
    """Seconds until the answer of GET /version from another address, or None."""
    start = time.monotonic()
    try:
        with connect(port, source, timeout=60) as s:
            s.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                answer += piece
        return time.monotonic() - start if b"Tarnquill" in answer else None
    except OSError:
        return None


class Program:
    def __init__(self, program, fixture, methods=1):
        self.folder = tempfile.mkdtemp(prefix="tq-probe-")
        self.base = os.path.join(self.folder, "base")
        shutil.copytree(fixture, self.base)
        self.tmp = os.path.join(self.folder, "tmp")
        os.makedirs(self.tmp)
        os.makedirs(os.path.join(self.base, "data"), exist_ok=True)
        self.port = free_port()
        with open(os.path.join(self.base, "data", "tarnquill.settings"), "w") as settings:
            # No CLI listens on port 1: a login is refused at once, as a wrong password is.
            # Methods: 1 plain HTTP, 3 HTTPS beside it (with the certificate the program makes).
            settings.write("{ httplistenport = %d; cliport = 1; httpallowedmethods = %d; }\n"
                           % (self.port, methods))
        link = os.path.join(self.base, "tarnquill")
        os.symlink(os.path.abspath(program), link)
        env = dict(os.environ, TMPDIR=self.tmp + "/")
        self.process = subprocess.Popen([link], cwd=self.base, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and get_version(self.port, "127.0.0.249") is None:
            time.sleep(0.2)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.decode(errors="replace").rstrip())

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
        shutil.rmtree(self.folder, ignore_errors=True)


def slow_bodies(program):
    """64 slow bodies from 4 addresses, one byte every 5 s."""
    port = program.port
    head = (b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n")
    clients = []
    start = time.monotonic()
    for address in range(4):
        for _ in range(16):
            s = connect(port, f"127.0.0.{10 + address}")
            s.sendall(head + b"l")
            s.setblocking(False)
            clients.append(s)
    closed_at = [None] * len(clients)
    time.sleep(1)
    latency = get_version(port)
    next_byte = time.monotonic() + 5
    while time.monotonic() - start < 75 and None in closed_at:
        for i, s in enumerate(clients):
            if closed_at[i] is not None:
                continue
            try:
                if s.recv(4096) == b"":
                    closed_at[i] = time.monotonic() - start
            except BlockingIOError:
                pass
            except OSError:
                closed_at[i] = time.monotonic() - start
        if time.monotonic() >= next_byte:
            next_byte += 5
            for i, s in enumerate(clients):
                if closed_at[i] is None:
                    try:
                        s.send(b"x")
                    except OSError:
                        closed_at[i] = time.monotonic() - start
        time.sleep(0.1)
    for s in clients:
        s.close()
    done = [t for t in closed_at if t is not None]
    print(f"slowbody: GET /version answered in {latency:.3f} s" if latency is not None
          else "slowbody: GET /version not answered")
    print(f"slowbody: {len(done)} of {len(clients)} slow connections closed by the server, "
          f"the last after {max(done) if done else float('nan'):.1f} s")


def long_heads(program):
    """16 unending 15.9 MiB heads from one address."""
    before = rss_kib(program.process.pid)
    peak = [before]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(program.process.pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    line = b"GET / HTTP/1.1\r\nX-Long: " + b"a" * (int(15.9 * 1024 * 1024) - 24)
    sent = [0] * 16

    def send(i):
        try:
            with connect(program.port, "127.0.0.20", timeout=20) as s:
                view = memoryview(line)
                while sent[i] < len(line):
                    sent[i] += s.send(view[sent[i]:sent[i] + 65536])
        except OSError:
            pass

    threads = [threading.Thread(target=send, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    time.sleep(0.5)
    stop.set()
    sampler.join()
    after = rss_kib(program.process.pid)
    print(f"longhead: RSS {before // 1024} MiB before, peak growth {(peak[0] - before) / 1024:.1f}"
          f" MiB, {after // 1024} MiB after; the server took at most {max(sent) // 1024} KiB of a "
          "head before it closed")


def uploads(program):
    """40 anonymous 15 MiB uploads with a foreign Origin."""
    boundary = b"probe"
    content = b"u" * (15 * 1024 * 1024)
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
            b"\r\n" + content + b"\r\n--" + boundary + b"--\r\n")
    head = (b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
            b"Content-Type: multipart/form-data; boundary=" + boundary + b"\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n")
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], folder_bytes(program.tmp))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    answers = []

    def send(i):
        try:
            with connect(program.port, f"127.0.0.{30 + i % 4}", timeout=20) as s:
                s.sendall(head)
                view = memoryview(body)
                at = 0
                while at < len(body):
                    at += s.send(view[at:at + 65536])
        except OSError:
            pass
        finally:
            answers.append(i)

    threads = [threading.Thread(target=send, args=(i,)) for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    stop.set()
    sampler.join()
    print(f"upload: at most {peak[0]} bytes in the temporary folder while 40 uploads were sent")


def logins(program):
    """16 parallel wrong-password connections from one address for 20 s."""
    form = b"login=1&username=admin&pk_time=1&auth=1234"
    request = (b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
               + str(len(form)).encode() + b"\r\n\r\n" + form)
    end = time.monotonic() + 20
    answered = [0]
    lock = threading.Lock()

    def client():
        for _ in range(1000):
            if time.monotonic() >= end:
                return
            try:
                with connect(program.port, "127.0.0.40",
                             timeout=max(0.1, end - time.monotonic())) as s:
                    s.sendall(request)
                    answer = s.recv(65536)
                    if answer.startswith(b"HTTP/1.1 ") and time.monotonic() < end:
                        with lock:
                            answered[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=client) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    print(f"login: {answered[0]} login posts answered in 20 s over 16 connections of one address")


def stalled_clients(port, addresses, per_address, first):
    """Connections from that many addresses (127.0.x.y), each sending first and then nothing."""
    clients = []
    for address in range(addresses):
        for _ in range(per_address):
            try:
                s = connect(port, f"127.0.{1 + address // 250}.{address % 250 + 1}")
                s.sendall(first)
                clients.append(s)
            except OSError:
                pass
    return clients


def slow_heads(program):
    """1,000 slow-head sockets from 100 addresses."""
    before = rss_kib(program.process.pid)
    clients = stalled_clients(program.port, 100, 10, b"GET /version HTTP/1.1\r\nX-Slow: ")
    time.sleep(1)
    latency = get_version(program.port)
    after = rss_kib(program.process.pid)
    for s in clients:
        s.close()
    print(f"slowhead: {len(clients)} slow heads open; GET /version answered in "
          + (f"{latency:.3f} s" if latency is not None else "(no answer)")
          + f"; RSS {before // 1024} MiB before, {after // 1024} MiB with them")


def tls_flood(program):
    """4,000 TLS handshakes begun and left half-made, from 250 addresses, then closed."""
    before = rss_kib(program.process.pid)
    # The first bytes of a ClientHello record: the server makes its TLS object and waits.
    clients = stalled_clients(program.port, 250, 16, b"\x16\x03\x01\x02\x00\x01")
    time.sleep(2)
    full = rss_kib(program.process.pid)
    # All but 20 go: the flood is over only once the connections are down to a few.
    for s in clients[20:]:
        s.close()
    time.sleep(2)
    kept = rss_kib(program.process.pid)
    for s in clients[:20]:
        s.close()
    time.sleep(2)
    after = rss_kib(program.process.pid)
    print(f"tlsflood: {len(clients)} half-made handshakes; RSS {before // 1024} MiB before, "
          f"{full // 1024} MiB with them, {kept // 1024} MiB with 20 left, "
          f"{after // 1024} MiB once all are gone")


GOALS = {"slowbody": slow_bodies, "longhead": long_heads, "upload": uploads, "login": logins,
         "slowhead": slow_heads, "tlsflood": tls_flood}


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    goals = sys.argv[3:] or list(GOALS)
    for goal in goals:
        # A fresh program for each goal: one attack's pacing or memory must not colour the next.
        program = Program(sys.argv[1], sys.argv[2], 3 if goal == "tlsflood" else 1)
        try:
            if get_version(program.port, "127.0.0.249") is None:
                print(f"{goal}: the program did not start")
                print("\n".join(program.lines[-20:]))
                continue
            GOALS[goal](program)
        finally:
            program.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
