"""Queues the held-back messages of scripts/measure.sh as the mail server would, scans them with
one filter process and counts the scores. Started by scripts/measure.sh, which makes and trains
BASE first.

    python3 scripts/measure_scan.py ROOT BASE HELD

Each message of HELD/good and HELD/spam gets the envelope the mail server would have written
for it: its sender is the message's Return-Path, else its From address (as `--mode x` takes
them); its recipient the first address of its To header in a local domain of BASE (the main
domain, the folders of Domains/ and SharedDomains/), else the main domain's postmaster. A file
that begins with an envelope already keeps it. The counts are taken at the spam level the
settings of BASE hold (as the program reads them), with a small table at a few other levels
beside them. A progress line goes out at least every PROGRESS_SECONDS while the queue is made
and while the filter scans; the last run's queue is moved aside at once and removed meanwhile. Exit code 1, with the reason on standard error, when a step fails.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

PROGRESS_SECONDS = 5  # at most this long without a line while queuing or scanning
POLL_SECONDS = 0.2
LEVELS = (0.50, 0.60, 0.70, 0.80, 0.90)  # the table's levels, besides the setting's own
MAX_HEADER_BYTES = 1 << 20  # the headers read for the envelope; the rest is copied unread
SOURCE_LINE = "S SMTP [192.0.2.10]"
QUEUED_AT = "20250602101500"
DEFAULT_USER = "postmaster"
KINDS = ("good", "spam")
# The last run's queue is moved aside under this name (and the process id) and removed on a
# thread of its own.
ASIDE_PREFIX = "held.removing-"


def fail(text):
    sys.stderr.write("measure.sh: %s\n" % text)
    sys.exit(1)


class Progress:
    """Says what a long step is doing, no more often than every PROGRESS_SECONDS."""

    def __init__(self):
        self.last = time.monotonic()

    def tell(self, text, force=False):
        now = time.monotonic()
        if force or now - self.last >= PROGRESS_SECONDS:
            print(text, flush=True)
            self.last = now


# The sender's and a recipient's line: the first "<" from the fifth byte on opens the address.
ENVELOPE_ADDRESS = re.compile(rb"^[PR][ \t].{2}[^<]*<[^<>\s]*>")
ENVELOPE_SOURCE = re.compile(rb"^S[ \t]+(<[^ \t]*>[ \t]+)?[A-Za-z0-9]+([ \t]+\[.*|[ \t]*)$")
ENVELOPE_FLAGS = re.compile(rb"^O[ \t]+[A-Za-z]+[ \t]*$")
ENVELOPE_OTHER = re.compile(rb"^[A-Za-z][ \t].")


def starts_with_envelope(data):
    """Whether the message begins with the mail server's envelope, as `--mode x` takes one: a
    block up to the first empty line of envelope lines only (a letter and a blank; the sender's
    and the recipients' lines with an address in angle brackets, the source line with its
    protocol, the flags line with one word), the sender or a recipient among them. A text whose
    first line only begins with a one-letter word ("I think ...") has none."""
    first = data.split(b"\n", 1)[0]
    if not (len(first) >= 3 and first[:1].isalpha() and first[1:2].isspace()):
        return False
    address = False
    for line in data.split(b"\n"):
        line = line[:-1] if line.endswith(b"\r") else line
        if not line:
            break
        if line[:1] in (b"P", b"R"):
            if not ENVELOPE_ADDRESS.match(line):
                return False
            address = True
        elif line[:1] == b"S":
            if not ENVELOPE_SOURCE.match(line):
                return False
        elif line[:1] == b"O":
            if not ENVELOPE_FLAGS.match(line):
                return False
        elif not ENVELOPE_OTHER.match(line):
            return False
    return address


def header_values(data):
    """The message's headers, unfolded: lower-case name to its values, in order. A leading
    mailbox separator line ("From ...") is passed over."""
    head = data[:MAX_HEADER_BYTES].replace(b"\r\n", b"\n")
    end = head.find(b"\n\n")
    lines = (head if end < 0 else head[:end]).decode("latin-1").split("\n")
    if lines and lines[0].startswith("From "):
        lines = lines[1:]
    values = {}
    name = None
    for line in lines:
        if line[:1] in (" ", "\t") and name is not None:
            values[name][-1] += " " + line.strip()
            continue
        colon = line.find(":")
        if colon <= 0 or " " in line[:colon]:
            name = None
            continue
        name = line[:colon].lower()
        values.setdefault(name, []).append(line[colon + 1:].strip())
    return values


def first_address(value):
    """The address of a header value as the filter takes it: inside the first angle brackets
    when it has them, blanks cut off."""
    open_at = value.find("<")
    if open_at >= 0:
        value = value[open_at + 1:]
        close = value.find(">")
        if close >= 0:
            value = value[:close]
    return value.strip()


def envelope_word(address):
    """An address as one word of an envelope line."""
    return "".join(c for c in address if " " < c != "\x7f" and c not in "<>")


def sender_of(headers):
    """The message's own envelope sender: its Return-Path, else its From address."""
    for name in ("return-path", "from"):
        values = headers.get(name)
        if values:
            address = first_address(values[0])
            user = address.split("@", 1)[0] if "@" in address else address.split("%", 1)[0]
            if user:
                return envelope_word(address)
    return ""


