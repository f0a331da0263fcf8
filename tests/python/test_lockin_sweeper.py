"""The lock-in sweeper from Python: a KVTEN device behind the orchestrator of the loopback server."""
import numpy as np
import pytest

import oxmira.core as core
from conftest import Peer
from test_sweeper import DEVICE, configured, last_wave, resonance, saved_datasets, wait_finished


@pytest.fixture
def kvten_server():
    peer = Peer("--front", "orch-capnp", "--sim", "--transient", "3000", "--devices", f"{DEVICE}:KVTEN")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield server
    del server
    peer.close()


def lockin(sweeper, points=10):
    # The settling covers the marker the device writes after every change.
    configured(sweeper, points).set("settling/time", 2e-4)
    return sweeper


def test_a_kvten_sweep_reads_back_the_resonance(kvten_server):
    sweeper = lockin(kvten_server.sweep())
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
    assert np.all(wave["count"] >= 3)


def test_a_saved_kvten_sweep_reads_back_with_h5py(kvten_server, tmp_path):
    h5py = pytest.importorskip("h5py")
    found = saved_datasets(h5py, lockin(kvten_server.sweep(), points=5), tmp_path, "kvten")
    grid = np.linspace(5e4, 1.5e5, 5)
    np.testing.assert_array_equal(np.ravel(found["grid"]), grid)
    np.testing.assert_allclose(np.ravel(found["x"]), resonance(grid).real, rtol=1e-9)
