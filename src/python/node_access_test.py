"""qzDAQServer node access against the simulated data server: gets, sets, transactions,
subscriptions and polling."""
import threading
import time

import numpy as np
import pytest

from vorlix.core import errors

SET_INTEGER, SET_DOUBLE, SET_BYTES, VECTOR_BLOCK, SET_COMPLEX = 7, 8, 9, 31, 48
BEGIN_TRANSACTION, END_TRANSACTION = 52, 53


@pytest.fixture
def dev(simserver):
    return "/" + simserver.device


def vector_of(daq, path):
    [value] = daq.get(path, flat=True, settingsonly=False)[path]
    return value["vector"]


def test_typed_round_trips(daq, dev):
    daq.setDouble(f"{dev}/oscs/0/freq", 1.25e6)
    assert daq.getDouble(f"{dev}/oscs/0/freq") == 1.25e6
    daq.setInt(f"{dev}/sigouts/0/on", -(2**63))
    assert daq.getInt(f"{dev}/sigouts/0/on") == -(2**63)
    daq.setComplex(f"{dev}/sigouts/0/complexgain", 0.5 - 2j)
    assert daq.getComplex(f"{dev}/sigouts/0/complexgain") == 0.5 - 2j
    daq.setString(f"{dev}/system/name", "µ-name")
    assert daq.getString(f"{dev}/system/name") == "µ-name"
    assert daq.getStringUnicode(f"{dev}/system/name") == "µ-name"
    daq.setByte(f"{dev}/system/name", b"bytes")
    assert daq.getByte(f"{dev}/system/name") == "bytes"
    daq.setString(f"{dev}/system/name", "")
    assert daq.getByte(f"{dev}/system/name") == ""
    assert daq.syncSetDouble(f"{dev}/oscs/1/freq", 3.5) == 3.5
    assert daq.syncSetInt(f"{dev}/sigouts/1/on", 1) == 1
    assert daq.syncSetString(f"{dev}/system/name", "synced") is None
    assert daq.getString(f"{dev}/system/name") == "synced"
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        daq.setString(f"{dev}/system/name", 5)
    with pytest.raises(TypeError):
        daq.setInt(f"{dev}/sigouts/0/on", 1.5)


def test_asynchronous_sets_do_not_wait(daq, dev):
    daq.asyncSetDouble(f"{dev}/oscs/0/freq", 7.0)
    daq.asyncSetInt(f"{dev}/sigouts/0/on", 1)
    daq.asyncSetString(f"{dev}/system/name", "async")
    daq.sync()
    assert (daq.getDouble(f"{dev}/oscs/0/freq"), daq.getInt(f"{dev}/sigouts/0/on"),
            daq.getString(f"{dev}/system/name")) == (7.0, 1, "async")


def test_single_samples(daq, dev):
    sample = daq.getSample(f"{dev}/demods/0/sample")
    assert list(sample) == ["timestamp", "x", "y", "frequency", "phase", "dio", "trigger", "auxin0", "auxin1"]
    assert sample["timestamp"].dtype == np.uint64 and sample["timestamp"].shape == (1,)
    with pytest.raises(errors.CoreError, match="getSample is only supported for demod samples."):
        daq.getSample(f"{dev}/oscs/0/freq")


def test_missing_nodes_and_read_only_nodes_raise_their_classes(daq, dev):
    with pytest.raises(errors.NotFoundError) as raised:
        daq.getDouble(f"{dev}/no/such/node")
    assert raised.value.code == 0x4003 and raised.value.args[1] == 0x4003
    with pytest.raises(errors.ReadOnlyError):
        daq.setString(f"{dev}/features/devtype", "x")
    with pytest.raises(errors.CoreError, match="Path format invalid"):
        daq.setDouble(f"{dev}/bad path", 1.0)


@pytest.mark.parametrize("value,request_type,read", [
    (True, SET_INTEGER, lambda d, p: d.getInt(p) == 1),
    (np.int16(-3), SET_INTEGER, lambda d, p: d.getInt(p) == -3),
    (1.5, SET_DOUBLE, lambda d, p: d.getDouble(p) == 1.5),
    (np.float32(0.5), SET_DOUBLE, lambda d, p: d.getDouble(p) == 0.5),
    (1j, SET_COMPLEX, lambda d, p: d.getComplex(p) == 1j),
    ("abc", SET_BYTES, lambda d, p: d.getString(p) == "abc"),
    (b"ab", VECTOR_BLOCK, lambda d, p: vector_of(d, p).tolist() == [97, 98]),
    (np.array([1, 2, 3, 4], dtype=np.float32), VECTOR_BLOCK,
     lambda d, p: vector_of(d, p).dtype == np.float32 and vector_of(d, p).tolist() == [1, 2, 3, 4]),
], ids=["bool", "numpy-int", "float", "numpy-float", "complex", "str", "bytes", "array"])
def test_set_picks_the_setter_by_kind(daq, dev, simserver, value, request_type, read):
    path = {SET_INTEGER: f"{dev}/sigouts/0/on", SET_DOUBLE: f"{dev}/oscs/0/freq",
            SET_COMPLEX: f"{dev}/sigouts/0/complexgain", SET_BYTES: f"{dev}/system/name",
            VECTOR_BLOCK: f"{dev}/awgs/0/waveform/waves/1"}[request_type]
    simserver.clear()
    daq.set(path, value)
    assert simserver.wait_requests(lambda requests: len(requests) > 0)
    assert simserver.requests()[0] == (request_type, path)
    assert read(daq, path)


