"""The timeline module (timelineModule()) on the loopback peer's simulated KVTEN with the AWG option: a block-tree
timeline run to its end, its program compiled and uploaded by the internal AWG module, and the burst the sequencer
enable triggers on demodulator 0 read back; and a listening module in a second server object that learns the same
timeline from the instrument and acquires the same burst."""
import json
import re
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
def kvten(request, tmp_path):
    """The peer, its demodulator 0 answering every AWG enable with a burst of the length the timeline writes, a
    sequencer that stops by itself 300 ms after its enable, and a core that takes its program over a few progress
    readings, as an instrument does: that is the time a listener has to arm for the document before the start.
    Its front is the Cap'n Proto one unless a test names another (`indirect` parametrization)."""
    front = getattr(request, "param", "orch-capnp")
    peer = Peer("--front", front, "--sim", "--devices", f"{DEVICE}:KVTEN")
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


def document_with(change):
    """The README's tour timeline: oscillator 0 swept over 5 points, a Gaussian pulse and a measurement each, after
    `change` edited its block; a text that `change` returns is the document's schema version."""
    document = {
        "meta": {"schemaVersion": "1.0.0"},
        "block": {"type": "block", "iterations": 5,
                  "sweep": {"quantity": "frequency", "target": "osc0", "start": 90e3, "stop": 110e3},
                  "sequence": [{"type": "setSweepParameter"}, {"type": "section", "signals": {
                      "sigout0": [{"type": "pulse", "duration": 32e-9, "waveform": "gauss", "amplitude": 0.5,
                                   "peak": 0.5, "width": 0.25}],
                      "demod0": [{"type": "measurement", "rate": 1e6, "duration": 20e-6}]}}]}}
    version = change(document["block"])
    if version is not None:
        document["meta"]["schemaVersion"] = version
    return json.dumps(document)


# (how the document is wrong, the message's start after the module's context, texts it must not hold)
REFUSED_DOCUMENTS = {
    "a waveform of no such name": (
        lambda block: block["sequence"][1]["signals"]["sigout0"][0].update(waveform="gaus"),
        'JSON validation failed:\n Error #1\n  @ /block/sequence/1/signals/sigout0/0/waveform\n  - The value "gaus" '
        'is not one of the values allowed here: "ones", "zeros", "sine", "cosine", "sinc", "sawtooth", "triangle", '
        '"gauss", ',
        ["child schema", "Error #5", "Failed to match"]),
    "a sweep target the instrument lacks": (
        lambda block: block["sweep"].update(target="osc9"),
        "The sweep or command target osc9 is not on the instrument: it has 4 oscillators, osc0 to osc3.",
        ["configFreqSweep", "Tarv code", "Compiler Error"]),
    "a signal output the instrument lacks": (
        lambda block: block["sequence"][1]["signals"].update(sigout1=block["sequence"][1]["signals"].pop("sigout0")),
        "The signal output sigout1 is not on the instrument: it has 1 signal output, sigout0.",
        ["AWG core", "Compiler Error"]),
    "a demodulator the instrument lacks": (
        lambda block: block["sequence"][1]["signals"].update(demod7=block["sequence"][1]["signals"].pop("demod0")),
        "The measurement unit demod7 is not on the instrument: it has 4 demodulators, demod0 to demod3.",
        ["triggeracq", "Could not find", "no node matches"]),
    "a schema version of another major version": (
        lambda block: "9.0.0",
        'JSON validation failed:\n Error #1\n  @ /meta/schemaVersion\n  - The value "9.0.0" does not have the form '
        'of a value allowed here (for example "1.0.0").',
        ["Error #2"]),
}


@pytest.mark.parametrize("case", REFUSED_DOCUMENTS)
def test_a_wrong_document_is_refused_when_checked_in_the_users_words(kvten, tmp_path, case, capfd):
    """The refusal is the one word of it: the module's end tells nothing more (no internal module's own error)."""
    change, text, absent = REFUSED_DOCUMENTS[case]
    server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    module = timeline_module(server, tmp_path, 0)
    module.set("sequence/sourcestring", document_with(change))
    with pytest.raises(core.errors.CoreError) as caught:
        module.execute()
    message = str(caught.value)
    assert message.startswith("Error while parsing or uploading a source string: " + text), message
    assert not any(word in message for word in absent), message
    assert not [e for e in kvten.log() if e.get("kind") == "elf-upload"]
    module.finish()
    module.clear()
    out, err = capfd.readouterr()
    assert not any(word in out + err for word in absent), out + err


