"""Chunks of sample streams and scalar values as Python dictionaries and arrays."""
import numpy as np
import pytest

import conversion_hooks as hooks

EXPORT = 0x8  # header flag: the chunk carries its header dictionary

TIME_KEYS = ["trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp", "mindelta"]

HEADER_KEYS = [
    ("systemtime", np.uint64), ("createdtimestamp", np.uint64), ("changedtimestamp", np.uint64),
    ("flags", np.uint32), ("moduleflags", np.uint32), ("chunksizebytes", np.uint64), ("name", str),
    ("status", np.uint32), ("groupindex", np.uint32), ("color", np.uint32), ("activerow", np.uint32),
    ("triggernumber", np.uint64), ("gridrows", np.uint32), ("gridcols", np.uint32), ("gridmode", np.uint32),
    ("gridoperation", np.uint32), ("griddirection", np.uint32), ("gridrepetitions", np.uint32),
    ("gridcoldelta", np.float64), ("gridcoloffset", np.float64), ("gridrowdelta", np.float64),
    ("gridrowoffset", np.float64), ("bandwidth", np.float64), ("center", np.float64), ("nenbw", np.float64),
]

# kind, one sample, the array entries in order with (dtype, expected value), whether "time" follows.
SAMPLE_TYPES = [
    ("demod", dict(timestamp=7, x=1.5, y=-2.5, frequency=1e6, phase=0.25, dio=0xFFFFFFFF, trigger=3,
                   auxin0=0.5, auxin1=-0.5),
     [("timestamp", np.uint64, 7), ("x", np.float64, 1.5), ("y", np.float64, -2.5),
      ("frequency", np.float64, 1e6), ("phase", np.float64, 0.25), ("dio", np.uint32, 0xFFFFFFFF),
      ("trigger", np.uint32, 3), ("auxin0", np.float64, 0.5), ("auxin1", np.float64, -0.5)], True),
    ("auxin", dict(timestamp=2**64 - 1, auxin0=1.0, auxin1=2.0),
     [("timestamp", np.uint64, 2**64 - 1), ("auxin0", np.float64, 1.0), ("auxin1", np.float64, 2.0)], True),
    ("dio", dict(timestamp=9, dio=0x80000001),
     [("timestamp", np.uint64, 9), ("dio", np.uint32, 0x80000001)], True),
    ("impedance", dict(timestamp=1, realz=3.0, imagz=-4.0, frequency=5.0, phase=6.0, flags=7, trigger=8,
                       param0=9.0, param1=10.0, drive=11.0, bias=12.0),
     [("timestamp", np.uint64, 1), ("z", np.complex128, 3 - 4j), ("frequency", np.float64, 5.0),
      ("phase", np.float64, 6.0), ("flags", np.uint32, 7), ("trigger", np.uint32, 8),
      ("param0", np.float64, 9.0), ("param1", np.float64, 10.0), ("drive", np.float64, 11.0),
      ("bias", np.float64, 12.0)], True),
    ("counter", dict(timestamp=4, counter=-5, trigger=2147483648),
     [("timestamp", np.uint64, 4), ("counter", np.int32, -5), ("trigger", np.int32, -2147483648)], False),
    ("trigger", dict(timestamp=1, sampletick=2**40, trigger=3, missedtriggers=4, awgtrigger=5, dio=6,
                     sequenceindex=7),
     [("timestamp", np.uint64, 1), ("sampletick", np.uint64, 2**40), ("trigger", np.uint32, 3),
      ("missedtriggers", np.uint32, 4), ("awgtrigger", np.uint32, 5), ("dio", np.uint32, 6),
      ("sequenceindex", np.uint32, 7)], False),
    ("complex", dict(timestamp=3, real=1.0, imag=-1.0),
     [("timestamp", np.uint64, 3), ("value", np.complex128, 1 - 1j)], False),
    ("double", dict(timestamp=3, value=0.125),
     [("timestamp", np.uint64, 3), ("value", np.float64, 0.125)], False),
    ("integer", dict(timestamp=3, value=-(2**63)),
     [("timestamp", np.uint64, 3), ("value", np.int64, -(2**63))], False),
    ("string", dict(timestamp=3, value="µ-text"),
     [("timestamp", np.uint64, 3), ("value", object, "µ-text")], False),
]
IDS = [case[0] for case in SAMPLE_TYPES]


def chunk(samples, header=None, **extra):
    description = {"samples": samples, **extra}
    if header is not None:
        description["header"] = header
    return description


def convert(kind, *chunks, **flags):
    return hooks.convert(hooks.node(kind, list(chunks), **flags))


