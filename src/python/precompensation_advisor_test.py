"""The precompensation advisor through PrecompensationAdvisorModule on the
simulated data server: the input step, the latency of the stages, the snapped
exponential, the device's sample clock and the refused FIR value."""
import time

import numpy as np
import pytest

import vorlix.core as core
from vorlix.core import errors

FS = 2.4e9


def wave(module, name):
    path = "/wave/output/" + name
    [chunk] = module.get("wave/output/" + name, flat=True)[path]
    return chunk


def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def advisor(daq):
    module = daq.precompensationAdvisor()
    assert type(module) is core.PrecompensationAdvisorModule
    yield module
    module.clear()


def test_new_module_holds_a_step(advisor):
    initial = wave(advisor, "initialwave")
    grid, x = np.asarray(initial["grid"]), np.asarray(initial["x"])
    assert len(grid) == 1500
    assert grid[0] == pytest.approx(-96 / FS, rel=1e-12)
    assert grid[-1] == pytest.approx(1403 / FS, rel=1e-12)
    assert x[96] == 0 and x[97] == 1
    assert advisor.getDouble("latency/value") == 0
    assert advisor.getDouble("samplingfreq") == FS


def test_every_stage_enabled_gives_the_full_latency(advisor):
    for n in range(8):
        advisor.set(f"exponentials/{n}/enable", 1)
    for path in ("highpass/0/enable", "bounces/0/enable", "fir/enable"):
        advisor.set(path, 1)
    assert advisor.getDouble("latency/value") == pytest.approx(1040 / FS, rel=1e-12)


def test_exponential_snaps_to_the_instrument(advisor):
    advisor.set("exponentials/0/timeconstant", 1e-6)
    advisor.set("exponentials/0/amplitude", 0.1)
    assert advisor.getDouble("exponentials/0/timeconstant") == pytest.approx(9.99966750e-7, abs=1e-15)
    assert advisor.getDouble("exponentials/0/amplitude") == pytest.approx(0.100002397, abs=1e-9)


def test_sampling_frequency_follows_the_device(simserver, daq, advisor):
    advisor.set("device", simserver.device)
    daq.setDouble(f"/{simserver.device}/system/clocks/sampleclock/freq", 1.2e9)
    assert wait_for(lambda: advisor.getDouble("samplingfreq") == 1.2e9)


def test_fir_coefficients_refuse_a_number(advisor):
    # The queued write is refused; the get that waits for it raises the refusal.
    advisor.set("fir/coefficients", 1.0)
    with pytest.raises(errors.CoreError, match="QZVectorData"):
        advisor.get("latency/value")
    advisor.set("fir/coefficients", np.array([0.5, 0.25]))
    assert advisor.getDouble("latency/value") == 0