@pytest.mark.parametrize("kvten", ["orch-capnp", "binmsg"], indirect=True)
def test_an_experiment_that_fails_tells_its_error_once(kvten, tmp_path, capfd):
    """A sequencer that reports an error ends the experiment: finished() raises it, and neither finish() nor the
    module's end tells it again. On binary messages the peer's demodulator blocks carry no trigger index (no
    `vectors`), so the acquisition waits for ever for the burst, as it does for one a failed sequencer never
    triggers: the sequencer's error ends the experiment all the same."""
    kvten.command(f"awg {DEVICE} 0 error=on")
    server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    module = timeline_module(server, tmp_path, 0)
    module.set("sequence/sourcestring", TIMELINE)
    module.execute()
    deadline = time.monotonic() + 60
    with pytest.raises(core.errors.CoreError) as caught:
        while not module.finished():
            assert time.monotonic() < deadline, "the experiment did not fail"
            time.sleep(0.05)
    assert "Sequencer error." in str(caught.value)
    module.finish()
    module.clear()
    del module, server
    out, err = capfd.readouterr()
    assert "Sequencer error" not in out + err, out + err


def test_a_delay_sweep_that_keeps_fewer_points_says_so(kvten, tmp_path):
    """10 points over 1 us: the instrument's alignment lengthens the step, and the module's status names the points
    asked for and those kept (the folding itself stays)."""
    def ten_delays_over_a_microsecond(block):
        block.update(iterations=10, sweep={"quantity": "delay", "start": 0, "stop": 1e-6})
        block["sequence"][0] = {"type": "sweepDelay"}
    server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    module = timeline_module(server, tmp_path, 0)
    assert module.getString("sequence/statusstring") == ""
    module.set("sequence/sourcestring", document_with(ten_delays_over_a_microsecond))
    module.execute()
    status = module.getString("sequence/statusstring")
    assert status.startswith("The delay sweep asks for 10 points 1"), status
    assert re.search(r", so (\d) points are kept over the range asked for \((\d) points dropped\)\.$", status), status
    kept, dropped = map(int, re.search(r"so (\d) points .*\((\d) points", status).groups())
    assert kept + dropped == 10 and kept < 10
    module.finish()
    module.set("sequence/sourcestring", TIMELINE)
    module.execute()
    assert module.getString("sequence/statusstring") == ""
    module.finish()


# A sweep whose stop is not above its start keeps one point (a sweep runs upwards), and says so: on the standard
# error stream while logging is off, and in "sequence/statusstring", with its start and stop as written and the
# points asked for and kept. (start, stop in Hz; the text)
UPWARDS = ", but a sweep runs upwards from its start and this stop is not above it: "
ONE_POINT_SWEEPS = {
    "downwards": (110e3, 90e3, "The frequency sweep of osc0 asks for 5 points from 110000 Hz to 90000 Hz" + UPWARDS +
                  "1 point is kept, at 110000 Hz (4 points dropped)."),
    "standing still": (100e3, 100e3, "The frequency sweep of osc0 asks for 5 points from 100000 Hz to 100000 Hz" +
                       UPWARDS + "1 point is kept, at 100000 Hz (4 points dropped)."),
}


@pytest.mark.parametrize("kvten", ["orch-capnp", "binmsg"], indirect=True)
@pytest.mark.parametrize("case", ONE_POINT_SWEEPS)
def test_a_sweep_cut_to_one_point_says_so(kvten, tmp_path, case, capfd):
    start, stop, text = ONE_POINT_SWEEPS[case]
    server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    module = timeline_module(server, tmp_path, 0)
    capfd.readouterr()
    module.set("sequence/sourcestring", document_with(lambda block: block["sweep"].update(start=start, stop=stop)))
    module.execute()
    assert module.getString("sequence/statusstring") == text
    assert [line for line in capfd.readouterr().err.splitlines() if line.startswith("Warning: ")] == [
        "Warning: " + text]
    module.finish()
    # The tour's sweep keeps its 5 points without a word.
    module.set("sequence/sourcestring", document_with(lambda block: None))
    module.execute()
    assert module.getString("sequence/statusstring") == ""
    assert "Warning: " not in capfd.readouterr().err
    module.finish()
    module.clear()


def test_a_listener_tells_the_points_the_document_it_heard_keeps(kvten, tmp_path, capfd):
    _, _, text = ONE_POINT_SWEEPS["downwards"]
    listening_server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    listener = timeline_module(listening_server, tmp_path / "listener", 1)
    listener.execute()
    server = core.vxDAQServer("127.0.0.1", kvten.port, 6)
    module = timeline_module(server, tmp_path / "runner", 0)
    capfd.readouterr()
    module.set("sequence/sourcestring", document_with(lambda block: block["sweep"].update(start=110e3, stop=90e3)))
    module.execute()
    deadline = time.monotonic() + 30
    while listener.getString("sequence/statusstring") != text:
        assert time.monotonic() < deadline, listener.getString("sequence/statusstring")
        time.sleep(0.02)
    # Each module tells its reading of the document (beside what its measurement of one point may tell).
    assert [line for line in capfd.readouterr().err.splitlines() if "frequency sweep" in line] == [
        "Warning: " + text] * 2
    wait_until_finished(module, listener)
    listener.finish()
    module.finish()
