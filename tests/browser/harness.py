"""Browser-test harness: headless Chromium driven through Selenium, a small loopback HTTP server
for pages a test makes itself, and a starter for programs of the build (such as `tarnquill`).

A browser test is a file tests/browser/test_<name>.py that imports this module and ends with
`harness.main()`; CTest runs it as `python3 test_<name>.py --build-dir B --source-dir S`, which
fills BUILD_DIR and SOURCE_DIR before unittest runs the test cases. Screenshots and logs go to
B/artifacts/browser/. Helpers raise AssertionError (a test failure) or a Selenium exception when
something does not happen within its bounded wait.
"""

import argparse
import fcntl
import http.server
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Headless, no sandbox (tests may run as root in a container), and none of Chromium's own
# background connections: a closed network refuses them, and a test must not depend on them.
CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-proxy-server",
    "--window-size=1280,900",
]

# Every wait ends as soon as its condition holds: the bounds only tell a hang from a slow run, on
# a loaded or two-core machine running the sanitizer build, where a page, a post or a program's
# shutdown (which may itself wait 15 s for its module threads) takes far longer than on a quiet
# one, and Chromium starts a page's processes as slowly as everything else.
PAGE_LOAD_SECONDS = 90  # one page load, including its scripts
SCRIPT_SECONDS = 90  # one script run through run_script
WAIT_SECONDS = 90  # default for wait_until and wait_for_post
PROGRAM_START_SECONDS = 90  # until a started program accepts connections
PROGRAM_STOP_SECONDS = 30  # for each step of stopping a program
POLL_SECONDS = 0.05  # between two looks at a condition that has no event to wait on
MAX_POST_BYTES = 1 << 20  # largest request body the loopback server reads
HANDED_BACKLOG = 64  # connections a handed socket queues before its program accepts them

BUILD_DIR = None
SOURCE_DIR = None


