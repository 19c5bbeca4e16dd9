"""qzDAQServer on a simulated server that has stopped answering (paused with
SIGSTOP), where a call gives up after the connection's reply time-out, and on one
that answers each request a little within it. The reply time-out is shortened
through the support module of the test build."""
import os
import pathlib
import signal
import time

import pytest

import vorlix.core as core
from conftest import SimServer, eventually
from vorlix.core import errors

REPLY_SECONDS = 0.5
SLOW_SECONDS = 0.3


class Pause:
    """Pauses the server process and lets it go on again."""

    def __init__(self, process):
        self.process = process
        self.paused = False

    def stopped(self):
        stat = pathlib.Path(f"/proc/{self.process.pid}/stat").read_text()
        return stat[stat.rindex(")") + 2] == "T"

    def pause(self):
        self.paused = True
        os.kill(self.process.pid, signal.SIGSTOP)
        assert eventually(self.stopped)

    def resume(self):
        if self.paused:
            os.kill(self.process.pid, signal.SIGCONT)
        self.paused = False


@pytest.fixture
def pause(daq, simserver):
    core._testsupport.reconnect_with_reply_timeout(daq, int(REPLY_SECONDS * 1000))
    pause = Pause(simserver.process)
    yield pause
    pause.resume()


def test_subscribe_gives_up_after_one_reply_timeout_and_works_once_the_server_answers(daq, simserver, pause):
    dev = "/" + simserver.device
    pause.pause()
    # The read of the device's time base ahead of the subscription times out, and
    # the subscription is not sent.
    started = time.monotonic()
    with pytest.raises(errors.TimeoutError, match="Command timed out"):
        daq.subscribe(f"{dev}/demods/1/sample")
    took = time.monotonic() - started
    assert REPLY_SECONDS <= took < 1.5 * REPLY_SECONDS

    pause.resume()
    daq.subscribe(f"{dev}/demods/0/sample")
    polled = daq.poll(0.2, 100, flat=True)
    assert list(polled) == [f"{dev}/demods/0/sample"] and len(polled[f"{dev}/demods/0/sample"]["timestamp"]) > 0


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
    polled = daq.poll(0.2, 100, flat=True)
    assert list(polled) == [path] and len(polled[path]["timestamp"]) > 0