@pytest.mark.parametrize("kind,sample,arrays,has_time", SAMPLE_TYPES, ids=IDS)
@pytest.mark.parametrize("exported", [False, True], ids=["polled", "exported"])
def test_chunk_dictionary_keys_dtypes_and_values(kind, sample, arrays, has_time, exported):
    header = {"flags": EXPORT} if exported else None
    result = convert(kind, chunk([sample, sample], header))

    expected_keys = (["header"] if exported else []) + [key for key, _, _ in arrays] + (["time"] if has_time else [])
    assert list(result) == expected_keys
    for key, dtype, value in arrays:
        assert result[key].dtype == dtype, key
        assert result[key].shape == (2,), key
        assert result[key][0] == value and result[key][1] == value, key
    if has_time:
        assert list(result["time"]) == TIME_KEYS
    if exported:
        assert list(result["header"]) == [key for key, _ in HEADER_KEYS]


@pytest.mark.parametrize("kind,sample,arrays,has_time", SAMPLE_TYPES, ids=IDS)
def test_empty_chunks_keep_their_keys(kind, sample, arrays, has_time):
    result = convert(kind, chunk([]))
    assert list(result) == [key for key, _, _ in arrays] + (["time"] if has_time else [])
    assert all(result[key].shape == (0,) and result[key].dtype == dtype for key, dtype, _ in arrays)


def test_header_dictionary_holds_every_field_as_one_element_array():
    values = {key: i + 1 for i, (key, _) in enumerate(HEADER_KEYS) if key != "name"}
    header = dict(values, flags=EXPORT | 0x30, name="chunk µ", gridrows=0, gridcols=0)
    result = convert("dio", chunk([{"timestamp": 1}], header))["header"]
    assert list(result) == [key for key, _ in HEADER_KEYS]
    for key, dtype in HEADER_KEYS:
        if dtype is str:
            assert result[key] == "chunk µ"
            continue
        assert result[key].dtype == dtype and result[key].shape == (1,), key
        assert result[key][0] == header[key], key


def test_grid_shape_applies_only_when_the_grid_holds_every_sample():
    samples = [{"timestamp": i, "value": float(i)} for i in range(16)]
    grid = {"flags": EXPORT, "gridrows": 3, "gridcols": 4}
    result = convert("double", chunk(samples[:12], grid))
    assert list(result)[0] == "header"
    assert result["header"]["gridrows"].dtype == np.uint32 and result["header"]["gridrows"][0] == 3
    assert result["value"].shape == (3, 4)
    assert result["value"][1].tolist() == [4.0, 5.0, 6.0, 7.0]  # filled row by row
    assert result["timestamp"].shape == (3, 4)

    # A grid that does not hold the chunk's samples: one dimension, nothing lost or invented.
    for rows, cols, n in [(3, 4, 10), (3, 4, 13), (0, 5, 5), (2**32 - 1, 2**32 - 1, 4)]:
        result = convert("double", chunk(samples[:n], {"gridrows": rows, "gridcols": cols}))
        assert result["value"].shape == (n,)
        assert result["value"].tolist() == [float(i) for i in range(n)]

    # An empty chunk of a grid with one extent zero keeps the grid.
    assert convert("double", chunk([], {"gridrows": 0, "gridcols": 5}))["value"].shape == (0, 5)


def test_string_values_follow_the_grid_rule():
    samples = [{"timestamp": i, "value": f"s{i}"} for i in range(6)]
    fits = convert("string", chunk(samples, {"gridrows": 2, "gridcols": 3}))["value"]
    assert fits.shape == (2, 3) and fits[1, 0] == "s3"
    misfit = convert("string", chunk(samples[:5], {"gridrows": 2, "gridcols": 3}))["value"]
    assert misfit.shape == (5,) and misfit.tolist() == ["s0", "s1", "s2", "s3", "s4"]
    assert misfit.dtype == object


@pytest.mark.parametrize("kind,dtype,value", [("double", np.float64, 2.5), ("integer", np.int64, -3)])
def test_untimestamped_scalars_are_bare_arrays_even_with_an_exported_header(kind, dtype, value):
    header = {"flags": EXPORT, "gridrows": 1, "gridcols": 2}
    result = convert(kind, chunk([{"value": value}] * 2, header), timestamped=False)
    assert isinstance(result, np.ndarray) and result.dtype == dtype
    assert result.shape == (1, 2) and result.tolist() == [[value, value]]
    empty = convert(kind, chunk([]), timestamped=False)
    assert empty.dtype == dtype and empty.shape == (0,)


