"""The data acquisition module (dataAcquisitionModule()) against the loopback peer: its parameters, keywords,
device and demodulator subscriptions, the refusal to run without a device, the grids it reads from the
simulated device, whose demodulator x is made the sample index k, and the frames of a software trigger that
fires now and then."""
import threading
import time

import numpy as np
import pytest

import oxmira.core as core
from conftest import Peer, both_fronts
from oxmira.core import errors

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"


@pytest.fixture
def sim_peer():
    peer = Peer("--front", "binmsg", "--sim", "--devices", f"{DEVICE}:RMDEN")
    yield peer
    peer.close()


@pytest.fixture
def sim_server(sim_peer):
    server = core.vxDAQServer("127.0.0.1", sim_peer.port, 6)
    yield server
    del server


def ramp_module(peer, server, **settings):
    """A module on demodulator 0 at 10 kHz (6000 ticks a sample) whose x is the sample index."""
    server.setDouble(f"/{DEVICE}/demods/0/rate", 10000)
    peer.command(f"wave {SAMPLE} saw period=1000000000 amp=1000000000")
    daq = server.dataAcquisitionModule()
    daq.set("device", DEVICE)
    for name, value in settings.items():
        daq.set(name.replace("_", "/"), value)
    daq.subscribe(SAMPLE + ".x")
    return daq


def grids_of(daq, limit=20.0):
    deadline = time.monotonic() + limit
    while not daq.finished():
        assert time.monotonic() < deadline, daq.progress()
        time.sleep(0.02)
    return daq.read()[DEVICE]["demods"]["0"]["sample.x"]


def test_parameters_keywords_and_buffer_sizing(server):
    daq = server.dataAcquisitionModule()
    assert daq.getInt("grid/mode") == 4 and daq.getInt("grid/cols") == 512
    assert daq.getDouble("buffersize") == 0.2 and daq.getInt("buffercount") == 3
    daq.set("type", "continuous")
    daq.set("grid/mode", "linear")
    assert daq.getInt("type") == 0 and daq.getInt("grid/mode") == 2
    daq.set("duration", 0.5)
    assert daq.getInt("buffercount") == 5
    with pytest.raises(errors.CoreError, match="is read-only"):
        daq.set("buffersize", 1.0)
    with pytest.raises(errors.CoreError, match="Device has not been set"):
        daq.execute()


def test_device_and_subscription_run(sim_server):
    daq = sim_server.dataAcquisitionModule()
    daq.set("device", DEVICE)
    daq.set("triggernode", SAMPLE + ".r")
    daq.subscribe(SAMPLE + ".r")
    daq.execute()
    assert daq.getInt("enable") == 1 and not daq.finished()
    assert isinstance(daq.read(), dict)
    daq.finish()
    assert daq.finished()
    daq.unsubscribe("*")


def test_continuous_grids_hold_the_peers_samples(sim_peer, sim_server):
    daq = ramp_module(sim_peer, sim_server, type=0, grid_cols=16, grid_rows=3, count=1)
    daq.execute()
    grids = grids_of(daq)
    assert len(grids) == 1
    values, stamps = grids[0]["value"], grids[0]["timestamp"].astype(np.int64)
    assert values.shape == (3, 16)
    # Frames follow each other: every cell is the next sample, x = k at t0 + 6000 k.
    assert np.all(np.diff(values.ravel()) == 1)
    assert np.all(np.diff(stamps.ravel()) == 6000)
    header = grids[0]["header"]
    assert header["gridrows"][0] == 3 and header["gridcols"][0] == 16 and header["flags"][0] & 1
    assert header["gridcoldelta"][0] == pytest.approx(1e-4)
    assert daq.progress()[0] == 1.0


def test_trigger_forces_a_frame(sim_peer, sim_server):
    daq = ramp_module(sim_peer, sim_server, triggernode=SAMPLE + ".x", type=1, level=1e12, grid_cols=20, count=1)
    daq.execute()
    time.sleep(0.3)
    assert not daq.finished()
    daq.trigger()
    grids = grids_of(daq)
    assert len(grids) == 1
    assert grids[0]["value"].shape == (1, 20)
    assert np.all(np.diff(grids[0]["value"].ravel()) == 1)


