"""Runs the filter's Web administration without a mail server: the CLI stand-in of the browser
tests plays the mail server on loopback, with three accounts (server administrator, domain
administrator, user) that log in with one password; the filter runs in a copy of the test
fixture's server layout. Started by scripts/try-admin.sh, which builds the program first.

    python3 scripts/try_admin.py PROGRAM BASE PORT KEEP [--spam PATH]... [--good PATH]...

BASE is made afresh unless KEEP is "1" and it exists (then its data, statistics and token sets
stay from the last run). Messages of the --spam and --good paths (message files, mailbox files
ending in ".mbox", or folders of them) are learned before the filter starts (the Database page);
the single messages are then scanned by it with the fixture's queue, as the mail server would
hand them over (the Statistics page). Ends with Ctrl-C (or when the filter
ends); the filter's log is BASE/tarnquill.log.
"""

import argparse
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


def port_taken(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False


def wait_for_port(process, port):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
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
    if not (keep and os.path.isdir(base)):
        shutil.rmtree(base, ignore_errors=True)
        shutil.copytree(os.path.join(ROOT, "tests", "fixtures", "base"), base)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("base")
    parser.add_argument("port", type=int)
    parser.add_argument("keep")
    parser.add_argument("--spam", action="append", default=[])
    parser.add_argument("--good", action="append", default=[])
    options = parser.parse_args()
    program, base, port = options.program, options.base, options.port
    if port_taken(port):
        sys.exit("try-admin: port %d is taken (another filter running?); give a free one: "
                 "scripts/try-admin.sh PORT" % port)
    for path in options.spam + options.good:
        if not os.path.exists(path):
            sys.exit("try-admin: no such file or folder: " + path)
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
        filter_process = subprocess.Popen([os.path.join(base, "tarnquill"), "--httpd", str(port)],
                                          cwd=base, stdin=subprocess.PIPE, stdout=log,
                                          stderr=subprocess.STDOUT)
        try:
            if not wait_for_port(filter_process, port):
                sys.exit("try-admin: the filter did not start; see " + log_path)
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
