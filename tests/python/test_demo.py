"""The demo runs its main job to the end: connect, set and read, poll into numpy, sweep the simulated
resonance and save the sweep to HDF5 into a folder that stays, and reports what it measured and saved."""
import importlib.util
import os
import re
import subprocess
import sys

import h5py

from conftest import PEER, PYTHON_DIR

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def run_demo(cwd):
    environment = dict(os.environ, OXMIRA_TEST_PEER=PEER, PYTHONPATH=PYTHON_DIR)
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py")], capture_output=True,
                            text=True, env=environment, cwd=cwd, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "swept the resonance and saved the sweep to HDF5" in result.stdout
    return result.stdout


def points_in(folder):
    files = sorted(folder.rglob("*.h5"))
    count = 0
    for name in files:
        with h5py.File(name, "r") as h5:
            found = []
            h5.visititems(lambda key, item: found.append(len(item))
                          if isinstance(item, h5py.Dataset) and key.endswith("/grid") else None)
            count += sum(found)
    return files, count


def test_demo_completes_and_keeps_its_file(tmp_path):
    out = run_demo(tmp_path)
    # The rate set is the rate at which samples arrive.
    assert re.search(r"demodulator rate 2000 Sa/s", out) and re.search(r"arriving at 2000 Sa/s", out), out
    # The simulated resonance: 1e5 Hz with a quality factor of 10, so 1e4 Hz wide at half power.
    found = re.search(r"peak at (\S+) Hz, width (\S+) Hz at half power", out)
    assert found, out
    assert abs(float(found.group(1)) - 1e5) < 500 and abs(float(found.group(2)) - 1e4) < 300, out
    plotted = tmp_path / "oxmira-demo" / "sweep.png"
    assert plotted.exists() == (importlib.util.find_spec("matplotlib") is not None), out
    # The file stays where the demo said, and holds the points it counted.
    files, held = points_in(tmp_path / "oxmira-demo")
    assert files and all(str(f) in out for f in files), out
    assert int(re.search(r"^saved (\d+) points$", out, re.M).group(1)) == held > 0
    # A second run in the same folder adds its own file and counts only what it added.
    out = run_demo(tmp_path)
    _, held_now = points_in(tmp_path / "oxmira-demo")
    assert int(re.search(r"^saved (\d+) points$", out, re.M).group(1)) == held_now - held > 0
