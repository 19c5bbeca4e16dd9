"""qzDAQServer on a simulated server that has stopped answering (paused with
SIGSTOP), where a call gives up after the connection's reply time-out, and on one
that answers each request well within it (yet both requests of a subscription take
longer than one time-out). The reply time-out is shortened, once connected,
through the support module of the test build, and only where a test examines it."""
import os
import pathlib
import signal
import time

import pytest

import vorlix.core as core
from conftest import SimServer, eventually
from vorlix.core import errors

# The reply time-out while the server is paused.
STALLED_REPLY_SECONDS = 0.5
# The reply time-out on the slow server, and how late it answers.
REPLY_SECONDS = 1.1
SLOW_SECONDS = 0.6
# The usual reply time-out, once the paused server goes on, ms.
USUAL_REPLY_MS = 15000
# How long a test waits for what should come before it fails, s.
FAIL_LIMIT_SECONDS = 60


class Pause:
    """Pauses the server process, with the server object's reply time-out short,
    and lets it go on again, with the usual reply time-out."""

    def __init__(self, process, set_reply_timeout):
        self.process = process
        self.set_reply_timeout = set_reply_timeout
        self.paused = False

    def stopped(self):
        stat = pathlib.Path(f"/proc/{self.process.pid}/stat").read_text()
        return stat[stat.rindex(")") + 2] == "T"

    def pause(self):
        self.set_reply_timeout(int(STALLED_REPLY_SECONDS * 1000))
        self.paused = True
        os.kill(self.process.pid, signal.SIGSTOP)
        assert eventually(self.stopped, FAIL_LIMIT_SECONDS)

    def resume(self):
        if self.paused:
            self.set_reply_timeout(USUAL_REPLY_MS)
            os.kill(self.process.pid, signal.SIGCONT)
        self.paused = False


def poll_until_samples(daq, path):
    """Polls until samples of the path have come (at most FAIL_LIMIT_SECONDS);
    whether they came."""
    deadline = time.monotonic() + FAIL_LIMIT_SECONDS
    while time.monotonic() < deadline:
        polled = daq.poll(0.2, 100, flat=True)
        assert set(polled) <= {path}
        if path in polled and len(polled[path]["timestamp"]) > 0:
            return True
    return False


@pytest.fixture
def pause(daq, simserver):
    set_reply_timeout = core._testsupport.reconnect_with_reply_timeout(daq, USUAL_REPLY_MS)
    pause = Pause(simserver.process, set_reply_timeout)
    yield pause
    pause.resume()


def test_subscribe_gives_up_after_one_reply_timeout_and_works_once_the_server_answers(daq, simserver, pause):
    dev = "/" + simserver.device
    pause.pause()
    # The read of the device's time base ahead of the subscription times out, and
    # the subscription is not sent: one time-out, not two.
    started = time.monotonic()
    with pytest.raises(errors.TimeoutError, match="Command timed out"):
        daq.subscribe(f"{dev}/demods/1/sample")
    took = time.monotonic() - started
    assert STALLED_REPLY_SECONDS <= took < 2 * STALLED_REPLY_SECONDS

    pause.resume()
    daq.subscribe(f"{dev}/demods/0/sample")
    assert poll_until_samples(daq, f"{dev}/demods/0/sample")


@pytest.fixture
def slow():
    """A server object on a server that answers every request SLOW_SECONDS late."""
    server = SimServer("--reply-delay", str(int(SLOW_SECONDS * 1000)))
    daq = core.qzDAQServer(server.host, server.port, 6)
    core._testsupport.reconnect_with_reply_timeout(daq, int(REPLY_SECONDS * 1000))
    yield daq, server
    server.stop()


def test_subscribe_succeeds_when_each_reply_comes_within_the_reply_timeout(slow):
    daq, server = slow
    path = f"/{server.device}/demods/0/sample"
    # The read of the device's time base ahead and the subscription wait in turn.
    started = time.monotonic()
    daq.subscribe(path)
    assert time.monotonic() - started >= 2 * SLOW_SECONDS
    assert poll_until_samples(daq, path)
