"""Shared pytest fixtures of the Python face."""
import pathlib

import pytest


class LogFile:
    """The diagnostic log of the test extension, read back line by line."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.seen = 0

    def lines(self):
        text = "".join(p.read_text() for p in sorted(self.directory.glob("*.log")))
        return text.splitlines()

    def take(self):
        """The messages written since the last call, as '[severity] message'."""
        lines = self.lines()
        new, self.seen = lines[self.seen:], len(lines)
        return ["[" + line.split("] [", 2)[2] for line in new if line.count("] [") >= 2]


@pytest.fixture(scope="session")
def conversion_log(tmp_path_factory):
    """Starts the diagnostic log of the conversion test extension (once per process)."""
    import conversion_hooks

    directory = tmp_path_factory.mktemp("log")
    assert conversion_hooks.start_logging(str(directory))
    log = LogFile(directory)
    log.take()
    return log


def eventually(condition, timeout=5.0):
    """Calls the condition until it holds or the time is up; returns its last answer."""
    import time

    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def dicts_with(result, *keys):
    """Every dict of a read result (nested dicts and lists) that holds one of
    `keys`, in order; the dicts found are not searched further."""
    found = []

    def walk(value):
        if isinstance(value, dict):
            if any(key in value for key in keys):
                found.append(value)
            else:
                for item in value.values():
                    walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    walk(result)
    return found


def _unescape(text):
    """The bytes of a text as the server's trace escapes them ("\\n", "\\xC2", "\\\\")."""
    import codecs

    return codecs.escape_decode(text.encode("ascii"))[0]


class SimServer:
    """The simulated data server as a child process on loopback, tracing the
    request frames it receives, the values they set and the client connections it
    serves. `options` are the program's arguments ("--device", "dev2:TamberLI:PID",
    "--node", "/dev2/oscs/0/freq=1e6", ...)."""

    # Message types of the binary protocol, as traced.
    SET_INTEGER, SET_DOUBLE, SET_BYTES, SUBSCRIBE, UNSUBSCRIBE = 7, 8, 9, 11, 13
    BEGIN_TRANSACTION, END_TRANSACTION = 52, 53
    # How the value of each set type reads back: integer, double, text, complex,
    # vector block ("double[1024]@0/3000": element type, elements, offset, total).
    _SET_VALUES = {7: int, 19: int, 8: float, 20: float,
                   9: lambda text: _unescape(text).decode("utf-8", "replace"),
                   21: lambda text: _unescape(text).decode("utf-8", "replace"),
                   48: complex, 49: complex, 31: str}

    def __init__(self, *options):
        import os
        import subprocess
        import threading

        program = os.environ.get("VORLIX_SIMSERVER")
        if not program:
            pytest.skip("VORLIX_SIMSERVER names no simulated server")
        self.process = subprocess.Popen([program, "--port", "0", "--trace", *options], stdout=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        assert line.startswith("listening on "), line
        self.port = int(line.split()[2])
        self.host = "127.0.0.1"
        self.device = "dev1234"
        self._requests = []
        self._sets = []
        self._sessions = 0
        self._opened = 0
        self._traced = 0
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            # "request TYPE PATH", sets "request TYPE PATH VALUE" (the value may hold spaces).
            parts = line.rstrip("\n").split(" ", 2)
            with self._lock:
                self._traced += 1
                if len(parts) >= 2 and parts[0] == "request":
                    kind, path = int(parts[1]), parts[2] if len(parts) > 2 else ""
                    if kind in self._SET_VALUES:
                        path, _, value = path.partition(" ")
                        self._sets.append((path, self._SET_VALUES[kind](value)))
                    self._requests.append((kind, path))
                elif parts == ["session", "opened"] or parts == ["session", "closed"]:
                    self._sessions += 1 if parts[1] == "opened" else -1
                    self._opened += parts[1] == "opened"

    def wait_opened(self, count, timeout=10.0):
        """Waits until `count` client connections have been traced as opened (the
        trace can lag behind the connection); False on time-out."""
        return eventually(lambda: self._holds(lambda: self._opened >= count), timeout)

    def _holds(self, condition):
        with self._lock:
            return condition()

    def opened_sessions(self, at_least=0):
        """The number of client connections opened so far, once at least `at_least`
        of them are traced."""
        self.wait_opened(at_least)
        self._settled()
        with self._lock:
            return self._opened

    def sessions(self):
        """The number of client connections open now."""
        with self._lock:
            return self._sessions

    def wait_sessions(self, count, timeout=10.0):
        """Waits until `count` client connections are open; False on time-out."""
        return eventually(lambda: self.sessions() == count, timeout)

    def _settled(self, quiet=0.05, count=None, limit=5.0):
        """Waits until nothing has been traced for `quiet` seconds (or, with `count`,
        until that count has not changed), at most `limit` seconds: a module that
        reads the device every turn keeps the trace busy for as long as it runs."""
        import time

        count = count or (lambda: self._traced)
        deadline = time.monotonic() + limit
        last = -1
        while time.monotonic() < deadline:
            with self._lock:
                if count() == last:
                    return
                last = count()
            time.sleep(quiet)

    def wait_requests(self, predicate, timeout=10.0):
        """Waits until `predicate` holds for the requests traced so far; False on
        time-out. For a request whose trace may come after the call that sent it."""
        return eventually(lambda: self._holds(lambda: predicate(list(self._requests))), timeout)

    def requests(self):
        """(message type, path) of every request frame received so far."""
        self._settled()
        with self._lock:
            return list(self._requests)

    def sets(self):
        """(path, value) of every set received so far, in order; the value typed by the
        set: int, float, str, complex, or for a vector block its text
        ("uint16[2]@0/4")."""
        self._settled(count=lambda: len(self._sets))
        with self._lock:
            return list(self._sets)

    def clear(self):
        self._settled()
        with self._lock:
            self._requests.clear()
            self._sets.clear()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self._reader.join(timeout=10)
        self.process.stdout.close()


@pytest.fixture
def simserver():
    server = SimServer()
    yield server
    server.stop()


@pytest.fixture
def daq(simserver):
    """A qzDAQServer connected to the simulated server at API level 6."""
    import vorlix.core

    server = vorlix.core.qzDAQServer(simserver.host, simserver.port, 6)
    # Its connection is traced before the test counts connections.
    assert simserver.wait_opened(1)
    return server
