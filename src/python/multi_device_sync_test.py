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