@pytest.mark.parametrize("dtype,sent,received", [
    (np.int8, [-1, 2], ("uint8", [255, 2])),
    (np.uint8, [1, 2], ("uint8", [1, 2])),
    (np.int16, [-1], ("uint16", [65535])),
    (np.uint16, [7], ("uint16", [7])),
    (np.int32, [-2], ("uint32", [2**32 - 2])),
    (np.uint32, [2**32 - 1], ("uint32", [2**32 - 1])),
    (np.int64, [-1, 5], ("uint64", [2**64 - 1, 5])),
    (np.uint64, [2**63], ("uint64", [2**63])),
    (np.float32, [0.25], ("float32", [0.25])),
    (np.float64, [0.1], ("float64", [0.1])),
    (np.complex64, [1 + 1j], ("complex64", [1 + 1j])),
    (np.complex128, [2 - 1j], ("complex128", [2 - 1j])),
])
def test_numpy_vectors_go_by_element_width_and_kind(daq, dev, dtype, sent, received):
    path = f"{dev}/awgs/0/waveform/waves/0"
    daq.setVector(path, np.array(sent, dtype=dtype))
    vector = vector_of(daq, path)
    assert (vector.dtype.name, vector.tolist()) == received


def test_text_and_byte_vectors(daq, dev):
    path = f"{dev}/awgs/0/waveform/waves/1"
    daq.setVector(path, "µs")
    assert vector_of(daq, path) == "µs"
    daq.setVector(path, b"\x01\x02")
    assert vector_of(daq, path).tolist() == [1, 2]


@pytest.mark.parametrize("value,error,text", [
    (np.array([True, False]), errors.CoreError, "^Illegal numpy array type$"),
    (np.array([1.0], dtype=np.float16), errors.CoreError, "^Illegal numpy array type$"),
    (np.array([1.0], dtype=np.longdouble), errors.CoreError, "^Illegal numpy array type$"),
    (np.array(["a"]), errors.CoreError, "^Illegal numpy array type$"),
    (np.zeros((2, 2)), errors.CoreError, "^Illegal number of dimensions in array \\(ndim != 1\\)$"),
    (np.arange(8.0)[::2], errors.CoreError, "^Numpy array must be contiguous in memory$"),
    ([1, 2], errors.CoreError, "^Illegal type$"),
    (5, TypeError, "len"),
], ids=["bool", "float16", "longdouble", "str-array", "2d", "strided", "list", "int"])
def test_refused_vectors_send_nothing(daq, dev, simserver, value, error, text):
    simserver.clear()
    with pytest.raises(error, match=text):
        daq.setVector(f"{dev}/awgs/0/waveform/waves/0", value)
    assert simserver.requests() == []


def test_set_of_two_pairs_is_one_transaction(daq, dev, simserver):
    simserver.clear()
    daq.set([(f"{dev}/oscs/0/freq", 1.5e6), ([f"{dev}/", "sigouts/0/on"], 1)])
    assert simserver.requests() == [(BEGIN_TRANSACTION, ""), (SET_DOUBLE, f"{dev}/oscs/0/freq"),
                                    (SET_INTEGER, f"{dev}/sigouts/0/on"), (END_TRANSACTION, "")]
    assert daq.getDouble(f"{dev}/oscs/0/freq") == 1.5e6 and daq.getInt(f"{dev}/sigouts/0/on") == 1

    # Fewer than two pairs use no transaction; a text in a list goes as a byte array, cut at its NUL.
    simserver.clear()
    daq.set([(f"{dev}/system/name", "ab\0cd")])
    daq.set([])
    assert simserver.requests() == [(SET_BYTES, f"{dev}/system/name")]
    assert daq.getString(f"{dev}/system/name") == "ab"
    daq.setDeprecated([(f"{dev}/oscs/1/freq", 2.5), (f"{dev}/sigouts/1/on", 1)])
    assert daq.getDouble(f"{dev}/oscs/1/freq") == 2.5


