"""The impedance module through vorlix.core against simulated impedance analyzers:
the frequency range and sample count it takes from the device, the third load that
follows the terminal mode, the expected status of each mode, and a transfer request
that finds the compensation incomplete."""
import pytest

import vorlix.core as core
from conftest import SimServer, eventually

LIMIT_1500 = "Maximum 1500 points are allowed for the user compensation."


def wait_until(condition):
    """Waits until the condition holds; the limit only ends a test that fails."""
    return eventually(condition, timeout=60.0)


def text(module, path):
    value = module.getString(path)
    return value.decode() if isinstance(value, bytes) else value


def analyzer(device_type, maxfreq=None):
    options = ["--device", f"dev1:{device_type}:IA"]
    if maxfreq is not None:
        options += ["--node", f"/dev1/system/properties/maxfreq={maxfreq}"]
    return SimServer(*options)


@pytest.fixture
def lorn():
    server = analyzer("LornIA", "5e6")
    yield server
    server.stop()


def open_module(server):
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = daq.impedanceModule()
    assert type(module) is core.ImpedanceModule
    return daq, module


@pytest.mark.parametrize(
    "device_type, maxfreq, start, stop, message",
    [
        ("LornIA", "5e6", 80.0, 5e6, ""),
        ("LornIA", "5e8", 80.0, 1e7, ""),
        ("TamberLI", None, 1000.0, 1e8, ""),
        ("TamberLI", "5e7", 1000.0, 1e8, "Please choose a stop frequency below 50 MHz."),
    ],
)
def test_frequency_range_follows_the_device(device_type, maxfreq, start, stop, message):
    server = analyzer(device_type, maxfreq)
    try:
        daq, module = open_module(server)
        try:
            assert module.getDouble("freq/start") == 0.0
            assert module.getDouble("freq/stop") == 0.0
            assert module.getInt("freq/samplecount") == 201
            module.execute()
            module.set("device", "dev1")
            assert module.getDouble("freq/start") == start
            assert module.getDouble("freq/stop") == stop
            if message:
                assert wait_until(lambda: text(module, "message") == message)
            else:
                # Published at the end of a turn: the sample count's message shows it ran.
                module.set("freq/samplecount", 2000)
                assert wait_until(lambda: text(module, "message") == LIMIT_1500)
        finally:
            module.clear()
    finally:
        server.stop()


def test_sample_count_is_capped(lorn):
    daq, module = open_module(lorn)
    try:
        module.execute()
        module.set("device", "dev1")
        module.set("freq/samplecount", 2000)
        assert module.getInt("freq/samplecount") == 1500
        assert wait_until(lambda: text(module, "message") == LIMIT_1500)
    finally:
        module.clear()


def test_third_load_follows_the_terminal_mode(lorn):
    daq, module = open_module(lorn)
    try:
        module.set("device", "dev1")
        assert module.getDouble("loads/2/r") == 1000.0
        daq.setInt("/dev1/imps/0/mode", 1)
        assert wait_until(lambda: module.getDouble("loads/2/r") == 100000.0)
        daq.setInt("/dev1/imps/0/mode", 0)
        assert wait_until(lambda: module.getDouble("loads/2/r") == 1000.0)
    finally:
        module.clear()


@pytest.mark.parametrize(
    "settings, expected_status, step",
    [
        ([("openstep", 1), ("mode", 5)], 7, 0),
        ([("openstep", 1), ("highimpedanceload", 1), ("mode", 5)], 15, 0),
        ([("highimpedanceload", 1), ("mode", 8)], 7, 0),
        ([("mode", 16)], 13, 0),
        ([("mode", 6)], 6, 1),
    ],
)
def test_mode_sets_expected_status_and_step(lorn, settings, expected_status, step):
    daq, module = open_module(lorn)
    try:
        module.set("device", "dev1")
        module.set("step", 3)
        for path, value in settings:
            module.set(path, value)
        assert module.getInt("expectedstatus") == expected_status
        assert module.getInt("step") == step
    finally:
        module.clear()


def test_leaving_the_internal_calibration_clears_the_load_capacitances(lorn):
    daq, module = open_module(lorn)
    try:
        module.set("mode", 16)
        assert [module.getDouble(f"loads/{n}/c") for n in range(4)] == [0.0, 6.57e-15, 6.57e-15, 6.57e-15]
        module.set("mode", 7)
        assert [module.getDouble(f"loads/{n}/c") for n in range(4)] == [0.0] * 4
    finally:
        module.clear()


def test_transfer_of_an_incomplete_compensation_does_nothing(lorn):
    daq, module = open_module(lorn)
    try:
        module.set("device", "dev1")
        module.set("mode", 7)
        module.execute()
        assert module.getInt("expectedstatus") == 7
        module.set("todevice", 1)
        assert wait_until(lambda: module.getInt("todevice") == 0)
        assert module.getInt("status") == 0
    finally:
        module.clear()
    # The module polls its device every turn: its sets are read once it is gone.
    assert not [path for path, _ in lorn.sets() if "binarydata" in path.lower()]


def test_a_device_the_module_cannot_use_keeps_it_serving(tmp_path, monkeypatch):
    """A serial that names no device and a device without impedance unit fail
    what needs them, and the module goes on serving: it takes a good device
    afterwards and works with it."""
    monkeypatch.setenv("HOME", str(tmp_path))
    server = SimServer("--device", "dev1:LornIA:IA", "--device", "dev2:VeskLI", "--node",
                       "/dev1/system/properties/maxfreq=5e6", "--node", "/dev2/system/properties/maxfreq=5e8")
    try:
        daq, module = open_module(server)
        try:
            module.execute()
            # A mistyped serial: its device change fails a later call.
            module.set("device", "dev9")

            def raised():
                try:
                    module.getInt("status")
                except core.errors.CoreError:
                    return True
                return False

            assert wait_until(raised)
            assert text(module, "device") == "dev9"
            for device in ("dev9", "dev2"):
                module.set("device", device)
                if device == "dev2":
                    assert module.getDouble("freq/stop") == 1e8
                # The module reads the impedance unit every turn, and goes on.
                path = f"/{device}/imps/0/mode"
                assert server.wait_requests(lambda requests: sum(p == path for _, p in requests) >= 3)
                # A compensation on it ends its request with the reason.
                module.set("calibrate", 1)
                assert wait_until(lambda: module.getInt("calibrate") == 0)
                assert f"The device {device} refused the compensation" in text(module, "message")
                assert module.getInt("status") == 0
            module.set("device", "dev1")
            assert text(module, "device") == "dev1"
            assert module.getDouble("freq/start") == 80.0
            assert module.getDouble("freq/stop") == 5e6
            daq.setInt("/dev1/imps/0/mode", 1)
            assert wait_until(lambda: module.getDouble("loads/2/r") == 100000.0)
            module.set("todevice", 1)
            assert wait_until(lambda: module.getInt("todevice") == 0)
        finally:
            module.clear()
    finally:
        server.stop()
