"""The PID advisor through PidAdvisorModule on the simulated data server: the
results published after execute, the gain quantiser and the derivative-limit
clamp, advise's rate choice, the device writes in order and the tuner on the
simulated error stream, and a tune cut by the lost connection."""
import time

import numpy as np
import pytest

import vorlix.core as core
from conftest import SimServer, eventually
from vorlix.core import errors

VESK_MAX_RATE = 14062500.0
# The gains at which the simulated error stream is smallest, and where the device
# PID starts.
OPTIMUM = (2.0, 3000.0)
START = (1.5, 2000.0)


@pytest.fixture
def server():
    s = SimServer("--device", "dev1234", "--pid-optimum", f"{OPTIMUM[0]},{OPTIMUM[1]}",
                  "--node", f"/dev1234/pids/0/p={START[0]}", "--node", f"/dev1234/pids/0/i={START[1]}")
    yield s
    s.stop()


@pytest.fixture
def device(server):
    return core.qzDAQServer(server.host, server.port, 6)


@pytest.fixture
def log(device, tmp_path):
    """Starts the process's diagnostic log; a function giving what was written."""
    device.setDebugLogpath(str(tmp_path))
    device.setDebugLevelFile(2)
    return lambda: "".join(p.read_text() for p in tmp_path.glob("qzPython_*.log"))


@pytest.fixture
def advisor(server, device):
    module = device.pidAdvisor()
    assert type(module) is core.PidAdvisorModule
    module.set("device", server.device)
    yield module
    module.clear()


def wave(module, name):
    [chunk] = module.get(name, flat=True)["/" + name]
    return chunk


def published(module):
    return len(wave(module, "bode")["grid"]) == 500 and len(wave(module, "step")["grid"]) == 250


def written(server, name, count):
    """Waits until the gain has been written `count` times (without waiting for the
    trace to fall quiet)."""
    path = f"/dev1234/pids/0/{name}"
    return server.wait_requests(lambda requests: sum(r == (SimServer.SET_DOUBLE, path) for r in requests) >= count,
                                30)


def gain_sets(server, name):
    return [value for path, value in server.sets() if path == f"/dev1234/pids/0/{name}"]


def test_execute_publishes_the_responses_unasked(advisor):
    advisor.execute()
    assert eventually(lambda: published(advisor), 30)
    bw = advisor.getDouble("bw")
    assert 0 < bw < 1e9
    assert advisor.getInt("targetfail") == (1 if advisor.getDouble("pid/targetbw") > bw else 0)
    assert advisor.getInt("stable") in (0, 1)
    assert np.isfinite(advisor.getDouble("pm")) and advisor.getDouble("pmfreq") > 0
    bode, step = wave(advisor, "bode"), wave(advisor, "step")
    assert bode["grid"][-1] == pytest.approx(advisor.getDouble("display/freqstop"))
    assert step["grid"][0] == 0 and step["grid"][-1] == pytest.approx(advisor.getDouble("display/timestop"))
    assert not np.any(step["y"])


def test_gains_snap_to_the_pll_and_the_derivative_limit_to_the_device(advisor):
    advisor.set("pid/dlimittimeconstant", 1)
    assert advisor.getDouble("pid/dlimittimeconstant") == pytest.approx(32767.499997457 / VESK_MAX_RATE, rel=1e-15)
    advisor.set("pid/type", "pll")
    advisor.set("pid/p", 0.5)
    assert advisor.getDouble("pid/p") == round(0.5 * 920.35) / 920.35


def test_calculate_chooses_the_rate_for_the_target(advisor):
    # A fit of P alone behind a first-order demodulator: the rate is chosen before
    # the fit, and a search in one dimension over a small model ends after a
    # fraction of the work of the defaults, also in checking builds, which run each
    # step of the solver hundreds of times slower.
    advisor.set("pid/mode", 1)
    advisor.set("demod/order", 1)
    advisor.set("pid/targetbw", 100)
    advisor.set("calculate", 1)
    advisor.execute()
    assert eventually(lambda: advisor.getInt("calculate") == 0, 60)
    assert advisor.getDouble("pid/rate") == 1757812.5
    assert advisor.getDouble("progress") == 1


def test_todevice_writes_the_settings_in_order(server, advisor):
    advisor.set("todevice", 1)
    advisor.execute()
    assert written(server, "demod/timeconstant", 1)
    harmonic = (SimServer.SET_INTEGER, "/dev1234/pids/0/demod/harmonic")
    assert server.wait_requests(lambda requests: harmonic in requests, 10)
    assert advisor.getInt("todevice") == 0
    assert [path for path, _ in server.sets()] == [
        f"/dev1234/pids/0/{name}" for name in
        ("p", "i", "d", "rate", "dlimittimeconstant", "demod/order", "demod/timeconstant", "demod/harmonic")]
    assert server.sets()[0][1] == advisor.getDouble("pid/p")


