"""The impedance module's user compensation files against a simulated LornIA: the
save copies what the device holds into a file of a cleaned name, the load sends a
file to the device."""
import os
import pathlib
import signal
import time

import numpy as np
import pytest

from conftest import SimServer, eventually

ONE_TRACE = pathlib.Path(__file__).parents[1] / "modules" / "impedance" / "testdata" / "one_trace.cal"
DATA = "/dev1/system/impedance/calib/user/data"
# The request that asks for the device's user compensation data.
GET_AS_POLL_DATA = 5
# The wait for each block of a read whose wait a test does not examine: long, so
# that a loaded machine's slow delivery of a block never fails the read.
LONG_BLOCK_WAIT_MS = 60000


@pytest.fixture(autouse=True)
def library_kinds():
    """The library's own impedance module, with its usual wait for a block."""
    import vorlix.core as core

    core._testsupport.use_library_module_kinds()
    core._testsupport.set_impedance_read_block_wait(0)


def long_block_waits():
    """Impedance modules made from now on wait long for each block."""
    import vorlix.core as core

    core._testsupport.set_impedance_read_block_wait(LONG_BLOCK_WAIT_MS)


@pytest.fixture
def simserver(request):
    # Small vector blocks: the device data arrive in many of them. A test may add
    # options.
    server = SimServer("--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024", *getattr(request, "param", ()))
    yield server
    server.stop()


def executed_module(daq, folder):
    """An impedance module on dev1 whose files go to `folder`, executed."""
    module = daq.impedanceModule()
    module.set("device", "dev1")
    module.set("path", str(folder))
    module.execute()
    return module


@pytest.fixture
def module(daq, tmp_path):
    module = executed_module(daq, tmp_path)
    yield module
    module.clear()


def request(module, name):
    """Sets the request parameter and waits until the module has reset it."""
    module.set(name, 1)
    assert eventually(lambda: module.getInt(name) == 0, 30), name


def test_save_writes_the_device_bytes_under_the_cleaned_name(daq, module, tmp_path):
    content = (np.arange(10000) % 251).astype(np.uint8)
    daq.setVector("/dev1/system/impedance/calib/user/data", content)
    daq.setInt("/dev1/system/impedance/calib/user/valid", 1)
    daq.sync()
    module.set("filename", "a/b&c")
    request(module, "save")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ab&amp;c.cal"]
    assert (tmp_path / "ab&amp;c.cal").read_bytes() == content.tobytes()
    assert module.getString("message") == "Successfully saved user compensation as 'ab&amp;c.cal'."


@pytest.mark.parametrize("simserver", [
    ("--wrong-type-frame", DATA + ":13:32"),
    ("--undecodable-vector-block", DATA + ":13:short"),
    ("--undecodable-vector-block", DATA + ":13:truncated"),
    ("--undecodable-vector-block", DATA + ":13:elementtype"),
], indirect=True, ids=["wrongtype", "short", "truncated", "elementtype"])
def test_a_bad_block_fails_that_save_only(daq, module, tmp_path):
    # Ten blocks a read: the module's 13th value frame of the node is in the middle
    # of its second read.
    content = (np.arange(10000) % 251).astype(np.uint8)
    daq.setVector(DATA, content)
    daq.setInt("/dev1/system/impedance/calib/user/valid", 1)
    daq.sync()
    messages = []
    for name in ["first", "second", "third", "fourth"]:
        module.set("filename", name)
        request(module, "save")
        messages.append(module.getString("message"))
    assert messages == [
        "Successfully saved user compensation as 'first.cal'.",
        "Cannot read compensation data. Failed to save compensation data.",
        "Successfully saved user compensation as 'third.cal'.",
        "Successfully saved user compensation as 'fourth.cal'.",
    ]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["first.cal", "fourth.cal", "third.cal"]
    for name in ["third", "fourth"]:
        assert (tmp_path / (name + ".cal")).read_bytes() == content.tobytes(), name


def test_save_without_a_user_compensation_writes_nothing(module, tmp_path):
    module.set("filename", "x")
    request(module, "save")
    assert list(tmp_path.iterdir()) == []
    assert module.getString("message") == "No valid user compensation found."


def test_load_sends_the_file_to_the_user_node_and_stores_it(simserver, module, tmp_path):
    (tmp_path / "mine.cal").write_bytes(ONE_TRACE.read_bytes())
    simserver.clear()
    module.set("filename", "mine")
    request(module, "load")
    assert module.getString("message") == "Successfully loaded user compensation 'mine.cal'."
    # The server traces a request after it served it: the store, the last set,
    # may be traced a while after the load ended.
    store = "/dev1/system/impedance/calib/internal/store"
    assert simserver.wait_requests(lambda requests: any(path == store for _, path in requests))
    sets = simserver.sets()
    paths = [path for path, _ in sets]
    assert "/dev1/raw/impedance/calib/user/binarydata" in paths
    assert "/dev1/raw/impedance/calib/internal/binarydata" not in paths
    assert (store, 1) in sets
    # The upload comes before the store.
    assert paths.index("/dev1/raw/impedance/calib/user/binarydata") < paths.index(store)