def split_addresses(value):
    """The addresses of an address-list header (To: a, "B, C" <b@x>): split at commas outside
    quotes and angle brackets."""
    parts, current, quoted, angle = [], "", False, False
    for c in value:
        if c == '"' and not angle:
            quoted = not quoted
        elif c == "<" and not quoted:
            angle = True
        elif c == ">" and not quoted:
            angle = False
        if c == "," and not quoted and not angle:
            parts.append(current)
            current = ""
        else:
            current += c
    parts.append(current)
    return [first_address(p) for p in parts if p.strip()]


def recipient_of(headers, local_domains, default):
    """The first To address in a local domain, else the default recipient."""
    for value in headers.get("to", []):
        for address in split_addresses(value):
            address = re.sub(r"\([^)]*\)", "", address).strip()
            if "@" in address and address.rsplit("@", 1)[1].lower() in local_domains:
                return envelope_word(address)
    return default


def local_domains(base):
    """The main domain of BASE (empty when it names none) and every local domain name."""
    main = ""
    try:
        with open(os.path.join(base, "Settings", "Main.settings"), encoding="latin-1") as f:
            found = re.search(r'(?:^|[{;\s])DomainName\s*=\s*"?([^";\s]+)"?\s*;', f.read())
        if found:
            main = found.group(1).lower()
    except OSError:
        pass
    names = {main} if main else set()
    for folder in ("Domains", "SharedDomains"):
        try:
            names.update(n.lower() for n in os.listdir(os.path.join(base, folder))
                         if os.path.isdir(os.path.join(base, folder, n)))
        except OSError:
            pass
    names.discard("settings")
    return main, names


def held_files(held):
    """(kind, path) of every message file of HELD/good and HELD/spam, in name order."""
    found = []
    for kind in KINDS:
        folder = os.path.join(held, kind)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                found.append((kind, path))
    return found


class OldQueueRemoval:
    """Removes the queues that earlier runs left, moved aside (ASIDE_PREFIX in BASE/Queue), on a
    thread of its own: thousands of files that the disk no longer caches can take longer to
    remove than a progress line may wait, so they go while the script queues and scans. A run
    that was stopped leaves its folder to the next."""

    def __init__(self, base):
        self.queue = os.path.join(base, "Queue")
        self.thread = None

    def start(self):
        try:
            names = [n for n in os.listdir(self.queue) if n.startswith(ASIDE_PREFIX)]
        except OSError:
            names = []
        if names:
            self.thread = threading.Thread(target=self.remove, args=(names,), daemon=True)
            self.thread.start()

    def remove(self, names):
        for name in names:
            shutil.rmtree(os.path.join(self.queue, name), ignore_errors=True)

    def finish(self, progress):
        """Waits for the removal, saying so while it lasts."""
        while self.thread is not None and self.thread.is_alive():
            self.thread.join(POLL_SECONDS)
            progress.tell("Still removing the messages the last run queued ...")