class FallingEdges:
    """Moves oscillator 0 of the simulated device between 100 kHz, its resonance (R = 1), and 300 kHz (R about
    0.04) on a thread, so that R falls through 0.5 once every `period` seconds, half a period after each start
    of one; sleeps only ever last longer, so no two falls come closer than a period."""

    def __init__(self, server, period):
        self.server, self.period, self.stop = server, period, threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            for frequency in (1e5, 3e5):
                self.server.setDouble(f"/{DEVICE}/oscs/0/freq", frequency)
                self.stop.wait(self.period / 2)

    def __enter__(self):
        self.server.setDouble(f"/{DEVICE}/oscs/0/freq", 1e5)
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()


# (grid/mode, refreshrate): every mode and every rate once. A pass of the module comes every 1/refreshrate
# seconds (at most every 0.1 s); it may cut no frame, and a frame is what a trigger cut, never such a pass.
EDGE_RUNS = {"exact at the default 5 Hz": (4, 5.0), "nearest at 1 Hz": (1, 1.0), "linear at 20 Hz": (2, 20.0)}


@both_fronts
@pytest.mark.parametrize("run", EDGE_RUNS)
def test_an_edge_trigger_hands_out_and_counts_only_the_frames_of_its_triggers(loopback, run):
    """Triggers 0.8 s apart and count 3: three frames, each a trigger's samples of R falling through 0.5, and
    finished() only once the third trigger came."""
    mode, rate = EDGE_RUNS[run]
    period, count = 0.8, 3
    server, _ = loopback("--sim", "--devices", f"{DEVICE}:RMDEN")
    daq = server.dataAcquisitionModule()
    for name, value in [("device", DEVICE), ("triggernode", SAMPLE + ".r"), ("type", "analog_edge_trigger"),
                        ("edge", "falling"), ("level", 0.5), ("grid/mode", mode), ("grid/cols", 100),
                        ("duration", 0.02), ("delay", -0.005), ("count", count), ("refreshrate", rate)]:
        daq.set(name, value)
    daq.subscribe(SAMPLE + ".r")
    with FallingEdges(server, period):
        started = time.monotonic()
        daq.execute()
        while not daq.finished():
            assert time.monotonic() - started < 30, daq.progress()
            assert daq.progress()[0] < 1.0
            time.sleep(0.02)
        took = time.monotonic() - started
    # The third fall comes 2.5 periods after the start.
    assert took > (count - 0.5) * period
    frames = daq.read()[DEVICE]["demods"]["0"]["sample.r"]
    assert len(frames) == count
    ticks = [int(frame["header"]["triggertimestamps"][0]) for frame in frames]
    assert min(np.diff(ticks)) > 0.9 * period * 60e6, ticks
    for frame in frames:
        values, stamps = frame["value"], frame["timestamp"].astype(np.int64)
        assert values.shape == (1, 100) and not np.isnan(values).any()
        assert np.all(stamps > 0)
        # 5 ms before the trigger R is 1, by its end about 0.04.
        assert values[0, 0] > 0.9 and values[0, -1] < 0.1
    assert daq.progress()[0] == 1.0
    daq.clear()


