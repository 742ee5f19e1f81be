"""Runs the filter's Web administration without a mail server: the CLI stand-in of the browser
tests plays the mail server on loopback, with three accounts (server administrator, domain
administrator, user) that log in with one password; the filter runs in a copy of the test
fixture's server layout. Started by scripts/try-admin.sh, which builds the program first and
asks it beforehand (check) whether it could start at all.

    python3 scripts/try_admin.py PROGRAM BASE PORT KEEP [--spam PATH]... [--good PATH]...
    python3 scripts/try_admin.py check BASE PORT

BASE is made afresh unless KEEP is "1" and it exists (then its data, statistics and token sets
stay from the last run). While one runs, it holds a lock on BASE/try-admin.lock (which also
names its port): a second start on the same BASE refuses before it changes anything, and the
lock file stays when BASE is emptied. A BASE outside the checkout's build/ folder is emptied
only when try-admin made it (it holds that file). A listening socket handed over by the starter
for PORT (LISTEN_FDS, for this process by LISTEN_PID) is passed on to the filter. Messages of
the --spam and --good paths (message files, mailbox files ending in ".mbox", or folders of them)
are learned before the filter starts (the Database page); the single messages are then scanned
by it with the fixture's queue, as the mail server would hand them over (the Statistics page).
Ends with Ctrl-C (or when the filter ends); the filter's log is BASE/tarnquill.log.
"""

import argparse
import fcntl
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
from cli_standin import CLIStandIn  # noqa: E402  (the path is set just above)

DOMAIN = "mail.example.test"  # the main domain of tests/fixtures/base
PASSWORD = "tarnquill"
FILTER_ACCOUNT = "filter@" + DOMAIN  # the filter's own CLI account
# account: (rights on the mail server, what it is)
ACCOUNTS = {
    "postmaster@" + DOMAIN: ("(Master)", "server administrator"),
    "domadmin@" + DOMAIN: ("(Domain, BasicSettings)", "domain administrator"),
    "user@" + DOMAIN: ("()", "user"),
}
START_SECONDS = 60  # until the filter answers on its port
LEARN_SECONDS = 600  # for the learning run before the start
SCAN_SECONDS = 120  # until the filter has answered every fed message
MAX_FED_BYTES = 16 << 20  # a larger file is not fed
LOCK_NAME = "try-admin.lock"  # in BASE: held while an instance runs there; names its port
LOG_TAIL_LINES = 5  # of the filter's log, shown when it did not start
# The envelope the mail server writes in front of a queued message: sender, a local recipient,
# the source.
ENVELOPE = ("P I 20250602101500 <sender@example.org>\nR W 1 <postmaster@%s>\n"
            "S SMTP [192.0.2.10]\n\n" % DOMAIN)
# What the stand-in cannot do, said at every start.
LIMITS = """Without a real mail server:
  - only logins and the accounts above are answered; every other CLI command gets "unknown
    command", so the setup wizard's steps that change the mail server (1 to 4) answer
    'the mail server reported: "unknown command"', and account lists are short;
  - there is no IMAP server: the Drop page saves only with "Learn from the Drop mailboxes" off;
  - no mail arrives: only the messages fed at the start are scanned, and what the filter would
    resubmit or send to the postmaster stays in the Submitted folder."""


def quoted(text):
    """A text as the filter's CLI commands write it: bare when it is one plain word."""
    plain = text.replace(".", "").replace("@", "").replace("-", "").replace("_", "")
    return text if plain.isalnum() else '"%s"' % text


