"""Grids of the data acquisition module through the Python face, against the
simulated server streaming a 10 Hz tone of amplitude 0.1 on demodulator 0."""
import time

import h5py
import numpy as np
import pytest

from conftest import SimServer, eventually

import vorlix.core as core

DEVICE = "dev1"
SAMPLE = f"/{DEVICE}/demods/0/sample"
CLOCK = 210e6
SPACING = 12800  # ticks between two demodulator samples
RATE = CLOCK / SPACING
FINISHED, FREQUENCY_DOMAIN = 1, 64


# Columns of one frame; in exact grid mode a column is one sample spacing, so a
# spectrum's bins lie CLOCK / (COLUMNS * SPACING) apart.
COLUMNS = 512
BIN = CLOCK / (COLUMNS * SPACING)


def start_server(tone="0.1,10"):
    return SimServer("--device", DEVICE, "--demod-tone", tone, "--node", f"{SAMPLE[:-6]}rate={RATE!r}")


@pytest.fixture
def tone_server():
    server = start_server()
    yield server
    server.stop()


def acquisition(server, settings):
    daq = core.qzDAQServer(server.host, server.port, 6)
    module = daq.dataAcquisitionModule()
    module.set("device", DEVICE)
    for path, value in settings:
        module.set(path, value)
    return daq, module


def run_to_end(module, signal, limit=60.0):
    """Subscribes the signal, executes, waits until the module finished and reads."""
    module.subscribe(signal)
    module.execute()
    deadline = time.monotonic() + limit
    while not module.finished():
        assert time.monotonic() < deadline, "the acquisition did not finish"
        time.sleep(0.02)
    return module.read(True)[signal]


def test_triggered_grid_rows_cross_zero_at_the_trigger(tone_server):
    daq, module = acquisition(tone_server, (
        ("triggernode", SAMPLE + ".x"), ("type", 1), ("edge", 1), ("level", 0.0), ("hysteresis", 0.01),
        ("holdoff/time", 0.0), ("grid/rows", 3), ("grid/repetitions", 2), ("count", 1)))
    grids = run_to_end(module, SAMPLE + ".x.avg")
    assert len(grids) == 1
    grid = grids[0]
    header = grid["header"]
    assert grid["value"].shape == (3, COLUMNS)
    assert (int(header["gridrows"][0]), int(header["gridcols"][0])) == (3, COLUMNS)
    assert int(header["flags"][0]) & FINISHED
    column = -module.getDouble("delay") / module.getDouble("duration") * COLUMNS
    for row in grid["value"]:
        rising = [j for j in range(1, COLUMNS) if row[j - 1] < 0 <= row[j]]
        assert rising, "no rising crossing in the row"
        assert abs(rising[0] - column) <= 1.0
    module.clear()


def test_continuous_grids_abut(tone_server):
    daq, module = acquisition(tone_server, (("type", 0), ("count", 3)))
    grids = run_to_end(module, SAMPLE + ".x")
    assert len(grids) == 3
    created = [int(g["header"]["createdtimestamp"][0]) for g in grids]
    spacing = int(round(module.getDouble("duration") / 512 * CLOCK)) * 512
    assert [b - a for a, b in zip(created, created[1:])] == [spacing, spacing]
    for earlier, later in zip(grids, grids[1:]):
        assert int(later["timestamp"][0][0]) - int(earlier["timestamp"][0][-1]) == spacing // 512
    module.clear()


@pytest.mark.parametrize("value_type", [7, 32])
def test_frames_of_the_wrong_type_are_dropped_and_the_acquisition_goes_on(value_type, tmp_path):
    # A byte array (7) or a timestamped double (32) in place of every 200th frame
    # of demodulator samples, so that some arrive while the module acquires. The
    # stream of demodulator 1: the warning's text is its own in this process.
    sample = f"/{DEVICE}/demods/1/sample"
    server = SimServer("--device", DEVICE, "--demod-tone", "0.1,10", "--node", f"{sample[:-6]}rate={RATE!r}",
                       "--node", f"{sample[:-6]}enable=1", "--wrong-type-frame", f"{sample}:1:{value_type}:200")
    daq, module = acquisition(server, (("type", 0), ("count", 3)))
    daq.setDebugLogpath(str(tmp_path))
    daq.setDebugLevelFile(0)
    grids = run_to_end(module, sample + ".x")
    assert len(grids) == 3
    for grid in grids:
        assert np.isfinite(grid["value"][0]).any()
    log = "".join(p.read_text() for p in tmp_path.glob("qzPython_*.log"))
    assert f"A value of '{sample}' was dropped as lost: " in log
    module.clear()
    server.stop()