def make_queue(base, files, progress, removal):
    """Writes each message into BASE/Queue/held with its envelope; the queued names, relative
    to BASE, in the order of files. The last run's queue is moved aside and handed to removal."""
    folder = os.path.join(base, "Queue", "held")
    os.makedirs(folder, exist_ok=True)
    old = os.listdir(folder)
    if old:
        print("Removing the %d messages the last run queued ..." % len(old), flush=True)
        os.rename(folder, os.path.join(os.path.dirname(folder),
                                       "%s%d" % (ASIDE_PREFIX, os.getpid())))
        os.makedirs(folder)
    removal.start()
    print("Queuing %d held-back messages ..." % len(files), flush=True)
    main, domains = local_domains(base)
    default = DEFAULT_USER + ("@" + main if main else "")
    queued = []
    for number, (kind, path) in enumerate(files, 1):
        with open(path, "rb") as f:
            data = f.read()
        # A request line ends at its line end: the queued name holds no blanks.
        name = "%s-%s" % (kind, re.sub(r"[^A-Za-z0-9._+=-]", "_", os.path.basename(path)))
        with open(os.path.join(folder, name), "wb") as f:
            if not starts_with_envelope(data):
                headers = header_values(data)
                f.write(("P I %s <%s>\nR W 1 <%s>\n%s\n\n" % (
                    QUEUED_AT, sender_of(headers), recipient_of(headers, domains, default),
                    SOURCE_LINE)).encode("latin-1"))
            f.write(data)
        queued.append("Queue/held/" + name)
        progress.tell("Queued %d of %d messages ..." % (number, len(files)))
    return queued


# A line of the filter's log that warns (its start-up warnings: a database not trained enough, a
# setting out of its bounds, a regex that does not compile, ...).
WARNING_LINE = re.compile(r"^\* [^:]*: .*(warning|out of its bounds|refused|error|not a finite)",
                          re.IGNORECASE)


def start_warnings(text):
    """The warnings the filter logged at its start, before it answered the first request: each
    warning line with the lines of the same module that follow it (one message of several
    lines). None while the first answer has not come yet."""
    lines = text.split("\n")
    first_answer = next((i for i, line in enumerate(lines) if re.match(r"^[0-9]+ [A-Z]", line)),
                        None)
    if first_answer is None:
        return None
    shown, module = [], None
    for line in lines[:first_answer]:
        prefix = line.split(": ", 1)[0] if line.startswith("* ") else None
        if WARNING_LINE.match(line):
            module = prefix
        elif prefix is None or prefix != module:
            module = None
        if module is not None:
            shown.append(line)
    return shown