def test_hardware_trigger_rows_start_at_the_peers_trigger_pulses(sim_peer, sim_server):
    """Trigger input 1 (bit 2) pulses on every 250th sample (`trig`): every row holds the ten samples before a pulse,
    then the pulse's own sample at column 10; the DIO bits (`dio`) of the same samples come along as a signal."""
    sim_peer.command(f"trig {SAMPLE} bit=2 every=250")
    sim_peer.command(f"dio {SAMPLE} count bits=0xff period=250")
    daq = ramp_module(sim_peer, sim_server, triggernode=SAMPLE + ".trigin1", type=6, delay=-0.001,
                      holdoff_time=0.0, grid_cols=30, grid_rows=3, count=1)
    daq.subscribe(SAMPLE + ".dio")
    daq.execute()
    deadline = time.monotonic() + 20.0
    while not daq.finished():
        assert time.monotonic() < deadline, daq.progress()
        time.sleep(0.02)
    demod = daq.read()[DEVICE]["demods"]["0"]
    values, dio = demod["sample.x"][0]["value"], demod["sample.dio"][0]["value"]
    assert values.shape == (3, 30) and dio.shape == (3, 30)
    # Hardware triggers are searched from the first sample on: the first row may begin before the stream.
    whole = ~np.isnan(values[:, 0])
    assert whole[1:].all()
    values, dio = values[whole], dio[whole]
    assert np.all(np.diff(values, axis=1) == 1)
    assert np.all(values[:, 10] % 250 == 0)
    assert np.array_equal(dio, (values // 250) % 256)


def test_streaming_records_flat_nodes(sim_peer, sim_server):
    """dataStreamingModule(): a tenth of a second of raw samples through its inner acquisition, read back as one
    flat node per signal beside the device's timestamps."""
    sim_server.setDouble(f"/{DEVICE}/demods/0/rate", 10000)
    sim_peer.command(f"wave {SAMPLE} saw period=1000000000 amp=1000000000")
    streaming = sim_server.dataStreamingModule()
    with pytest.raises(errors.CoreError, match="Post processing operators are not supported"):
        streaming.subscribe(SAMPLE + ".x.avg")
    with pytest.raises(errors.CoreError, match="not supported by Streaming Module"):
        streaming.set("save/fileformat", 2)
        streaming.getInt("save/fileformat")
    streaming.set("duration", 0.1)
    streaming.subscribe(SAMPLE + ".x")
    streaming.execute()
    # 1000 samples at 10 kHz: one frame of 1000 columns.
    assert streaming.getDouble("duration") == pytest.approx(0.1)
    deadline = time.monotonic() + 20
    while not streaming.finished():
        assert time.monotonic() < deadline, streaming.progress()
        time.sleep(0.05)
    data = streaming.read()
    # One flat array per signal, and the device's timestamps beside it.
    values = data[DEVICE]["demods"]["0"]["sample.x"]
    stamps = np.asarray(data[DEVICE]["timestamp"]).astype(np.int64)
    assert values.shape == (1000,) and stamps.shape == (1000,)
    assert np.all(np.diff(values) == 1)
    assert np.all(np.diff(stamps) == 6000)


def test_save_only_streaming_writes_one_second_to_hdf5(sim_peer, sim_server, tmp_path):
    """A second of save-only streaming: a reader gets no data, the module saves it itself, read back with h5py."""
    import h5py

    sim_server.setDouble(f"/{DEVICE}/demods/0/rate", 10000)
    sim_peer.command(f"wave {SAMPLE} saw period=1000000000 amp=1000000000")
    streaming = sim_server.dataStreamingModule()
    streaming.set("save/directory", str(tmp_path))
    streaming.set("save/fileformat", 4)
    streaming.set("save/saveonly", 1)
    streaming.set("duration", 1.0)
    streaming.subscribe(SAMPLE + ".x")
    streaming.execute()
    deadline = time.monotonic() + 30
    saved = None
    while saved is None:
        assert time.monotonic() < deadline
        time.sleep(0.2)
        assert DEVICE not in streaming.read()
        # The saver writes in the background: a file counts once it opens whole.
        for path in tmp_path.rglob("*.h5") if streaming.finished() else []:
            try:
                with h5py.File(path) as h5:
                    grid = h5["000"][DEVICE]["streamingdata"]
                    saved = grid["demods_0_sample_x"][()], grid["timestamp"][()].astype(np.int64)
            except (OSError, KeyError):
                pass
    values, stamps = saved
    assert values.shape == (10000,) and stamps.shape == (10000,)
    assert np.all(np.diff(values) == 1)
    assert np.all(np.diff(stamps) == 6000)
