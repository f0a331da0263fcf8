"""The scope module (scopeModule()) against the loopback peer, whose scope shots are ramps: raw sample i reads i.
The module passes them through (mode 0), scales them (mode 1) or turns them into single-sided amplitude spectra
(mode 3)."""
import os
import re
import sys
import time

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PATH = "/dev1234/scopes/0/wave"


def wait_records(scope, count, limit=20.0):
    deadline = time.monotonic() + limit
    while scope.getInt("records") != count:
        assert time.monotonic() < deadline, scope.getInt("records")
        time.sleep(0.02)


def shot(scope, peer):
    """Emits one shot and returns the record the module made of it."""
    peer.command(f"emit {PATH} 1")
    wait_records(scope, 1)
    chunks = scope.read(flat=True)[PATH]
    # One chunk per record, each a list of its one wave.
    return chunks[-1][-1]


def restart_in_mode(scope, mode):
    scope.set("mode", mode)
    wait_records(scope, 0)


def test_scope_records_pass_scale_and_transform_the_peers_shot(server, peer):
    peer.command(f"rate {PATH} 0")
    scope = server.scopeModule()
    assert scope.getInt("mode") == 1 and scope.getInt("historylength") == 100
    restart_in_mode(scope, 0)
    scope.subscribe(PATH)
    scope.execute()

    raw = shot(scope, peer)
    samples = np.asarray(raw["wave"])[0]
    n = samples.size
    assert n > 16 and np.array_equal(samples, np.arange(n))
    scale = np.float32(raw["channelscaling"][0])
    scaled = samples.astype(np.float32) * scale

    restart_in_mode(scope, 1)
    wave = np.asarray(shot(scope, peer)["wave"])[0]
    assert wave.dtype == np.float32
    np.testing.assert_allclose(wave, scaled, rtol=1e-6)

    restart_in_mode(scope, 3)
    record = shot(scope, peer)
    spectrum = np.asarray(record["wave"])[0]
    expected = np.abs(np.fft.rfft(scaled.astype(np.float64))) / n
    # Single-sided: every bin but the zero frequency (and, for an even length, the highest) carries both halves.
    paired = np.ones_like(expected, dtype=bool)
    paired[0] = False
    if n % 2 == 0:
        paired[-1] = False
    expected[paired] *= np.sqrt(2)
    assert spectrum.size == n // 2 + 1
    np.testing.assert_allclose(spectrum, expected, rtol=1e-3, atol=1e-5 * expected.max())
    assert record["channelmath"][0] == 2


def test_scope_records_of_wide_samples_and_complex_vector_shots(server, peer):
    """A shot of 24-bit samples passes through as 32-bit integers (the 24 bits at the top); a vector shot of
    the newest family sent over binary messages in three frames, complex and in two segments, becomes one
    record of two channels: the real parts, then the imaginary parts, each i / 32768 V and its negation."""
    peer.command(f"rate {PATH} 0")
    scope = server.scopeModule()
    restart_in_mode(scope, 0)
    scope.subscribe(PATH)
    scope.execute()

    peer.command(f"emit {PATH} 1 type=3")
    wait_records(scope, 1)
    raw = scope.read(flat=True)[PATH][-1][-1]
    samples = np.asarray(raw["wave"])[0]
    assert samples.dtype == np.int32 and samples.size > 16
    np.testing.assert_array_equal(samples, np.arange(samples.size) * 256)

    restart_in_mode(scope, 1)
    peer.command(f"emit {PATH} 1 vector vframes=3 length=64 pretrigger=8 complex segments=2")
    wait_records(scope, 1)
    record = scope.read(flat=True)[PATH][-1][-1]
    wave = np.asarray(record["wave"])
    expected = np.arange(64) / 32768
    assert wave.shape == (2, 64)
    np.testing.assert_array_equal(wave[0], expected)
    np.testing.assert_array_equal(wave[1], -expected)


def docs_scope_snippet():
    """The Python block of the scope section of docs/modules.md."""
    with open(os.path.join(ROOT, "docs", "modules.md"), encoding="utf-8") as f:
        section = f.read().split("## Scope module", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S)[1]


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
def test_the_docs_scope_snippet_runs_on_the_tours_server(front, capsys):
    """The scope in its plainest use, as docs/modules.md shows it, on the server the README's tour uses."""
    import oxmira.core as core
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        from loopback import tour_server
    finally:
        sys.path.pop(0)
    loopback = tour_server(front)
    server = core.vxDAQServer("127.0.0.1", loopback.port, 6)
    try:
        exec(compile(docs_scope_snippet(), "docs/modules.md: scope", "exec"),
             {"server": server, "DEVICE": "dev1234", "time": time})
    finally:
        del server
        loopback.close()
    # One shot in the same volts on both fronts.
    assert capsys.readouterr().out == "4096 samples, 16.7 ns apart, 0.000 to 0.125 V\n"
