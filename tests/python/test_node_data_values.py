"""Node data into Python: chunks of every sample and scalar type, chunk headers, single values."""
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from node_data_tables import HEADER_KEYS, TABLES, TIMED, check_chunk, kit

HEADER = {"valid": True}


@pytest.mark.parametrize("kind", sorted(TABLES))
@pytest.mark.parametrize("header", [None, HEADER])
def test_chunk_table_per_element_type(kind, header):
    chunk = kit.make_node(kind, header=header).convert()
    check_chunk(kind, chunk, header=header is not None)
    if kind in TIMED:
        assert chunk["time"] == {"trigger": 7, "dataloss": False, "blockloss": False, "ratechange": False,
                                 "invalidtimestamp": False, "mindelta": 8}


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_chunked_node_gives_one_object_per_chunk_oldest_first(kind):
    chunks = kit.make_node(kind, chunks=3, chunked=True, header=HEADER).convert()
    assert isinstance(chunks, list) and len(chunks) == 3
    for c, chunk in enumerate(chunks):
        check_chunk(kind, chunk, chunk_index=c, header=True)


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_node_not_chunked_gives_newest_chunk_alone(kind):
    check_chunk(kind, kit.make_node(kind, chunks=3).convert(), chunk_index=2)


@pytest.mark.parametrize("kind", sorted(TABLES) + ["bytes", "uint64", "none"])
def test_node_without_chunks_gives_empty_list(kind):
    assert kit.make_node(kind, chunks=0).convert() == []


def test_signal_grid_node_gives_none():
    assert kit.make_node("signalgrid").convert() is None


@pytest.mark.parametrize("kind", ["demod", "impedance", "counter", "trigger", "double", "string"])
def test_grid_header_shapes_arrays_row_by_row(kind):
    chunk = kit.make_node(kind, count=6, header={"valid": False, "rows": 2, "cols": 3}).convert()
    assert "header" not in chunk
    check_chunk(kind, chunk, count=6, shape=(2, 3))


@pytest.mark.parametrize("rows, cols", [(2, 2), (0, 5), (7, 0), (4, 4)])
def test_grid_that_does_not_cover_the_samples_gives_flat_arrays_and_a_warning(rows, cols):
    with pytest.warns(UserWarning, match="does not hold its 6 samples"):
        chunk = kit.make_node("demod", count=6, header={"rows": rows, "cols": cols}).convert()
    check_chunk("demod", chunk, count=6, header=True)


def test_grid_warning_as_error_raises_without_partial_result():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            kit.make_node("demod", count=6, header={"rows": 4, "cols": 4}).convert()


def test_double_and_integer_without_timestamps_give_bare_arrays():
    values = kit.make_node("double", has_timestamp=False, header=HEADER).convert()
    assert values.dtype == np.float64
    np.testing.assert_array_equal(values, [0.5, 1.5, 2.5])
    values = kit.make_node("integer", has_timestamp=False).convert()
    assert values.dtype == np.int64
    np.testing.assert_array_equal(values, [0, -1, -2])
    # complex ignores the flag
    assert list(kit.make_node("complex", has_timestamp=False).convert()) == ["timestamp", "value"]


def test_uint64_chunk_is_bare_array_unless_header_valid():
    bare = kit.make_node("uint64").convert()
    assert bare.dtype == np.uint64
    np.testing.assert_array_equal(bare, [0, 3, 6])
    assert kit.make_node("uint64", header={"valid": False}).convert().dtype == np.uint64
    framed = kit.make_node("uint64", header=HEADER).convert()
    assert list(framed) == ["header", "value"]
    np.testing.assert_array_equal(framed["value"], [0, 3, 6])


def test_plain_strings_give_one_entry_each_with_its_own_header():
    assert kit.make_node("bytes").convert() == ["b0", "b1", "b2"]
    entries = kit.make_node("bytes", header=HEADER).convert()
    assert [e["value"] for e in entries] == ["b0", "b1", "b2"]
    assert all(list(e) == ["header", "value"] for e in entries)
    assert entries[0]["header"] is not entries[1]["header"]


def test_malformed_utf8_replaced_in_header_names_strict_in_string_chunks():
    header = kit.chunk_header({"name": b"ab\xffc"})
    assert header["name"] == "ab\ufffdc"
    assert kit.string_value(b"x\xfe") == "x\ufffd"
    assert kit.string_value(b"") == ""
    with pytest.raises(UnicodeDecodeError):
        kit.make_node("string", texts=[b"ok", b"\xff"]).convert()
    with pytest.raises(UnicodeDecodeError):
        kit.make_node("bytes", texts=[b"\xc3"]).convert()


def test_empty_string_chunk_gives_empty_arrays():
    chunk = kit.make_node("string", count=0).convert()
    assert chunk["timestamp"].shape == (0,) and chunk["value"].shape == (0,)


def test_chunk_header_dictionary_keys_dtypes_and_values():
    header = kit.chunk_header({"rows": 2, "cols": 3, "name": b"n", "triggers": [5, 6]})
    assert list(header) == [key for key, _, _ in HEADER_KEYS]
    for key, dtype, value in HEADER_KEYS:
        if dtype is str:
            assert header[key] == "n"
            continue
        assert header[key].dtype == np.dtype(dtype), key
        if key != "triggertimestamps":
            assert header[key].shape == (1,), key
        if value is not None:
            assert header[key][0] == value, key
    np.testing.assert_array_equal(header["triggertimestamps"], [5, 6])
    assert header["flags"][0] == 8 and header["gridrows"][0] == 2 and header["gridcols"][0] == 3
    assert kit.chunk_header({})["triggertimestamps"].shape == (0,)


