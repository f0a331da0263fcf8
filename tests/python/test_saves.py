"""Saving from Python: every failed save is told on the standard error stream (logging not configured), naming
the module, the file and the system's reason, and a script's own `save(name)` waits for its files and raises
the saver's error. Saves into a disk that fills while they write leave nothing behind, and the process lives on
and ends cleanly. The sweeper and the data acquisition module against the simulated device of the loopback
server."""
import json
import os
import subprocess

import pytest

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


# A 100-point sweep (one node) and a 2000 x 10 grid of x and y (two nodes), saved in every format that holds
# them, through save/save and save(name), into a disk with no room (the file's creation fails), with half the
# room a save takes and with more than its first node takes; then a save with room, read back. Then 2 x 100
# failed HDF5 saves, at creation and part-way, with the memory they keep, the library's open files, and h5py
# writing and reading a file of its own. The room is the savers' write budget (OXMIRA_TEST_SAVE_ROOM) or what a
# filler file leaves free on a small file system of the test's own.
FULL_DISK_SAVES = """
    import glob, json, os, shutil, time
    from conftest import Peer
    from test_sweeper import configured, wait_finished
    import oxmira.core as core
    import h5py

    DISK, ROOT = os.environ["SAVES_DISK"], os.environ["SAVES_ROOT"]
    DEVICE = "dev1234"
    SAMPLE = f"/{DEVICE}/demods/0/sample"
    FILLER = os.path.join(ROOT, "filler")
    outcome = {"cases": [], "good": [], "rss": []}

    def rss_kb():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS"))

    def entries():
        return sorted(name for name in os.listdir(ROOT) if name != "filler")

    def size_of(folder):
        return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(folder) for f in files)

    def leave_room(room):
        # The next save has `room` bytes on its disk; None: all there is.
        if DISK == "budget":
            os.environ["OXMIRA_TEST_SAVE_ROOM"] = str(-1 if room is None else room)
            return
        if os.path.exists(FILLER):
            os.remove(FILLER)
        if room is not None:
            stat = os.statvfs(ROOT)
            with open(FILLER, "wb") as filler:
                filler.write(bytes(max(stat.f_bavail * stat.f_frsize - room, 0)))

    def save(module, form, name):
        # The text a failed save(name) raised.
        if form == "save/save":
            module.set("save/filename", name)
            module.set("save/save", 1)
            deadline = time.monotonic() + 30
            while module.getInt("save/save") != 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            return None
        try:
            module.save(name)
        except core.errors.CoreError as error:
            return str(error)
        return None

    peer = Peer("--front", "binmsg", "--sim", "--devices", f"{DEVICE}:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        sweeper = configured(server.sweep(), points=100)
        sweeper.execute()
        server.setDouble(f"/{DEVICE}/demods/0/rate", 100000)
        daq = server.dataAcquisitionModule()
        for path, value in [("device", DEVICE), ("type", 0), ("grid/cols", 2000), ("grid/rows", 10), ("count", 1)]:
            daq.set(path, value)
        daq.subscribe(SAMPLE + ".x")
        daq.subscribe(SAMPLE + ".y")
        daq.execute()
        # Generous: a sanitizer's runtime makes the sweep several times slower.
        wait_finished(sweeper, limit=300)
        deadline = time.monotonic() + 300
        while not daq.finished():
            assert time.monotonic() < deadline, daq.progress()
            time.sleep(0.02)
        for module in (sweeper, daq):
            module.set("save/directory", ROOT)
        cases = [(sweeper, "sweep", f) for f in ("hdf5", "mat", "csv", "zview")] + \\
                [(daq, "daq", f) for f in ("hdf5", "mat", "csv", "sxm")]
        for module, kind, fileformat in cases:
            module.set("save/fileformat", fileformat)
            name = f"{kind}_{fileformat}"
            leave_room(None)
            assert save(module, "save(name)", name) is None
            [folder] = glob.glob(os.path.join(ROOT, name + "_*"))
            whole = size_of(folder)
            shutil.rmtree(folder)
            for room in (0, whole // 2, whole * 6 // 10):
                for form in ("save/save", "save(name)"):
                    before = entries()
                    leave_room(room)
                    raised = save(module, form, name)
                    leave_room(None)
                    outcome["cases"].append({"save": [name, form, room], "raised": raised,
                                             "left": sorted(set(entries()) - set(before))})
            assert save(module, "save/save", name) is None
            [folder] = glob.glob(os.path.join(ROOT, name + "_*"))
            good = {"save": name, "size": size_of(folder), "whole": whole}
            if fileformat == "hdf5":
                [path] = glob.glob(folder + "/*.h5")
                with h5py.File(path) as h5:
                    good["nodes"] = sorted(h5["000"][DEVICE]["demods"]["0"].keys())
            outcome["good"].append(good)
            shutil.rmtree(folder)
        sweeper.set("save/fileformat", "hdf5")
        for round in range(2):
            before = rss_kb()
            for k in range(100):
                leave_room(0 if k % 2 else 20000)
                save(sweeper, "save(name)", "many")
            leave_room(None)
            outcome["rss"].append(rss_kb() - before)
        outcome["left"] = entries()
        outcome["open"] = h5py.h5f.get_obj_count(h5py.h5f.OBJ_ALL, h5py.h5f.OBJ_FILE)
        with h5py.File(os.path.join(ROOT, "by_h5py.h5"), "w") as h5:
            h5["x"] = [1, 2, 3]
        with h5py.File(os.path.join(ROOT, "by_h5py.h5")) as h5:
            outcome["h5py"] = [int(v) for v in h5["x"][()]]
        print(json.dumps(outcome))
        del sweeper, daq, server
    finally:
        peer.close()
    """


