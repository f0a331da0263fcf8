"""The jobs of the fuzz build: OXMIRA_FUZZ_JOBS, else OXMIRA_JOBS, else every core (what scripts/test passes on);
and the sanitizer runs' report folders, one for each run, so that runs on one build can go on at once."""
import os
import pathlib
import subprocess
import time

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



def test_sanitizer_runs_on_one_build_at_once_keep_their_own_reports(tmp_path):
    # A configured thread-checker folder, and a ctest that, as a test's loopback server would, writes a report
    # where the inherited options say and waits for a word to end, or writes nothing.
    build = tmp_path / "build-tsan"
    build.mkdir()
    (build / "CMakeCache.txt").write_text("OXMIRA_SANITIZE:STRING=thread\n")
    tools = tmp_path / "bin"
    tools.mkdir()
    written, go = tmp_path / "written", tmp_path / "go"
    (tools / "ctest").write_text(f"""#!/bin/sh
[ "$STUB_REPORTS" = 1 ] || exit 0
path=$(echo "$TSAN_OPTIONS" | tr ':' '\\n' | sed -n 's/^log_path=//p' | tail -1)
echo "WARNING: ThreadSanitizer: data race (pid=$$)" > "$path.$$"
touch "{written}"
for i in $(seq 600); do [ -e "{go}" ] && exit 0; sleep 0.1; done
exit 9
""")
    (tools / "ctest").chmod(0o755)
    # The options of a sanitizer run this test may be part of would come last and send the report there.
    inherited = ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LD_PRELOAD")
    environment = {key: value for key, value in os.environ.items() if key not in inherited}
    environment.update(PATH=f"{tools}:{os.environ['PATH']}", OXMIRA_BUILD_DIR=str(build), OXMIRA_NO_BUILD="1")
    script = str(ROOT / "scripts" / "sanitize-ctest")
    first = subprocess.Popen([script, "thread"], env=dict(environment, STUB_REPORTS="1"), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 60
        while not written.exists() and first.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        assert written.exists()
        # A second run while the first goes on: it has nothing to report, and leaves the first run's report be.
        second = subprocess.run([script, "thread"], env=environment, capture_output=True, text=True, timeout=60)
        assert second.returncode == 0, second.stdout + second.stderr
        assert "report file" not in second.stdout
    finally:
        go.touch()
    output, _ = first.communicate(timeout=60)
    assert first.returncode == 1, output
    assert "1 report file(s)" in output and "WARNING: ThreadSanitizer: data race" in output
