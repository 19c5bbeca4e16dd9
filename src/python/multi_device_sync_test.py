"""The multi-device sync module through vorlix.core: two sessions share one group of
simulated Tamber devices through the data server's group lock."""
import pytest

import vorlix.core as core
from conftest import SimServer, eventually

GROUP = "/qz/mds/groups/1/"
SYNC_DONE = "Sync Done. Monitoring..."
BUSY = "Devices are synchronized by another session."


@pytest.fixture
def tamber_pair():
    """Two Tamber lock-ins, the clock of dev2 12.5 s ahead of that of dev1."""
    server = SimServer("--device", "dev1:TamberLI", "--device", "dev2:TamberLI", "--device-clock", "dev2:12.5")
    yield server
    server.stop()


def wait_until(condition):
    """Waits until the condition holds; the limit only ends a test that fails."""
    return eventually(condition, timeout=60.0)


def text(module, path):
    value = module.getString(path)
    return value.decode() if isinstance(value, bytes) else value


def sets_to(server, suffix):
    """The values set to paths ending with the suffix, in order (paths in any case)."""
    return [value for path, value in server.sets() if path.lower().endswith(suffix)]


def test_two_sessions_share_a_group(tamber_pair):
    daq = core.qzDAQServer(tamber_pair.host, tamber_pair.port, 6)
    other = core.qzDAQServer(tamber_pair.host, tamber_pair.port, 6)
    timebase = daq.getDouble("/dev2/system/properties/timebase")
    first = daq.multiDeviceSyncModule()
    second = other.multiDeviceSyncModule()
    try:
        before = daq.getInt("/dev2/status/time") * timebase
        first.set("group", 1)
        first.set("devices", "dev1,dev2")
        first.execute()
        first.set("start", 1)
        assert wait_until(lambda: text(first, "message") == SYNC_DONE)
        after = daq.getInt("/dev2/status/time") * timebase
        assert wait_until(lambda: first.getInt("status") == 2)

        # The group is held, with the holder's status and devices.
        assert daq.getInt(GROUP + "locked") != 0
        assert text(daq, GROUP + "devices") == "dev1,dev2"
        assert sets_to(tamber_pair, GROUP + "status")[:2] == [1, 2]
        # One sync time on both, a second above the latest device time (dev2's).
        sync_times = sets_to(tamber_pair, "/system/synctime")
        assert len(sync_times) == 2 and sync_times[0] == sync_times[1]
        assert before + 1.0 <= sync_times[0] <= after + 1.0
        # The first device keeps its own clock.
        assert daq.getInt("/dev1/system/extclk") == 0
        assert daq.getInt("/dev1/system/syncenable") == 0

        # Started meanwhile, the second session finds the group taken.
        second.set("group", 1)
        second.execute()
        second.set("start", 1)
        assert wait_until(lambda: text(second, "message") == BUSY)
        assert wait_until(lambda: text(second, "devices") == "dev1,dev2" and second.getInt("status") == 2)

        # The first lets go; the second takes the group.
        first.set("start", 0)
        assert wait_until(lambda: (GROUP + "locked", 0) in [(p.lower(), v) for p, v in tamber_pair.sets()])
        assert text(first, "message") == ""
        assert first.getInt("status") == 0
        assert wait_until(lambda: text(second, "message") == SYNC_DONE)
        assert daq.getInt(GROUP + "locked") != 0
    finally:
        first.clear()
        second.clear()


PRALO_DONE = "Synchronization done. Monitoring..."
STARTS = "/raw/mds/start"


def pralo_ring(*more):
    """Three Pralo instruments cabled in list order (dev0 to dev1 to dev2 and back),
    trigger delays 10, 20 and 30, the clock of dev2 3 s ahead."""
    return SimServer("--device", "dev0:Pralo8", "--device", "dev1:Pralo8", "--device", "dev2:Pralo8",
                     "--trigger-link", "dev0:dev1", "--trigger-link", "dev1:dev2", "--trigger-link", "dev2:dev0",
                     "--mds-measure", "dev0:10", "--mds-measure", "dev1:20", "--mds-measure", "dev2:30",
                     "--device-clock", "dev2:3", *more)


def start_sets(server):
    """(path, value) of every write to a device's start value, in order."""
    return [(path.lower(), value) for path, value in server.sets() if path.lower().endswith(STARTS)]


def synchronise(daq, group):
    module = daq.multiDeviceSyncModule()
    module.set("group", group)
    module.set("devices", "dev0,dev1,dev2")
    module.execute()
    module.set("start", 1)
    assert wait_until(lambda: text(module, "message") == PRALO_DONE and module.getInt("status") == 2)
    return module


def phase_sync(module):
    module.set("phasesync", 1)
    assert wait_until(lambda: module.getInt("phasesync") == 0)
    return text(module, "message")


def test_pralo_ring_synchronises_and_watches_its_reference_clock():
    server = pralo_ring()
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = None
    try:
        before = daq.getInt("/dev2/status/time")
        module = synchronise(daq, 2)
        after = daq.getInt("/dev2/status/time")
        # Each device waits for the rest of the ring and 3333 per hop still to go.
        assert [daq.getInt(f"/dev{i}/raw/mds/trigdelay") for i in range(3)] == [0, 6706, 3343]
        assert [daq.getInt(f"/dev{i}/raw/mds/index") for i in range(3)] == [0, 1, 2]
        # One timestamp for all, 2^37 ticks above the latest device time (dev2's).
        stamps = [value for path, value in server.sets() if path.lower().endswith("/raw/system/mds/timestamp")]
        assert len(stamps) == 3 and len(set(stamps)) == 1
        assert before + 2**37 <= stamps[0] <= after + 2**37
        assert ("/dev0" + STARTS, 7) in start_sets(server)

        # The sync pulse goes round the closed ring to every device.
        server.clear()
        assert phase_sync(module) == "Osc phase sync done.\nMonitoring..."
        assert start_sets(server) == [("/dev0" + STARTS, 13), ("/dev1" + STARTS, 14), ("/dev2" + STARTS, 14),
                                      ("/dev0" + STARTS, 15), ("/dev0" + STARTS, 9), ("/dev1" + STARTS, 9),
                                      ("/dev2" + STARTS, 9)]

        # A device that is not monitoring: nothing is written.
        daq.setInt("/dev1" + STARTS, 0)
        server.clear()
        assert phase_sync(module) == "Not all devices were ready for oscillator linking, stopped\n"
        assert start_sets(server) == []

        daq.setInt("/dev2/system/clocks/referenceclock/source", 0)
        assert wait_until(lambda: module.getInt("status") == -1)
        assert text(module, "message") == "Lost external clock with dev2."
    finally:
        if module is not None:
            module.clear()
        server.stop()


def test_pralo_phase_sync_that_misses_a_device_says_so_and_keeps_monitoring():
    server = pralo_ring("--mds-no-pulse", "dev1")
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = None
    try:
        module = synchronise(daq, 3)
        server.clear()
        assert phase_sync(module) == "Not all devices received sync. pulse, review cabling and retry!\nMonitoring..."
        devices = ["/dev0", "/dev1", "/dev2"]
        assert start_sets(server) == ([("/dev0" + STARTS, 13), ("/dev1" + STARTS, 14), ("/dev2" + STARTS, 14),
                                       ("/dev0" + STARTS, 15)] + [(d + STARTS, 18) for d in devices] +
                                      [(d + STARTS, 9) for d in devices])
        assert module.getInt("status") == 2
    finally:
        if module is not None:
            module.clear()
        server.stop()
