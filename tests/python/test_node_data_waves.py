"""Waves, records, vectors and errors as Python objects."""
import struct

import numpy as np
import pytest

from oxmira.core import _core_testkit as kit
from oxmira.core import _core_testkit


def one(result):
    assert isinstance(result, list) and len(result) == 1
    return result[0]


@pytest.mark.parametrize("valid", [False, True])
def test_pwa_wave(valid):
    w = one(kit.pwa_wave(3, valid=valid))
    keys = ["binphase", "x", "y", "countbin", "timestamp", "samplecount", "inputselect", "oscselect", "harmonic",
            "frequency", "type", "mode", "overflow", "commensurable"]
    assert list(w) == (["header"] if valid else []) + keys
    np.testing.assert_array_equal(w["y"], [0.0, 3.0, 6.0])
    assert w["countbin"].dtype == np.uint32 and w["x"].dtype == np.float64
    assert (w["timestamp"], w["harmonic"], w["frequency"], w["commensurable"]) == (5, 3, 1.5, 7)
    empty = one(kit.pwa_wave(0))
    assert all(empty[k].shape == (0,) for k in keys[:4])


def test_pwa_bins_are_copies_when_the_node_is_kept():
    w = one(kit.pwa_wave(2, take=False))
    assert w["x"].base is None


FULL_SCOPE_KEYS = ["wave", "timestamp", "triggertimestamp", "dt", "channelenable", "channelinput", "triggerenable",
                   "triggerinput", "channelbwlimit", "channelmath", "channelscaling", "channeloffset",
                   "sequencenumber", "segmentnumber", "blocknumber", "totalsamples", "datatransfermode",
                   "blockmarker", "flags", "sampleformat"]


@pytest.mark.parametrize("take", [True, False])
def test_full_scope_per_channel_and_interleaved(take):
    w = one(kit.scope_wave(2, 0, 0, 3, 99, [1, 2, 3, 4, 11, 12, 13, 14], take=take))
    assert list(w) == FULL_SCOPE_KEYS
    assert w["wave"].dtype == np.int16
    np.testing.assert_array_equal(w["wave"], [[1, 2, 3], [11, 12, 13]])
    w = one(kit.scope_wave(2, 4, 0, 3, 0, [1, 2, 3, 4, 5, 6], take=take))
    np.testing.assert_array_equal(w["wave"], [[1, 2], [3, 4], [5, 6]])
    for fmt, dtype in [(1, np.int32), (2, np.float32), (5, np.int32), (6, np.float32)]:
        assert one(kit.scope_wave(2, fmt, 0, 1, 0, [1, 2], take=take))["wave"].dtype == dtype


def test_full_scope_fields_and_complete_flag():
    w = one(kit.scope_wave(1, 0, 8, 1, 3, [1, 2, 3, 4]))
    np.testing.assert_array_equal(w["wave"], [[1, 2, 3]])  # complete: the total decides
    w = one(kit.scope_wave(1, 0, 0, 1, 3, [1, 2, 3, 4]))
    np.testing.assert_array_equal(w["wave"], [[1]])
    assert w["channelenable"].dtype == np.int8
    np.testing.assert_array_equal(w["channelenable"], [-1, -56, 1, 0])
    assert w["channelscaling"].dtype == np.float32 and w["channeloffset"].dtype == np.float64
    assert (w["timestamp"], w["triggertimestamp"], w["dt"], w["triggerinput"]) == (9, 10, 0.25, 2)
    none = one(kit.scope_wave(0, 0, 0, 3, 0, [1, 2]))
    assert none["wave"].size == 0 and list(none) == FULL_SCOPE_KEYS


@pytest.mark.parametrize("channels, fmt, count, samples, shape", [
    (2, 0, 10, [1, 2, 3, 4], (2, 2)),         # per channel: blocks of 2 stored, 10 promised
    (2, 4, 10, [1, 2, 3, 4, 5], (2, 2)),      # interleaved: 2 whole rows stored
    (2**31, 0, 5, [1, 2], (2**31, 0)),        # more channels than samples
])
def test_scope_counts_are_clamped_to_the_stored_samples(channels, fmt, count, samples, shape):
    w = one(kit.scope_wave(channels, fmt, 0, count, 0, samples))
    assert w["wave"].shape == shape


def test_scope_unknown_sample_format_gives_no_wave():
    w = one(kit.scope_wave(1, 3, 0, 1, 0, [1]))
    assert w["wave"] is None and list(w) == FULL_SCOPE_KEYS


def test_short_scope_dictionary():
    w = one(kit.scope_wave(2, 0, 0, 1, 0, [5, 6, 7], has_timestamp=False, valid=True))
    assert list(w) == ["header", "wave", "bwlimit", "dt", "scopechannel", "triggerchannel"]
    np.testing.assert_array_equal(w["wave"], [5, 6, 7])
    assert (w["bwlimit"], w["scopechannel"], w["triggerchannel"]) == (5, 1, 2)