@pytest.mark.parametrize("path", [
    "/dev1234/system/shutdown", "/DEV1234/SYSTEM/SHUTDOWN/", "  dev1234/raw/system/restart ",
    "/dev1234/Features/Code", "/dev1234/system/*", "/dev1234/*", "/*/features/code", "*",
    "/dev1234/sys*/shut*",
])
def test_reset_nodes_are_refused_in_transactions_before_anything_is_sent(daq, dev, simserver, path):
    simserver.clear()
    with pytest.raises(ValueError, match="^Nodes that trigger a device reset may not be set within a "
                                         "transaction. $"):
        daq.set([(f"{dev}/oscs/0/freq", 1.0), (path, 1)])
    assert simserver.requests() == []


def test_reset_guard_passes_other_nodes(daq, dev, simserver):
    simserver.clear()
    daq.set([(f"{dev}/oscs/0/freq", 1.0), (f"{dev}/system/shutdown/x", 1)])
    assert simserver.wait_requests(lambda requests: len(requests) > 0)
    assert simserver.requests()[0] == (BEGIN_TRANSACTION, "")
    # One pair is no transaction, so nothing to guard.
    simserver.clear()
    with pytest.raises(errors.CoreError):
        daq.set([(f"{dev}/system/shutdown", 1)])
    assert simserver.requests() == [(SET_INTEGER, f"{dev}/system/shutdown")]


@pytest.mark.parametrize("bad_pair,text", [
    (("/dev1234/bad path", 1), "Path format invalid"),
    (("/dev1234/awgs/0/waveform/waves/*", np.zeros(2)), "^Setting vector to wildcard paths is not supported.$"),
    (("/dev1234/sigouts/0/on",), "^Path and value must form a pair in the list.$"),
], ids=["path", "wildcard-vector", "pair"])
def test_failed_transaction_leaves_nothing_queued(daq, dev, simserver, bad_pair, text):
    simserver.clear()
    with pytest.raises(errors.CoreError, match=text):
        daq.set([(f"{dev}/oscs/0/freq", 5e5), bad_pair])
    assert simserver.requests() == []
    # The next command is answered at once and the first pair was not written.
    daq.setInt(f"{dev}/sigouts/0/on", 1)
    assert daq.getDouble(f"{dev}/oscs/0/freq") == 100e3


def test_malformed_item_lists(daq, dev):
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'iterable'$"):
        daq.set([(f"{dev}/oscs/0/freq", 1.0), 5])
    with pytest.raises(TypeError):
        daq.set(5)


def test_subscribe_paths_and_lists(daq, dev, simserver):
    simserver.clear()
    daq.subscribe([f"{dev}/demods/0/sample", np.array([f"{dev}/demods/1/sample"])[0]])
    with pytest.raises(errors.CoreError, match="^Illegal type$"):
        daq.subscribe([f"{dev}/demods/2/sample", 5, f"{dev}/demods/3/sample"])
    subscribed = [path for kind, path in simserver.requests() if kind == 11]
    assert subscribed == [f"{dev}/demods/0/sample", f"{dev}/demods/1/sample", f"{dev}/demods/2/sample"]
    daq.unsubscribe(np.array([f"{dev}/demods/0/sample", f"{dev}/demods/1/sample"]))
    daq.unsubscribe(f"{dev}/demods/2/sample")


def test_get_flags_and_empty_result_check(daq, dev):
    freq = f"{dev}/oscs/0/freq"
    nested = daq.get(freq)
    assert list(nested) == [dev[1:]] and nested[dev[1:]]["oscs"]["0"]["freq"]["value"].tolist() == [100e3]
    assert list(daq.get(f"{dev}/oscs", True)) == [f"{dev}/oscs/0/freq", f"{dev}/oscs/1/freq"]
    with pytest.raises(TypeError, match="^first optional positional argument of get\\(\\) must be boolean$"):
        daq.get(freq, 1)
    with pytest.raises(TypeError, match="^get\\(\\) takes from 1 to 2 optional positional arguments but more"):
        daq.get(freq, True, 8, 1)
    with pytest.raises(TypeError, match=f"^get\\(\\) failed to return any node for path '{dev}/demods/0/sample' "
                                        "with default flags \\(settingsonly=True\\).$"):
        daq.get(f"{dev}/demods/0/sample", flat=True)
    # The check compares the path in the form the session returns nodes in.
    assert list(daq.get(f"{dev[1:]}/oscs/0/freq/", flat=True)) == [freq]
    # Flags given in any form: no check of the result.
    assert daq.get(f"{dev}/demods/0/sample", False, 8) == {}
    assert daq.get(f"{dev}/demods/0/sample", settingsonly=True) == {}
    with pytest.raises(TypeError, match="^got an unexpected flag 'nonsense'$"):
        daq.get(freq, nonsense=True)


