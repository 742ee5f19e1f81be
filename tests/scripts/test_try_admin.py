"""scripts/try-admin.sh as a user runs it, twice at once: a second start on the folder of a
running one refuses before it changes anything (with --keep and messages to learn too), and one
with a folder of its own runs beside it. Each is handed its listening socket (LISTEN_FDS), so
its port is the test's from the start, and ended with Ctrl-C (SIGINT).

    python3 tests/scripts/test_try_admin.py --build-dir BUILD --source-dir SOURCE
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

START_SECONDS = 300  # until try-admin prints its address (it may build the program first)
STOP_SECONDS = 60  # until it has ended after Ctrl-C
REFUSE_SECONDS = 120  # until a refused start has ended
ARGS = None

# Moves the handed socket to descriptor 3, names it in LISTEN_FDS and LISTEN_PID (this process,
# which the script keeps through its exec) and runs the script in its place.
HANDING_LAUNCHER = """
import os, sys
fd = int(sys.argv[1])
os.dup2(fd, 3)
if fd != 3:
    os.close(fd)
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], sys.argv[2:])
"""


def listening_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", 0))
    s.listen(16)
    return s


def shown(path):
    return os.path.relpath(path, ARGS.source_dir)


def folder_state(folder):
    """Every file of the folder with its size and time of change, the log left out."""
    state = {}
    for parent, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(parent, name)
            if name != "tarnquill.log" and os.path.isfile(path):
                info = os.stat(path)
                state[os.path.relpath(path, folder)] = (info.st_size, info.st_mtime_ns)
    return state


class TryAdmin:
    """One try-admin.sh, handed a listening socket for its port when listener is given."""

    def __init__(self, arguments, listener=None):
        script = os.path.join(ARGS.source_dir, "scripts", "try-admin.sh")
        command = [script] + arguments
        fds = ()
        if listener is not None:
            command = [sys.executable, "-c", HANDING_LAUNCHER, str(listener.fileno())] + command
            fds = (listener.fileno(),)
        self.process = subprocess.Popen(command, cwd=ARGS.source_dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        pass_fds=fds, start_new_session=True,
                                        env=dict(os.environ, TQ_BUILD=ARGS.build_dir))
        if listener is not None:
            listener.close()
        self.output = b""
        os.set_blocking(self.process.stdout.fileno(), False)

    def read(self):
        chunk = self.process.stdout.read()
        if chunk:
            self.output += chunk
        return self.output.decode("utf-8", "replace")

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.read():
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        raise AssertionError("no %r from try-admin:\n%s" % (text, self.read()))

    def wait_end(self, seconds):
        try:
            self.process.wait(seconds)
        finally:
            self.read()
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.read()
        return self.process.returncode


def login_page(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/login" % port, timeout=30) as answer:
        return answer.status


class TwoTryAdmins(unittest.TestCase):
    def setUp(self):
        # A folder outside build/ is emptied only when try-admin made it: these lie inside.
        self.folder = os.path.join(ARGS.source_dir, "build", "script-tests",
                                   "try-admin-%d" % os.getpid())
        self.started = []

    def tearDown(self):
        for one in self.started:
            one.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, arguments, listener=None):
        one = TryAdmin(arguments, listener)
        self.started.append(one)
        return one

    def test_a_second_start_leaves_the_first_alone_and_a_second_folder_runs_beside_it(self):
        first_dir = os.path.join(self.folder, "first")
        second_dir = os.path.join(self.folder, "second")
        train = os.path.join(ARGS.source_dir, "tests", "fixtures", "train")
        listener = listening_socket()
        first_port = listener.getsockname()[1]
        first = self.start(["--dir", first_dir, "--spam", os.path.join(train, "spam"),
                            str(first_port)], listener)
        first.wait_for("The administration: http://localhost:%d/login" % first_port,
                       START_SECONDS)
        self.assertEqual(login_page(first_port), 200)
        with open(os.path.join(first_dir, "tarnquill.log"), "rb") as f:
            log_before = f.read()
        state_before = folder_state(first_dir)
        self.assertIn("data/tarnquill.settings", state_before)

        # On the same folder, on another port (or the same): refused before anything changes,
        # with --keep and messages to learn as well.
        refused = "try-admin already runs in %s on port %d; give --dir or stop it" % (
            shown(first_dir), first_port)
        for arguments in (["--dir", first_dir, str(first_port + 1)],
                          ["--dir", first_dir, str(first_port)],
                          ["--keep", "--dir", first_dir, "--good", os.path.join(train, "good"),
                           str(first_port + 1)]):
            second = TryAdmin(arguments)
            self.assertEqual(second.wait_end(REFUSE_SECONDS), 1, second.read())
            self.assertIn(refused, second.read(), arguments)
            self.assertEqual(folder_state(first_dir), state_before, arguments)
        with open(os.path.join(first_dir, "tarnquill.log"), "rb") as f:
            self.assertEqual(f.read()[:len(log_before)], log_before)
            self.assertNotIn(b"try-admin: learning", f.read()[len(log_before):])
        self.assertEqual(login_page(first_port), 200)

        # A folder of its own: both run.
        listener = listening_socket()
        second_port = listener.getsockname()[1]
        second = self.start(["--dir", second_dir, str(second_port)], listener)
        second.wait_for("The administration: http://localhost:%d/login" % second_port,
                        START_SECONDS)
        self.assertEqual(login_page(second_port), 200)
        self.assertEqual(login_page(first_port), 200)
        for folder, port in ((first_dir, first_port), (second_dir, second_port)):
            with open(os.path.join(folder, "try-admin.lock")) as f:
                self.assertEqual(f.read().split()[0], str(port))

        # Ended with Ctrl-C, each keeps its folder; the first's trained token sets stay.
        self.assertEqual(second.stop(), 0, second.read())
        self.assertEqual(first.stop(), 0, first.read())
        self.assertTrue(os.path.isfile(os.path.join(first_dir, "data", "tarnquill.settings")))
        self.assertTrue(any(name.startswith("s.db") for name in
                            os.listdir(os.path.join(first_dir, "data"))),
                        os.listdir(os.path.join(first_dir, "data")))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
