"""The scope and quantum analyzer modules through the Python face, against the
simulated server sending whole scope records and DorvanQA2 scope vectors."""
import time

import numpy as np
import pytest

from conftest import SimServer, dicts_with

import vorlix.core as core

WAVE = "/dev1/scopes/0/wave"


def records_server(*options):
    return SimServer("--device", "dev1", "--scope-records", "--scope-channels", "3", *options)


@pytest.fixture
def logged(tmp_path):
    """A function that starts the process's diagnostic log for a server and then
    returns the messages written so far."""
    def start(daq):
        daq.setDebugLogpath(str(tmp_path))
        daq.setDebugLevelConsole(6)
        daq.setDebugLevelFile(2)
        return lambda: "".join(p.read_text() for p in tmp_path.glob("qzPython_*.log"))
    return start


def eventually(condition, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def chunks(result):
    """Every chunk dict holding a wave or a vector, in order."""
    return dicts_with(result, "wave", "vector")


def read_until(module, count=1):
    seen = []
    assert eventually(lambda: seen.extend(chunks(module.read(True))) or len(seen) >= count)
    return seen


def passing_records(server):
    """A server object and a scope module passing the records of WAVE through
    (mode 0), executed and subscribed."""
    daq = core.qzDAQServer(server.host, server.port, 6)
    scope = daq.scopeModule()
    scope.set("mode", 0)
    scope.execute()
    scope.subscribe(WAVE)
    return daq, scope


def test_interleaved_blocks_give_a_channel_major_record():
    server = records_server("--scope-format", "4", "--scope-blocks", "3", "--scope-length", "3000")
    try:
        daq, scope = passing_records(server)
        assert eventually(lambda: scope.getInt("records") == 1)
        [record] = chunks(scope.read(True))
        wave = record["wave"]
        assert wave.dtype == np.int16 and wave.shape == (2, 3000)
        assert record["sampleformat"] == 0
        assert wave[0, :3].tolist() == [0, 1, 2] and wave[1, 2999] == 8000 + 2999
        # A mode outside 0 to 3 keeps the previous one.
        scope.set("mode", 7)
        assert scope.getInt("mode") == 0
        scope.clear()
    finally:
        server.stop()


@pytest.mark.parametrize("fault,message", [
    (1, "[warning] Inconsistent segment assembly detected, ignoring segment."),
    (2, "[warning] Detected non-matching sequence in continuation scope block."),
    (3, "[error] Scope event of /dev1/scopes/0/wave refused"),
    (4, "[error] Scope block of 4 channels in a shot of 2 channels"),
])
def test_broken_shots_are_dropped_and_logged(fault, message, logged):
    server = records_server("--scope-blocks", "3", "--scope-length", "300", "--scope-fault", str(fault))
    try:
        daq = core.qzDAQServer(server.host, server.port, 6)
        text = logged(daq)
        scope = daq.scopeModule()
        scope.set("mode", 0)
        scope.set("averager/restart", 1)
        scope.execute()
        scope.subscribe(WAVE)
        assert eventually(lambda: message in text())
        if fault == 1:
            # The shot reached its last block: the restart is over.
            assert eventually(lambda: scope.getInt("averager/restart") == 0)
        assert scope.getInt("records") == 0
        assert not scope.finished()
        scope.clear()
    finally:
        server.stop()


def test_a_subscription_gets_as_many_records_as_the_server_sends_shots():
    server = records_server("--scope-shots", "3", "--scope-length", "100")
    try:
        daq, scope = passing_records(server)
        assert eventually(lambda: scope.getInt("records") == 3)
        assert len(read_until(scope, 3)) == 3
        scope.clear()
    finally:
        server.stop()


def test_spectra_peak_at_each_channels_sine():
    server = records_server("--scope-format", "2", "--scope-length", "3000", "--scope-sine-period", "32")
    try:
        daq = core.qzDAQServer(server.host, server.port, 6)
        scope = daq.scopeModule()
        scope.set("mode", 3)
        scope.set("fft/window", 0)
        scope.set("fft/window", 7)
        assert scope.getInt("fft/window") == 0
        scope.execute()
        scope.subscribe(WAVE)
        assert eventually(lambda: scope.getInt("records") == 1)
        [spectrum] = chunks(scope.read(True))
        assert spectrum["header"]["gridcols"] == 1024
        wave = spectrum["wave"]
        assert wave.shape == (2, 1024)
        for c in range(2):
            assert int(np.argmax(wave[c])) == 64
            assert abs(wave[c, 64] - (c + 1) / 8) < 1e-3
        scope.clear()
    finally:
        server.stop()


@pytest.fixture
def qa_server():
    server = SimServer("--device", "dev4:DorvanQA2", "--scope-segments", "2", "--scope-length", "4")
    yield server
    server.stop()


def test_dorvan_scope_vectors_become_real_and_imaginary_traces(qa_server):
    daq = core.qzDAQServer(qa_server.host, qa_server.port, 6)
    scope = daq.scopeModule()
    scope.execute()
    scope.subscribe("/dev4/scopes/0/wave")
    [record] = read_until(scope)
    assert record["totalsamples"] == 8
    assert record["header"]["gridrows"] == 2 and record["header"]["gridcols"] == 4
    assert record["wave"].tolist() == [[0, 1, 2, 3, 1000, 1001, 1002, 1003],
                                       [-1, -2, -3, -4, -1001, -1002, -1003, -1004]]
    scope.clear()


RESULT = "/dev4/qas/0/result/data/0/wave"


def test_quantum_analyzer_rotates_and_keeps_one_entry_per_vector(qa_server):
    daq = core.qzDAQServer(qa_server.host, qa_server.port, 6)
    qa = daq.quantumAnalyzerModule()
    qa.set("rotation", 90)
    qa.execute()
    qa.subscribe(RESULT)
    daq.setVector(RESULT, np.array([1 + 0j, 2 + 0j]))
    [first] = read_until(qa)
    assert np.allclose(first["vector"], [1j, 2j])
    daq.setVector(RESULT, np.array([3 + 0j]))
    entries = []
    assert eventually(lambda: entries.extend(chunks(qa.read(True))) or len(entries) >= 2
                      and np.allclose(entries[-1]["vector"], [3j]))
    old, new = entries[-2], entries[-1]
    assert old["header"]["createdtimestamp"] != new["header"]["createdtimestamp"]
    assert old["header"]["name"] != new["header"]["name"]
    qa.clear()
