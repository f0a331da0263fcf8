"""The precompensation advisor (precompensationAdvisor()): its test signals and the three published waves as
numpy arrays, the realisable settings it writes back, and hostile calls in a child interpreter."""
import time

import numpy as np
import pytest

from conftest import run_python

FS = 2.4e9


def wave(module, name):
    """The newest advisor wave of a parameter as a dict of numpy arrays."""
    result = module.get("wave/output/" + name, flat=True)
    node = next(value for key, value in result.items() if key.endswith("/" + name))
    node = node[-1] if isinstance(node, list) else node
    return {k: np.asarray(node[k]) for k in ("grid", "x", "y")}


def test_step_through_the_filters_as_arrays(sim_server):
    precomp = sim_server.precompensationAdvisor()
    precomp.execute()
    initial = wave(precomp, "initialwave")
    assert initial["grid"].shape == (1500,)
    assert initial["grid"][0] == pytest.approx(-96 / FS) and initial["grid"][-1] == pytest.approx(1403 / FS)
    assert not initial["x"][:97].any() and (initial["x"][97:] == 1).all()
    np.testing.assert_array_equal(wave(precomp, "forwardwave")["x"], initial["x"])
    np.testing.assert_array_equal(wave(precomp, "backwardwave")["x"], initial["x"])
    # A bounce of 5 samples and half the amplitude: the forward wave adds the echo, the backward wave
    # divides it out again, recursively.
    precomp.set("bounces/0/delay", 5 / FS)
    precomp.set("bounces/0/amplitude", 0.5)
    precomp.set("bounces/0/enable", 1)
    x = initial["x"]
    forward = wave(precomp, "forwardwave")["x"]
    np.testing.assert_allclose(forward[5:], x[5:] + 0.5 * x[:-5])
    backward = wave(precomp, "backwardwave")["x"]
    redone = backward.copy()
    redone[5:] += 0.5 * backward[:-5]
    np.testing.assert_allclose(redone, x, atol=1e-12)
    assert precomp.getDouble("latency/value") == pytest.approx((32 + 72) / FS)
    precomp.set("highpass/0/timeconstant", 1.0)
    assert precomp.getDouble("highpass/0/timeconstant") == pytest.approx(0.11184810666666667, rel=1e-15)
    precomp.set("wave/input/source", "manual")
    precomp.set("wave/input/samplingfreq", 1e6)
    precomp.set("wave/input/inputvector", np.array([0.0, 1.0]))
    assert precomp.getString("wave/input/statusstring") == "OK"
    assert wave(precomp, "initialwave")["x"].shape == (2401,)


def test_hostile_calls_leave_the_interpreter_running():
    code = """
        import math
        import numpy as np
        import oxmira.core as core
        from conftest import Peer
        peer = Peer("--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        precomp = server.precompensationAdvisor()
        precomp.execute()
        for path, value in [("exponentials/0/timeconstant", math.nan), ("highpass/0/timeconstant", -math.inf),
                            ("bounces/0/delay", math.inf), ("wave/input/samplingfreq", 0.0),
                            ("wave/input/length", -5), ("wave/input/source", 99), ("wave/input/waveindex", -1)]:
            precomp.set(path, value)
        for enable in ["exponentials/0/enable", "highpass/0/enable", "bounces/0/enable", "fir/enable"]:
            precomp.set(enable, 1)
        precomp.set("fir/coefficients", np.array([math.nan] * 50))
        precomp.set("wave/input/source", 3)
        precomp.set("wave/input/inputvector", np.array([math.inf, 1.0, 2.0]))
        precomp.set("device", "dev1234")
        precomp.set("wave/input/source", 2)
        import time
        time.sleep(0.5)
        precomp.finish()
        del precomp
        del server
        peer.close()
        print("alive")
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert "alive" in result.stdout
