"""A whole SOL compensation through the impedance module and its internal
sweeper on a simulated LornIA whose loads are attached one per step: the three
steps, the open limits of the open step, and the transfer of the image."""
import struct

import pytest

from conftest import SimServer, eventually

RAW_LIMIT = "/dev1/raw/impedance/calib/freqlimit4t/2/freq"
USER_IMAGE = "/dev1/raw/impedance/calib/user/binarydata"


@pytest.fixture
def simserver():
    server = SimServer("--device", "dev1:LornIA:IA", "--imp-loads", "0,open,1000",
                       "--node", "/dev1/demods/2/enable=1",
                       "--node", "/dev1/imps/0/voltage/demodselect=2")
    yield server
    server.stop()


@pytest.fixture
def module(daq):
    module = daq.impedanceModule()
    module.set("device", "dev1")
    module.set("mode", 7)
    module.set("freq/start", 1000.0)
    module.set("freq/stop", 1e6)
    module.set("freq/samplecount", 5)
    module.execute()
    yield module
    module.clear()


def request(module, name, timeout=120):
    module.set(name, 1)
    assert eventually(lambda: module.getInt(name) == 0, timeout), name


def read_image(daq):
    """The bytes the device holds in the user compensation node."""
    daq.subscribe(USER_IMAGE)
    daq.getAsEvent(USER_IMAGE)
    found = {}

    def arrived():
        found.update(daq.poll(0.1, 50, 0, True))
        return USER_IMAGE in found

    assert eventually(arrived, 10)
    daq.unsubscribe(USER_IMAGE)
    return bytes(found[USER_IMAGE][-1]["vector"])


def decode(image):
    """Traces of an image as (current range, points), from its own offsets."""
    u32 = lambda at: struct.unpack_from("<I", image, at)[0]
    assert u32(0) == len(image)
    count, at = u32(16), u32(8) + 8
    traces = []
    for _ in range(count):
        end = u32(at)
        voltages = u32(at + 16)
        a = at + 20 + 4 * voltages
        currents = u32(a + 4)
        ranges = struct.unpack_from(f"<{currents}f", image, a + 8)
        points = (end - at - 164 - 4 * (voltages + currents)) // 104
        traces.append((ranges[-1], points))
        at = end
    assert at == len(image)
    return traces


def test_a_sol_compensation_is_measured_and_transferred(simserver, daq, module):
    for step in range(3):
        request(module, "calibrate")
    assert "Calibration step LOAD successfully finished." in module.getString("message")
    assert module.getInt("status") == 7

    # The open step measured with the open limits and gave the device's own back.
    limits = [value for path, value in simserver.sets() if path.lower() == RAW_LIMIT]
    assert limits[:2] == [2000.0, daq.getDouble("/dev1/system/impedance/freqlimit4t/2/freq")]

    request(module, "todevice")
    assert module.getString("message").endswith("Transfer to device succeeded.")
    first = read_image(daq)
    assert [points for _, points in decode(first)] == [5, 5, 5]
    assert [r for r, _ in decode(first)] == pytest.approx([0.01, 1e-4, 1e-6], rel=1e-6)

    request(module, "todevice")
    second = read_image(daq)
    assert len(second) == len(first)
    # Only the time of the transfer (bytes 40 to 72) may differ.
    assert second[:40] == first[:40] and second[72:] == first[72:]
