"""Saving from Python: every failed save is told on the standard error stream (logging not configured), naming
the module, the file and the system's reason, and a script's own `save(name)` waits for its files and raises
the saver's error. The sweeper against the simulated device of the loopback server."""
import json

from conftest import run_python


def test_every_failed_save_is_told_and_the_scripts_save_raises(tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("a file, not a folder")
    below = str(plain / "sub")
    result = run_python(f"""
        import glob, json, os, time
        from conftest import Peer
        from test_sweeper import configured, wait_finished
        import oxmira.core as core
        peer = Peer("--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN")
        outcome = {{"raised": [], "resets": []}}

        def save_through_the_parameter(fileformat):
            sweeper.set("save/fileformat", fileformat)
            sweeper.set("save/save", 1)
            deadline = time.monotonic() + 30
            while sweeper.getInt("save/save") != 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            outcome["resets"].append(sweeper.getInt("save/save"))

        def save_by_name(name):
            try:
                sweeper.save(name)
            except core.errors.CoreError as error:
                outcome["raised"].append(str(error))

        try:
            server = core.vxDAQServer("127.0.0.1", peer.port, 6)
            sweeper = configured(server.sweep(), points=3)
            sweeper.execute()
            wait_finished(sweeper)
            sweeper.set("save/directory", {below!r})
            sweeper.set("save/filename", "r")
            for fileformat in ("hdf5", "mat", "csv"):
                save_through_the_parameter(fileformat)
            save_by_name("r")
            sweeper.set("save/directory", "/proc/oxmira-sweep-save")
            save_through_the_parameter("hdf5")
            good = {str(tmp_path / "good")!r}
            sweeper.set("save/directory", good)
            save_through_the_parameter("sxm")
            save_by_name("image")
            sweeper.set("save/fileformat", "hdf5")
            sweeper.save("kept")
            outcome["written"] = [os.path.relpath(f, good) for f in glob.glob(good + "/**/*.h5", recursive=True)]
            print(json.dumps(outcome))
            del sweeper, server
        finally:
            peer.close()
        """)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome["resets"] == [0] * 5, outcome
    told = [line for line in result.stderr.splitlines() if "could not save" in line]
    directory_reason = f"Could not create directory '{below}': '{plain}' is a file, not a folder."
    sxm_reason = "The sxm format holds none of the saved data"
    expected = [(below + "/r", directory_reason)] * 4 + [("/proc/oxmira-sweep-save/r", "No such file or directory")]
    assert len(told) == len(expected) + 2, result.stderr
    for line, (target, reason) in zip(told, expected):
        assert line.startswith(f"Error: the sweep module could not save '{target}': "), line
        assert reason in line, line
    for line in told[len(expected):]:
        assert line.startswith(f"Error: the sweep module could not save '{tmp_path / 'good'}"), line
        assert sxm_reason in line, line
    raised_directory, raised_sxm = outcome["raised"]
    assert raised_directory == f"The sweep module could not save '{below}/r': {directory_reason}"
    assert raised_sxm.startswith(f"The sweep module could not save '{tmp_path / 'good'}") and sxm_reason in raised_sxm
    # A save that goes through has its file on disk when save returns.
    assert len(outcome["written"]) == 1 and outcome["written"][0].startswith("kept_000"), outcome
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good", "plain"]
