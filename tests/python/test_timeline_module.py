"""The timeline module (timelineModule()) on the loopback peer's simulated KVTEN with the AWG option: a block-tree
timeline run to its end, its program compiled and uploaded by the internal AWG module, and the burst the sequencer
enable triggers on demodulator 0 read back; and a listening module in a second server object that learns the same
timeline from the instrument and acquires the same burst."""
import json
import time

import numpy as np
import pytest

import oxmira.core as core
from conftest import Peer

DEVICE = "dev1234"
SIGNAL = f"/{DEVICE}/demods/0/sample.x"
TIMELINE = json.dumps({
    "meta": {"schemaVersion": "1.0.0"},
    "block": {"type": "block", "iterations": 1, "sequence": [{"type": "section", "signals": {
        "sigout0": [{"type": "pulse", "duration": 3.2e-08, "waveform": "gauss", "amplitude": 0.5, "peak": 0.5,
                     "width": 0.25}],
        "demod0": [{"type": "measurement", "rate": 1000000.0, "duration": 2e-05}]}}]}})


@pytest.fixture
def kvten(tmp_path):
    """The peer, its demodulator 0 answering every AWG enable with a burst of the length the timeline writes, a
    sequencer that stops by itself 300 ms after its enable, and a core that takes its program over a few progress
    readings, as an instrument does: that is the time a listener has to arm for the document before the start."""
    peer = Peer("--front", "orch-capnp", "--sim", "--devices", f"{DEVICE}:KVTEN")
    peer.command(f"awg {DEVICE} option=on")
    peer.command(f"burst {DEVICE} demod 0 burstlen")
    peer.command(f"awg {DEVICE} 0 run=300")
    peer.command(f"awg {DEVICE} 0 progress=ramp:25")
    yield peer
    peer.close()


def timeline_module(server, folder, mode):
    module = server.timelineModule()
    module.set("save/directory", str(folder))
    module.set("mode", mode)
    module.set("device", DEVICE)
    module.subscribe(SIGNAL)
    return module


def wait_until_finished(*modules, limit=90):
    deadline = time.monotonic() + limit
    while not all(module.finished() for module in modules):
        assert time.monotonic() < deadline, "the experiment did not end"
        time.sleep(0.05)


def burst_of(module):
    grids = module.read()[DEVICE]["demods"]["0"]["sample.x"]
    assert len(grids) == 1
    return grids[0]["value"].ravel(), grids[0]["timestamp"].astype(np.int64).ravel()


def test_a_block_tree_timeline_runs_to_its_end_and_reads_the_burst(kvten, tmp_path):
    server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    module = timeline_module(server, tmp_path, 0)
    module.set("sequence/sourcestring", TIMELINE)
    module.execute()
    wait_until_finished(module)
    assert server.getString(f"/{DEVICE}/raw/timeline/sequence/data") == TIMELINE
    assert [e for e in kvten.log() if e.get("kind") == "elf-upload"]
    burst = server.getInt(f"/{DEVICE}/demods/0/burstlen")
    spacing = round(60e6 / server.getDouble(f"/{DEVICE}/demods/0/rate"))
    values, stamps = burst_of(module)
    assert burst > 1 and values.shape == (burst,)
    assert np.all(np.isfinite(values))
    assert np.all(np.diff(stamps) == spacing)
    module.finish()


def test_a_listener_in_a_second_server_object_receives_the_same_timeline(kvten, tmp_path):
    listening_server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    listener = timeline_module(listening_server, tmp_path / "listener", 1)
    listener.execute()
    server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    module = timeline_module(server, tmp_path / "runner", 0)
    module.set("sequence/sourcestring", TIMELINE)
    module.execute()
    wait_until_finished(module, listener)
    heard, heard_stamps = burst_of(listener)
    played, played_stamps = burst_of(module)
    assert heard.shape == played.shape
    assert np.array_equal(heard_stamps, played_stamps)
    assert np.array_equal(heard, played)
    listener.finish()
    module.finish()


def test_a_module_cleared_while_its_program_uploads_hands_no_error_to_other_modules(kvten, tmp_path):
    """The clear stops the internal AWG module mid-upload, so the experiment's start fails: that is the clear's
    doing, and the session's next calls, of new modules too, raise nothing."""
    kvten.command(f"awg {DEVICE} 0 progress=stall")
    server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    module = timeline_module(server, tmp_path, 0)
    module.set("sequence/sourcestring", TIMELINE)
    module.execute()
    deadline = time.monotonic() + 60
    while not [e for e in kvten.log() if e.get("kind") == "elf-upload"]:
        assert time.monotonic() < deadline, "the program was not uploaded"
        time.sleep(0.02)
    module.clear()
    # The AWG module gives up the upload at its next look at the progress, the timeline module at its next look
    # at the AWG module: both well within this.
    time.sleep(1.5)
    other = server.timelineModule()
    other.set("device", DEVICE)
    awg = server.awgModule()
    awg.set("device", DEVICE)
    assert awg.getString("device") == DEVICE
    other.clear()
    awg.clear()
