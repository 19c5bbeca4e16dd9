"""The recorder module ("trigger") through the Python face, against the simulated
server streaming a 10 Hz tone of amplitude 0.1 on demodulator 0."""
import time

import pytest

from conftest import SimServer

import vorlix.core as core
from vorlix.core import errors

DEVICE = "dev1"
SAMPLE = f"/{DEVICE}/demods/0/sample"
SPACING = 12800  # ticks of the 210 MHz clock between two samples
RATE = 210e6 / SPACING


def start_server(*options):
    return SimServer("--device", DEVICE, "--demod-tone", "0.1,10", "--node", f"{SAMPLE[:-6]}rate={RATE!r}", *options)


@pytest.fixture
def tone_server():
    server = start_server()
    yield server
    server.stop()


@pytest.fixture
def marked_server():
    server = start_server("--trigger-every", "1000,4")
    yield server
    server.stop()


def recorder(server):
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = daq.record()
    module.set("device", DEVICE)
    return daq, module


def run_to_end(module, limit=30.0):
    """Short periods, the demodulator subscribed, executed and waited for; the frames read."""
    module.set("buffersize", 0.2)
    module.subscribe(SAMPLE)
    module.execute()
    deadline = time.monotonic() + limit
    while not module.finished():
        assert time.monotonic() < deadline, "the recorder did not finish"
        time.sleep(0.02)
    return module.read(True)[SAMPLE]


def test_analog_edge_frame_holds_the_rising_crossing(tone_server):
    daq, module = recorder(tone_server)
    for path, value in (("0/triggernode", SAMPLE + ".x"), ("0/type", 1), ("0/edge", 1), ("0/level", 0.0),
                        ("0/hysteresis", 0.01), ("0/count", 1)):
        module.set(path, value)
    frames = run_to_end(module)
    assert module.progress()[0] == 1.0
    assert len(frames) == 1
    frame = frames[0]
    start = int(frame["header"]["createdtimestamp"][0])
    timestamps = [int(t) for t in frame["timestamp"]]
    x = frame["x"]
    # The frame spans the duration from its start (one neighbour sample on each side).
    assert timestamps[0] <= start and timestamps[-1] + SPACING >= start + int(0.01 * 210e6)
    rising = [i for i in range(1, len(x)) if timestamps[i - 1] >= start and x[i - 1] < 0 <= x[i]]
    assert rising, "no rising crossing in the frame"
    assert abs((timestamps[rising[0]] - start) - 0.001 * 210e6) <= SPACING
    module.clear()


def test_hardware_trigger_frame_starts_before_the_marked_sample(marked_server):
    daq, module = recorder(marked_server)
    module.set("0/triggernode", SAMPLE + ".trigin1")
    module.set("0/type", 6)
    frames = run_to_end(module)
    assert len(frames) == 1
    frame = frames[0]
    marked = int(frame["header"]["createdtimestamp"][0]) + 210000  # 0.001 s, truncated ticks
    triggers = dict(zip((int(t) for t in frame["timestamp"]), (int(t) for t in frame["trigger"])))
    assert triggers.get(marked) == 4
    assert sorted(set(triggers.values())) == [0, 4]
    module.clear()


def test_continuous_grids_follow_one_frame_length_apart(tone_server):
    daq, module = recorder(tone_server)
    for path, value in (("0/type", 0), ("0/grid/mode", 1), ("0/grid/cols", 512), ("0/count", 3),
                        ("0/duration", 0.01)):
        module.set(path, value)
    grids = run_to_end(module)
    assert len(grids) == 3
    starts = [int(g["header"]["createdtimestamp"][0]) for g in grids]
    assert [b - a for a, b in zip(starts, starts[1:])] == [4101 * 512, 4101 * 512]
    module.clear()


def test_parameter_rules(tone_server):
    daq, module = recorder(tone_server)
    assert module.getDouble("buffersize") == 1.0
    module.set("0/duration", 2.0)
    assert module.getDouble("buffersize") == pytest.approx(2.2)
    module.clear()

    daq, module = recorder(tone_server)
    module.set("buffersize", 0.05)
    assert module.getDouble("buffersize") == 0.1
    module.set("0/grid/cols", 0)
    assert module.getInt("0/grid/cols") == 1
    module.set("0/triggernode", "dev1/demods/0/sample.x")
    # Raised by the call that waits for the set.
    with pytest.raises(errors.CoreError) as raised:
        module.getInt("0/type")
    assert str(raised.value) == "The parameter 'trigger/0/triggernode' must be an absolute path."
    module.clear()