def test_get_list_is_deprecated(daq, dev):
    with pytest.warns(DeprecationWarning, match="^getList\\(...\\) is deprecated in favor of get\\(...\\)$"):
        result = daq.getList(f"{dev}/oscs")
    assert [entry[0] for entry in result] == [f"{dev}/oscs/0/freq", f"{dev}/oscs/1/freq"]
    assert result[0][1]["value"].tolist() == [100e3]
    with pytest.warns(DeprecationWarning):
        assert daq.getList(f"{dev}/demods/0/sample") == []


def test_poll_returns_nested_numpy_data_with_device_timestamps(daq, dev, simserver):
    daq.subscribe(f"{dev}/demods/0/sample")
    now = int(daq.getSample(f"{dev}/demods/0/sample")["timestamp"][0])
    nested = daq.poll(0.2, 100)
    sample = nested[dev[1:]]["demods"]["0"]["sample"]
    assert list(sample)[:2] == ["timestamp", "x"] and "time" in sample
    timestamps = sample["timestamp"]
    assert timestamps.dtype == np.uint64 and sample["x"].dtype == np.float64
    steps = np.diff(timestamps.astype(np.int64))
    assert len(timestamps) > 10 and np.all(steps == steps[0]) and steps[0] > 0
    # Device clock ticks: the stream began at the subscription and ran on through the poll.
    assert int(timestamps[0]) <= now <= int(timestamps[-1]) < now + 5 * 210_000_000

    flat = daq.poll(0.05, 100, flat=True)
    assert list(flat) == [f"{dev}/demods/0/sample"]
    assert int(flat[f"{dev}/demods/0/sample"]["timestamp"][0]) > int(timestamps[-1])


@pytest.mark.parametrize("args,text", [
    ((-0.1, 100), "^Illegal duration$"),
    ((36000.5, 100), "^Illegal duration$"),
    ((float("nan"), 100), "^Illegal duration$"),
    ((float("inf"), 100001), "^Illegal duration$"),
    ((0.0, 100001), "^Illegal timeout value$"),
])
def test_poll_argument_errors(daq, args, text):
    with pytest.raises(errors.CoreError, match=text):
        daq.poll(*args)


def test_poll_arguments_at_their_limits(daq):
    # Accepted here and handed to the session, which wants some recording time.
    with pytest.raises(errors.CoreError, match="^Recording time must be positive.$"):
        daq.poll(0, 0)
    assert daq.poll(1e-3, 10) == {}
    with pytest.raises(TypeError):
        daq.poll(0.1, -1)
    with pytest.raises(TypeError):
        daq.poll(0.1, 100, -1)


def test_poll_event(daq, dev):
    assert daq.pollEvent(10) == {}
    daq.subscribe(f"{dev}/demods/0/sample")
    event = {}
    for _ in range(100):
        event = daq.pollEvent(100)
        if event:
            break
    assert list(event) == [f"{dev}/demods/0/sample"]
    assert event[f"{dev}/demods/0/sample"]["timestamp"].dtype == np.uint64


def test_other_threads_run_during_poll(daq, dev):
    daq.subscribe(f"{dev}/demods/0/sample")
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    started = time.monotonic()
    try:
        daq.poll(1.0, 100)
    finally:
        stop.set()
        counter.join()
    finished = time.monotonic()
    during = [t for t in ticks if started < t < finished]
    assert finished - started >= 1.0
    assert len(during) > 20


def test_device_commands(daq, dev):
    daq.sync()
    daq.flush()
    daq.echoDevice(dev[1:])
    daq.update()
    daq.connectDevice(dev[1:], "1GbE")
    daq.disconnectDevice(dev[1:])
    with pytest.raises(errors.DeviceNotFoundError):
        daq.connectDevice("dev9999", "1GbE")
    daq.getAsEvent(f"{dev}/oscs/0/freq")
    event = daq.poll(0.05, 100, flat=True)
    assert event[f"{dev}/oscs/0/freq"]["value"].tolist() == [100e3]


def test_item_writes_keep_their_session_while_another_thread_drops_it():
    import conversion_hooks as hooks
    from conftest import SimServer

    server = SimServer("--reply-delay", "100")
    try:
        holder = hooks.SessionHolder(server.host, server.port)
        dropper = threading.Timer(0.15, holder.drop)
        dropper.start()
        started = time.monotonic()
        holder.write_items([("/dev1234/oscs/0/freq", 1.0), ("/dev1234/oscs/1/freq", 2.0),
                            ("/dev1234/sigouts/0/on", 1), ("/dev1234/sigouts/1/on", 1)])
        dropper.join()
        assert time.monotonic() - started > 0.3 and not holder.holds_session
        assert [kind for kind, _ in server.requests()][-4:] == [SET_DOUBLE, SET_DOUBLE, SET_INTEGER, SET_INTEGER]
    finally:
        server.stop()
