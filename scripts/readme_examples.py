"""Runs every shell example of the README and of the administrator's guide verbatim, in a fresh
copy of the checkout (its tracked and new files, no build folders), as a newcomer would after
cloning: the README's first, in their order, then each part of the guide in GUIDE's order.
Started by scripts/test-readme.sh, which names the build the programs come from (TQ_BUILD).

    python3 scripts/readme_examples.py CHECKOUT WORKFOLDER

The examples are the lines of the files' "sh" code blocks and the inline code spans that begin
with "scripts/" (a span with "[" is a synopsis, not an example). A block after a comment line
"<!-- not run by the README test: WHY -->" is left out, and so is scripts/test.sh, which runs
this test. Each example gets a bounded time:
- scripts/try-admin.sh must print its address and serve the login page; it is then ended with
  Ctrl-C (SIGINT), as a user ends it. When its port is taken by something else on this machine,
  the example is reported as skipped.
- every other example runs with its standard input closed (the filter then ends at once) and
  must end with exit code 0, or 1 with the option list for "--help"; no script may complain
  about its arguments.
Exit code 0 when every example passed, 1 otherwise.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import urllib.request

from try_admin import port_taken  # the same look try-admin itself takes

RUN_SECONDS = 300  # one example that ends by itself
START_SECONDS = 300  # until try-admin prints its address
STOP_SECONDS = 60  # until try-admin has ended after Ctrl-C
SKIP_MARK = "<!-- not run by the README test:"
SKIPPED_COMMANDS = {"scripts/test.sh"}
# The files whose examples run, in this order: the README's first hour, then the guide's parts.
GUIDE = ["README.md"] + ["docs/guide/%s.md" % part for part in (
    "installing", "settings-and-pages", "logins-and-https", "lists", "training-and-measuring",
    "cluster", "log", "sends-out")]


def examples(readme):
    """The README's examples, in order, each (line number, command)."""
    found = []
    in_block = False
    skip_block = False
    skip_next = False
    for number, line in enumerate(readme.splitlines(), 1):
        stripped = line.strip()
        if in_block:
            if stripped == "```":
                in_block = False
            elif stripped and not skip_block:
                found.append((number, stripped))
            continue
        if stripped.startswith("```"):
            in_block = True
            skip_block = skip_next or stripped != "```sh"
            skip_next = False
            continue
        if stripped:
            skip_next = stripped.startswith(SKIP_MARK)
        for span in re.findall(r"`([^`]+)`", line):
            if span.startswith("scripts/") and "[" not in span:
                found.append((number, span))
    return [(n, c) for n, c in found if c.split("#")[0].strip() not in SKIPPED_COMMANDS]


def fresh_copy(checkout, target):
    """The checkout's tracked and new (not ignored) files as they are, without build folders."""
    listed = subprocess.run(["git", "-C", checkout, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, capture_output=True).stdout
    archive = os.path.join(os.path.dirname(target), "copy.tar")
    with tarfile.open(archive, "w") as tar:
        for name in sorted(set(listed.decode().split("\0"))):
            path = os.path.join(checkout, name)
            if name and not name.startswith("build/") and os.path.lexists(path):
                tar.add(path, arcname=name, recursive=False)
    with tarfile.open(archive) as tar:
        tar.extractall(target)
    os.remove(archive)


def run_plain(command, cwd, log):
    """An example that ends by itself; "" when it passed, else why not."""
    try:
        done = subprocess.run(["bash", "-c", command], cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=RUN_SECONDS, start_new_session=True)
    except subprocess.TimeoutExpired as expired:
        log.write(expired.stdout or b"")
        return "did not end within %d s" % RUN_SECONDS
    log.write(done.stdout)
    output = done.stdout.decode("utf-8", "replace")
    complaints = [line for line in output.splitlines()
                  if re.match(r"(run|try-admin|measure)\.sh: ", line)]
    if complaints:
        return complaints[0]
    if "--help" in command.split():
        if done.returncode != 1 or "Usage" not in output:
            return "exit code %d, no option list" % done.returncode
        return ""
    if done.returncode != 0:
        return "exit code %d" % done.returncode
    return ""


def run_try_admin(command, cwd, log):
    """try-admin: started, its login page fetched, ended with Ctrl-C; "" when it passed, None
    when its port is taken, else why not."""
    numbers = [word for word in command.split() if word.isdigit()]
    port = int(numbers[-1]) if numbers else 8001
    if port_taken(port):
        return None
    process = subprocess.Popen(["bash", "-c", command], cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    output = []
    try:
        deadline = time.monotonic() + START_SECONDS
        started = False
        os.set_blocking(process.stdout.fileno(), False)
        while time.monotonic() < deadline and process.poll() is None:
            chunk = process.stdout.read()
            if chunk:
                output.append(chunk)
                started = b"The administration: http://localhost:%d/login" % port in b"".join(
                    output)
                if started:
                    break
            else:
                time.sleep(0.2)
        if not started:
            return "printed no address within %d s" % START_SECONDS
        with urllib.request.urlopen("http://127.0.0.1:%d/login" % port, timeout=30) as page:
            if page.status != 200:
                return "login page answered %d" % page.status
        return ""
    except OSError as error:
        return "login page not served: %s" % error
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGINT)
            try:
                process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        os.set_blocking(process.stdout.fileno(), True)
        output.append(process.stdout.read() or b"")
        log.write(b"".join(output))


def main():
    checkout, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    clone = os.path.join(work, "clone")
    os.makedirs(clone)
    fresh_copy(checkout, clone)
    found = []
    for name in GUIDE:
        with open(os.path.join(clone, name)) as f:
            found += [(name, number, command) for number, command in examples(f.read())]
    failures = 0
    with open(os.path.join(work, "examples.log"), "wb") as log:
        for name, number, command in found:
            log.write(b"\n===== %s line %d: %s\n" % (name.encode(), number, command.encode()))
            log.flush()
            if command.startswith("scripts/try-admin.sh"):
                verdict = run_try_admin(command, clone, log)
            else:
                verdict = run_plain(command, clone, log)
            if verdict is None:
                print("skipped  %s line %d: %s (its port is taken on this machine)" % (name, number, command))
            elif verdict:
                failures += 1
                print("FAILED   %s line %d: %s: %s" % (name, number, command, verdict))
            else:
                print("passed   %s line %d: %s" % (name, number, command))
            sys.stdout.flush()
    print("%d of %d examples of the README and the guide failed; the output of each is in %s" %
          (failures, len(found), os.path.join(work, "examples.log")))
    return 1 if failures or not found else 0


if __name__ == "__main__":
    sys.exit(main())
