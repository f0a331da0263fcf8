"""Every module class in its plainest use (as the README and docs/modules.md show it) against the loopback data
server over both of its protocols: binary messages, and Cap'n Proto behind an orchestrator, whose kernels stream
demodulator samples as the newest instrument family's vectors. A module that reads only one protocol's form of
its data fails here on the other at once. The session calls of the tour and of docs/client.md run over both
protocols in test_server.py (`both_fronts`)."""
import json
import time
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

from conftest import both_fronts
from test_impedance import document as compensation_document
from test_timeline_module import TIMELINE

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"
SIM = ("--sim", "--devices", f"{DEVICE}:RMDEN")


def wait_for(done, what, limit=20.0):
    deadline = time.monotonic() + limit
    while not done():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def finished(module, limit=20.0):
    wait_for(module.finished, f"not finished, progress {module.progress()}", limit)


def chunks_of(node):
    return node if isinstance(node, list) else [node]


def sweep(server, peer, folder):
    sweeper = server.sweep()
    for path, value in [("device", DEVICE), ("gridnode", "oscs/0/freq"), ("start", 50e3), ("stop", 150e3),
                        ("samplecount", 5)]:
        sweeper.set(path, value)
    sweeper.subscribe(SAMPLE)
    sweeper.execute()
    finished(sweeper)
    wave = sweeper.read(True)[SAMPLE][-1][-1]
    np.testing.assert_allclose(wave["grid"], np.linspace(50e3, 150e3, 5))
    assert np.all(np.asarray(wave["r"]) > 0)


def zoom_fft(server, peer, folder):
    zoom = server.zoomFFT()
    zoom.set("device", DEVICE)
    zoom.set("bit", 8)
    zoom.subscribe(SAMPLE)
    zoom.execute()
    finished(zoom)
    wave = zoom.read(flat=True)[SAMPLE][-1]
    wave = wave[-1] if isinstance(wave, list) else wave
    assert np.asarray(wave["r"]).size == 255 and np.all(np.isfinite(wave["r"]))


def record(server, peer, folder):
    # x steps between 1 and -1 every 0.1 s: the falling edge through 0.5 cuts the frame.
    peer.command(f"wave {SAMPLE} square period=2000")
    server.setDouble(f"/{DEVICE}/demods/0/rate", 10000)
    recorder = server.record()
    for path, value in [("device", DEVICE), ("buffersize", 0.2), ("0/triggernode", SAMPLE + ".x"), ("0/edge", 2),
                        ("0/level", 0.5), ("0/count", 1)]:
        recorder.set(path, value)
    recorder.subscribe(SAMPLE)
    recorder.execute()
    finished(recorder)
    (frame,) = chunks_of(recorder.read(flat=True)[SAMPLE])
    # From 1 ms before the edge to 9 ms after it.
    x = np.asarray(frame["x"])
    assert abs(x.size - 100) <= 2 and x[0] == 1 and x[-1] == -1


def pid_advisor(server, peer, folder):
    pid = server.pidAdvisor()
    pid.set("device", DEVICE)
    pid.execute()
    step = lambda: pid.get("step", flat=True)
    wait_for(lambda: len(chunks_of(next(iter(step().values())))[-1]["grid"]) > 0, "no step response")
    assert pid.getDouble("bw") > 0


def precompensation_advisor(server, peer, folder):
    precomp = server.precompensationAdvisor()
    precomp.set("device", DEVICE)
    precomp.execute()
    (wave,) = (chunks_of(node)[-1] for node in precomp.get("wave/output/initialwave", flat=True).values())
    assert np.asarray(wave["x"]).shape == (1500,)


def device_settings(server, peer, folder):
    settings = server.deviceSettings()
    for path, value in [("device", DEVICE), ("path", str(folder)), ("filename", "mine"), ("command", "save")]:
        settings.set(path, value)
    settings.execute()
    finished(settings)
    entry = ElementTree.parse(folder / "mine.xml").getroot().find("deviceSettings")
    assert entry.get("deviceSerial") == DEVICE and float(entry.find("nodes/oscs/ch0/freq").text) > 0
    settings.set("command", "load")
    settings.execute()
    finished(settings)
    assert settings.getString("errortext") == ""


AWG_DEVICE = "dev2345"
PROGRAM = "wave pulse = gauss(1024, 0.8, 512, 128);\nwhile (true) {\n  playWave(pulse);\n  playZero(1024);\n}\n"


def awg_module(server, peer, folder):
    peer.command(f"awg {AWG_DEVICE} option=on")
    awg = server.awgModule()
    awg.set("directory", str(folder))
    awg.set("device", AWG_DEVICE)
    awg.set("index", 0)
    awg.execute()
    awg.set("compiler/sourcestring", PROGRAM)
    wait_for(lambda: not awg.getString("compiler/sourcestring") and awg.getInt("compiler/status") != -1
             and awg.getInt("elf/status") != 2, "no upload")
    status = awg.getString("compiler/statusstring")
    assert awg.getInt("compiler/status") == 0 and awg.getInt("elf/status") == 0, status
    awg.set("awg/enable", 1)
    awg.set("awg/enable", 0)


def impedance_module(server, peer, folder):
    (folder / "sol.cal").write_text(json.dumps(compensation_document()))
    imp = server.impedanceModule()
    for path, value in [("device", DEVICE), ("path", str(folder)), ("filename", "sol")]:
        imp.set(path, value)
    imp.execute()
    imp.set("load", 1)
    wait_for(lambda: imp.getInt("load") == 0, "not loaded")
    assert imp.getString("message") == "Successfully loaded user compensation 'sol.cal'."


