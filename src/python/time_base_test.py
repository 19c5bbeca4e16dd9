"""The time base of each device, as qzDAQServer reads it for the values it hands out:
once per device, asked again at the next value after a read that failed or gave
no usable time base, which fails only the call that needed it."""
import time

import numpy as np
import pytest

from conftest import SimServer
from vorlix.core import errors, qzDAQServer

# 2,000 samples per second on the simulated server's 210 MHz clock.
RATE, SPACING = 2000, 105_000
STREAMING, JOINING = "/dev1/demods/0/sample", "/dev2/demods/0/sample"


def connect(server):
    daq = qzDAQServer(server.host, server.port, 6)
    assert server.wait_opened(1)
    return daq


def poll_road(daq, taken):
    for path, value in daq.poll(0.02, 20, flat=True).items():
        taken.setdefault(path, []).append(value)


def poll_event_road(daq, taken):
    for path, value in daq.pollEvent(20).items():
        taken.setdefault(path, []).append(value)


def get_road(daq, taken):
    """A get of a node of the joining device, then a poll of the streams."""
    assert list(daq.get("/dev2/oscs/0/freq", flat=True)) == ["/dev2/oscs/0/freq"]
    poll_road(daq, taken)


def write(daq, path, value):
    """A value of the node, which its subscription pushes."""
    if path.startswith("/qz/"):
        daq.setInt(path, value)
    else:
        daq.setDouble(path, value * 1e5)


def timestamps(taken, path):
    values = taken.get(path, [])
    return np.concatenate([v["timestamp"] for v in values]).astype(np.int64) if values else np.array([], np.int64)


# A device whose time base is not there yet when it is subscribed (the server's
# first read of it finds no such node) joins while another device streams. The
# next value asks again: no call fails and no sample of either device is lost,
# on every road of the Python face.
@pytest.mark.parametrize("road", [poll_road, poll_event_road, get_road], ids=["poll", "pollEvent", "get"])
def test_a_device_whose_time_base_comes_late_loses_no_value(road):
    server = SimServer("--device", "dev1", "--device", "dev2", "--late-timebase", "dev2:1")
    try:
        daq = connect(server)
        for device in ("/dev1", "/dev2"):
            daq.setInt(f"{device}/demods/0/enable", 1)
            daq.setDouble(f"{device}/demods/0/rate", RATE)
        taken = {}
        daq.subscribe(STREAMING)
        deadline = time.monotonic() + 60
        while len(timestamps(taken, STREAMING)) < 20 and time.monotonic() < deadline:
            poll_road(daq, taken)
        # Device clock ticks around the subscription, at which the stream starts.
        before = int(daq.getSample(JOINING)["timestamp"][0])
        daq.subscribe(JOINING)
        after = int(daq.getSample(JOINING)["timestamp"][0])
        # No call fails: a failure leaves the loop and the test.
        while len(timestamps(taken, JOINING)) < 200 and time.monotonic() < deadline:
            road(daq, taken)
        for path in (STREAMING, JOINING):
            stamps = timestamps(taken, path)
            assert len(stamps) >= 20 and np.all(np.diff(stamps) == SPACING), path
            assert not any(v["time"]["dataloss"] for v in taken[path]), path
        assert before <= timestamps(taken, JOINING)[0] <= after
        reads = [p for _, p in server.requests() if p == "/dev2/system/properties/timebase"]
        assert len(reads) == 2  # the subscription's, which found none, and the first value's
    finally:
        server.stop()


# A time base of 0 (or one the server's clock rate of 0 gives) is no time base:
# the call that needs it fails naming the node and its value, and the node is
# read again at the next value.
@pytest.mark.parametrize("node,path,base", [
    ("/dev1234/system/properties/timebase", "/dev1234/oscs/0/freq", "/dev1234/"),
    ("/qz/clockbase", "/qz/debug/level", "/qz/"),
])
def test_an_unusable_time_base_fails_the_call_naming_the_node(node, path, base):
    server = SimServer("--node", f"{node}=0")
    try:
        daq = connect(server)
        text = f"^The time base of '{base}' cannot be used: '{node}' reads 0.$"
        with pytest.raises(errors.CoreError, match=text):
            daq.get(path, flat=True)
        daq.subscribe(path)
        write(daq, path, 2)
        with pytest.raises(errors.CoreError, match=text):
            for _ in range(100):
                daq.poll(0.02, 20)
        write(daq, path, 3)
        with pytest.raises(errors.CoreError, match=text):
            for _ in range(100):
                daq.pollEvent(20)
        # Read by the get, the subscription, the poll and the poll of an event.
        assert [p for _, p in server.requests()].count(node) == 4
    finally:
        server.stop()


# However many paths and devices the values come from, each device's time base is
# read once, on every road: counted in the server's trace.
@pytest.mark.parametrize("road", ["poll", "pollEvent", "get"])
@pytest.mark.parametrize("devices", [1, 4])
@pytest.mark.parametrize("paths", [1, 10, 100])
def test_the_time_base_is_read_once_per_device(paths, devices, road):
    serials = [f"dev{k + 1}" for k in range(devices)]
    nodes = [f"/{serial}/test/{i}/value" for serial in serials for i in range(paths)]
    options = [option for serial in serials for option in ("--device", serial)]
    options += [option for node in nodes for option in ("--node", f"{node}=0.5")]
    server = SimServer(*options)
    try:
        daq = connect(server)
        arrived = set()
        deadline = time.monotonic() + 60
        if road == "get":
            for serial in serials:
                arrived.update(daq.get(f"/{serial}/test/*/value", flat=True))
        else:
            for serial in serials:
                daq.subscribe(f"/{serial}/test/*/value")
            daq.set([(node, 1.5) for node in nodes])
            while len(arrived) < len(nodes) and time.monotonic() < deadline:
                arrived.update(daq.poll(0.02, 20, flat=True) if road == "poll" else daq.pollEvent(20))
        assert arrived == set(nodes)
        reads = [p for _, p in server.requests() if p.endswith("/system/properties/timebase")]
        assert sorted(reads) == sorted(f"/{serial}/system/properties/timebase" for serial in serials)
    finally:
        server.stop()
