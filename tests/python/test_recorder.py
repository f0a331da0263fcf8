"""The recorder module (record()) against the loopback peer: its demodulator streams x = k for sample k, so an
edge trigger at a level between two samples cuts a frame around that sample. The levels lie half a second or more
into the stream, so that a loaded machine still subscribes before the crossing."""
import time

import numpy as np
import pytest

SAMPLE = "/dev1234/demods/0/sample"


def frames_of(module, limit=20.0):
    deadline = time.monotonic() + limit
    while not module.finished():
        assert time.monotonic() < deadline, module.progress()
        time.sleep(0.02)
    node = module.read(flat=True)[SAMPLE]
    return node if isinstance(node, list) else [node]


def start(server, recorder, level, count):
    server.setDouble("/dev1234/demods/0/rate", 10000)
    recorder.set("device", "dev1234")
    recorder.set("buffersize", 0.2)
    recorder.set("0/triggernode", SAMPLE + ".x")
    recorder.set("0/level", level)
    recorder.set("0/count", count)
    recorder.subscribe(SAMPLE)
    recorder.execute()


def test_record_cuts_a_frame_at_the_crossing(server):
    recorder = server.record()
    start(server, recorder, 5000.5, 1)
    frames = frames_of(recorder)
    assert len(frames) == 1
    x = np.asarray(frames[0]["x"])
    # From 1 ms before the crossing to 9 ms after it at 10 kHz, with the neighbours of both ends.
    assert abs(x[0] - 4990) <= 1 and abs(x[-1] - 5091) <= 1
    assert np.all(np.diff(x) == 1)
    assert recorder.progress()[0] == 1.0


def test_the_old_record_call_warns_and_works(server):
    with pytest.warns(DeprecationWarning, match="timeout value ignored"):
        recorder = server.record(1.0, 500, 1)
    assert recorder.getDouble("buffersize") == 1.0
    assert recorder.getInt("flags") == 1
    start(server, recorder, 6000.5, 1)
    frames = frames_of(recorder)
    assert len(frames) == 1 and abs(np.asarray(frames[0]["x"])[0] - 5990) <= 1
