"""Expected Python forms of node data, one table per element type, as the testkit makes it.

Element i of chunk c has k = 100 c + i; every field follows one formula of k, mirrored here. Each table lists
the keys in order with the dtype of their arrays and the formula of their values.
"""
import numpy as np

import _core_testkit as kit  # noqa: F401  (the test-only companion, from its folder on the path)


def ts(k):
    return 1000 + k


# element kind -> [(key, dtype, value of element k)]; "time" (a dictionary) is checked on its own.
TABLES = {
    "double": [("timestamp", np.uint64, ts), ("value", np.float64, lambda k: k + 0.5)],
    "integer": [("timestamp", np.uint64, ts), ("value", np.int64, lambda k: -k)],
    "complex": [("timestamp", np.uint64, ts), ("value", np.complex128, lambda k: complex(k, -k))],
    "string": [("timestamp", np.uint64, ts), ("value", np.object_, lambda k: f"s{k}")],
    "demod": [
        ("timestamp", np.uint64, ts),
        ("x", np.float64, lambda k: k + 0.25),
        ("y", np.float64, lambda k: -k),
        ("frequency", np.float64, lambda k: 1000.0 + k),
        ("phase", np.float64, lambda k: 0.5 * k),
        ("dio", np.uint32, lambda k: k),
        ("trigger", np.uint32, lambda k: k + 1),
        ("auxin0", np.float64, lambda k: 2.0 * k),
        ("auxin1", np.float64, lambda k: 3.0 * k),
    ],
    "auxin": [
        ("timestamp", np.uint64, ts),
        ("auxin0", np.float64, lambda k: k),
        ("auxin1", np.float64, lambda k: -k),
    ],
    "dio": [("timestamp", np.uint64, ts), ("dio", np.uint32, lambda k: k)],
    "impedance": [
        ("timestamp", np.uint64, ts),
        ("z", np.complex128, lambda k: complex(k, -k)),
        ("frequency", np.float64, lambda k: k + 1),
        ("phase", np.float64, lambda k: k + 2),
        ("flags", np.uint32, lambda k: k),
        ("trigger", np.uint32, lambda k: k + 1),
        ("param0", np.float64, lambda k: k + 3),
        ("param1", np.float64, lambda k: k + 4),
        ("drive", np.float64, lambda k: k + 5),
        ("bias", np.float64, lambda k: k + 6),
    ],
    "counter": [
        ("timestamp", np.uint64, ts),
        ("counter", np.int32, lambda k: -k),
        # bit 31 set: shown signed
        ("trigger", np.int32, lambda k: np.uint32(0x80000000 | k).astype(np.int32)),
    ],
    "trigger": [
        ("timestamp", np.uint64, ts),
        ("sampletick", np.uint64, lambda k: 2 * k),
        ("trigger", np.uint32, lambda k: k),
        ("missedtriggers", np.uint32, lambda k: k + 1),
        ("awgtrigger", np.uint32, lambda k: k + 2),
        ("dio", np.uint32, lambda k: k + 3),
        ("sequenceindex", np.uint32, lambda k: k + 4),
    ],
}

# kinds whose chunk dictionary ends with the chunk's time record
TIMED = {"demod", "auxin", "dio", "impedance"}

HEADER_KEYS = [
    ("systemtime", np.uint64, 11), ("createdtimestamp", np.uint64, 12), ("changedtimestamp", np.uint64, 13),
    ("triggertimestamps", np.uint64, None), ("flags", np.uint32, None), ("moduleflags", np.uint32, 14),
    ("chunksizebytes", np.uint64, 15), ("name", str, None), ("status", np.uint32, 16),
    ("groupindex", np.uint32, 17), ("color", np.uint32, 18), ("activerow", np.uint32, 19),
    ("triggernumber", np.uint64, 20), ("gridrows", np.uint32, None), ("gridcols", np.uint32, None),
    ("gridmode", np.uint32, 0), ("gridoperation", np.uint32, 0), ("griddirection", np.uint32, 0),
    ("gridrepetitions", np.uint32, 21), ("gridcoldelta", np.float64, 0.5), ("gridcoloffset", np.float64, 1.5),
    ("gridrowdelta", np.float64, 2.5), ("gridrowoffset", np.float64, 3.5), ("bandwidth", np.float64, 4.5),
    ("center", np.float64, 5.5), ("nenbw", np.float64, 6.5),
]


def expected_keys(kind, header):
    keys = (["header"] if header else []) + [key for key, _, _ in TABLES[kind]]
    return keys + (["time"] if kind in TIMED else [])


def check_chunk(kind, chunk, chunk_index=0, count=3, shape=None, header=False):
    """The chunk dictionary of one kind: keys in order, dtypes, shapes and values."""
    assert list(chunk) == expected_keys(kind, header)
    shape = shape or (count,)
    for key, dtype, value in TABLES[kind]:
        array = chunk[key]
        assert isinstance(array, np.ndarray), key
        assert array.dtype == np.dtype(dtype), key
        assert array.shape == shape, key
        expected = np.array([value(100 * chunk_index + i) for i in range(count)], dtype=dtype).reshape(shape)
        np.testing.assert_array_equal(array, expected, err_msg=key)
