"""The recorder module (record()) against the loopback peer: its demodulator streams x = k for sample k, so an
edge trigger at a level between two samples cuts a frame around that sample. The levels lie half a second or more
into the stream, so that a loaded machine still subscribes before the crossing. Over Cap'n Proto the samples
arrive as the newest family's demodulator vectors."""
import time

import numpy as np
import pytest

from conftest import both_fronts
from oxmira.core import errors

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


@both_fronts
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


COMPLEX = "/dev1234/test/complex"


def finished_or_raised(module, limit=10.0):
    """finished() until it is true or raises (the error is raised); False when neither happens in time."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if module.finished():
            return True
        time.sleep(0.02)
    return False


@both_fronts
def test_a_device_echo_that_fails_fails_the_recording_for_the_caller(peer, server):
    """Every start of a recording echoes its device on a session copy of its own. When the server takes no
    further connection, that echo's failure is the module's: finished() raises it."""
    recorder = server.record()
    recorder.set("device", "dev1234")
    recorder.set("0/triggernode", SAMPLE + ".x")
    recorder.set("0/level", 1e12)
    recorder.subscribe(SAMPLE)
    peer.command("fault front accept close count=always")
    recorder.execute()
    with pytest.raises(errors.ConnectionError, match="^Issues connecting to the server"):
        finished_or_raised(recorder)


@both_fronts
def test_an_echo_still_connecting_ends_with_the_failed_recording_and_prints_nothing(peer, server, capfd):
    """A recording that fails (its trigger on complex values, which it cannot search) while its device echo still
    waits for the server's hello: the caller gets the recording's error, and when the server goes later the
    echo's own end is told to nobody."""
    recorder = server.record()
    recorder.set("device", "dev1234")
    recorder.set("0/path", COMPLEX)
    recorder.set("0/source", 0)
    recorder.subscribe(COMPLEX)
    peer.command("fault front accept stall count=always")
    recorder.execute()
    peer.command(f"emit {COMPLEX} 1")
    with pytest.raises(errors.CoreError, match="^Unknown event type.$"):
        finished_or_raised(recorder)
    peer.close()  # the stalled connect of the echo ends
    time.sleep(0.5)
    assert "echo" not in capfd.readouterr().err
