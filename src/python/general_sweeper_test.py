"""General sweeps end to end through the Python face, against the simulated
server with two Vesk devices (or one started with the test's own options): the
traced sets, the waves read back and the statistics of the sweep."""
import math

import pytest

from conftest import SimServer, dicts_with, eventually

import vorlix.core as core

SAMPLE = "/dev1/demods/0/sample"
SYNCHRONOUS = ("Sweeper will run in slower synchronous set mode as sweep parameter is not a oscillator "
               "frequency.")


@pytest.fixture
def server():
    server = SimServer("--device", "dev1", "--device", "dev2")
    yield server
    server.stop()


@pytest.fixture
def logged(tmp_path):
    """Starts the process's diagnostic log; returns a function giving what was
    written so far."""
    def start(daq):
        daq.setDebugLogpath(str(tmp_path))
        daq.setDebugLevelFile(2)
        return lambda: "".join(p.read_text() for p in tmp_path.glob("qzPython_*.log"))
    return start


@pytest.fixture
def daq(server, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return core.qzDAQServer(server.host, server.port, 6)


@pytest.fixture
def daq_on(tmp_path, monkeypatch):
    """Starts a simulated server of its own with the given options; returns it and
    a session on it."""
    servers = []
    monkeypatch.setenv("HOME", str(tmp_path))

    def start(*options):
        servers.append(SimServer(*options))
        return servers[-1], core.qzDAQServer(servers[-1].host, servers[-1].port, 6)
    yield start
    for server in servers:
        server.stop()


def waves(result):
    """Every sweeper wave dict of a read result, in order."""
    return dicts_with(result, "grid")


def make_sweep(daq, **settings):
    sweep = daq.sweep()
    sweep.set("device", "dev1")
    for name, value in settings.items():
        sweep.set(name.replace("__", "/"), value)
    return sweep


def run_to_end(sweep, subscribe=(SAMPLE,)):
    for path in subscribe:
        sweep.subscribe(path)
    sweep.execute()
    assert eventually(sweep.finished, timeout=60.0), "the sweep did not finish"


def set_values(server, node):
    return [value for path, value in server.sets() if path == node]


def test_a_synchronous_sweep_sets_each_value_in_order_and_gives_one_finished_wave(server, daq, logged):
    log = logged(daq)
    sweep = make_sweep(daq, gridnode="sigouts/0/offset", start=0.1, stop=0.5, samplecount=5)
    run_to_end(sweep)
    assert set_values(server, "/dev1/sigouts/0/offset") == pytest.approx([0.1, 0.2, 0.3, 0.4, 0.5])
    [wave] = waves(sweep.read(True))
    assert wave["grid"].tolist() == pytest.approx([0.1, 0.2, 0.3, 0.4, 0.5])
    assert all(count >= 1 for count in wave["count"].tolist())
    assert wave["header"]["flags"][0] & 1  # finished
    assert sweep.progress() == pytest.approx(1.0)
    assert sweep.getDouble("remainingtime") == pytest.approx(0.0, abs=1e-6)
    assert SYNCHRONOUS in log()
    sweep.clear()


def test_a_fast_sweep_averages_only_samples_of_the_new_frequency(daq):
    sweep = make_sweep(daq, gridnode="oscs/0/freq", start=1000, stop=100000, samplecount=3, xmapping=1)
    run_to_end(sweep)
    [wave] = waves(sweep.read(True))
    assert wave["grid"].tolist() == pytest.approx([1000, 10000, 100000])
    assert wave["frequency"].tolist() == pytest.approx([1000, 10000, 100000])
    sweep.clear()


def test_a_binary_scan_sets_the_grid_coarse_to_fine(server, daq):
    sweep = make_sweep(daq, gridnode="oscs/0/freq", start=1000, stop=8000, samplecount=8, xmapping=0, scan=1)
    server.clear()
    run_to_end(sweep)
    grid = [1000 + 1000 * i for i in range(8)]
    swept = [value for value in set_values(server, "/dev1/oscs/0/freq") if value in grid]
    assert swept == [grid[i] for i in (7, 3, 1, 5, 0, 2, 4, 6)]
    sweep.clear()


def test_loops_and_a_bidirectional_scan_give_their_chunks_and_points(daq):
    sweep = make_sweep(daq, gridnode="sigouts/0/offset", start=0.1, stop=0.3, samplecount=3, loopcount=2, scan=2)
    run_to_end(sweep)
    result = waves(sweep.read(True))
    assert len(result) == 2
    for wave in result:
        assert wave["grid"].tolist() == pytest.approx([0.1, 0.2, 0.3, 0.3, 0.2, 0.1])
    sweep.clear()


def test_subscribing_a_node_of_another_device_adds_the_device(daq, logged):
    log = logged(daq)
    sweep = make_sweep(daq, gridnode="sigouts/0/offset", start=0.1, stop=0.2, samplecount=2)
    sweep.subscribe("/dev2/demods/0/sample")
    assert eventually(lambda: sweep.getString("device") == "dev1,dev2", timeout=60.0)
    assert ("Tried to subscribe a node '/dev2/demods/0/sample' of device 'dev2' which is not found in the active "
            "device list. Will add it") in log()
    sweep.clear()


def test_a_subscribed_scope_wave_does_not_hold_the_sweep(daq):
    sweep = make_sweep(daq, gridnode="sigouts/0/offset", start=0.1, stop=0.3, samplecount=3)
    run_to_end(sweep, subscribe=(SAMPLE, "/dev1/scopes/0/wave"))
    waves_read = waves(sweep.read(True))
    assert any(len(wave["grid"]) == 3 for wave in waves_read)
    sweep.clear()


def test_only_demodulator_points_carry_a_time_constant_settling_and_set_time(daq_on):
    _, daq = daq_on("--device", "dev1", "--auxin-rate", "1000")
    sweep = make_sweep(daq, gridnode="sigouts/0/offset", start=0.1, stop=0.3, samplecount=3)
    run_to_end(sweep, subscribe=(SAMPLE, "/dev1/auxins/0/sample"))
    result = waves(sweep.read(True))
    [demod] = [wave for wave in result if "frequency" in wave]
    [auxin] = [wave for wave in result if "frequency" not in wave]
    assert all(tc > 0 for tc in demod["tc"].tolist() + demod["tcmeas"].tolist())
    assert all(settling > 0 for settling in demod["settling"].tolist())
    assert all(set_time > 0 for set_time in demod["settimestamp"].tolist())
    # The auxiliary inputs have no filter: their columns show the values as absent.
    assert auxin["grid"].tolist() == pytest.approx([0.1, 0.2, 0.3])
    assert auxin["x"].tolist() == pytest.approx([0.25] * 3)
    assert all(math.isnan(value) for name in ("tc", "tcmeas", "settling") for value in auxin[name].tolist())
    assert auxin["settimestamp"].tolist() == [0, 0, 0]
    sweep.clear()


def test_a_fast_sweep_of_two_devices_waits_for_both_to_show_each_frequency(daq):
    sweep = make_sweep(daq, gridnode="oscs/0/freq", start=1000, stop=4000, samplecount=4)
    sweep.set("device", "dev1,dev2")
    run_to_end(sweep, subscribe=(SAMPLE, "/dev2/demods/0/sample"))
    result = waves(sweep.read(True))
    assert len(result) == 2
    for wave in result:
        assert wave["frequency"].tolist() == pytest.approx([1000, 2000, 3000, 4000])
    # One set time per point, that of the later device.
    assert result[0]["settimestamp"].tolist() == result[1]["settimestamp"].tolist()
    sweep.clear()


def test_a_fast_sweep_does_not_wait_for_a_device_without_a_measured_channel(daq):
    sweep = make_sweep(daq, gridnode="oscs/0/freq", start=1000, stop=4000, samplecount=4)
    sweep.set("device", "dev1,dev2")
    run_to_end(sweep)
    [wave] = waves(sweep.read(True))
    assert wave["frequency"].tolist() == pytest.approx([1000, 2000, 3000, 4000])
    sweep.clear()


@pytest.mark.parametrize("endless, loopcount", [(0, 5), (1, 1)], ids=["loops", "endless"])
def test_a_sweep_that_goes_on_keeps_no_more_than_historylength_sweeps(server, daq, endless, loopcount):
    sweep = make_sweep(daq, gridnode="oscs/0/freq", start=1000, stop=3000, samplecount=3, xmapping=0,
                       historylength=2, loopcount=loopcount, endless=endless)
    if endless:
        sweep.subscribe(SAMPLE)
        sweep.execute()
        # Each sweep sets its first point once: the fifth set means four sweeps are done.
        assert eventually(lambda: set_values(server, "/dev1/oscs/0/freq").count(1000) >= 5, timeout=60.0)
    else:
        run_to_end(sweep)
    result = waves(sweep.read(True))
    # The newest finished sweep, and the next one when it has begun.
    assert 1 <= len(result) <= 2
    assert result[0]["header"]["flags"][0] & 1  # finished
    if not endless:
        assert len(result) == 2
        assert all(wave["frequency"].tolist() == pytest.approx([1000, 2000, 3000]) for wave in result)
    sweep.clear()


COUNTER = (dict(gridnode="awgs/0/sweep/awgtrigs/0", start=1, stop=4), [1, 2, 3, 4], [("mode", 0), ("count", 4)])
VALUE = (dict(gridnode="sigouts/0/offset", start=0.1, stop=0.4, awgcontrol=1), [0.1, 0.2, 0.3, 0.4],
         [("mode", 1), ("count", 1), ("node", "/dev1/sigouts/0/offset")])


@pytest.mark.parametrize("options, averaging, case", [
    # The AWG steps through the points by itself and counts them in the trigger
    # bits. Samples four to a frame: each point is collected long before the AWG
    # moves on, so none may be passed over.
    (("--samples-per-frame", "4"), 1, COUNTER),
    # The AWG applies each value the sweeper hands it.
    (("--samples-per-frame", "4"), 1, VALUE),
    # The last point is measured while the AWG's trigger is still high: the
    # samples after it, still queued when the next loop restarts the AWG, carry
    # the old run's trigger and point counter.
    (("--node", "/dev1/demods/0/rate=100000"), 5, COUNTER),
    (("--node", "/dev1/demods/0/rate=100000"), 5, VALUE),
], ids=["counter", "value", "counter-fast-points", "value-fast-points"])
def test_an_awg_driven_sweep_measures_every_point_in_each_loop(daq_on, options, averaging, case):
    settings, grid, restart = case
    server, daq = daq_on("--device", "dev1:VeskLI:MF,AWG", "--awg-sweep-point", "0.2", *options)
    settings = dict(settings, averaging__sample=averaging)
    sweep = make_sweep(daq, samplecount=4, xmapping=0, loopcount=2, **settings)
    run_to_end(sweep)
    result = waves(sweep.read(True))
    assert len(result) == 2
    for wave in result:
        assert wave["grid"].tolist() == pytest.approx(grid)
        assert all(count >= averaging for count in wave["count"].tolist())
        # Each point set by a trigger edge of its own, in order, its samples after it.
        set_times = wave["settimestamp"].tolist()
        assert 0 < set_times[0] < set_times[1] < set_times[2] < set_times[3]
        assert all(valid >= set_time for valid, set_time in zip(wave["nexttimestamp"].tolist(), set_times))
        assert wave["header"]["flags"][0] & 1  # finished
    assert sweep.progress() == pytest.approx(1.0)
    # The AWG sweep is restarted for each loop.
    awg = "/dev1/raw/awgs/0/sweeps/0/"
    restarts = [(path[len(awg):], value) for path, value in server.sets()
                if path.startswith(awg) and path != awg + "value"]
    assert restarts == ([("enable", 0), ("duration", 100)] + restart + [("enable", 1)]) * 2
    if "awgcontrol" in settings:
        assert set_values(server, awg + "value") == pytest.approx(grid * 2)
    sweep.clear()


@pytest.mark.parametrize("device_type", ["HWMOCK", "LornLI", "TamberLI", "Pralo4"])
def test_a_fast_sweep_runs_on_every_family_of_the_general_sweeper(daq_on, device_type):
    # HWMOCK has no time-constant table of its own and plans with Vesk's.
    _, daq = daq_on("--device", "dev1:" + device_type, "--node", "/dev1/raw/system/sampleclk=1.8e9")
    sweep = make_sweep(daq, gridnode="oscs/0/freq", start=1000, stop=3000, samplecount=3, xmapping=0)
    run_to_end(sweep)
    [wave] = waves(sweep.read(True))
    assert wave["frequency"].tolist() == pytest.approx([1000, 2000, 3000])
    assert all(tc > 0 for tc in wave["tc"].tolist())
    sweep.clear()


@pytest.mark.parametrize("value_type", [7, 32])
def test_frames_of_the_wrong_type_are_dropped_and_the_sweep_goes_on(daq_on, logged, value_type):
    # A byte array (7) or a timestamped double (32) in place of the first and
    # every 10th frame of demodulator samples.
    _, daq = daq_on("--device", "dev1", "--samples-per-frame", "4",
                    "--wrong-type-frame", f"{SAMPLE}:1:{value_type}:10")
    log = logged(daq)
    sweep = make_sweep(daq, gridnode="oscs/0/freq", start=1000, stop=4000, samplecount=4, xmapping=0)
    run_to_end(sweep)
    [wave] = waves(sweep.read(True))
    assert wave["frequency"].tolist() == pytest.approx([1000, 2000, 3000, 4000])
    assert all(count >= 1 for count in wave["count"].tolist())
    assert f"A value of '{SAMPLE}' was dropped as lost: its value type {value_type} is not that of the node." in log()
    sweep.clear()