def test_sweeper_signals_follow_the_scalars_in_name_order():
    w = one(kit.sweeper_wave({"x": [1.0], "frequency": [2.0]}, {"count": [3]}, valid=True))
    assert list(w) == ["header", "timestamp", "samplecount", "flags", "sampleformat", "sweepmode", "bandwidthmode",
                       "frequency", "x", "count"]
    assert w["count"].dtype == np.uint64 and w["x"].dtype == np.float64


def test_spectrum_and_advisor_expose_double_signals_only():
    w = one(kit.spectrum_wave(2))
    fixed = ["timestamp", "samplecount", "flags", "sampleformat", "spectrummode", "window", "bandwidth", "rate",
             "center", "resolution", "aliasingreject", "nenbw", "overlap"]
    assert list(w)[:len(fixed)] == fixed
    signals = list(w)[len(fixed):]
    assert signals == sorted(signals) and all(w[s].dtype == np.float64 for s in signals)
    assert w["bandwidth"] == 1.5 and w["overlap"] == 0.25
    a = one(kit.advisor_wave([1.0, 2.0], [3.0, 4.0], [5.0, 6.0]))
    assert list(a)[:4] == ["timestamp", "samplecount", "flags", "sampleformat"]
    assert all(a[s].dtype == np.float64 for s in list(a)[4:])


def test_records_give_one_dictionary_each():
    changes = kit.tree_changes([(1, b"/dev1/a"), (2, b"/dev1/b")], valid=True)
    assert [list(c) for c in changes] == [["header", "action", "name"]] * 2
    assert [(c["action"], c["name"]) for c in changes] == [(1, "/dev1/a"), (2, "/dev1/b")]
    with pytest.raises(UnicodeDecodeError):
        kit.tree_changes([(1, b"\xff")])
    replies = kit.async_replies(2)
    assert list(replies[0]) == ["timestamp", "sampletimestamp", "command", "resultcode", "tag"]
    assert replies[1]["resultcode"] == 0xFFFFFFFE and replies[0]["command"] == 0xFFFF
    assert kit.tree_changes([]) == [] and kit.async_replies(0) == []


@pytest.mark.parametrize("count", [0, 4])
def test_aux_and_dio_chunks(count):
    aux, dio = kit.aux_dio_chunks(count)
    assert list(aux) == ["timestamp", "auxin0", "auxin1", "time"]
    assert list(dio) == ["timestamp", "dio", "time"]
    assert aux["timestamp"].dtype == np.uint64 and aux["auxin1"].shape == (count,)
    np.testing.assert_array_equal(dio["dio"], np.arange(count, dtype=np.uint32))


@pytest.mark.parametrize("data, element_type, dtype, expected", [
    (bytes(range(3)), 0, np.uint8, [0, 1, 2]),
    (struct.pack("<3H", 1, 2, 65535), 1, np.uint16, [1, 2, 65535]),
    (struct.pack("<2I", 7, 8) + b"\x01", 2, np.uint32, [7, 8]),
    (struct.pack("<Q", 2**64 - 1), 3, np.uint64, [2**64 - 1]),
    (struct.pack("<2f", 1.5, 2.5), 4, np.float32, [1.5, 2.5]),
    (struct.pack("<2d", 1.5, 2.5) + b"1234", 5, np.float64, [1.5, 2.5]),
    (struct.pack("<2f", 1.0, -1.0), 7, np.complex64, [1 - 1j]),
    (struct.pack("<2d", 1.0, -1.0), 8, np.complex128, [1 - 1j]),
])
def test_vector_bytes_by_element_type(data, element_type, dtype, expected):
    array = kit.vector_bytes(data, element_type)
    assert array.dtype == dtype
    np.testing.assert_array_equal(array, np.array(expected, dtype=dtype))


@pytest.mark.parametrize("data, text", [(b"abc\0", "abc"), (b"abc", "abc"), (b"", ""), (b"\0abc", ""),
                                        (b"a\0b", "a\0b")])
def test_text_vectors(data, text):
    assert kit.vector_bytes(data, 6) == text


def test_unknown_element_type_raises():
    with pytest.raises(Exception, match="Unknown vector element type 9"):
        kit.vector_bytes(b"1234", 9)
    assert len(kit.vector_bytes(b"1234567", 2)) == 1


def test_core_vector_dictionary_and_debug_keys():
    v = one(kit.core_vector(struct.pack("<2d", 1.0, 2.0), 5, valid=True))
    assert list(v) == ["header", "timestamp", "flags", "vector"]
    assert (v["timestamp"], v["flags"]) == (42, 2)
    np.testing.assert_array_equal(v["vector"], [1.0, 2.0])
    v = one(kit.core_vector(b"", 5, debug=True))
    assert list(v) == ["timestamp", "flags", "vector", "rawheader", "rawheaderversion"]


