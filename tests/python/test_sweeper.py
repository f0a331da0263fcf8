"""The sweeper module from Python, against the simulated device of the loopback server."""
import glob
import math
import os
import time

import numpy as np
import pytest

import oxmira.core as core
from conftest import Peer

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"


def resonance(f, f0=1e5, q=10):
    """The one resonance the simulated device measures through."""
    return 1 / (1 + 1j * q * (f / f0 - f0 / f))


@pytest.fixture(params=["binmsg", "orch-capnp"])
def sim_server(request):
    """The simulated instrument on either front; over Cap'n Proto its demodulator data arrive as the newest
    family's demodulator vectors, which the sweeper takes as demodulator samples."""
    peer = Peer("--front", request.param, "--sim", "--devices", f"{DEVICE}:RMDEN")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield server
    del server
    peer.close()


def configured(sweeper, points=10):
    for path, value in [("device", DEVICE), ("start", 5e4), ("stop", 1.5e5), ("samplecount", points),
                        ("averaging/sample", 3), ("averaging/time", 0.0), ("averaging/tc", 0.0)]:
        sweeper.set(path, value)
    sweeper.subscribe(SAMPLE)
    return sweeper


def wait_finished(sweeper, limit=60):
    deadline = time.monotonic() + limit
    while not sweeper.finished():
        assert time.monotonic() < deadline, f"progress {sweeper.progress()}"
        time.sleep(0.01)


def last_wave(data):
    """The newest wave of a sweeper node as the flat read gives it."""
    recordings = data[SAMPLE]
    while isinstance(recordings, list):
        recordings = recordings[-1]
    return recordings