def main():
    """Reads --build-dir and --source-dir, then runs the module's unittest cases."""
    global BUILD_DIR, SOURCE_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    args, rest = parser.parse_known_args()
    BUILD_DIR = os.path.abspath(args.build_dir)
    SOURCE_DIR = os.path.abspath(args.source_dir)
    # Everything a test talks to is on loopback; a proxy from the environment would only get in
    # the way of the driver connection.
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        os.environ.pop(name, None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def source_path(*parts):
    return os.path.join(SOURCE_DIR, *parts)


def artifact_path(name):
    """A path under BUILD_DIR/artifacts/browser/ for a screenshot or log kept after the run."""
    folder = os.path.join(BUILD_DIR, "artifacts", "browser")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


def listening_socket():
    """A socket listening on every address at a port the kernel chose, to hand to a program
    (Program(listeners=...)): the port is the test's from the start, so no other program can
    take it before the one it is meant for serves on it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("0.0.0.0", 0))
        s.listen(HANDED_BACKLOG)
    except OSError:
        s.close()
        raise
    return s


# Started in front of a program that is handed listening sockets: moves them to descriptors 3,
# 4, ..., names them in LISTEN_FDS and LISTEN_PID (its own process id, which the program keeps)
# and runs the program in its place. Arguments: the descriptors ("5,7"), then the program's.
HANDING_LAUNCHER = """
import fcntl, os, sys
fds = [int(n) for n in sys.argv[1].split(",")]
moved = [fcntl.fcntl(fd, fcntl.F_DUPFD, 3 + len(fds)) for fd in fds]
for fd in fds:
    os.close(fd)
for number, fd in enumerate(moved, start=3):
    os.dup2(fd, number)
    os.close(fd)
os.environ["LISTEN_FDS"] = str(len(fds))
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], sys.argv[2:])
"""


def own_address():
    """An IPv4 address of this machine outside 127.0.0.0/8, or None when it has none: a browser
    that opens a page there is, for the server, a browser on another host."""
    SIOCGIFADDR = 0x8915
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            try:
                answer = fcntl.ioctl(s.fileno(), SIOCGIFADDR,
                                     struct.pack("256s", name.encode()[:15]))
            except OSError:
                continue  # no IPv4 address
            address = socket.inet_ntoa(answer[20:24])
            if not address.startswith("127."):
                return address
    return None


def listening_ports(pid):
    """The TCP ports on which the process pid holds a listening socket (from /proc)."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return set()
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # local address "ADDR:PORT" in hex, state 0A is LISTEN, then the socket's inode
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wait_for(condition, timeout, message):
    """Polls condition() until it is true; fails with message after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{message} (after {timeout} s)")
        time.sleep(POLL_SECONDS)


class Browser:
    """One headless Chromium with a fresh profile folder; use it in a with block. Extra
    command-line flags (e.g. --ignore-certificate-errors for a server's own certificate) go
    after the usual ones."""

    def __init__(self, name, flags=()):
        self.name = name
        self.driver = None
        self.profile = tempfile.mkdtemp(prefix="tq-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + list(flags):
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + self.profile)
        # Leave alert dialogs open so that assert_no_alert can see them.
        options.set_capability("unhandledPromptBehavior", "ignore")
        service = Service(CHROMEDRIVER, log_path=artifact_path(name + "-chromedriver.log"))
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(PAGE_LOAD_SECONDS)
        self.driver.set_script_timeout(SCRIPT_SECONDS)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            finally:
                self.driver = None
                shutil.rmtree(self.profile, ignore_errors=True)

    def load(self, url):
        self.driver.get(url)

    def run_script(self, script, *args):
        """Runs script as a function body (arguments in `arguments`); returns its return value."""
        return self.driver.execute_script(script, *args)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def fill_form(self, fields, form="form"):
        """Sets the named fields of the form matched by the CSS selector form: text fields are
        typed as a user would (characters of the Basic Multilingual Plane only), hidden fields
        set directly, check boxes ticked when the value is true, selections chosen by value."""
        element = self.find(form)
        for name, value in fields.items():
            field = element.find_element(By.NAME, name)
            kind = (field.get_attribute("type") or "").lower()
            if field.tag_name.lower() == "select":
                Select(field).select_by_value(str(value))
            elif kind == "checkbox":
                if field.is_selected() != bool(value):
                    field.click()
            elif kind == "hidden":
                self.run_script("arguments[0].value = arguments[1];", field, str(value))
            else:
                field.clear()
                field.send_keys(str(value))

    def submit(self, form="form"):
        """Submits like a click on the form's first submit button, whose name and value are
        posted with the fields: onsubmit handlers run and may cancel."""
        self.run_script("const f = arguments[0], s = f.querySelector('[type=submit]');"
                        "s ? f.requestSubmit(s) : f.requestSubmit();", self.find(form))

    def wait_until(self, condition, timeout=WAIT_SECONDS, message="condition not met"):
        """Waits until condition(browser) is true. A wait that runs out says where the browser
        was and keeps a screenshot, so that a failure on a loaded machine can be told apart."""
        try:
            WebDriverWait(self.driver, timeout).until(lambda _: condition(self), message)
        except TimeoutException:
            where = self.driver.current_url
            self.screenshot("timed-out")
            raise AssertionError(f"{message} within {timeout} s; the browser is at {where!r}, "
                                 f"titled {self.driver.title!r}") from None

    def alert_text(self):
        """The text of an open alert dialog, or None."""
        try:
            return self.driver.switch_to.alert.text
        except NoAlertPresentException:
            return None

    def assert_no_alert(self):
        text = self.alert_text()
        if text is not None:
            raise AssertionError(f"an alert dialog is open: {text!r}")

    def screenshot(self, label):
        """Saves the visible page as BUILD_DIR/artifacts/browser/<name>-<label>.png."""
        path = artifact_path(f"{self.name}-{label}.png")
        if not self.driver.save_screenshot(path):
            raise AssertionError(f"no screenshot written to {path}")
        return path


class LoopbackServer:
    """A tiny HTTP server on 127.0.0.1 serving fixed pages (path -> (content type, body)) and
    recording each POST as (path, {field: value}); use it in a with block."""

    def __init__(self, pages):
        self.pages = {path: (kind, body.encode() if isinstance(body, str) else body)
                      for path, (kind, body) in pages.items()}
        self.posts = []
        self._posted = threading.Condition()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass  # keep test output to what the test says

            def _answer(self, status, kind, body):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                page = owner.pages.get(urllib.parse.urlsplit(self.path).path)
                if page is None:
                    self._answer(404, "text/plain", b"not found")
                else:
                    self._answer(200, *page)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length > MAX_POST_BYTES:
                    self._answer(413, "text/plain", b"too large")
                    return
                body = self.rfile.read(length).decode("utf-8")
                fields = {k: v[-1] for k, v in
                          urllib.parse.parse_qs(body, keep_blank_values=True).items()}
                with owner._posted:
                    owner.posts.append((urllib.parse.urlsplit(self.path).path, fields))
                    owner._posted.notify_all()
                self._answer(200, "text/html; charset=utf-8",
                             b"<!DOCTYPE html><title>posted</title><p id=posted>posted</p>")

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self._server.server_address[1]}{path}"

    def wait_for_post(self, count=1, timeout=WAIT_SECONDS):
        """Waits until count POSTs have arrived; returns the last one."""
        with self._posted:
            if not self._posted.wait_for(lambda: len(self.posts) >= count, timeout):
                raise AssertionError(f"{count} POST(s) expected, {len(self.posts)} arrived")
            return self.posts[count - 1]


class Program:
    """A program of the build (or any command) run for one test: its output goes to
    BUILD_DIR/artifacts/browser/<name>.log, its standard input is a pipe the test may write to,
    and stop() ends it by its own process id: by closing standard input first when the program
    ends_with_input (as the filter does), then SIGTERM, then SIGKILL, each step bounded.
    listeners are listening sockets (listening_socket()) handed to the program as descriptors
    3, 4, ... with LISTEN_FDS and LISTEN_PID; the test's own copies are closed once it runs."""

    def __init__(self, argv, name, cwd=None, env=None, ends_with_input=False, listeners=()):
        self.name = name
        self.ends_with_input = ends_with_input
        self.log_path = artifact_path(name + ".log")
        self._log = open(self.log_path, "wb")
        fds = [s.fileno() for s in listeners]
        if fds:
            argv = [sys.executable, "-c", HANDING_LAUNCHER, ",".join(map(str, fds))] + list(argv)
        try:
            self.process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                            stdout=self._log, stderr=subprocess.STDOUT,
                                            pass_fds=fds)
        except Exception:
            self._log.close()
            raise
        finally:
            for s in listeners:
                s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_port(self, port, timeout=PROGRAM_START_SECONDS, line=None):
        """Waits until the program itself listens on port and accepts TCP connections on
        127.0.0.1:port, and its log holds line when one is given (for a handed socket, which
        accepts from the start, the program's word that it serves there)."""

        def accepts():
            if self.process.poll() is not None:
                raise AssertionError(f"{self.name} ended with code {self.process.returncode} "
                                     f"before listening on {port}:\n{self.log()[-2000:]}")
            if f"Unable to listen on port {port}," in self.log():
                raise AssertionError(f"{self.name} could not listen on port {port}:\n"
                                     f"{self.log()[-2000:]}")
            if line is not None and line not in self.log():
                return False
            if port not in listening_ports(self.process.pid):
                return False
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for(accepts, timeout, f"{self.name} does not listen on port {port}")

    def stop(self):
        """Stops the program; returns its exit code (negative for a signal)."""
        if self.ends_with_input and self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(PROGRAM_STOP_SECONDS)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for stop in (self.process.terminate, self.process.kill):
            if self.process.poll() is not None:
                break
            stop()
            try:
                self.process.wait(PROGRAM_STOP_SECONDS)
            except subprocess.TimeoutExpired:
                pass
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        self._log.close()
        return self.process.returncode