def sanitizer_loaded():
    """True when a sanitizer's runtime is loaded into this interpreter: it keeps freed memory for a while."""
    with open("/proc/self/maps") as maps:
        return any(name in line for line in maps for name in ("libasan", "libtsan"))


def own_tmpfs(folder):
    """The command that runs a program with a 4 MiB tmpfs at `folder`, in a mount namespace of its own (root, or a
    user namespace), or None and the reason why this machine gives none."""
    mount = ["sh", "-c", 'mount -t tmpfs -o size=4m tmpfs "$0" && exec "$@"', str(folder)]
    prefix = ["unshare", "-m", *([] if os.geteuid() == 0 else ["-r"]), *mount]
    try:
        probe = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, str(error)
    return (prefix, "") if probe.returncode == 0 else (None, probe.stderr.strip())


@pytest.mark.parametrize("disk", ["budget", "tmpfs"])
def test_saves_that_run_out_of_room_leave_nothing_and_the_process_ends_cleanly(tmp_path, disk):
    root = tmp_path / "disk"
    root.mkdir()
    prefix = ()
    if disk == "tmpfs":
        prefix, why = own_tmpfs(root)
        if prefix is None:
            pytest.skip(f"no tmpfs can be mounted here ({why}); the savers' write budget stands in for it")
    result = run_python(FULL_DISK_SAVES, env={"SAVES_DISK": disk, "SAVES_ROOT": str(root)}, timeout=900,
                        prefix=prefix)
    # The process ends cleanly, and all it wrote on its standard error stream are the failed saves.
    assert result.returncode == 0, result.stderr[-3000:]
    told = result.stderr.splitlines()
    assert all(" could not save '" in line for line in told), [l for l in told if "could not save" not in l]
    outcome = json.loads(result.stdout.splitlines()[-1])
    cases = outcome["cases"]
    assert len(told) == len(cases) + 200
    for line in told:
        assert line.startswith("Error: the ") and f" could not save '{root}/" in line, line
        assert "No space left on device" in line, line
    for case in cases:
        name, form, room = case["save"]
        assert case["left"] == [], case
        if form == "save(name)":
            raised = case["raised"]
            assert f"could not save '{root}/{name}_000': " in raised, case
            assert f"{root}/{name}_000/" in raised and "No space left on device" in raised, case
    for good in outcome["good"]:
        assert good["size"] == good["whole"], good
    nodes = [good.get("nodes") for good in outcome["good"] if "hdf5" in good["save"]]
    assert nodes == [["sample"], ["sample.x", "sample.y"]]
    # Before, each failed HDF5 save kept about 580 KB and left the library with a file it could not close.
    if not sanitizer_loaded():
        assert max(outcome["rss"]) < 2048, outcome["rss"]
    assert outcome["open"] == 0
    assert outcome["left"] == []
    assert outcome["h5py"] == [1, 2, 3]
