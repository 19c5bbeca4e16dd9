"""Vector values (plain and of the Dorvan family) as lists of dictionaries."""
import struct

import numpy as np
import pytest

import conversion_hooks as hooks

EXPORT = 0x8


def vectors(kind, *values, header=None, debug=False, **flags):
    description = {"samples": list(values)}
    if header is not None:
        description["header"] = header
    return hooks.convert(hooks.node(kind, [description], **flags), debug)


ELEMENT_TYPES = [
    (0, np.uint8, [0, 255]),
    (1, np.uint16, [1, 65535]),
    (2, np.uint32, [1, 2**32 - 1]),
    (3, np.uint64, [1, 2**64 - 1]),
    (4, np.float32, [0.5, -2.0]),
    (5, np.float64, [0.1, -1e300]),
    (7, np.complex64, [1 + 2j, -0.5j]),
    (8, np.complex128, [1 + 2j, 3 - 4j]),
]


@pytest.mark.parametrize("element_type,dtype,values", ELEMENT_TYPES, ids=[str(c[0]) for c in ELEMENT_TYPES])
def test_numeric_vectors_keep_width_and_kind(element_type, dtype, values):
    payload = np.array(values, dtype=dtype).tobytes()
    [result] = vectors("vector", dict(element_type=element_type, timestamp=2**63, payload=payload))
    assert list(result) == ["timestamp", "flags", "vector"]
    assert result["timestamp"] == 2**63 and result["flags"] == 0
    assert result["vector"].dtype == dtype and result["vector"].ndim == 1
    assert result["vector"].tolist() == np.array(values, dtype=dtype).tolist()


def test_partial_elements_at_the_end_are_left_out():
    [result] = vectors("vector", dict(element_type=1, payload=bytes([1, 0, 2, 0, 3, 0, 4])))
    assert result["vector"].tolist() == [1, 2, 3]
    [result] = vectors("vector", dict(element_type=8, payload=bytes(32)))
    assert result["vector"].dtype == np.complex128 and result["vector"].shape == (2,)
    [result] = vectors("vector", dict(element_type=3, payload=b""))
    assert result["vector"].dtype == np.uint64 and result["vector"].shape == (0,)


@pytest.mark.parametrize("payload,text", [
    (b"abc\0", "abc"),
    (b"\0\0\0", ""),
    (b"", ""),
    (b"ab\0cd", "ab\0cd"),
    (b"ab\0\0", "ab\0"),
    ("µs\0".encode(), "µs"),
])
def test_text_vectors(payload, text):
    [result] = vectors("vector", dict(element_type=6, payload=payload))
    assert result["vector"] == text


def test_text_vector_that_is_not_utf8_fails():
    with pytest.raises(RuntimeError, match="Could not allocate string object!"):
        vectors("vector", dict(element_type=6, payload=b"\xff\0"))


def test_unknown_element_type_fails():
    with pytest.raises(RuntimeError, match="^Unknown vector element type 9$"):
        vectors("vector", dict(element_type=9, payload=b"1234"))


def test_debug_adds_the_raw_extra_header():
    value = dict(element_type=0, timestamp=5, header=struct.pack("<II", 7, 2**32 - 1), payload=b"xyz",
                 version=(1, 2))
    [plain] = vectors("vector", value)
    assert list(plain) == ["timestamp", "flags", "vector"]
    [debug] = vectors("vector", value, debug=True)
    assert list(debug) == ["timestamp", "flags", "vector", "rawheader", "rawheaderversion"]
    assert debug["rawheader"].dtype == np.uint32 and debug["rawheader"].tolist() == [7, 2**32 - 1]
    assert debug["rawheaderversion"] == (1 << 5) | 2
    assert debug["vector"].tolist() == list(b"xyz")

    # A header whose length is no multiple of four words loses its trailing bytes.
    [odd] = vectors("vector", dict(element_type=0, payload=b"", raw_header=bytes(range(10))), debug=True)
    assert odd["rawheader"].tolist() == list(np.frombuffer(bytes(range(8)), dtype=np.uint32))


