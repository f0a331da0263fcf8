"""The demo runs its main job to the end: connect, set and read, poll into numpy, save to HDF5 into a folder
that stays, and reports the samples it saved and the rate at which they arrived."""
import os
import re
import subprocess
import sys

import h5py

from conftest import PEER, PYTHON_DIR

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def test_demo_completes_and_keeps_its_file(tmp_path):
    environment = dict(os.environ, OXMIRA_TEST_PEER=PEER,
                       PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(os.path.dirname(PYTHON_DIR), "python-demo")]))
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py")], capture_output=True,
                            text=True, env=environment, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "saved them to HDF5" in out
    # The rate set is the rate at which samples arrive.
    assert re.search(r"demodulator rate 2000 Sa/s", out) and re.search(r"arriving at 2000 Sa/s", out), out
    # The file stays where the demo said, and holds the samples it counted.
    folder = tmp_path / "oxmira-demo"
    files = sorted(folder.rglob("*.h5"))
    assert files and all(str(f) in out for f in files), out
    counted = int(re.search(r"^saved (\d+) samples$", out, re.M).group(1))
    in_files = 0
    for name in files:
        with h5py.File(name, "r") as h5:
            in_files += sum(len(h5[key]) for key in _timestamp_datasets(h5))
    assert counted == in_files > 0


def _timestamp_datasets(h5):
    found = []
    h5.visititems(lambda key, item: found.append(key)
                  if isinstance(item, h5py.Dataset) and key.endswith("/timestamp") else None)
    return found
