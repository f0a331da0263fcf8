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
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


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
