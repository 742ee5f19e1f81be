"""Runs the filter's Web administration without a mail server: the CLI stand-in of the browser
tests plays the mail server on loopback, with three accounts (server administrator, domain
administrator, user) that log in with one password; the filter runs in a fresh copy of the test
fixture's server layout. Started by scripts/try-admin.sh, which builds the program first.

    python3 scripts/try_admin.py PROGRAM BASE PORT

Ends with Ctrl-C (or when the filter ends); the filter's log is BASE/tarnquill.log.
"""

import itertools
import os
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


def main():
    program, base, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if port_taken(port):
        sys.exit("try-admin: port %d is taken (another filter running?); give a free one: "
                 "scripts/try-admin.sh PORT" % port)
    server = MailServer()
    shutil.rmtree(base, ignore_errors=True)
    shutil.copytree(os.path.join(ROOT, "tests", "fixtures", "base"), base)
    os.makedirs(os.path.join(base, "data"), mode=0o700)
    with open(os.path.join(base, "data", "tarnquill.settings"), "w") as f:
        f.write('{ httplistenport = %d; cliip = 127.0.0.1; cliport = %d; useapop = NO; '
                'cgaccount = "%s"; }\n' % (port, server.cli.port, FILTER_ACCOUNT))
    os.symlink(program, os.path.join(base, "tarnquill"))
    os.symlink(os.path.join(os.path.dirname(program), "http"), os.path.join(base, "http"))
    log_path = os.path.join(base, "tarnquill.log")
    with open(log_path, "wb") as log:
        # The filter ends when its standard input closes, as with the mail server: the pipe
        # stays open until this script ends.
        filter_process = subprocess.Popen([os.path.join(base, "tarnquill"), "--httpd", str(port)],
                                          cwd=base, stdin=subprocess.PIPE, stdout=log,
                                          stderr=subprocess.STDOUT)
        try:
            if not wait_for_port(filter_process, port):
                sys.exit("try-admin: the filter did not start; see " + log_path)
            print("The administration: http://localhost:%d/login (HTTPS on the same port)" % port)
            print("Accounts, each with the password %r:" % PASSWORD)
            for account, (_, what) in ACCOUNTS.items():
                print("  %-28s %s" % (account, what))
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