# --- the newest family's vectors ---

PROPERTIES = {
    "resultlogger": ["sampletimestamp", "jobid", "repetitionid", "datasource", "scaling", "centerfreq", "numsamples",
                     "numspectrsamples", "numaverages", "numacquired", "holdofferrorsreslog", "holdofferrorsreadout",
                     "holdofferrorsspectr", "firstSampleTimestamp"],
    "scope": ["sampletimestamp", "dt", "scaling", "centerfreq", "triggertimestamp", "inputselect", "averagecount",
              "segments", "totalsegments", "firstsegmentindex", "missedtriggers"],
    "demod": ["timestamp", "dt", "triggersource", "burstlength", "burstoffset", "triggerindex", "triggertimestamp",
              "centerfreq", "rfpath", "oscillatorsource", "harmonic", "signalsource", "oscillatorfreq"],
    "pid": ["timestamp", "dt", "burstlength", "burstoffset", "triggerindex", "triggertimestamp", "centerpoint",
            "inputchannel", "input", "outputchannel", "output", "triggersource", "setpoint"],
    "boxcar": ["burstlength", "burstoffset", "triggerindex", "triggertimestamp"],
}
SAMPLES = {"demod": ["x", "y"], "pid": ["shift", "error", "value"], "boxcar": ["timestamp", "value"]}


@pytest.mark.parametrize("kind", ["waveform", "resultlogger", "scope", "demod", "pid", "boxcar"])
@pytest.mark.parametrize("debug", [False, True])
def test_kvt_vector_keys(kind, debug):
    v = one(kit.kvt_vector(kind, [1, 2, 3, 4], {}, debug=debug, valid=True))
    keys = ["header", "timestamp", "flags", "vector"] + (["rawheader", "rawheaderversion"] if debug else [])
    keys += ["properties"] if kind != "waveform" else []
    assert list(v) == keys
    if kind in PROPERTIES:
        assert list(v["properties"]) == PROPERTIES[kind]
    if kind in SAMPLES:
        assert list(v["vector"]) == SAMPLES[kind]
        assert all(a.shape == (2,) for a in v["vector"].values())
    else:
        assert v["vector"].dtype == np.uint64


def test_kvt_demod_scaling_and_debug_header():
    v = one(kit.kvt_vector("demod", [3, -4, 0, 0, 99], {"scaling": 0.5}, debug=True))
    np.testing.assert_array_equal(v["vector"]["x"], [1.5, 0.0])
    np.testing.assert_array_equal(v["vector"]["y"], [-2.0, 0.0])
    assert v["rawheaderversion"] == 1 and v["rawheader"].dtype == np.uint32 and len(v["rawheader"]) == 12
    assert v["properties"]["rfpath"] is False
    empty = one(kit.kvt_vector("demod", [], {}))
    assert empty["vector"]["x"].shape == (0,) and list(empty["properties"]) == PROPERTIES["demod"]


def test_kvt_pid_and_boxcar_decoding():
    v = one(kit.kvt_vector("pid", [1000, -20], {"centerpoint": 400, "valuescale": 0.001, "errorscale": 0.5}))
    assert v["vector"]["shift"][0] == pytest.approx(0.6)
    assert v["vector"]["error"][0] == -10.0 and v["vector"]["value"][0] == 1.0
    assert v["properties"]["centerpoint"] == pytest.approx(0.4)
    b = one(kit.kvt_vector("boxcar", [7, 0x12345, 8, -65536 | 0x8000], {"scaling": 1.0}))
    np.testing.assert_array_equal(b["vector"]["timestamp"], [7, 8])
    np.testing.assert_array_equal(b["vector"]["value"], [65536.0, -65536.0])


@pytest.mark.parametrize("value, center", [(2**63 - 1, -1), (-2**63, 1), (-2**63, 2**63 - 1)])
def test_pid_shift_does_not_overflow(value, center):
    v = one(kit.pid_center_shift(value, center))
    assert v["vector"]["shift"][0] == float(value - center)


def test_error_records():
    errors = kit.errors([(b"/dev1/a", 3, b"gone"), (b"/dev1/b", 12, b"odd")], valid=True)
    assert list(errors[0]) == ["header", "path", "timestamp", "code", "kind", "message"]
    assert (errors[0]["path"], errors[0]["kind"], errors[0]["message"]) == ("/dev1/a", "Not Found", "gone")
    assert errors[0]["code"] == "vx:api:32768"
    assert errors[1]["kind"] == "Unknown"
    with pytest.raises(UnicodeDecodeError):
        kit.errors([(b"\xff", 0, b"")])
    assert kit.errors([]) == []