def scan(root, base, queued, progress):
    """Runs one filter process over FILE requests for the queued messages; its answers, from
    BASE/answers.txt. Says how far it is while it runs, and passes on the warnings the filter
    logs at its start as soon as it has started."""
    requests_path = os.path.join(base, "requests.txt")
    with open(requests_path, "w") as f:
        f.write("1 INTF 3\n")
        for number, name in enumerate(queued, 2):
            f.write("%d FILE %s\n" % (number, name))
    answers_path = os.path.join(base, "answers.txt")
    answer = re.compile(rb"^[0-9]+ [A-Z]", re.MULTILINE)
    with open(requests_path, "rb") as requests, open(answers_path, "wb") as answers:
        process = subprocess.Popen([os.path.join(root, "scripts", "run.sh"), base, "--httpd", "0"],
                                   stdin=requests, stdout=answers)
        warned = False

        def pass_on_warnings(text):
            nonlocal warned
            shown = None if warned else start_warnings(text)
            if shown is not None:
                warned = True
                for line in shown:
                    print(line, flush=True)

        while process.poll() is None:
            time.sleep(POLL_SECONDS)
            if not warned:
                with open(answers_path, "rb") as f:
                    pass_on_warnings(f.read().decode("utf-8", "replace"))
            if time.monotonic() - progress.last >= PROGRESS_SECONDS:
                with open(answers_path, "rb") as f:
                    # The INTF answer is not a message's.
                    done = max(0, len(answer.findall(f.read())) - 1)
                progress.tell("Scanned %d of %d messages ..." % (done, len(queued)))
    with open(answers_path, "rb") as f:
        pass_on_warnings(f.read().decode("utf-8", "replace"))
    if process.returncode != 0:
        fail("the scan ended with exit code %d; see %s" % (process.returncode, answers_path))
    with open(answers_path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def spam_level(base, queued_name):
    """The spam level the settings of BASE hold, as the program reads them, and the settings
    file's text of it when the settings refused that text (the level is then the default; None
    otherwise): the explanation of one queued message names both."""
    done = subprocess.run([os.path.join(base, "tarnquill"), "--mode", "x", "--json", queued_name],
                          cwd=base, stdin=subprocess.DEVNULL, capture_output=True)
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("{"):
            explained = json.loads(line)
            return explained["spam_level"], explained.get("spam_level_refused")
    fail("the spam level could not be read from the settings: --mode x answered %r"
         % done.stdout.decode("utf-8", "replace")[-300:])


def hundredths(score):
    """A score in hundredths as the filter compares it: score * 100 + 0.01, cut to a whole."""
    return int(score * 100 + 0.01)


def main():
    root, base, held = sys.argv[1:4]
    files = held_files(held)
    if not files:
        fail("no message files in %s/good or %s/spam" % (held, held))
    progress = Progress()
    removal = OldQueueRemoval(base)
    queued = make_queue(base, files, progress, removal)
    print("Scanning %d held-back messages ..." % len(queued), flush=True)
    progress.last = time.monotonic()
    text = scan(root, base, queued, progress)
    removal.finish(progress)

    # Each answer's request number names its message; a message the filter leaves unscanned
    # (mail from a local sender, for one) is answered OK with a log line that says why.
    scores, reasons, other = {}, {}, {}
    for line in text.splitlines():
        logged = re.match(r"^\* \[([0-9]+)\] .*?([^:]*no scan)$", line)
        if logged:
            reasons.setdefault(int(logged.group(1)), logged.group(2).strip())
            continue
        found = re.match(r"^([0-9]+) ([A-Z]+)", line)
        if not found or found.group(1) == "1":
            continue
        number = int(found.group(1))
        score = re.search(r"X-Tarnquill-Score: ([0-9.]+)", line)
        if found.group(2) == "ADDHEADER" and score:
            scores[number] = hundredths(float(score.group(1)))
        else:
            other[number] = line
    unscanned = {}
    for number in range(2, len(queued) + 2):
        if number in scores:
            continue
        if number in other and other[number].split(" ", 2)[1] == "OK" and number in reasons:
            unscanned.setdefault(reasons[number], []).append(queued[number - 2])
            continue
        fail("only %d of %d messages were scored (request %d, %s: %s); see %s"
             % (len(scores), len(queued), number, queued[number - 2],
                other.get(number, "no answer"), os.path.join(base, "answers.txt")))
    if not scores:
        fail("no message was scanned; see %s" % os.path.join(base, "answers.txt"))

    level, refused = spam_level(base, queued[min(scores) - 2])
    setting = hundredths(level)
    kind_of = {number: queued[number - 2].split("/")[-1].split("-")[0] for number in scores}
    total = {kind: sum(1 for k in kind_of.values() if k == kind) for kind in KINDS}

    def over(kind, at):
        return sum(1 for n, s in scores.items() if kind_of[n] == kind and s >= at)

    if refused is None:
        print("Spam level %.2f (the settings' spamlevel):" % (setting / 100))
    else:
        print("Spam level %.2f (the default: the settings' spamlevel %s was refused):"
              % (setting / 100, json.dumps(refused)))
    for kind in KINDS:
        if total[kind]:
            print("%s: %d of %d scored %.2f or more" % (kind, over(kind, setting), total[kind],
                                                       setting / 100))
    for reason, names in sorted(unscanned.items()):
        print("not scanned: %d (%s), such as %s" % (len(names), reason, names[0]))
    levels = sorted({hundredths(x) for x in LEVELS} | {setting})
    print("Scored at or above each level:")
    print("  level  " + "  ".join("%6s" % kind for kind in KINDS if total[kind]))
    for at in levels:
        mark = "  <- the spam level" if at == setting else ""
        print("  %.2f   " % (at / 100) +
              "  ".join("%6d" % over(kind, at) for kind in KINDS if total[kind]) + mark)


if __name__ == "__main__":
    main()
