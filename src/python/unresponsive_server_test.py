"""qzDAQServer on a simulated server that has stopped answering (paused with
SIGSTOP): a call gives up after the connection's reply time-out, shortened here
through the support module of the test build."""
import os
import pathlib
import signal
import time

import pytest

import vorlix.core as core
from conftest import eventually
from vorlix.core import errors

REPLY_SECONDS = 0.5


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
    # The device's time base is read before the subscription: both waits together
    # take one reply time-out.
    started = time.monotonic()
    with pytest.raises(errors.TimeoutError, match="Command timed out"):
        daq.subscribe(f"{dev}/demods/1/sample")
    took = time.monotonic() - started
    assert REPLY_SECONDS <= took < 1.5 * REPLY_SECONDS

    pause.resume()
    daq.subscribe(f"{dev}/demods/0/sample")
    polled = daq.poll(0.2, 100, flat=True)
    assert list(polled) == [f"{dev}/demods/0/sample"] and len(polled[f"{dev}/demods/0/sample"]["timestamp"]) > 0