class MailServer:
    """The answers of the stand-in: fixed ones for the accounts, and made up as it goes for the
    WebUser sessions the logins ask for."""

    def __init__(self):
        answers = {"GetAccountRights " + FILTER_ACCOUNT: "201 (Master)"}
        names = []
        for account, (rights, _) in ACCOUNTS.items():
            user = account.split("@")[0]
            names.append("%s = macnt;" % user)
            answers["Route " + account] = '201 (LOCAL, "%s")' % account
            answers["GetAccountRights " + account] = "201 " + rights
            answers["VerifyAccountPassword %s PASSWORD %s" % (account, quoted(PASSWORD))] = \
                "200 OK"
        answers["ListAccounts " + DOMAIN] = "201 {%s}" % " ".join(names)
        self.sessions = itertools.count(1)
        self.cli = CLIStandIn(answers, self.fallback)

    def fallback(self, line):
        words = line.split(" ")
        if words[0] == "VerifyAccountPassword":
            return "515 incorrect password"
        if words[0] == "CreateWebUserSession" and len(words) > 1 and words[1] in ACCOUNTS:
            session = "try%d" % next(self.sessions)
            self.cli.set("GetWebUserSession " + session,
                         '201 {fullAccountName="%s";}' % words[1])
            return "201 " + session
        return None


def shown(path):
    """A path as the user gave it: relative to the checkout when it lies inside."""
    inside = os.path.relpath(path, ROOT)
    return path if inside.startswith("..") else inside


class Instance:
    """The lock of an instance on its folder: taken (with its port written) or refused with
    the running instance's port. Python's descriptors are not inherited, so the lock is this
    process's alone and ends with it."""

    def __init__(self, base):
        self.base = base
        self.file = None

    def running_port(self):
        """None when no instance holds the folder, else the port it named."""
        path = os.path.join(self.base, LOCK_NAME)
        if not os.path.exists(path):
            return None
        with open(path, "a+") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                f.seek(0)
                words = f.read().split()
                return words[0] if words else "?"
        return None

    def take(self, port):
        """Locks the folder for this instance (made when missing); False when another holds
        it."""
        os.makedirs(self.base, exist_ok=True)
        self.file = open(os.path.join(self.base, LOCK_NAME), "a+")
        try:
            fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self.file.close()
            self.file = None
            return False
        self.file.truncate(0)
        self.file.write("%d %d\n" % (port, os.getpid()))
        self.file.flush()
        return True


def refusal(base, port, starter=None):
    """Why an instance cannot start on BASE and PORT (the message), or None; changes nothing.
    starter is the process id the handed sockets are for (this process's by default)."""
    running = Instance(base).running_port()
    if running is not None:
        return ("try-admin already runs in %s on port %s; give --dir or stop it"
                % (shown(base), running))
    build = os.path.realpath(os.path.join(ROOT, "build"))
    inside_build = os.path.realpath(base).startswith(build + os.sep)
    if (os.path.isdir(base) and os.listdir(base) and not inside_build
            and not os.path.exists(os.path.join(base, LOCK_NAME))):
        return ("try-admin: %s holds files try-admin did not make, and would be emptied: give "
                "a new folder or one inside build/" % shown(base))
    if port not in handed_listeners(starter) and port_taken(port):
        return ("try-admin: port %d is taken (another filter running?); give a free one: "
                "scripts/try-admin.sh PORT" % port)
    return None


def handed_listeners(starter=None):
    """The listening sockets the starter handed to this process (or to the process starter):
    port to descriptor."""
    try:
        count = int(os.environ.get("LISTEN_FDS", "0"))
        mine = int(os.environ.get("LISTEN_PID", "0")) == (starter or os.getpid())
    except ValueError:
        return {}
    found = {}
    for fd in range(3, 3 + count if mine else 3):
        try:
            with socket.socket(fileno=os.dup(fd)) as handed:
                found[handed.getsockname()[1]] = fd
        except OSError:
            continue
    return found