def test_failed_transfer_reports_its_flags():
    [result] = vectors("vector", dict(element_type=2, timestamp=3, failed=True))
    assert result["flags"] == 2 and result["timestamp"] == 3 and result["vector"].shape == (0,)


def test_exported_header_comes_first_in_every_vector():
    result = vectors("vector", dict(payload=b"a"), dict(payload=b"b"), header={"flags": EXPORT, "name": "v"})
    assert [list(r) for r in result] == [["header", "timestamp", "flags", "vector"]] * 2
    assert result[0]["header"] is not result[1]["header"]


def test_vector_nodes_give_lists_of_vectors_or_lists_of_lists():
    chunk = {"samples": [dict(payload=b"a"), dict(payload=b"b")]}
    last = hooks.convert(hooks.node("vector", [chunk, {"samples": [dict(payload=b"c")]}]))
    assert [v["vector"].tolist() for v in last] == [[99]]
    every = hooks.convert(hooks.node("vector", [chunk, chunk], all_chunks=True))
    assert [[v["vector"].tolist() for v in c] for c in every] == [[[97], [98]]] * 2


def test_dorvan_demodulator_vectors_scale_their_records():
    properties = dict(timestamp=2**63, timestampdiff=2**40, abortconfig=True, triggersource=200, triggerlength=1,
                      triggerindex=2, triggertag=3, awgtag=2**32 - 1, scaling=0.5, centerfreq=1e6,
                      oscillatorsource=65535, signalsource=7)
    payload = struct.pack("<qqqq", 4, -6, 2**53, 0)
    [result] = vectors("dorvan_demod", dict(element_type=8, timestamp=11, payload=payload, properties=properties))
    assert list(result) == ["timestamp", "flags", "vector", "properties"]
    assert list(result["vector"]) == ["x", "y"]
    assert result["vector"]["x"].dtype == np.float64
    assert result["vector"]["x"].tolist() == [2.0, 2.0**52] and result["vector"]["y"].tolist() == [-3.0, 0.0]
    assert result["properties"] == properties
    assert type(result["properties"]["abortconfig"]) is bool

    [debug] = vectors("dorvan_demod", dict(element_type=8, payload=payload, properties=properties), debug=True)
    assert list(debug) == ["timestamp", "flags", "vector", "rawheader", "rawheaderversion", "properties"]


def test_dorvan_result_logger_and_scope_vectors_carry_their_properties():
    logged = vectors("dorvan_resultlogger", *[dict(element_type=5, payload=struct.pack("<d", i),
                                                   properties=dict(scaling=2.0, centerfreq=3.0)) for i in range(3)])
    assert len(logged) == 3
    assert all(list(r)[-1] == "properties" and r["properties"] == {"scaling": 2.0, "centerfreq": 3.0}
               for r in logged)
    assert [r["vector"].tolist() for r in logged] == [[0.0], [1.0], [2.0]]

    properties = dict(sampletimestamp=2**60, dt=16, scaling=0.25, centerfreq=-1.0, triggertimestamp=9,
                      inputselect=1, averagecount=2, segments=3, totalsegments=4, firstsegmentindex=5,
                      missedtriggers=6)
    [scope] = vectors("dorvan_scope", dict(element_type=4, payload=struct.pack("<f", 1.5), properties=properties))
    assert scope["properties"] == properties
    assert list(scope["properties"]) == list(properties)
    assert type(scope["properties"]["dt"]) is int


def test_dorvan_waveforms_are_plain_vectors():
    [result] = vectors("dorvan_waveform", dict(element_type=8, payload=np.array([1j]).tobytes()))
    assert list(result) == ["timestamp", "flags", "vector"]
    assert result["vector"].tolist() == [1j]