def trace_of_points(points):
    frequencies = ",".join(str(1000 + i) for i in range(points))
    return ONE_TRACE.read_text().replace('"FREQUENCY": [1000 ,10000000],', f'"FREQUENCY": [{frequencies}],')


@pytest.mark.parametrize("text,reason", [
    (ONE_TRACE.read_text().replace('"FLAGS": 17', '"FLAGS": "abc"'), "FLAGS: not a number"),
    (ONE_TRACE.read_text().replace('"POINTS": 2', '"POINTS": "many"'), "POINTS: not a number"),
    (trace_of_points(1501), "Maximum 1500 points are allowed for the user compensation."),
])
def test_a_bad_file_is_refused_with_its_reason_and_the_module_keeps_serving(simserver, module, tmp_path, text,
                                                                            reason):
    (tmp_path / "bad.cal").write_text(text)
    simserver.clear()
    module.set("filename", "bad")
    request(module, "load")
    assert module.getString("message") == (
        "Failed to load user compensation 'bad.cal'. \nPlease make sure you are using an original compensation "
        "file. " + reason)
    assert "/dev1/raw/impedance/calib/user/binarydata" not in [path for path, _ in simserver.sets()]
    # The next request is served.
    (tmp_path / "mine.cal").write_bytes(ONE_TRACE.read_bytes())
    module.set("filename", "mine")
    request(module, "load")
    assert module.getString("message") == "Successfully loaded user compensation 'mine.cal'."


def module_threads():
    """The threads of this process that an impedance module runs: its loop and its
    internal sweeper's."""
    names = []
    for comm in pathlib.Path("/proc/self/task").glob("*/comm"):
        try:
            name = comm.read_text().strip()
        except OSError:  # the thread ended meanwhile
            continue
        if name in ("impedanceModule", "sweep"):
            names.append(name)
    return sorted(names)


def start_slow_save(daq, simserver, size, folder):
    """Puts `size` bytes of user compensation on dev1, then starts an impedance
    module's save of them into `folder` (as "slow") and returns the module once
    the server has been asked for the data."""
    daq.setVector(DATA, (np.arange(size) % 251).astype(np.uint8))
    daq.setInt("/dev1/system/impedance/calib/user/valid", 1)
    daq.sync()
    module = executed_module(daq, folder)
    module.set("filename", "slow")
    module.set("save", 1)
    assert simserver.wait_requests(lambda requests: (GET_AS_POLL_DATA, DATA) in requests)
    return module


# Small blocks: one byte at a time, each still comes well within the module's wait
# for a block.
@pytest.mark.parametrize("simserver", [("--byte-by-byte", "--vector-block-bytes", "128")], indirect=True,
                         ids=["bytebybyte"])
def test_clear_during_a_slow_save_ends_it_at_once(daq, simserver, tmp_path):
    # Over three seconds one byte at a time: a clear that waited for the read would
    # show.
    before = module_threads()
    (tmp_path / "slow").mkdir()
    module = start_slow_save(daq, simserver, 8000, tmp_path / "slow")
    started = time.monotonic()
    module.clear()
    assert time.monotonic() - started < 2.0
    assert module_threads() == before
    assert list((tmp_path / "slow").iterdir()) == []

    # A new module on the same server saves the device's bytes.
    content = (np.arange(600) % 241).astype(np.uint8)
    daq.setVector(DATA, content)
    daq.sync()
    long_block_waits()
    later = executed_module(daq, tmp_path)
    later.set("filename", "later")
    request(later, "save")
    assert later.getString("message") == "Successfully saved user compensation as 'later.cal'."
    assert (tmp_path / "later.cal").read_bytes() == content.tobytes()
    later.clear()


# Blocks of 256 bytes one byte at a time: 4 KB take about two seconds, and each
# block comes well within the module's 500 ms wait for a block.
@pytest.mark.parametrize("simserver", [("--byte-by-byte", "--vector-block-bytes", "256")], indirect=True,
                         ids=["bytebybyte"])
def test_a_save_that_gave_up_does_not_wait_behind_the_rest(daq, simserver, tmp_path):
    # Paused 0.3 s into the read, the server sends nothing for the read's wait: the
    # read gives up while the rest of the transfer is still to come.
    before = module_threads()
    module = start_slow_save(daq, simserver, 4096, tmp_path)
    time.sleep(0.3)
    os.kill(simserver.process.pid, signal.SIGSTOP)
    paused = time.monotonic()
    try:
        # A read of the module waits while the save holds the module mutex: the
        # time is taken once the flag reads 0.
        assert eventually(lambda: module.getInt("save") == 0, 2.0)
        assert time.monotonic() - paused < 2.0
        assert module.getString("message") == "Cannot read compensation data. Failed to save compensation data."
        started = time.monotonic()
        module.clear()
        assert time.monotonic() - started < 2.0
        assert module_threads() == before
    finally:
        os.kill(simserver.process.pid, signal.SIGCONT)
    assert list(tmp_path.iterdir()) == []