def test_todevice_writes_no_limits_for_an_unbounded_bandwidth(server, advisor):
    for path in ("pid/p", "pid/i", "pid/d"):
        advisor.set(path, 0)
    advisor.set("dut/source", 4)
    advisor.set("pid/autolimit", 1)
    advisor.execute()
    assert eventually(lambda: advisor.getDouble("bw") == np.finfo(float).max, 30)
    server.clear()
    advisor.set("todevice", 1)
    assert written(server, "center", 1)
    paths = [path for path, _ in server.sets()]
    assert not any(path.endswith(("/range", "/limitlower", "/limitupper")) for path in paths)


def distance(p, i):
    return np.hypot((p - OPTIMUM[0]) / OPTIMUM[0], (i - OPTIMUM[1]) / OPTIMUM[1])


def requested(server, kind, count):
    return server.wait_requests(lambda requests: sum(each == kind for each, _ in requests) >= count, 120)


def unsubscribed(server, count):
    return requested(server, SimServer.UNSUBSCRIBE, count)


def test_tune_moves_the_device_towards_the_optimum_within_bounds(server, device, advisor):
    advisor.set("tuner/averagetime", 0.001)
    advisor.set("tune", 1)
    advisor.execute()
    # A pass ends with its best vector written and the stream unsubscribed (by
    # the search's copy of the tuner and by the tuner itself); the next pass
    # starts from that vector (subscribing the stream again), and stopping it
    # writes its start back.
    assert unsubscribed(server, 2)
    assert requested(server, SimServer.SUBSCRIBE, 2)
    advisor.set("tune", 0)
    assert eventually(lambda: advisor.getInt("tune") == 0)
    assert unsubscribed(server, 4)
    p, i = device.getDouble("/dev1234/pids/0/p"), device.getDouble("/dev1234/pids/0/i")
    assert distance(p, i) < distance(*START) / 2
    assert all(START[0] / 10 <= value <= START[0] * 10 for value in gain_sets(server, "p"))
    assert all(START[1] / 10 <= value <= START[1] * 10 for value in gain_sets(server, "i"))
    # Neither the completed passes nor the stopped one hand a failure over.
    assert not advisor.finished()


def test_stopping_a_tune_restores_the_start_gains(server, device, advisor):
    advisor.set("tuner/averagetime", 10)
    advisor.set("tune", 1)
    advisor.execute()
    # The first trial is written, then its error stream is measured for 10 s.
    assert written(server, "i", 1)
    started = time.monotonic()
    advisor.set("tune", 0)
    assert unsubscribed(server, 2)
    assert time.monotonic() - started < 1.0
    assert gain_sets(server, "p")[-1] == START[0] and gain_sets(server, "i")[-1] == START[1]
    assert device.getDouble("/dev1234/pids/0/i") == START[1]
    assert advisor.getInt("tune") == 0
    # A stopped tune is no failure: nothing is handed over.
    assert not advisor.finished()


def test_a_tune_without_measuring_time_measures_a_sample_and_stops(server, device, advisor):
    # A measuring time of 0 takes one sample a trial: the trials differ in cost,
    # and each gives a stop its chance.
    advisor.set("tuner/averagetime", 0)
    advisor.set("tune", 1)
    advisor.execute()
    assert written(server, "i", 10)
    started = time.monotonic()
    # The set waits until the module thread has taken it, after the tune ended.
    advisor.set("tune", 0)
    assert time.monotonic() - started < 2.0
    assert advisor.getInt("tune") == 0
    assert unsubscribed(server, 2)
    sets = len(gain_sets(server, "i"))
    time.sleep(0.3)
    assert len(gain_sets(server, "i")) == sets


def tune_ended(module):
    """Reads tune until it is 0 or a read raises; returns the failure raised, or
    None when tune dropped to 0 without one."""
    raised = []

    def ended():
        try:
            return module.getInt("tune") == 0
        except errors.CoreError as error:
            raised.append(error)
            return True

    assert eventually(ended, 30), "the tune did not end"
    return raised[0] if raised else None


def test_a_tune_cut_by_the_lost_connection_raises_the_loss_once(server, advisor, log):
    advisor.set("tuner/averagetime", 10)
    advisor.set("tune", 1)
    advisor.execute()
    # The first trial is written, then its error stream is measured for 10 s.
    assert written(server, "i", 1)
    server.stop()
    # The read that sees the tune ended raises the loss with it; the calls
    # after it raise nothing.
    loss = tune_ended(advisor)
    assert loss is not None, "the tune ended without its failure"
    assert loss.args[1] != 0
    assert advisor.getInt("tune") == 0
    assert not advisor.finished()
    assert "PID Advisor: calculation was incomplete - tuning aborted" in log()
    # A second tune, on the loop that execute starts again, meets the same loss
    # at its start and raises it once as well.
    advisor.execute()
    advisor.set("tune", 1)
    again = tune_ended(advisor)
    assert again is not None and again.args[1] != 0
    assert advisor.getInt("tune") == 0
    assert not advisor.finished()