def port_taken(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False


def wait_for_port(process, port, log_path, log_start):
    """Whether the filter serves on the port: it said so in its log after log_start (a handed
    socket accepts connections before the filter runs) and takes connections."""
    deadline = time.monotonic() + START_SECONDS
    started = b"* Httpd: Starting on port %d" % port
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        with open(log_path, "rb") as log:
            log.seek(log_start)
            if started not in log.read():
                time.sleep(0.1)
                continue
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def set_keys(text, values):
    """The settings text with each key set to its value (added after "{" when missing)."""
    for key, value in values.items():
        line = "%s = %s;" % (key, value)
        pattern = re.compile(r"(^|[{\s;])%s\s*=\s*[^;]*;" % re.escape(key), re.MULTILINE)
        if pattern.search(text):
            text = pattern.sub(lambda m: m.group(1) + line, text, count=1)
        else:
            text = text.replace("{", "{ " + line, 1) if "{" in text else "{ %s }\n" % line
    return text


def prepare(base, keep, port, cli_port):
    """Makes BASE (or keeps it) and points its settings at the stand-in and the port."""
    if not (keep and os.path.isdir(os.path.join(base, "data"))):
        # Emptied but for the lock this instance holds.
        for name in os.listdir(base):
            path = os.path.join(base, name)
            if name == LOCK_NAME:
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        shutil.copytree(os.path.join(ROOT, "tests", "fixtures", "base"), base,
                        dirs_exist_ok=True)
    os.makedirs(os.path.join(base, "data"), mode=0o700, exist_ok=True)
    settings = os.path.join(base, "data", "tarnquill.settings")
    text = open(settings).read() if os.path.exists(settings) else "{ }\n"
    text = set_keys(text, {"httplistenport": str(port), "cliip": "127.0.0.1",
                           "cliport": str(cli_port), "useapop": "NO",
                           "cgaccount": '"%s"' % FILTER_ACCOUNT})
    with open(settings, "w") as f:
        f.write(text)


def link(target, name):
    if os.path.islink(name) or os.path.exists(name):
        os.remove(name)
    os.symlink(target, name)


def all_files(paths):
    """The files of the paths (folders walked), in order."""
    found = []
    for path in paths:
        if os.path.isdir(path):
            for folder, dirs, files in sorted(os.walk(path)):
                dirs.sort()
                found.extend(os.path.join(folder, f) for f in sorted(files))
        else:
            found.append(path)
    return [f for f in found if os.path.isfile(f)]


def is_mailbox(path):
    return path.lower().endswith(".mbox")


def message_files(paths):
    """The single messages of the paths, to be scanned: a mailbox file holds many messages and
    is learned only, and a very large file is not fed."""
    return [f for f in all_files(paths)
            if not is_mailbox(f) and os.path.getsize(f) <= MAX_FED_BYTES]


def learn(base, spam, good, log):
    """Copies the messages and mailbox files into BASE/try-feed, named as training takes them
    (a message without an extension, a mailbox file ending in ".mbox"), and learns them with the
    filter's learn mode; the filter is not running yet."""
    feed = os.path.join(base, "try-feed")
    shutil.rmtree(feed, ignore_errors=True)
    arguments = [os.path.join(base, "tarnquill"), "--mode", "l"]
    for kind, flag, paths in (("spam", "-s", spam), ("good", "-g", good)):
        files = all_files(paths)
        if not files:
            continue
        folder = os.path.join(feed, kind)
        os.makedirs(folder)
        for number, path in enumerate(files, 1):
            name = "%d.mbox" % number if is_mailbox(path) else str(number)
            shutil.copyfile(path, os.path.join(folder, name))
        arguments += [flag, folder]
    if len(arguments) == 3:
        return True
    log.write(b"* try-admin: learning before the start\n")
    log.flush()
    process = subprocess.run(arguments, cwd=base, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, timeout=LEARN_SECONDS)
    return process.returncode == 0


def queue(base, files):
    """Puts the files into BASE/Queue as the mail server queues a message (with its envelope
    unless the file has one); the paths of every queued message, relative to BASE."""
    folder = os.path.join(base, "Queue")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith("try-"):
            os.remove(os.path.join(folder, name))
    for number, path in enumerate(files, 1):
        with open(path, "rb") as f:
            body = f.read()
        first = body.split(b"\n", 1)[0]
        has_envelope = len(first) >= 3 and first[:1].isalpha() and first[1:2].isspace()
        with open(os.path.join(folder, "try-%d.msg" % number), "wb") as f:
            f.write(body if has_envelope else ENVELOPE.encode() + body)
    return ["Queue/" + name for name in sorted(os.listdir(folder)) if name.endswith(".msg")]


def feed(process, log_path, requests):
    """Sends one FILE request per message and waits (bounded) for the last answer."""
    for number, path in enumerate(requests, 1):
        process.stdin.write(("%d FILE %s\n" % (number, path)).encode())
    process.stdin.flush()
    last = re.compile(rb"^%d (OK|ADDHEADER|REJECTED|ERROR|DISCARD|FAILURE)" % len(requests),
                      re.MULTILINE)
    deadline = time.monotonic() + SCAN_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        with open(log_path, "rb") as log:
            if last.search(log.read()):
                return True
        time.sleep(0.2)
    return False


def log_tail(log_path):
    with open(log_path, "rb") as log:
        lines = log.read().decode("utf-8", "replace").splitlines()
    return "\n".join("  " + line for line in lines[-LOG_TAIL_LINES:])


def main():
    if sys.argv[1:2] == ["check"]:
        # Asked by the shell script, which the handed sockets are for.
        why = refusal(os.path.abspath(sys.argv[2]), int(sys.argv[3]), os.getppid())
        sys.exit(why)
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("base")
    parser.add_argument("port", type=int)
    parser.add_argument("keep")
    parser.add_argument("--spam", action="append", default=[])
    parser.add_argument("--good", action="append", default=[])
    options = parser.parse_args()
    program, base, port = options.program, os.path.abspath(options.base), options.port
    for path in options.spam + options.good:
        if not os.path.exists(path):
            sys.exit("try-admin: no such file or folder: " + path)
    why = refusal(base, port)
    instance = Instance(base)
    if why is None and not instance.take(port):
        why = refusal(base, port) or "try-admin: another try-admin took " + shown(base)
    if why:
        sys.exit(why)
    handed = handed_listeners()
    for name in ("LISTEN_FDS", "LISTEN_PID"):
        os.environ.pop(name, None)
    server = MailServer()
    prepare(base, options.keep == "1", port, server.cli.port)
    link(program, os.path.join(base, "tarnquill"))
    link(os.path.join(os.path.dirname(program), "http"), os.path.join(base, "http"))
    log_path = os.path.join(base, "tarnquill.log")
    with open(log_path, "ab") as log:
        if not learn(base, options.spam, options.good, log):
            sys.exit("try-admin: learning failed; see " + log_path)
        requests = queue(base, message_files(options.spam + options.good))
        # The filter ends when its standard input closes, as with the mail server: the pipe
        # stays open until this script ends.
        command = [os.path.join(base, "tarnquill"), "--httpd", str(port)]
        env = None
        passed = ()
        if port in handed:
            # Handed on at the same descriptors, for the filter's own process id.
            command = ["sh", "-c", 'LISTEN_PID=$$ exec "$@"', "sh"] + command
            env = dict(os.environ, LISTEN_FDS=str(max(handed.values()) - 2))
            passed = sorted(handed.values())
        log.flush()
        log_start = os.path.getsize(log_path)
        filter_process = subprocess.Popen(command, cwd=base, stdin=subprocess.PIPE, stdout=log,
                                          stderr=subprocess.STDOUT, env=env, pass_fds=passed)
        for fd in handed.values():
            os.close(fd)
        try:
            if not wait_for_port(filter_process, port, log_path, log_start):
                sys.exit("try-admin: the filter did not start; the end of its log (%s):\n%s"
                         % (log_path, log_tail(log_path)))
            if requests and not feed(filter_process, log_path, requests):
                print("try-admin: not every message was answered; see " + log_path)
            print("The administration: http://localhost:%d/login (HTTPS on the same port)" % port)
            print("Accounts, each with the password %r:" % PASSWORD)
            for account, (_, what) in ACCOUNTS.items():
                print("  %-28s %s" % (account, what))
            print("Messages scanned at the start: %d (the Statistics page)." % len(requests))
            print(LIMITS)
            print("The filter's log: %s; Ctrl-C ends both." % log_path)
            sys.stdout.flush()
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
            filter_process.wait()
        except KeyboardInterrupt:
            pass
        finally:
            if filter_process.poll() is None:
                filter_process.stdin.close()
                try:
                    filter_process.wait(15)
                except subprocess.TimeoutExpired:
                    filter_process.terminate()
                    filter_process.wait(10)
            server.cli.close()


if __name__ == "__main__":
    main()
