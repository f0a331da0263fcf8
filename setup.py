"""Builds the package oxmira.core with CMake: `pip install --no-build-isolation .`

The extension `_core` is built in a CMake build folder of its own (the library and `_core` only, no tests or
benchmarks) with OXMIRA_JOBS jobs (default: every core). OXMIRA_BUILD_DIR names a configured build folder to
take `_core` from instead, brought up to date there (scripts/test installs from the folder it has just built).
Only the package is installed: the tests' kit and the demo's companion stay in the build folder.
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from importlib.metadata import entry_points

ROOT = os.path.dirname(os.path.abspath(__file__))
# The oldest setuptools that reads the [project] table of pyproject.toml.
SETUPTOOLS_AT_LEAST = 61


def missing_build_requirements():
    """What the interpreter running this lacks of what `_core` is built against, one phrase each: the extension
    is compiled for this interpreter, with its C headers and numpy's, and pip packs it with bdist_wheel."""
    missing = []
    if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
        missing.append("its C headers (Python.h)")
    try:
        import numpy
        if not os.path.isfile(os.path.join(numpy.get_include(), "numpy", "arrayobject.h")):
            missing.append("numpy's C headers (numpy.get_include())")
    except ImportError:
        missing.append("numpy (its C headers, numpy.get_include())")
    try:
        import setuptools
        major = int(re.match(r"\d*", setuptools.__version__)[0] or 0)
        if major < SETUPTOOLS_AT_LEAST:
            missing.append(f"setuptools {SETUPTOOLS_AT_LEAST} or later (it has {setuptools.__version__})")
        elif not any(command.name == "bdist_wheel" for command in entry_points(group="distutils.commands")):
            # setuptools finds its commands by the packages' entry points: the wheel package's, or its own from
            # version 70.1 on.
            missing.append("wheel (bdist_wheel, with which pip packs the build)")
    except ImportError:
        missing.append("setuptools")
    return missing


def refusal(missing):
    """The message that stops a build the interpreter cannot carry, naming the two ways out."""
    python = sys.executable or "python3"
    return (f"oxmira-core cannot be built with {python} (Python {sys.version.split()[0]}): it lacks "
            f"{'; '.join(missing)}. The extension is compiled against the interpreter that builds it.\n"
            "Make the virtual environment with Debian's interpreter, which has them (scripts/install-deps installs "
            "them), and install from it:\n"
            "    /usr/bin/python3 -m venv --system-site-packages ~/oxmira-env\n"
            "    ~/oxmira-env/bin/pip install -v --no-build-isolation .\n"
            "or install into this interpreter what it lacks (pip fetches them from the package index; C headers "
            "come with an interpreter's development package):\n"
            f"    {python} -m pip install numpy wheel 'setuptools>={SETUPTOOLS_AT_LEAST}'")


# Refused before setuptools is asked for anything: without wheel, pip's first step would end in setuptools' own
# "invalid command 'bdist_wheel'", and without numpy the build would stop minutes later in CMake.
MISSING = missing_build_requirements()
if MISSING:
    sys.exit(refusal(MISSING))

from setuptools import Extension, setup  # noqa: E402 (after the check, which names a missing setuptools)
from setuptools.command.build_ext import build_ext  # noqa: E402


def version():
    """The product version the extension reports as __version__."""
    with open(os.path.join(ROOT, "src", "version", "version.cpp"), encoding="utf-8") as source:
        found = re.search(r'kKestroVersionText = "([0-9.]+)"', source.read())
    if not found:
        raise RuntimeError("src/version/version.cpp names no product version")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds `_core` with CMake and copies the package files that the build placed beside it."""

    def run(self):
        jobs = os.environ.get("OXMIRA_JOBS") or str(os.cpu_count() or 1)
        build = os.environ.get("OXMIRA_BUILD_DIR")
        if build:
            build = os.path.abspath(build)
            if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
                raise RuntimeError(f"OXMIRA_BUILD_DIR={build} is not a configured CMake build folder")
        else:
            build = os.path.join(os.path.abspath(self.build_temp), "cmake")
            subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                                   f"-DPython3_EXECUTABLE={sys.executable}", "-DOXMIRA_BUILD_TESTS=OFF",
                                   "-DOXMIRA_BUILD_BENCHMARKS=OFF"])
        subprocess.check_call(["cmake", "--build", build, "-j", jobs, "--target", "_core"])
        package = os.path.join(build, "python", "oxmira", "core")
        for ext in self.extensions:
            target = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(package, os.path.basename(target)), target)
            shutil.copymode(os.path.join(package, os.path.basename(target)), target)


# setuptools' own work folders (and, for a build from scratch, CMake's) go into a temporary folder that goes
# when setup ends, not into the source tree, whose build/ is CMake's.
WORK = tempfile.mkdtemp(prefix="oxmira-core-setup-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)

setup(
    version=version(),
    packages=["oxmira.core"],
    package_dir={"": "python"},
    ext_modules=[Extension("oxmira.core._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": WORK}, "egg_info": {"egg_base": WORK}},
)
