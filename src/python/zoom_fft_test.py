"""The zoom FFT module through the Python face, against the simulated server
streaming a tone on one bin of a 1024-point spectrum."""
import math
import time

import pytest

from conftest import SimServer, dicts_with

import vorlix.core as core
from vorlix.core import errors

RATE = 210e6 / 12800  # an exact sample spacing of the 210 MHz clock
AMPLITUDE = 2.5e-3
BIN = 100
DEVICE = "dev1"


@pytest.fixture
def tone_server():
    server = SimServer("--device", DEVICE, "--demod-tone", f"{AMPLITUDE},{BIN * RATE / 1024!r}",
                       "--node", f"/{DEVICE}/demods/0/rate={RATE!r}", "--node", f"/{DEVICE}/demods/1/rate={RATE!r}",
                       "--node", f"/{DEVICE}/demods/1/enable=1")
    yield server
    server.stop()


@pytest.fixture
def zoom(tone_server):
    daq = core.qzDAQServer(tone_server.host, tone_server.port, 6)
    module = daq.zoomFFT()
    module.set("device", DEVICE)
    yield module
    module.clear()


def spectra(result):
    """Every spectrum dict of a read, in order."""
    return [s for s in dicts_with(result, "samplecount") if s["samplecount"] > 0]


def read_until(module, accept, limit=60.0):
    """Reads until a spectrum satisfies `accept`; returns it with those seen before."""
    seen = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for spectrum in spectra(module.read(True)):
            seen.append(spectrum)
            if accept(spectrum):
                return spectrum, seen
    pytest.fail("no such spectrum")


def complete(spectrum):
    return spectrum["flags"] & 8 != 0


def test_tone_on_a_bin(zoom):
    for path, value in (("bit", 10), ("mode", 0), ("window", 0), ("endless", 1)):
        zoom.set(path, value)
    zoom.subscribe(f"/{DEVICE}/demods/0/sample")
    zoom.execute()
    spectrum, _ = read_until(zoom, complete)
    for column in ("filter", "grid", "r", "x", "y"):
        assert len(spectrum[column]) == 1023, column
    assert spectrum["flags"] & 8
    assert spectrum["resolution"] * 1024 == pytest.approx(spectrum["rate"], rel=1e-12)
    assert spectrum["rate"] == pytest.approx(RATE, rel=1e-12)
    r = list(spectrum["r"])
    peak = r.index(max(r))
    assert spectrum["grid"][peak] == pytest.approx(BIN * spectrum["resolution"], rel=1e-12)
    assert r[peak] == pytest.approx(AMPLITUDE, rel=1e-6)
    zero = list(spectrum["grid"]).index(0.0)
    assert spectrum["filter"][zero] == 1.0

    zoom.set("mode", 1)
    amplitude, _ = read_until(zoom, lambda s: complete(s) and s["spectrummode"] == 1)
    assert amplitude["samplecount"] == 513

    zoom.set("absolute", 1)
    absolute, _ = read_until(zoom, lambda s: complete(s) and s["flags"] & 4)
    assert absolute["grid"][0] == absolute["center"]


def test_clamps_and_the_refused_window(zoom):
    zoom.set("overlap", 1.5)
    assert zoom.getDouble("overlap") == 0.99
    zoom.set("overlap", -0.2)
    assert zoom.getDouble("overlap") == 0.0
    zoom.set("bit", 40)
    assert zoom.getInt("bit") == 24

    zoom.set("bit", 8)
    zoom.set("endless", 1)
    zoom.subscribe(f"/{DEVICE}/demods/0/sample")
    zoom.execute()
    read_until(zoom, complete)
    zoom.set("window", 7)
    # Raised by the call that waits for the set.
    with pytest.raises(errors.CoreError, match="Unknown FFT window function."):
        zoom.getInt("window")
    assert zoom.getInt("window") == 1
    read_until(zoom, complete)
    assert not zoom.finished()


def test_a_time_constant_change_restarts_with_a_preview(tone_server, zoom):
    # 16384 points take the stream a second to fill: the first read after the
    # change sees a preview even when reads come slowly.
    zoom.set("bit", 14)
    zoom.set("endless", 1)
    zoom.subscribe(f"/{DEVICE}/demods/0/sample")
    zoom.execute()
    before, _ = read_until(zoom, complete)
    other = core.qzDAQServer(tone_server.host, tone_server.port, 6)
    other.setDouble(f"/{DEVICE}/demods/0/timeconstant", 1e-4)
    after, _ = read_until(zoom, lambda s: s["filter"][-1] > 1e-6)
    assert not complete(after)
    assert after["samplecount"] < before["samplecount"]
    w = 2 * math.pi * after["grid"][-1] * 1e-4
    assert after["filter"][-1] == pytest.approx((1 + w * w) ** -2, rel=1e-9)


def test_loopcount_over_two_demodulators(zoom):
    zoom.set("bit", 8)
    zoom.set("loopcount", 3)
    zoom.subscribe(f"/{DEVICE}/demods/0/sample")
    zoom.subscribe(f"/{DEVICE}/demods/1/sample")
    zoom.execute()
    deadline = time.monotonic() + 60
    while not zoom.finished():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert zoom.progress() == 1.0
    assert sum(1 for s in spectra(zoom.read(True)) if complete(s)) == 3
