"""The PID advisor (pidAdvisor()) against the simulated device of the loopback peer: parameters, the response
of a loop whose closed form the test computes, the advice, and hostile calls in a child interpreter."""
import math
import time
import warnings

import numpy as np
import pytest

from conftest import run_python
from oxmira.core import errors

DEVICE = "dev1234"


def wave(module, name):
    """The newest advisor wave of a parameter as a dict of numpy arrays."""
    result = module.get(name, flat=True)
    node = next(value for key, value in result.items() if key.endswith("/" + name))
    return node[-1] if isinstance(node, list) else node


def await_response(module, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if len(wave(module, "step")["grid"]) > 0:
            return
        time.sleep(0.02)
    pytest.fail("no response within the watchdog")


def test_response_of_the_demodulator_path_as_arrays(sim_server):
    pid = sim_server.pidAdvisor()
    pid.set("device", DEVICE)
    pid.set("tf/input", 0)
    pid.set("tf/output", 1)
    pid.set("tf/closedloop", 0)
    pid.set("advancedmode", 1)
    pid.set("display/freqstart", 1.0)
    pid.set("display/freqstop", 1000.0)
    pid.set("dut/source", "low_pass_1st_order")
    assert pid.getInt("dut/source") == 1
    pid.execute()
    await_response(pid)
    bode = wave(pid, "bode")
    grid, x, y = (np.asarray(bode[k]) for k in ("grid", "x", "y"))
    assert grid.shape == (500,) and grid[0] == pytest.approx(1.0) and grid[-1] == pytest.approx(1000.0)
    s = 2j * math.pi * grid
    expected = 2 ** -0.5 / (1 + 1e-4 * s) ** 4 * np.exp(-s * 1.2e-6)
    np.testing.assert_allclose(x + 1j * y, expected, atol=1e-9)
    step = wave(pid, "step")
    assert np.asarray(step["grid"]).shape == (250,)
    assert not np.any(np.asarray(step["y"]))
    assert pid.getDouble("bw") > 0
    with pytest.raises(errors.CoreError, match="is read-only"):
        pid.set("bw", 1.0)


def test_calculate_and_the_deprecated_creation(sim_server):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pid = sim_server.pidAdvisor(500)
    assert caught
    pid.set("device", DEVICE)
    pid.set("pid/targetbw", 100.0)
    pid.execute()
    await_response(pid)
    pid.set("calculate", 1)
    deadline = time.monotonic() + 300
    while pid.getInt("calculate") == 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert pid.getInt("calculate") == 0
    assert pid.getDouble("pid/rate") == 14062500.0 / 8
    assert pid.getDouble("progress") == 1.0


def test_hostile_calls_leave_the_interpreter_running():
    code = """
        import math
        import oxmira.core as core
        from conftest import Peer
        peer = Peer("--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        pid = server.pidAdvisor()
        for path, value in [("dut/gain", math.nan), ("pid/rate", math.inf), ("dut/bw", -math.inf),
                            ("demod/timeconstant", math.nan), ("pid/targetbw", math.nan)]:
            pid.set(path, value)
        # A device that names no serial is refused by its set; the rest is taken as the module can.
        for bad in [("device", "//x"), ("device", "no such device")]:
            try:
                pid.set(*bad)
                raise SystemExit(f"{bad} was taken")
            except core.errors.CoreError:
                pass
        for bad in [("index", 99), ("pid/type", "pll")]:
            pid.set(*bad)
        pid.execute()
        pid.set("response", 1)
        pid.set("calculate", 1)
        pid.set("todevice", 1)
        import time
        time.sleep(1.0)
        pid.finish()
        del pid
        del server
        peer.close()
        print("alive")
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert "alive" in result.stdout
