"""Chunks of waves (pulse-width, scope, advisor, spectrum, sweeper) as lists of dictionaries."""
import numpy as np
import pytest

import conversion_hooks as hooks

EXPORT = 0x8

SCOPE_TIMESTAMPED_KEYS = [
    "wave", "timestamp", "triggertimestamp", "dt", "channelenable", "channelinput", "triggerenable",
    "triggerinput", "channelbwlimit", "channelmath", "channelscaling", "channeloffset", "sequencenumber",
    "segmentnumber", "blocknumber", "totalsamples", "datatransfermode", "blockmarker", "flags", "sampleformat",
]


def waves(kind, *samples, header=None, **flags):
    description = {"samples": list(samples)}
    if header is not None:
        description["header"] = header
    return hooks.convert(hooks.node(kind, [description], **flags))


def scope(sampleformat, channels, samples, values, **fields):
    data_key = {0: "data16", 1: "data32", 2: "datafloat"}.get(sampleformat & 3, "data16")
    wave = dict(sampleformat=sampleformat, channels=channels, samplecount=samples, timestamp=100,
                triggertimestamp=90, dt=1e-9, channelenable=[1, 255, 0, 0], channelinput=[0, 1, 2, 128],
                triggerenable=1, triggerinput=200, channelbwlimit=[1, 0, 0, 0], channelmath=[0, 2, 0, 0],
                channelscaling=[0.5, 1.5, 0.0, 0.0], channeloffset=[0.0, 0.25, 0.0, 0.0], sequencenumber=3,
                segmentnumber=4, blocknumber=5, totalsamples=samples, datatransfermode=6, blockmarker=7)
    wave.update(fields)
    wave[data_key] = list(values)
    return wave


@pytest.mark.parametrize("sampleformat,dtype", [(0, np.int16), (1, np.int32), (2, np.float32),
                                                (4, np.int16), (5, np.int32), (6, np.float32)])
def test_scope_wave_layouts_and_sample_formats(sampleformat, dtype):
    # Two channels of 1000 samples; the blocked layout holds channel 0, then channel 1.
    values = list(range(2000))
    [result] = waves("scope", scope(sampleformat, 2, 1000, values))
    assert list(result) == SCOPE_TIMESTAMPED_KEYS
    wave = result["wave"]
    assert wave.dtype == dtype
    if sampleformat & 4:
        assert wave.shape == (1000, 2)
        assert wave[0].tolist() == [0, 1] and wave[999].tolist() == [1998, 1999]
    else:
        assert wave.shape == (2, 1000)
        assert wave[0, :3].tolist() == [0, 1, 2] and wave[1, :3].tolist() == [1000, 1001, 1002]


def test_scope_wave_settings():
    [result] = waves("scope", scope(0, 1, 2, [1, 2]))
    assert [result[k] for k in ("timestamp", "triggertimestamp", "dt", "triggerenable", "triggerinput")] == [
        100, 90, 1e-9, 1, 200]
    assert result["channelenable"].dtype == np.int8 and result["channelenable"].tolist() == [1, -1, 0, 0]
    assert result["channelinput"].tolist() == [0, 1, 2, -128]
    assert result["channelbwlimit"].dtype == np.int8 and result["channelmath"].tolist() == [0, 2, 0, 0]
    assert result["channelscaling"].dtype == np.float32 and result["channelscaling"].tolist() == [0.5, 1.5, 0, 0]
    assert result["channeloffset"].dtype == np.float64 and result["channeloffset"][1] == 0.25
    assert [result[k] for k in SCOPE_TIMESTAMPED_KEYS[12:]] == [3, 4, 5, 2, 6, 7, 0, 0]


def test_scope_wave_blocks_take_the_first_samples_of_each_channel_block():
    # 2 channels, 3 samples each, in blocks of 4 values: the last value of each block is not part of the wave.
    [result] = waves("scope", scope(0, 2, 3, [0, 1, 2, 9, 10, 11, 12, 19]))
    assert result["wave"].tolist() == [[0, 1, 2], [10, 11, 12]]


def test_scope_wave_with_total_samples_flag_uses_total_samples():
    [result] = waves("scope", scope(1, 2, 2, range(8), flags=8, totalsamples=4))
    assert result["wave"].shape == (2, 4)
    assert result["wave"].tolist() == [[0, 1, 2, 3], [4, 5, 6, 7]]


def test_untimestamped_scope_wave_has_the_five_entry_form():
    [result] = waves("scope", scope(0, 2, 1000, range(2000)), timestamped=False)
    assert list(result) == ["wave", "bwlimit", "dt", "scopechannel", "triggerchannel"]
    assert result["wave"].dtype == np.int16 and result["wave"].shape == (2000,)
    assert [result["bwlimit"], result["dt"], result["scopechannel"], result["triggerchannel"]] == [1, 1e-9, 0, 200]