def multi_device_sync(server, peer, folder):
    mds = server.multiDeviceSyncModule()
    mds.set("group", 0)
    mds.set("devices", "dev1101, dev1102")
    mds.execute()
    mds.set("start", 1)
    wait_for(lambda: mds.getInt("status") == 2, "not synchronised")
    assert server.getInt("/vx/mds/groups/0/locked") == 1
    mds.set("start", 0)
    wait_for(lambda: server.getInt("/vx/mds/groups/0/locked") == 0, "the group stays claimed")


SCOPE = f"/{DEVICE}/scopes/0/wave"


def scope_module(server, peer, folder):
    peer.command(f"rate {SCOPE} 0")
    scope = server.scopeModule()
    scope.subscribe(SCOPE)
    scope.execute()
    peer.command(f"emit {SCOPE} 1")
    wait_for(lambda: scope.getInt("records") == 1, "no record")
    wave = np.asarray(scope.read(flat=True)[SCOPE][-1][-1]["wave"])[0]
    assert wave.size > 16 and np.all(np.diff(wave) > 0)


def data_acquisition(server, peer, folder):
    server.setDouble(f"/{DEVICE}/demods/0/rate", 10000)
    daq = server.dataAcquisitionModule()
    for path, value in [("device", DEVICE), ("type", "continuous"), ("grid/mode", "linear"), ("grid/cols", 100),
                        ("duration", 0.01), ("count", 1)]:
        daq.set(path, value)
    daq.subscribe(SAMPLE + ".x")
    daq.execute()
    finished(daq)
    (grid,) = chunks_of(daq.read()[DEVICE]["demods"]["0"]["sample.x"])
    assert grid["value"].shape == (1, 100) and np.all(np.isfinite(grid["value"]))


def data_streaming(server, peer, folder):
    server.setDouble(f"/{DEVICE}/demods/0/rate", 10000)
    peer.command(f"wave {SAMPLE} saw period=1000000000 amp=1000000000")
    streaming = server.dataStreamingModule()
    streaming.set("duration", 0.1)
    streaming.subscribe(SAMPLE + ".x")
    streaming.execute()
    finished(streaming)
    values = streaming.read()[DEVICE]["demods"]["0"]["sample.x"]
    assert values.shape == (1000,) and np.all(np.diff(values) == 1)


RESULT = f"/{DEVICE}/qas/0/result/data/0/wave"


def quantum_analyzer_entries(server, peer):
    """The entries of two results that the server sends to a quantum analyzer module of its own."""
    qa = server.quantumAnalyzerModule()
    qa.subscribe(RESULT)
    qa.execute()
    peer.command(f"emit {RESULT} 2")
    entries = []
    wait_for(lambda: entries.extend(qa.read(flat=True).get(RESULT, [])) or len(entries) >= 2, "no entries")
    return entries


def quantum_analyzer(server, peer, folder):
    entries = quantum_analyzer_entries(server, peer)
    np.testing.assert_allclose(entries[0][-1]["vector"], np.arange(4) - 1j * np.arange(4))


def timeline_module(server, peer, folder):
    # The tour's instrument: its AWG core runs 100 ms, and every enable triggers a burst that carries a trigger
    # index (on binary messages in the vector transfers of the newest family's demodulator blocks).
    for command in (f"awg {AWG_DEVICE} option=on", f"awg {AWG_DEVICE} 0 run=100",
                    f"burst {AWG_DEVICE} demod 0 burstlen", f"vectors /{AWG_DEVICE}/demods/0/sample"):
        peer.command(command)
    run = server.timelineModule()
    run.set("save/directory", str(folder))
    run.set("device", AWG_DEVICE)
    run.subscribe(f"/{AWG_DEVICE}/demods/0/sample.x")
    run.set("sequence/sourcestring", TIMELINE)
    run.execute()
    finished(run, limit=60)
    (grid,) = chunks_of(run.read()[AWG_DEVICE]["demods"]["0"]["sample.x"])
    assert np.isfinite(grid["value"]).sum() > 1
    run.finish()


# module factory: (the loopback server's options, the plainest use)
MODULES = {
    "sweep": (SIM, sweep),
    "zoomFFT": (SIM, zoom_fft),
    "record": (SIM, record),
    "pidAdvisor": (SIM, pid_advisor),
    "precompensationAdvisor": (SIM, precompensation_advisor),
    "deviceSettings": (SIM, device_settings),
    "awgModule": (("--sim", "--devices", f"{AWG_DEVICE}:KVTEN"), awg_module),
    "impedanceModule": (("--sim", "--devices", f"{DEVICE}:PZ"), impedance_module),
    "multiDeviceSyncModule": (("--sim", "--devices", "dev1101:NX4,dev1102:NX4"), multi_device_sync),
    "scopeModule": (("--devices", DEVICE), scope_module),
    "dataAcquisitionModule": (SIM, data_acquisition),
    "quantumAnalyzerModule": (SIM, quantum_analyzer),
    "timelineModule": (("--sim", "--devices", f"{AWG_DEVICE}:KVTEN"), timeline_module),
    "dataStreamingModule": (SIM, data_streaming),
}


@both_fronts
@pytest.mark.parametrize("factory", MODULES)
def test_each_module_in_its_plainest_use(loopback, tmp_path, factory):
    options, use = MODULES[factory]
    server, peer = loopback(*options)
    use(server, peer, tmp_path)


def test_the_table_holds_every_module_class():
    from test_modules import FACTORIES
    assert sorted(MODULES) == sorted(FACTORIES)
