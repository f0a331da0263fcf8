"""The package as users install it: `pip install --no-build-isolation` into a virtual environment that sees
Debian's numpy, then used from a folder outside the source tree without PYTHONPATH; the README's install steps
on a machine whose first python3 is another interpreter; and the build's refusal, in its own words, of an
interpreter that lacks what `_core` is built against. The installs take `_core` from this build folder
(OXMIRA_BUILD_DIR), so they compile nothing that is up to date."""
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import PYTHON_DIR, Peer

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.dirname(PYTHON_DIR)
DEBIAN_PYTHON = "/usr/bin/python3"
# pip offline and quiet about itself: the installs need nothing from an index.
PIP_OFFLINE = {"PIP_NO_INDEX": "1", "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"}


def other_python3():
    """The first python3 on PATH that is not Debian's (pyenv's or conda's, say), as the file it runs, else None."""
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder or ".", "python3")
        if not os.access(candidate, os.X_OK):
            continue
        probe = subprocess.run([candidate, "-c", "import sys; print(sys.base_prefix); print(sys.executable)"],
                               capture_output=True, text=True, timeout=60)
        lines = probe.stdout.splitlines()
        if probe.returncode == 0 and len(lines) == 2 and lines[0] != "/usr":
            return lines[1]
    return None


def clean_environment(home, **extra):
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment.update(PIP_OFFLINE, HOME=str(home), OXMIRA_BUILD_DIR=BUILD, **extra)
    return environment


OTHER_PYTHON = other_python3()
NO_OTHER_PYTHON = "this machine's PATH has no python3 but Debian's (/usr/bin/python3): the steps with another " \
                  "interpreter first on PATH cannot be tried here"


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
    environment = clean_environment(tmp_path)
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


def readme_install_steps():
    """The README's install commands that make the venv, install into it and use it (not the Debian packages'
    install or the build of the loopback server, which this run has done)."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Installing the package", 1)[1]
    block = re.search(r"^```sh\n(.*?)^```$", section, re.M | re.S)[1]
    commands = [line.split(" # ", 1)[0].strip() for line in block.splitlines()]
    return [command for command in commands
            if " -m venv " in command or ("oxmira-env/bin/" in command and "examples/" not in command)]


@pytest.mark.skipif(sanitized(BUILD), reason="the build folder carries a sanitizer")
@pytest.mark.skipif(OTHER_PYTHON is None, reason=NO_OTHER_PYTHON)
def test_the_readme_install_steps_with_another_python3_first_on_path(tmp_path):
    steps = readme_install_steps()
    assert [step.split()[1] for step in steps[:2]] == ["-m", "install"], steps
    # The other interpreter before Debian's, as on the machine of a scientist who uses pyenv.
    path = os.pathsep.join([os.path.dirname(OTHER_PYTHON), os.environ.get("PATH", "")])
    environment = clean_environment(tmp_path, PATH=path)
    for step in steps:
        done = subprocess.run(["bash", "-c", step], capture_output=True, text=True, env=environment, cwd=ROOT,
                              timeout=1200)
        assert done.returncode == 0, (step, done.stdout[-5000:] + done.stderr[-5000:])
    python = str(tmp_path / "oxmira-env" / "bin" / "python")
    used = subprocess.run([python, "-c", "import sys, numpy, oxmira.core as core; print(sys.base_prefix); "
                           "print(core.__file__)"], capture_output=True, text=True, env=environment, cwd=tmp_path,
                          timeout=120)
    assert used.returncode == 0, used.stderr
    base, module = used.stdout.splitlines()
    assert base == "/usr" and module.startswith(str(tmp_path / "oxmira-env")), used.stdout


# (how the venv is made, whether its interpreter is the other python3): venvs whose interpreter lacks numpy and
# wheel, as a venv of another python3 does.
BARE_VENVS = {
    "Debian's python3 without Debian's packages": ([DEBIAN_PYTHON, "-m", "venv"], False),
    "the other python3, as the README's steps once made it": (["-m", "venv", "--system-site-packages"], True),
}


@pytest.mark.parametrize("case", BARE_VENVS)
def test_the_build_refuses_an_interpreter_without_numpy_and_wheel_naming_the_fix(tmp_path, case):
    command, other = BARE_VENVS[case]
    if other:
        if OTHER_PYTHON is None:
            pytest.skip(NO_OTHER_PYTHON)
        command = [OTHER_PYTHON, *command]
    venv = tmp_path / "venv"
    subprocess.run([*command, str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    if subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode == 0:
        pytest.skip(f"{case}: the interpreter has a numpy of its own")
    started = time.monotonic()
    install = subprocess.run([python, "-m", "pip", "install", "-v", "--no-build-isolation", ROOT],
                             capture_output=True, text=True, env=clean_environment(tmp_path), cwd=tmp_path,
                             timeout=600)
    took = time.monotonic() - started
    out = install.stdout + install.stderr
    assert install.returncode != 0, out[-5000:]
    # Before anything is compiled, in the build's own words: what is missing, and the two ways out.
    assert took < 120 and "invalid command 'bdist_wheel'" not in out, out[-5000:]
    refused = re.search(r"oxmira-core cannot be built with (\S+) \(Python 3[.\d]+\): it lacks (.*)\. The extension "
                        r"is compiled against the interpreter that builds it\.", out)
    assert refused and refused[1].startswith(str(venv)), out[-5000:]
    assert "numpy (its C headers, numpy.get_include())" in refused[2] and "wheel (bdist_wheel" in refused[2], out
    assert "    /usr/bin/python3 -m venv --system-site-packages ~/oxmira-env\n" in out, out[-5000:]
    assert f"    {refused[1]} -m pip install numpy wheel 'setuptools>=61'" in out, out[-5000:]
