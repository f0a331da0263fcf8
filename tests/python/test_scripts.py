"""The jobs of the fuzz build: OXMIRA_FUZZ_JOBS, else OXMIRA_JOBS, else every core (what scripts/test passes on)."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


# (the environment's job settings, the build's -j; None: what nproc says)
JOB_ROWS = {
    "OXMIRA_JOBS bounds it": ({"OXMIRA_JOBS": "3"}, "3"),
    "OXMIRA_FUZZ_JOBS wins": ({"OXMIRA_JOBS": "3", "OXMIRA_FUZZ_JOBS": "2"}, "2"),
    "every core by default": ({}, None),
}


@pytest.mark.parametrize("settings, jobs", JOB_ROWS.values(), ids=JOB_ROWS.keys())
def test_the_fuzz_build_takes_its_jobs_from_the_environment(tmp_path, settings, jobs):
    # A configured build folder, and a cmake that notes its arguments and fails, so that the run ends at the build.
    build = tmp_path / "build-fuzz"
    build.mkdir()
    (build / "CMakeCache.txt").write_text("")
    tools = tmp_path / "bin"
    tools.mkdir()
    noted = tmp_path / "cmake-arguments"
    (tools / "cmake").write_text(f'#!/bin/sh\necho "$@" >> "{noted}"\nexit 7\n')
    (tools / "cmake").chmod(0o755)
    environment = {key: value for key, value in os.environ.items() if key not in ("OXMIRA_JOBS", "OXMIRA_FUZZ_JOBS")}
    environment.update(settings, PATH=f"{tools}:{environment['PATH']}", OXMIRA_FUZZ_BUILD_DIR=str(build))
    run = subprocess.run([str(ROOT / "scripts" / "fuzz"), "tarv_text", "1"], env=environment, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 7
    arguments = noted.read_text().split()
    assert arguments[:2] == ["--build", str(build)]
    every_core = subprocess.run(["nproc"], env=environment, capture_output=True, text=True).stdout.strip()
    assert arguments[arguments.index("-j") + 1] == (jobs or every_core)
