"""The demo runs its main job to the end: connect, set and read, poll into numpy, save to HDF5."""
import os
import subprocess
import sys

from conftest import PEER, PYTHON_DIR

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def test_demo_completes():
    environment = dict(os.environ, OXMIRA_TEST_PEER=PEER,
                       PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(os.path.dirname(PYTHON_DIR), "python-demo")]))
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py")], capture_output=True,
                            text=True, env=environment, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "saved them to HDF5" in result.stdout
