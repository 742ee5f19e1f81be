"""A stand-in for the mail server's CLI on loopback, for browser tests that run the real
`tarnquill`: every connection gets the banner, any login is accepted, "inline" and "Quit" are
answered, and each other command line gets the answer set for it ("500 unknown command"
otherwise). "KillWebUserSession <id>" is answered OK and ends that WebUser session: its
GetWebUserSession answers an empty dictionary from then on. Every line received is recorded.

    cli = CLIStandIn({"GetAccountRights admin@example.test": "201 (Master)"})
    cli.set("GetWebUserSession s1", '201 {fullAccountName="admin@example.test";}')
    ... cli.port ... cli.count("KillWebUserSession s1") ... cli.close()
"""

import socket
import threading

BANNER = b"200 mail.example.test CLI ready <1.2@mail.example.test>\r\n"
IDLE_SECONDS = 30  # a connection that hears nothing for this long is closed


class CLIStandIn:
    """answers maps a command line to its answer; fallback, when given, is called (without the
    stand-in's lock) with each line that has none and returns an answer or None. login, when
    given, is called with the user and password of each user-and-password login and returns the
    answer to the password (a refusal closes the connection); its "user" lines are recorded then.
    banner replaces the greeting."""

    def __init__(self, answers=None, fallback=None, login=None, banner=BANNER, host="127.0.0.1",
                 port=0):
        self._answers = dict(answers or {})
        self._fallback = fallback
        self._login = login
        self._banner = banner
        self._received = []
        self._lock = threading.Lock()
        self._listener = socket.create_server((host, port))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def set(self, line, answer):
        """The answer (without its line end) to a command line; replaces an earlier one."""
        with self._lock:
            self._answers[line] = answer

    def received(self):
        with self._lock:
            return list(self._received)

    def count(self, line):
        with self._lock:
            return self._received.count(line)

    def close(self):
        self._listener.close()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _answer(self, line):
        with self._lock:
            self._received.append(line)
            if line.startswith("KillWebUserSession "):
                session = line.split(" ", 1)[1]
                self._answers["GetWebUserSession " + session] = "201 {}"
                return "200 OK"
            answer = self._answers.get(line)
        if answer is None and self._fallback is not None:
            answer = self._fallback(line)
        return answer if answer is not None else "500 unknown command"

    def _serve(self, connection):
        connection.settimeout(IDLE_SECONDS)
        with connection, connection.makefile("rb") as lines:
            connection.sendall(self._banner)
            logged_in = False
            user = ""
            try:
                for raw in lines:
                    line = raw.decode("utf-8", "replace").rstrip("\r\n")
                    if not logged_in and line.startswith("user "):
                        user = line[5:]
                        if self._login is not None:
                            with self._lock:
                                self._received.append(line)
                        answer = "300 password required"
                    elif not logged_in and self._login is not None and line.startswith("pass "):
                        answer = self._login(user, line[5:])
                        if not answer.startswith("200"):
                            connection.sendall(answer.encode() + b"\r\n")
                            return
                        logged_in = True
                    elif not logged_in:
                        logged_in, answer = True, "200 OK"
                    elif line == "inline":
                        answer = "200 OK"
                    elif line == "Quit":
                        connection.sendall(b"200 bye\r\n")
                        return
                    else:
                        answer = self._answer(line)
                    connection.sendall(answer.encode() + b"\r\n")
            except OSError:
                pass