@pytest.mark.parametrize("wave", [
    scope(0, 0, 4, range(8)),                      # no channel
    scope(0, 2, 5, range(8)),                      # 2 x 5 values wanted, 8 present
    scope(5, 3, 3, range(8)),                      # interleaved, 9 wanted
    scope(2, 2, 0, range(8), flags=8, totalsamples=2**63),  # 2 x 2^63 overflows
    scope(1, 2**32 - 1, 2**31, range(8)),          # (2^32 - 1) x 2^31 values wanted
], ids=["no-channels", "blocked-short", "interleaved-short", "overflow", "huge"])
def test_scope_waves_whose_counts_do_not_match_their_data_are_refused(wave):
    with pytest.raises(RuntimeError, match="^Scope wave cannot be converted: "):
        waves("scope", wave)


def test_scope_wave_of_unknown_sample_format_has_no_wave(conversion_log):
    conversion_log.take()
    [result] = waves("scope", scope(3, 1, 2, [1, 2]), scope(7, 1, 2, [1, 2]))[:1]
    assert list(result) == SCOPE_TIMESTAMPED_KEYS[1:]
    assert conversion_log.take() == ["[error] Unknown scope sample format in PyData."] * 2


def test_pwa_wave():
    bins = [dict(binphase=0.1, x=1.0, y=2.0, countbin=3), dict(binphase=0.2, x=4.0, y=5.0, countbin=2**32 - 1)]
    wave = dict(timestamp=2**63, samplecount=10, inputselect=1, oscselect=2, harmonic=3, frequency=1.5, type=4,
                mode=5, overflow=6, commensurable=255, bins=bins)
    # Bin arrays stay one-dimensional whatever the chunk's grid.
    [result] = waves("pwa", wave, header={"flags": EXPORT, "gridrows": 1, "gridcols": 2})
    assert list(result) == ["header", "binphase", "x", "y", "countbin", "timestamp", "samplecount", "inputselect",
                            "oscselect", "harmonic", "frequency", "type", "mode", "overflow", "commensurable"]
    assert result["binphase"].tolist() == [0.1, 0.2] and result["binphase"].dtype == np.float64
    assert result["countbin"].dtype == np.uint32 and result["countbin"].tolist() == [3, 2**32 - 1]
    assert [result[k] for k in list(result)[5:]] == [2**63, 10, 1, 2, 3, 1.5, 4, 5, 6, 255]


def test_advisor_wave():
    columns = {"grid": [1.0, 2.0], "x": [3.0, 4.0], "y": [5.0, 6.0]}
    [result] = waves("advisor", dict(timestamp=5, flags=2, sampleformat=1, columns=columns))
    assert list(result) == ["timestamp", "samplecount", "flags", "sampleformat", "grid", "x", "y"]
    assert [result[k] for k in ("timestamp", "samplecount", "flags", "sampleformat")] == [5, 2, 2, 1]
    assert result["x"].dtype == np.float64 and result["x"].tolist() == [3.0, 4.0]


def test_spectrum_wave_lists_columns_by_name_after_its_settings():
    wave = dict(timestamp=1, samplecount=2, flags=1, sampleformat=2, spectrummode=3, window=4, bandwidth=5.0,
                rate=6.0, center=7.0, resolution=8.0, aliasingreject=9.0, nenbw=10.0, overlap=0.5,
                columns={"x": [1.0, 2.0]})
    [result] = waves("spectrum", wave)
    settings = ["timestamp", "samplecount", "flags", "sampleformat", "spectrummode", "window", "bandwidth",
                "rate", "center", "resolution", "aliasingreject", "nenbw", "overlap"]
    assert list(result) == settings + ["filter", "grid", "r", "x", "y"]
    assert [result[k] for k in settings] == [1, 2, 1, 2, 3, 4, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 0.5]
    assert result["x"].tolist() == [1.0, 2.0]


def test_sweeper_wave():
    header = ["timestamp", "samplecount", "flags", "sampleformat", "sweepmode", "bandwidthmode"]
    [empty] = waves("sweeper", {})
    assert list(empty) == header
    [exported] = waves("sweeper", {}, header={"flags": EXPORT})
    assert list(exported) == ["header"] + header

    wave = dict(timestamp=9, samplecount=2, flags=1, sweepmode=2, bandwidthmode=3,
                columns={"grid": [1.0, 2.0]}, integer_columns={"count": [2**64 - 1, 0]})
    [result] = waves("sweeper", wave)
    assert list(result) == header + ["bandwidth", "grid", "pwr", "stddev", "value", "count"]
    assert [result[k] for k in header] == [9, 2, 1, 0, 2, 3]
    assert result["grid"].tolist() == [1.0, 2.0]
    assert result["count"].dtype == np.uint64 and result["count"].tolist() == [2**64 - 1, 0]


def test_wave_chunks_give_one_dictionary_per_wave_each_with_its_own_header():
    assert waves("advisor") == []
    result = waves("advisor", {}, {}, header={"flags": EXPORT, "name": "a"})
    assert len(result) == 2
    assert result[0]["header"]["name"] == "a" and result[0]["header"] is not result[1]["header"]
