"""The quantum analyzer module (quantumAnalyzerModule()) and the zoom FFT module (zoomFFT()) against the simulated
device of the loopback peer, over both protocols: result vectors rotated in the history entries, and the spectrum
of a sine shape on a demodulator stream (the newest family's demodulator vectors over Cap'n Proto), whose peak lies
where numpy.fft puts it."""
import time
import warnings

import numpy as np
import pytest

from conftest import Peer, both_fronts

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"
RESULT = f"/{DEVICE}/qas/0/result/data/0/wave"


@pytest.fixture
def paused(front):
    """A session on a peer whose clock stands still: samples and results come only on `emit`."""
    import oxmira.core as core
    p = Peer("--front", front, "--sim", "--clock-paused", "--devices", DEVICE + ":RMDEN")
    s = core.vxDAQServer("127.0.0.1", p.port, 6)
    yield s, p
    del s
    p.close()


def wait_until(done, limit=30.0):
    deadline = time.monotonic() + limit
    while not done():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


@both_fronts
def test_quantum_analyzer_rotates_result_vectors_into_entries(paused):
    server, peer = paused
    qa = server.quantumAnalyzerModule()
    assert qa.getInt("historylength") == 10
    qa.set("rotation", 90.0)
    qa.set("scalingq", 2.0)
    qa.subscribe(RESULT)
    qa.execute()
    peer.command(f"emit {RESULT} 3")
    collected = []
    # The entries arrive as they are made; the open last one comes again with every read.
    # A flat read gives per entry the list of its vectors, each a dictionary with "vector" and "timestamp".
    wait_until(lambda: collected.extend(qa.read(flat=True).get(RESULT, [])) or
               any(np.isclose(e[-1]["vector"][0], 4j) for e in collected))
    first = np.asarray(collected[0][-1]["vector"])
    original = np.arange(4) - 1j * np.arange(4)
    turned = original * 1j
    np.testing.assert_allclose(first, turned.real + 2j * turned.imag, atol=1e-12)
    timestamps = [e[-1]["timestamp"] for e in collected]
    assert timestamps == sorted(timestamps) and len(set(timestamps)) == 3


@both_fronts
def test_zoom_fft_puts_the_tone_where_numpy_does(paused):
    server, peer = paused
    peer.command(f"wave {SAMPLE} sine period=16")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        zoom = server.zoomFFT(500)
    assert caught
    zoom.set("device", DEVICE)
    zoom.set("bit", 8)
    zoom.set("window", 0)
    zoom.subscribe(SAMPLE)
    zoom.execute()
    for _ in range(5):
        peer.command(f"emit {SAMPLE} 64")
    wait_until(zoom.finished)
    chunks = zoom.read(flat=True)[SAMPLE]
    wave = chunks[-1] if isinstance(chunks[-1], dict) else chunks[-1][-1]
    grid = np.asarray(wave["grid"]).ravel()
    r = np.asarray(wave["r"]).ravel()
    assert wave["flags"] == 8 and grid.size == 255

    # The same 1 kHz samples: a sine of 16 samples, y = 0, with numpy (rectangular window, scaled by 1 / N).
    n = 256
    x = np.sin(2 * np.pi * np.arange(n) / 16)
    spectrum = np.abs(np.fft.fftshift(np.fft.fft(x))) / n
    frequencies = np.fft.fftshift(np.fft.fftfreq(n, d=1e-3))
    # The grid leaves out the lowest bin (-N/2) of numpy's shifted order.
    np.testing.assert_allclose(grid, frequencies[1:], rtol=1e-12)
    positive = frequencies > 0
    assert grid[np.argmax(np.where(grid > 0, r, 0))] == frequencies[positive][np.argmax(spectrum[positive])] == 62.5
    np.testing.assert_allclose(r, spectrum[1:], atol=1e-9)