class TarnquillServer:
    """The real `tarnquill` of the build as the mail server runs it, in a fresh copy of
    tests/fixtures/base with the build's Web files: its administration listens on a port the
    test bound and handed to it (`port`), and its CLI connection goes to cli_port (a stand-in
    for the mail server); settings adds further entries to its settings file ("key = value;"
    text); prepare, when given, is called with the folder before the program starts; spare
    ports (`spare_ports`) are handed to it too, for a test that moves its administration there.
    stop() ends it and removes the folder."""

    def __init__(self, name, cli_port, prepare=None, settings="", spare_ports=0):
        self.base = tempfile.mkdtemp(prefix="tq-" + name + "-")
        listeners = []
        try:
            shutil.copytree(source_path("tests", "fixtures", "base"), self.base,
                            dirs_exist_ok=True)
            shutil.copytree(os.path.join(BUILD_DIR, "http"), os.path.join(self.base, "http"))
            listeners = [listening_socket() for _ in range(1 + spare_ports)]
            ports = [s.getsockname()[1] for s in listeners]
            self.port, self.spare_ports = ports[0], ports[1:]
            os.makedirs(os.path.join(self.base, "data"), mode=0o700)
            self.settings_path = os.path.join(self.base, "data", "tarnquill.settings")
            with open(self.settings_path, "w") as f:
                f.write("{ httplistenport = %d; cliport = %d; useapop = NO; %s }\n"
                        % (self.port, cli_port, settings))
            program = os.path.join(self.base, "tarnquill")
            os.symlink(os.path.join(BUILD_DIR, "tarnquill"), program)
            if prepare is not None:
                prepare(self.base)
            self.name = name
            self.program = Program([program], name, cwd=self.base, ends_with_input=True,
                                   listeners=listeners)
        except Exception:
            for s in listeners:
                s.close()
            shutil.rmtree(self.base, ignore_errors=True)
            raise

    def wait_until_listening(self):
        """Waits until the program serves its administration on self.port."""
        self.program.wait_for_port(self.port, line=f"* Httpd: Starting on port {self.port}")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        try:
            self.program.stop()
        finally:
            shutil.rmtree(self.base, ignore_errors=True)


class TarnquillTestCase(unittest.TestCase):
    """Base of the tests of the real `tarnquill`: setUp starts the mail server's stand-in that
    make_cli() gives (an object with `port` and `close()`) and the program (self.server, a
    TarnquillServer named after `program_name`, its folder first given to prepare_base); tearDown closes self.browser when a test opened
    one, then stops the program and the stand-in."""

    program_name = "tarnquill"

    def make_cli(self):
        raise NotImplementedError

    def prepare_base(self, base):
        """Adds to the base folder what the test needs before the program starts."""

    def setUp(self):
        self.cli = self.make_cli()
        try:
            self.server = TarnquillServer(self.program_name, self.cli.port, self.prepare_base)
        except Exception:
            self.cli.close()
            raise
        self.browser = None

    def tearDown(self):
        try:
            if self.browser is not None:
                self.browser.close()
        finally:
            self.server.stop()
            self.cli.close()
