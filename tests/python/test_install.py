"""The package as users install it: `pip install --no-build-isolation` into a virtual environment that sees
Debian's numpy, then used from a folder outside the source tree without PYTHONPATH. The install takes `_core`
from this build folder (OXMIRA_BUILD_DIR), so it compiles nothing that is up to date."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR, Peer

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.dirname(PYTHON_DIR)


def sanitized(build):
    """True when the build folder's library carries a sanitizer, which a plain interpreter cannot load."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            return any(line.startswith("OXMIRA_SANITIZE:STRING=") and line.strip().split("=", 1)[1]
                       for line in cache)
    except OSError:
        return False


@pytest.mark.skipif(sanitized(BUILD), reason="the build folder carries a sanitizer")
def test_pip_install_into_a_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment.update(OXMIRA_BUILD_DIR=BUILD, PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", ROOT], capture_output=True,
                             text=True, env=environment, cwd=tmp_path, timeout=1200)
    assert install.returncode == 0, install.stdout[-5000:] + install.stderr[-5000:]

    peer = Peer("--front", "binmsg", "--devices", "dev1234")
    try:
        use = subprocess.run([python, "-c", textwrap.dedent(f"""
            import importlib.util, os
            import oxmira.core as core
            print(os.path.dirname(core.__file__))
            print(core.__version__)
            server = core.vxDAQServer("127.0.0.1", {peer.port}, 6)
            print(server.getDouble("/dev1234/demods/0/rate"))
            print(sorted(name for name in os.listdir(os.path.dirname(core.__file__)) if not name.startswith("__")))
            print(importlib.util.find_spec("_core_testkit"), importlib.util.find_spec("_demo_companion"))
            """)], capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=120)
    finally:
        peer.close()
    assert use.returncode == 0, use.stderr
    folder, version, rate, files, kits = use.stdout.splitlines()
    assert folder.startswith(str(venv)) and version.count(".") == 3 and float(rate) == 1000.0
    assert files == "['_core.cpython-311-x86_64-linux-gnu.so']" and kits == "None None"