def test_unsigned_values_are_a_bare_array_unless_the_header_is_exported():
    bare = hooks.uint64_chunk([1, 2**64 - 1])
    assert bare.dtype == np.uint64 and bare.tolist() == [1, 2**64 - 1]
    exported = hooks.uint64_chunk([5], {"header": {"flags": EXPORT}})
    assert list(exported) == ["header", "value"] and exported["value"].tolist() == [5]


def test_texts_are_a_list_of_str_or_of_header_dictionaries():
    assert convert("text", chunk(["a", "", "µ"])) == ["a", "", "µ"]
    exported = convert("text", chunk(["a", "b"], {"flags": EXPORT, "name": "n"}))
    assert [list(entry) for entry in exported] == [["header", "value"]] * 2
    assert [entry["value"] for entry in exported] == ["a", "b"]
    assert exported[0]["header"] is not exported[1]["header"]
    assert convert("text", chunk([])) == []


def test_tree_changes_and_async_replies_are_lists_of_dictionaries():
    changes = convert("treechange", chunk([{"timestamp": 5, "action": 2, "name": "/dev1/x"}]))
    assert changes == [{"action": 2, "name": "/dev1/x"}]
    replies = convert("asyncreply", chunk([{"timestamp": 1, "sampletimestamp": 2**63, "command": 0xFFFF,
                                            "resultcode": -2, "tag": 2**32 - 1}], {"flags": EXPORT}))
    assert list(replies[0]) == ["header", "timestamp", "sampletimestamp", "command", "resultcode", "tag"]
    assert [replies[0][k] for k in list(replies[0])[1:]] == [1, 2**63, 0xFFFF, -2, 2**32 - 1]
    assert all(type(replies[0][k]) is int for k in list(replies[0])[1:])


def test_text_that_is_not_utf8_fails_with_the_text_error_or_the_decode_error():
    bad = b"\xff\xfe"
    with pytest.raises(RuntimeError, match="Could not allocate string object!"):
        convert("string", chunk([{"timestamp": 1, "value": bad}]))
    with pytest.raises(RuntimeError, match="Could not allocate string object!"):
        convert("text", chunk([bad]))
    with pytest.raises(RuntimeError, match="Could not allocate string object!"):
        convert("dio", chunk([], {"flags": EXPORT, "name": bad}))
    with pytest.raises(UnicodeDecodeError):
        convert("treechange", chunk([{"name": bad}]))


def test_loss_flags_are_reported_and_logged(conversion_log):
    time = {"trigger": 2**40, "dataloss": True, "invalidtimestamp": True, "mindelta": 30}
    result = convert("demod", chunk([], time=time))
    assert result["time"] == {"trigger": 2**40, "dataloss": True, "blockloss": False, "ratechange": False,
                              "invalidtimestamp": True, "mindelta": 30}
    assert conversion_log.take() == [
        "[warning] Data loss detected. Check data loss indicators.",
        "[warning] Timestamp delta detected. Timestamp data may be invalid.",
    ]
    # Every conversion reports again; clean chunks and chunks without "time" report nothing.
    convert("auxin", chunk([], time={"dataloss": True}))
    convert("dio", chunk([]))
    convert("counter", chunk([], time={"dataloss": True}))
    assert conversion_log.take() == ["[warning] Data loss detected. Check data loss indicators."]


def test_single_samples_hold_one_element_arrays():
    demod = hooks.demod_sample(dict(timestamp=1, x=2.0, y=3.0, frequency=4.0, phase=5.0, dio=6, trigger=7,
                                    auxin0=8.0, auxin1=9.0))
    assert list(demod) == ["timestamp", "x", "y", "frequency", "phase", "dio", "trigger", "auxin0", "auxin1"]
    assert [demod[k].dtype for k in demod] == [np.uint64] + [np.float64] * 4 + [np.uint32] * 2 + [np.float64] * 2
    assert [demod[k].tolist() for k in demod] == [[v] for v in (1, 2.0, 3.0, 4.0, 5.0, 6, 7, 8.0, 9.0)]

    auxin = hooks.auxin_sample(dict(timestamp=1, auxin0=0.5, auxin1=0.25))
    assert {k: (v.dtype, v.tolist()) for k, v in auxin.items()} == {
        "timestamp": (np.uint64, [1]), "ch0": (np.float64, [0.5]), "ch1": (np.float64, [0.25])}
    dio = hooks.dio_sample(dict(timestamp=2, dio=3))
    assert {k: (v.dtype, v.tolist()) for k, v in dio.items()} == {
        "timestamp": (np.uint64, [2]), "dio": (np.uint32, [3])}