def test_spectrum_peak_sits_at_the_tone():
    server = start_server(f"0.1,{2 * BIN!r}")
    daq, module = acquisition(server, (("type", 0), ("fft/window", 0), ("count", 1)))
    grids = run_to_end(module, SAMPLE + ".xiy.fft.abs")
    grid = grids[0]
    header = grid["header"]
    row = grid["value"][0]
    assert len(row) == COLUMNS - 1
    assert int(header["flags"][0]) & FREQUENCY_DOMAIN
    assert float(header["center"][0]) == daq.getDouble(f"/{DEVICE}/oscs/0/freq")
    peak = int(np.argmax(row))
    frequency = float(header["gridcoloffset"][0]) + peak * float(header["gridcoldelta"][0])
    assert frequency == pytest.approx(2 * BIN, abs=1e-6)
    assert row[peak] == pytest.approx(0.1, abs=1e-3)
    module.clear()
    server.stop()


@pytest.mark.parametrize("order", [4, 9])
def test_a_spectrum_shows_the_bandwidth_of_a_known_filter_order_only(order, tmp_path):
    # A demodulator reporting an order without filter factors still gives its
    # spectra; only the informative bandwidth is missing, logged once.
    server = SimServer("--device", DEVICE, "--demod-tone", "0.1,10", "--node", f"{SAMPLE[:-6]}rate={RATE!r}",
                       "--node", f"{SAMPLE[:-6]}order={order}")
    daq, module = acquisition(server, (("type", 0), ("fft/window", 0), ("count", 2)))
    daq.setDebugLogpath(str(tmp_path))
    daq.setDebugLevelFile(0)
    grids = run_to_end(module, SAMPLE + ".xiy.fft.abs")
    assert len(grids) == 2
    warning = f"A demodulator reports the filter order {order}, which has no bandwidth: the spectra show none."
    logged = "".join(p.read_text() for p in tmp_path.glob("qzPython_*.log")).count(warning)
    for grid in grids:
        assert np.isfinite(grid["value"][0]).any()
        bandwidth = float(grid["header"]["bandwidth"][0])
        if order == 4:
            time_constant = daq.getDouble(f"{SAMPLE[:-6]}timeconstant")
            assert bandwidth == pytest.approx(0.490873852123405 / (2 * np.pi * time_constant))
        else:
            assert np.isnan(bandwidth)
    assert logged == (0 if order == 4 else 1)
    module.clear()
    server.stop()


def test_a_rate_change_in_spectrum_mode_sets_the_span(tone_server, tmp_path):
    daq, module = acquisition(tone_server, (("type", 0), ("endless", 1), ("spectrum/enable", 1)))
    daq.setDebugLogpath(str(tmp_path))
    daq.setDebugLevelFile(0)
    module.subscribe(SAMPLE + ".xiy.fft.abs")
    module.execute()
    # The restart writes the span into the demodulator's rate.
    assert eventually(lambda: daq.getDouble(f"/{DEVICE}/demods/0/rate") == 13000.0, 10.0)
    restarting = f"Received update for '/{DEVICE}/demods/0/rate' - restarting."

    def restarts():
        return "".join(p.read_text() for p in tmp_path.glob("qzPython_*.log")).count(restarting)

    before = restarts()
    daq.setDouble(f"/{DEVICE}/demods/0/rate", 6000.0)
    assert eventually(lambda: module.getDouble("spectrum/frequencyspan") == 6000.0, 10.0)
    assert eventually(lambda: restarts() > before, 10.0)
    assert not module.finished()
    module.clear()


def test_without_a_device_the_module_polls_and_schedules_nothing(tone_server):
    daq = core.qzDAQServer(tone_server.host, tone_server.port, 6)
    module = daq.dataAcquisitionModule()
    for path, value in (("type", 0), ("endless", 1), ("refreshrate", 200)):
        module.set(path, value)
    module.subscribe(SAMPLE + ".x")
    module.execute()
    time.sleep(0.5)
    assert module.read(True).get(SAMPLE + ".x") is None
    assert not module.finished()
    module.clear()