def test_a_sweep_reads_back_the_resonance(sim_server):
    sweeper = configured(sim_server.sweep())
    assert type(sweeper).__name__ == "SweeperModule"
    sweeper.execute()
    wait_finished(sweeper)
    assert sweeper.progress()[0] == 1.0
    wave = last_wave(sweeper.read(True))
    grid = wave["grid"]
    np.testing.assert_array_equal(grid, np.linspace(5e4, 1.5e5, 10))
    expected = resonance(grid)
    np.testing.assert_allclose(wave["x"], expected.real, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(wave["y"], expected.imag, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(wave["r"], np.abs(expected), rtol=1e-9)
    np.testing.assert_allclose(wave["phase"], np.angle(expected), rtol=1e-9)
    np.testing.assert_allclose(wave["frequency"], grid, rtol=1e-9)
    assert np.all(wave["count"] >= 3)


def test_the_timeout_argument_is_deprecated(sim_server):
    with pytest.warns(DeprecationWarning, match="timeout value ignored"):
        sweeper = sim_server.sweep(500)
    assert type(sweeper).__name__ == "SweeperModule"


def saved_datasets(h5py, sweeper, folder, filename):
    """Runs the configured sweeper to its end, saves it as HDF5 into `folder` and returns the datasets of the
    sample node by their last name, as h5py reads them."""
    sweeper.set("save/directory", str(folder))
    sweeper.set("save/fileformat", "hdf5")
    sweeper.set("save/filename", filename)
    sweeper.execute()
    wait_finished(sweeper)
    sweeper.set("save/save", 1)
    deadline = time.monotonic() + 30
    files = []
    while not files:
        assert time.monotonic() < deadline, "no file was written"
        time.sleep(0.05)
        if sweeper.getInt("save/save") == 0:
            files = glob.glob(os.path.join(str(folder), "**", "*.h5"), recursive=True)
    found = {}

    def take(name, item):
        if isinstance(item, h5py.Dataset) and name.startswith(f"000{SAMPLE}/"):
            found[name.split("/")[-1]] = item[()]

    with h5py.File(files[0], "r") as f:
        f.visititems(take)
    return found


def test_a_saved_sweep_reads_back_with_h5py(sim_server, tmp_path):
    h5py = pytest.importorskip("h5py")
    found = saved_datasets(h5py, configured(sim_server.sweep(), points=5), tmp_path, "resonance")
    np.testing.assert_array_equal(np.ravel(found["grid"]), np.linspace(5e4, 1.5e5, 5))
    np.testing.assert_allclose(np.ravel(found["x"]), resonance(np.linspace(5e4, 1.5e5, 5)).real, rtol=1e-9)


CROSSED = ("Sweep stop value less than or equal to start value. Will adjust start value. The sweep now spans 0.01 Hz, "
           'from 499.99 to 500 Hz: a sweep runs from start to stop, and scan 3 ("reverse") runs it downwards, from '
           "stop to start.")


def test_a_crossed_stop_tells_the_span_left_and_the_sweep_tells_its_hours(sim_server, capfd):
    """A stop below the start moves the start 0.01 Hz below it; in the default auto bandwidth such a sweep takes
    hours (its points' bandwidth is a quarter of their spacing), which "remainingtime" says from the start on."""
    sweeper = sim_server.sweep()
    sweeper.set("device", DEVICE)
    capfd.readouterr()
    sweeper.set("stop", 500.0)
    assert sweeper.getDouble("start") == pytest.approx(499.99, abs=1e-9)
    assert [line for line in capfd.readouterr().err.splitlines() if "Sweep" in line] == ["Warning: " + CROSSED]
    sweeper.subscribe(SAMPLE)
    sweeper.execute()
    deadline = time.monotonic() + 20
    while math.isnan(sweeper.getDouble("remainingtime")):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert sweeper.getDouble("remainingtime") > 3600
    assert sweeper.progress()[0] == 0.0
    sweeper.finish()


def test_a_start_not_below_its_stop_is_refused_with_what_was_checked(sim_server):
    """Crossed at 1e300, the stop moves 0.01 above the start, which leaves it where it was."""
    sweeper = sim_server.sweep()
    for path, value in [("device", DEVICE), ("gridnode", "sigouts/0/amplitude"), ("start", 1e300)]:
        sweeper.set(path, value)
    sweeper.subscribe(SAMPLE)
    with pytest.raises(core.errors.CoreError) as caught:
        sweeper.execute()
        wait_finished(sweeper)
    assert str(caught.value) == ("Sweep start value must be smaller than stop value: start is 1e+300 and stop "
                                 '1e+300. A sweep runs from start to stop; scan 3 ("reverse") runs it downwards, '
                                 "from stop to start.")


def test_a_sweep_and_a_sync_over_capnp_on_an_instrument_without_device_time():
    """An instrument without raw/stats/sync: the session's sync still synchronises, a get of the missing node
    names it, and a frequency sweep (measured by a boxcar) runs to its end."""
    peer = Peer("--front", "orch-capnp", "--sim", "--devices", f"{DEVICE}:RMDEN")
    try:
        peer.command(f"settle {DEVICE} 0 devicetime=off")
        peer.command(f"set /{DEVICE}/boxcars/0/enable 1")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.sync()
        with pytest.raises(core.errors.NotFoundError, match=f"/{DEVICE}/raw/stats/sync"):
            server.getDouble(f"/{DEVICE}/raw/stats/sync")
        sweeper = server.sweep()
        for path, value in [("device", DEVICE), ("start", 5e4), ("stop", 1.5e5), ("samplecount", 10),
                            ("averaging/sample", 3), ("averaging/time", 0.0), ("averaging/tc", 0.0)]:
            sweeper.set(path, value)
        boxcar = f"/{DEVICE}/boxcars/0/sample"
        sweeper.subscribe(boxcar)
        sweeper.execute()
        wait_finished(sweeper)
        recordings = sweeper.read(True)[boxcar]
        while isinstance(recordings, list):
            recordings = recordings[-1]
        np.testing.assert_allclose(recordings["value"], np.abs(resonance(np.linspace(5e4, 1.5e5, 10))), rtol=1e-9)
        del sweeper
        del server
    finally:
        peer.close()
