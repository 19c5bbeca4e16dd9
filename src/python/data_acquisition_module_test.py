"""The data acquisition module ("dataAcquisitionModule") through the Python face,
against the simulated server with the device dev1."""
import pytest

from conftest import SimServer

import vorlix.core as core
from vorlix.core import errors

DEVICE = "dev1"
SAMPLE = f"/{DEVICE}/demods/0/sample"


@pytest.fixture
def server():
    server = SimServer("--device", DEVICE)
    yield server
    server.stop()


@pytest.fixture
def module(server):
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = daq.dataAcquisitionModule()
    module.set("device", DEVICE)
    yield module
    module.clear()


def failure_of_sets(module):
    """The text of a failed set: the call that waits for it raises it."""
    try:
        module.getInt("grid/cols")
    except errors.CoreError as error:
        return str(error)
    return ""


def test_parameter_rules(module):
    assert type(module) is core.DataAcquisitionModule
    assert (module.getInt("grid/mode"), module.getInt("grid/cols"), module.getInt("flags")) == (4, 512, 8)
    module.set("flags", 3)
    assert module.getInt("flags") == 11
    module.set("refreshrate", 1000)
    assert module.getDouble("refreshrate") == 200
    assert module.getDouble("buffersize") == 0.1
    module.set("refreshrate", 5)
    assert module.getDouble("buffersize") == pytest.approx(0.2)
    assert module.getInt("buffercount") == 2
    module.set("grid/cols", 1)
    assert module.getInt("grid/cols") == 2

    module.set("device", "dev12a")
    assert failure_of_sets(module) == "Device serial 'dev12a' is ill formed"
    module.set("device", DEVICE)
    module.set("fft/window", 7)
    assert failure_of_sets(module) == "Unknown FFT window function."
    assert module.getInt("fft/window") == 1


def test_demodulator_signals_subscribe_their_side_nodes_once(server, module):
    server.clear()
    module.subscribe(SAMPLE + ".xiy.fft.abs")
    module.subscribe(SAMPLE + ".r.avg")
    subscribed = [path for kind, path in server.requests() if kind == server.SUBSCRIBE]
    for side in ("order", "timeconstant", "rate"):
        assert subscribed.count(f"/{DEVICE}/demods/0/{side}") == 1, side
    assert SAMPLE in subscribed


def test_spectra_force_columns_and_rates(server, module):
    module.set("grid/cols", 1000)
    module.set("spectrum/enable", 1)
    module.subscribe(SAMPLE + ".x.fft")  # no complex selector: refused, nothing subscribed
    module.subscribe(SAMPLE + ".xiy.fft.abs")
    module.execute()
    assert module.getInt("grid/cols") == 512
    assert (f"/{DEVICE}/demods/0/rate", 13000.0) in server.sets()
    module.finish()


def test_relative_trigger_node_fails_execute(module):
    module.set("triggernode", f"{DEVICE}/demods/0/sample.x")
    with pytest.raises(errors.CoreError, match="^The parameter 'trigger/triggernode' must be an absolute path.$"):
        module.execute()