def test_single_samples_are_dictionaries_of_one_element_arrays():
    demod = kit.demod_sample()
    assert list(demod) == ["timestamp", "x", "y", "frequency", "phase", "dio", "trigger", "auxin0", "auxin1"]
    assert demod["timestamp"].dtype == np.uint64 and demod["dio"].dtype == np.uint32
    assert demod["x"].shape == (1,) and demod["x"][0] == 5.25
    assert list(kit.dio_sample()) == ["timestamp", "dio"]
    aux = kit.auxin_sample()
    assert list(aux) == ["timestamp", "ch0", "ch1"] and aux["ch1"][0] == -5.0


def test_values_and_vectors():
    for make, dtype, value in [(kit.uint64_value, np.uint64, 2**64 - 1), (kit.uint32_value, np.uint32, 7),
                               (kit.double_value, np.float64, 0.25)]:
        array = make(value)
        assert array.dtype == dtype and array.shape == (1,) and array[0] == value
    assert kit.string_list([b"a", b"\xff"]) == ["a", "\ufffd"]
    assert kit.double_vector([1.5, 2.5]).dtype == np.float64
    assert kit.uint32_vector([]).shape == (0,)
    np.testing.assert_array_equal(kit.uint64_vector([1, 2**63]), np.array([1, 2**63], dtype=np.uint64))


def test_time_record_and_its_warnings(caplog):
    record = kit.time_record(True, True)
    assert list(record) == ["trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp", "mindelta"]
    assert record["dataloss"] is True and record["invalidtimestamp"] is True and record["mindelta"] == 8
    chunk = kit.make_node("demod", dataloss=True).convert()
    assert chunk["time"]["dataloss"] is True


def test_discovery_property_holds_plain_values():
    p = kit.discovery_property()
    assert list(p) == ["timestamp", "deviceid", "devicetype", "serveraddress", "serverport", "apilevel",
                       "serverversion", "minclientrev", "discoverable", "interfaces", "connected", "available",
                       "owner", "status", "statusflags", "options", "firmwarerev", "minserverrev"]
    assert p["serverport"] == 8004 and type(p["serverport"]) is int
    assert p["discoverable"] is True and p["available"] is False
    assert p["interfaces"] == ["1GbE", "USB"] and p["deviceid"] == "DEV1234"


# Imports the test companion from its folder on the path.
_IMPORT_TESTKIT = """
def import_testkit():
    import _core_testkit as kit
    return kit
"""


def _run(code):
    return subprocess.run([sys.executable, "-c", _IMPORT_TESTKIT + textwrap.dedent(code)], capture_output=True,
                          text=True,
                          timeout=120, env=dict(__import__("os").environ, PYTHONPATH=":".join(sys.path)))


def test_numpy_import_takes_the_newer_module_name_first():
    # The newer name, aliased to NumPy 1.x's module, is used as it is.
    result = _run("""
        import sys, numpy.core._multiarray_umath as m
        sys.modules["numpy._core._multiarray_umath"] = m
        kit = import_testkit()
        print(kit.make_node("double").convert()["value"].sum())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "4.5"
    # A newer module without the table is not passed over for the older name.
    result = _run("""
        import sys, types
        sys.modules["numpy._core._multiarray_umath"] = types.ModuleType("fake")
        try:
            import_testkit()
        except ImportError as error:
            print("ImportError:", error)
    """)
    assert result.stdout.strip() == "ImportError: Failed to import numpy. Is it installed?"
    assert "_ARRAY_API not found" in result.stderr


def test_import_without_numpy_fails_with_import_error_after_printing_the_cause():
    result = _run("""
        import sys
        sys.modules["numpy"] = None
        try:
            import_testkit()
        except ImportError as error:
            print("ImportError:", error)
    """)
    assert result.returncode == 0
    assert result.stdout.strip() == "ImportError: Failed to import numpy. Is it installed?"
    assert "ModuleNotFoundError" in result.stderr


@pytest.mark.parametrize("abi, feature, endian, cause", [
    (0x3000000, 0x10, 1, "module compiled against ABI version 0x2000000 but this version of numpy is 0x3000000"),
    (0x1000009, 0xF, 1, "troubleshooting-importerror.html#c-api-incompatibility"),
    (0x1000009, 0x10, 2, "module compiled as little endian, but detected different endianness"),
    (0x2000000, 0x11, 1, None),
])
def test_numpy_table_checks(abi, feature, endian, cause):
    # A table of NumPy's shape whose version functions answer as given, under the newer module name.
    result = _run(f"""
        import ctypes, sys, types
        table = (ctypes.c_void_p * 300)()
        keep = [ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: {abi}), ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: {feature}),
                ctypes.CFUNCTYPE(ctypes.c_int)(lambda: {endian})]
        for index, function in zip((0, 211, 210), keep):
            table[index] = ctypes.cast(function, ctypes.c_void_p)
        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
        module = types.ModuleType("fake")
        module._ARRAY_API = new_capsule(ctypes.addressof(table), None, None)
        sys.modules["numpy._core._multiarray_umath"] = module
        try:
            import_testkit()
            print("imported")
        except ImportError as error:
            print("ImportError:", error)
    """)
    assert result.returncode == 0, result.stderr
    if cause is None:
        assert result.stdout.strip() == "imported"
    else:
        assert result.stdout.strip() == "ImportError: Failed to import numpy. Is it installed?"
        assert cause in result.stderr


def test_debug_flag_changes_vector_nodes_only():
    for kind in sorted(TABLES):
        plain, debug = kit.make_node(kind).convert(False), kit.make_node(kind).convert(True)
        assert list(plain) == list(debug), kind
    assert "rawheader" not in kit.kvt_vector("demod", [1, 2], {}, debug=False)[0]
    assert "rawheader" in kit.kvt_vector("demod", [1, 2], {}, debug=True)[0]
