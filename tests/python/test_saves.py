"""Saving from Python: every failed save is told on the standard error stream (logging not configured), naming
the module, the file and the system's reason, and a script's own `save(name)` waits for its files and raises
the saver's error, also when there is nothing to save, and refuses a name no file system takes. Saves into a
disk that fills while they write leave nothing behind, and the process lives on and ends cleanly; a streaming
save goes on in a new file after a failed append and waits for a reader that holds its file; saves of two
processes into one folder each keep a folder of their own; what killed saves left goes at the next save, also
the folder of one killed before it began its file. NTFS and exFAT volumes take the names they hold, counted in
characters; on a file system that refuses locks, a streaming save keeps every append. The
sweeper, the recorder, the data acquisition and the data streaming modules against the simulated device of the
loopback server."""
import contextlib
import json
import os
import random
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import PEER, PYTHON_DIR, TESTKIT_DIR, Peer, run_python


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
        # Generous: a sanitizer's runtime makes the sweep several times slower. It ends before the demodulator
        # streams at the acquisition's rate, which a sweep beside it under a sanitizer may never catch up with.
        wait_finished(sweeper, limit=300)
        server.setDouble(f"/{DEVICE}/demods/0/rate", 100000)
        daq = server.dataAcquisitionModule()
        for path, value in [("device", DEVICE), ("type", 0), ("grid/cols", 2000), ("grid/rows", 10), ("count", 1)]:
            daq.set(path, value)
        daq.subscribe(SAMPLE + ".x")
        daq.subscribe(SAMPLE + ".y")
        daq.execute()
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


def start_python(code, env=None, prefix=(), new_session=False):
    """run_python's interpreter, left running with its standard streams as text pipes, for a test that talks to
    it while it runs; with `new_session`, it and what it starts (but the servers, which have sessions of their
    own) are one process group."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join([PYTHON_DIR, TESTKIT_DIR, os.path.dirname(__file__)])
    environment["OXMIRA_TEST_PEER"] = PEER
    environment.update(env or {})
    return subprocess.Popen([*prefix, sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
                            start_new_session=new_session)


# A streaming save (the data streaming module saving what each read hands out, into one HDF5 file of a series)
# on a 4 MiB file system that fills after its first save: the next saves fail, told on the standard error
# stream, which a thread of the process reads as it comes; the space comes back, and the series goes on in a
# new file, so that no file holds a hole in its samples.
STREAMING_ON_A_DISK_THAT_FILLS = """
    import glob, json, os, threading, time
    import h5py
    import numpy as np
    from conftest import Peer
    import oxmira.core as core

    ROOT, FRONT = os.environ["SAVES_ROOT"], os.environ["SAVES_FRONT"]
    DEVICE = "dev1234"
    SAVES = os.path.join(ROOT, "saves")
    FILLER = os.path.join(ROOT, "filler")
    told = []
    stderr = os.dup(2)
    read_end, write_end = os.pipe()
    os.dup2(write_end, 2)
    os.close(write_end)

    def tee():
        with os.fdopen(read_end, errors="replace") as lines:
            for line in lines:
                told.append(line.rstrip("\\n"))
                os.write(stderr, line.encode())

    teller = threading.Thread(target=tee)
    teller.start()

    def files():
        return sorted(glob.glob(os.path.join(SAVES, "*", "*.h5")))

    def read_until(condition, what):
        deadline = time.monotonic() + 60
        while not condition():
            assert time.monotonic() < deadline, what
            time.sleep(0.1)
            streaming.read()

    def fill_the_disk():
        fd = os.open(FILLER, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, bytes(4096)) > 0:
                pass
        except OSError:
            pass
        os.close(fd)

    peer = Peer("--front", FRONT, "--sim", "--devices", f"{DEVICE}:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble(f"/{DEVICE}/demods/0/rate", 10000)
        streaming = server.dataStreamingModule()
        settings = [("save/directory", SAVES), ("save/fileformat", 4), ("save/saveonread", 1), ("duration", 60)]
        for path, value in settings:
            streaming.set(path, value)
        streaming.subscribe(f"/{DEVICE}/demods/0/sample.x")
        streaming.execute()
        read_until(lambda: files(), "the first save")
        fill_the_disk()
        read_until(lambda: len(told) >= 1, "the failed append")
        read_until(lambda: len(told) >= 2, "the failed start of the next file")
        # The same failure again: told at its 10th time, not at each.
        for _ in range(3):
            time.sleep(0.1)
            streaming.read()
        os.remove(FILLER)
        read_until(lambda: len(files()) == 2, "the next file")
        streaming.finish()
        deadline = time.monotonic() + 30
        while streaming.getInt("save/save") != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        stamps = []
        for path in files():
            with h5py.File(path) as h5:
                stamps.append(h5["000"][DEVICE]["streamingdata"]["timestamp"][()].astype(np.int64).tolist())
        del streaming, server
    finally:
        peer.close()
        os.dup2(stderr, 2)
        teller.join(10)
    print(json.dumps({"files": [os.path.relpath(p, SAVES) for p in files()], "stamps": stamps, "told": told}))
    """


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
def test_a_streaming_save_on_a_disk_that_fills_goes_on_in_a_new_file(tmp_path, front):
    root = tmp_path / "disk"
    root.mkdir()
    prefix, why = own_tmpfs(root)
    if prefix is None:
        pytest.skip(f"no tmpfs can be mounted here ({why})")
    result = run_python(STREAMING_ON_A_DISK_THAT_FILLS, env={"SAVES_ROOT": str(root), "SAVES_FRONT": front},
                        timeout=300, prefix=prefix)
    assert result.returncode == 0, result.stderr[-3000:]
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome["files"] == ["data_streaming_000/data_streaming_00000.h5",
                                "data_streaming_000/data_streaming_00001.h5"]
    # Each file holds an unbroken run of samples, 6000 ticks apart at 10 kHz; what the failed saves held lies
    # between the files.
    first, second = outcome["stamps"]
    for stamps in (first, second):
        assert len(stamps) > 0 and set(np.diff(stamps)) <= {6000}, np.unique(np.diff(stamps))
    assert second[0] - first[-1] > 6000
    # The append's failure and the next file's, each told once, naming the module the user made; nothing else.
    folder = f"{root}/saves/data_streaming_000"
    append, start = outcome["told"]
    assert result.stderr.splitlines() == outcome["told"]
    for line, file in ((append, "data_streaming_00000.h5"), (start, "data_streaming_00001.h5")):
        assert line.startswith(f"Error: the dataStreamingModule could not save '{folder}': "), line
        assert f"{folder}/{file}" in line and "No space left on device" in line, line


# A streaming save (save/saveonly: the module reads itself, once a second at 100 kHz) beside a second process that
# peeks at its file with h5py again and again, holding it open 0.3 s each time: the saver waits for the reader,
# and every sample is in the file.
STREAMING_BESIDE_A_READER = """
    import glob, json, os, subprocess, sys, time
    import h5py
    import numpy as np
    from conftest import Peer
    import oxmira.core as core

    ROOT, FRONT = os.environ["SAVES_ROOT"], os.environ["SAVES_FRONT"]
    DEVICE = "dev1234"
    PEEKER = '''
    import glob, sys, time
    import h5py
    peeks = 0
    while sys.stdin.readline():
        for path in glob.glob(sys.argv[1] + "/*/*.h5"):
            try:
                with h5py.File(path, "r"):
                    peeks += 1
                    time.sleep(0.3)
            except OSError:
                pass
        print(peeks, flush=True)
    '''
    peeker = subprocess.Popen([sys.executable, "-c", PEEKER, ROOT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    peer = Peer("--front", FRONT, "--sim", "--devices", f"{DEVICE}:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble(f"/{DEVICE}/demods/0/rate", 100000)
        streaming = server.dataStreamingModule()
        for path, value in [("save/directory", ROOT), ("save/fileformat", 4), ("save/saveonly", 1), ("duration", 2.5)]:
            streaming.set(path, value)
        streaming.subscribe(f"/{DEVICE}/demods/0/sample.x")
        streaming.execute()
        expected = round(streaming.getDouble("duration") * 100000)
        peeks = 0
        deadline = time.monotonic() + 60
        while not streaming.finished() or streaming.getInt("save/save") != 0:
            assert time.monotonic() < deadline, streaming.progress()
            peeker.stdin.write("peek\\n")
            peeker.stdin.flush()
            peeks = int(peeker.stdout.readline())
            time.sleep(0.05)
        peeker.stdin.close()
        peeker.wait(30)
        [path] = glob.glob(ROOT + "/*/*.h5")
        with h5py.File(path) as h5:
            stamps = h5["000"][DEVICE]["streamingdata"]["timestamp"][()].astype(np.int64)
        del streaming, server
    finally:
        peer.close()
    print(json.dumps({"expected": expected, "saved": len(stamps), "steps": sorted(set(np.diff(stamps).tolist())),
                      "peeks": peeks}))
    """


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
def test_a_streaming_save_beside_a_reader_keeps_every_sample(tmp_path, front):
    result = run_python(STREAMING_BESIDE_A_READER, env={"SAVES_ROOT": str(tmp_path), "SAVES_FRONT": front},
                        timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    # Nothing failed: no line on the standard error stream.
    assert result.stderr == ""
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome["peeks"] > 0
    assert outcome["saved"] == outcome["expected"] and outcome["steps"] == [600], outcome


# Two processes, one on each front, each with a sweep of its own (5 and 7 points), save under one name into one
# folder at the same time, 20 saves each, HDF5 and MAT in turn.
SAVING_BESIDE_ANOTHER_PROCESS = """
    import os, sys
    from conftest import Peer
    from test_sweeper import configured, wait_finished
    import oxmira.core as core

    FRONT, POINTS, FOLDER = os.environ["SAVES_FRONT"], int(os.environ["SAVES_POINTS"]), os.environ["SAVES_ROOT"]
    peer = Peer("--front", FRONT, "--sim", "--devices", "dev1234:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        sweeper = configured(server.sweep(), points=POINTS)
        sweeper.execute()
        wait_finished(sweeper)
        sweeper.set("save/directory", FOLDER)
        print("ready", flush=True)
        sys.stdin.readline()
        for k in range(20):
            sweeper.set("save/fileformat", "hdf5" if k % 2 == 0 else "mat")
            sweeper.save("same")
        del sweeper, server
    finally:
        peer.close()
    """


def test_two_processes_saving_one_name_into_one_folder_keep_every_save(tmp_path):
    import h5py
    savers = {points: start_python(SAVING_BESIDE_ANOTHER_PROCESS,
                                   env={"SAVES_FRONT": front, "SAVES_POINTS": str(points), "SAVES_ROOT": str(tmp_path)})
              for front, points in (("binmsg", 5), ("orch-capnp", 7))}
    try:
        for saver in savers.values():
            assert saver.stdout.readline().strip() == "ready", saver.communicate(timeout=60)[1][-3000:]
        for saver in savers.values():
            saver.stdin.write("go\n")
            saver.stdin.flush()
        ended = {points: saver.communicate(timeout=300) for points, saver in savers.items()}
    finally:
        for saver in savers.values():
            saver.kill()
            saver.wait()
    for points, saver in savers.items():
        assert saver.returncode == 0, ended[points][1][-3000:]
        assert ended[points][1] == ""
    # A folder and a file of its own for every save.
    folders = sorted(os.listdir(tmp_path))
    assert folders == [f"same_{k:03d}" for k in range(40)]
    saved = {"h5": [], "mat": []}
    for folder in folders:
        [name] = os.listdir(tmp_path / folder)
        assert name == "same_00000." + name.rsplit(".", 1)[1], name
        path = tmp_path / folder / name
        if name.endswith(".h5"):
            with h5py.File(path) as h5:
                saved["h5"].append(h5["000/dev1234/demods/0/sample/grid"].size)
        else:
            assert path.read_bytes().startswith(b"MATLAB 5.0 MAT-file")
            saved["mat"].append(path.stat().st_size)
    assert sorted(saved["h5"]) == [5] * 10 + [7] * 10
    sizes = sorted(set(saved["mat"]))
    assert len(sizes) == 2 and sorted(saved["mat"]) == [sizes[0]] * 10 + [sizes[1]] * 10


@pytest.fixture(params=["binmsg", "orch-capnp"])
def front_server(request):
    """A session on the simulated device, on either front."""
    import oxmira.core as core
    peer = Peer("--front", request.param, "--sim", "--devices", "dev1234:RMDEN")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield server
    del server
    peer.close()


def test_names_no_file_system_takes_are_refused_and_changed_ones_warned(front_server, tmp_path, capfd):
    from oxmira.core import errors
    from test_sweeper import configured, wait_finished
    sweeper = configured(front_server.sweep(), points=3)
    sweeper.execute()
    wait_finished(sweeper)
    sweeper.set("save/directory", str(tmp_path))
    sweeper.set("save/fileformat", "mat")
    refused = {"a\0b": "'a\\0b' is refused: it holds a NUL character",
               "a/b": "'a/b' is refused: it holds the separator '/'",
               "../up": "'../up' is refused: it holds the separator '/'",
               ".": "'.' is refused: '.' names a folder itself, not a file.",
               "": "'' is refused: it is empty."}
    for name, told in refused.items():
        with pytest.raises(errors.CoreError, match="^The save name " + re.escape(told)):
            sweeper.save(name)
        if "\0" in name:
            continue  # a text set from Python ends at its first NUL
        # A set of the name is refused by the set itself, and the parameter keeps the name it had.
        with pytest.raises(errors.CoreError, match="^The save name " + re.escape(told)):
            sweeper.set("save/filename", name)
        assert sweeper.getString("save/filename") == "sweep"
    assert os.listdir(tmp_path) == []
    # The longest name the folder takes is saved; one byte more is refused by the save before it begins.
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    with pytest.raises(errors.CoreError, match="^The save name 'n{%d}' is refused: with the number and extension "
                                               "of its files" % (limit - 9)):
        sweeper.save("n" * (limit - 9))
    assert os.listdir(tmp_path) == []
    sweeper.save("n" * (limit - 10))
    folder = "n" * (limit - 10) + "_000"
    assert os.listdir(tmp_path) == [folder]
    assert os.listdir(tmp_path / folder) == ["n" * (limit - 10) + "_00000.mat"]
    os.remove(tmp_path / folder / os.listdir(tmp_path / folder)[0])
    os.rmdir(tmp_path / folder)
    sweeper.save("a:b")
    assert os.listdir(tmp_path) == ["ab_000"]
    warning = "Warning: the sweep module saves 'a:b' as 'ab': a file name cannot hold all of it.\n"
    assert capfd.readouterr().err == warning


@pytest.mark.parametrize("factory", ["dataAcquisitionModule", "dataStreamingModule", "scopeModule"])
def test_a_set_of_a_name_no_file_system_takes_is_refused_by_the_set(front_server, factory, tmp_path):
    from oxmira.core import errors
    module = getattr(front_server, factory)()
    module.set("save/directory", str(tmp_path / "not" / "made"))
    kept = module.getString("save/filename")
    for name in ["a/b", "..", ""]:
        with pytest.raises(errors.CoreError, match="^The save name .* is refused: "):
            module.set("save/filename", name)
        assert module.getString("save/filename") == kept
    # Names the folder's file system cannot hold with a number and an extension (NAME_MAX, 255 bytes here).
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    for name in ["n" * (limit - 9), "n" * 250, "n" * 300]:
        told = (f"The save name '{name}' is refused: with the number and extension of its files ('_00000.mat') it "
                f"takes {len(name) + 10} bytes, more than the {limit} bytes a file name can have in '{tmp_path}'.")
        with pytest.raises(errors.CoreError) as refused:
            module.set("save/filename", name)
        assert str(refused.value) == told
        assert module.getString("save/filename") == kept
    module.set("save/filename", "n" * (limit - 10))
    assert module.getString("save/filename") == "n" * (limit - 10)
    module.clear()


@pytest.fixture(params=["ntfs", "exfat"])
def windows_volume(request, tmp_path):
    """A folder on an NTFS (ntfs-3g) or exFAT (exfat-fuse) volume of its own, which counts 255 UTF-16 characters
    to a file name while Linux reports 255 bytes."""
    import file_systems
    with contextlib.ExitStack() as stack:
        try:
            folder = stack.enter_context(getattr(file_systems, request.param + "_volume")(tmp_path))
        except file_systems.Unavailable as why:
            pytest.skip(f"no {request.param} volume can be made here: {why}")
        yield folder


CJK, EMOJI = "\u4e2d", "\U0001f600"


def test_a_windows_volume_takes_the_names_it_holds(front_server, windows_volume):
    """Names of more than 255 bytes but at most 255 UTF-16 characters with the number and extension of their files
    are taken by the set and saved; one character more is refused, told in characters."""
    from oxmira.core import errors
    from test_sweeper import configured, wait_finished
    assert os.pathconf(windows_volume, "PC_NAME_MAX") == 255
    sweeper = configured(front_server.sweep(), points=3)
    sweeper.execute()
    wait_finished(sweeper)
    sweeper.set("save/directory", windows_volume)
    sweeper.set("save/fileformat", "mat")
    taken = [CJK * 82, CJK * 100, CJK * 245, EMOJI * 122]
    for name in taken:
        sweeper.set("save/filename", name)
        assert sweeper.getString("save/filename") == name
        sweeper.save(name)
        assert os.listdir(os.path.join(windows_volume, name + "_000")) == [name + "_00000.mat"]
    for name, characters, beyond in [(CJK * 246, 256, ""), (EMOJI * 123, 256, " (a character beyond U+FFFF, such "
                                                                             "as an emoji, counts as two there)")]:
        told = (f"The save name '{name}' is refused: with the number and extension of its files ('_00000.mat') it "
                f"takes {characters} characters, more than the 255 characters a file name can have in "
                f"'{windows_volume}'{beyond}.")
        with pytest.raises(errors.CoreError) as refused:
            sweeper.set("save/filename", name)
        assert str(refused.value) == told
        assert sweeper.getString("save/filename") == taken[-1]
        with pytest.raises(errors.CoreError) as refused:
            sweeper.save(name)
        assert str(refused.value) == told
    assert sorted(os.listdir(windows_volume)) == sorted(name + "_000" for name in taken)


def raises_nothing_to_save(module, kind, why, folder, capfd):
    """module.save("result") raises at once that there is nothing to save, and why, and tells it as a failed save
    on the standard error stream."""
    from oxmira.core import errors
    module.set("save/directory", str(folder))
    told = f"he {kind} module could not save '{folder}/result': there is nothing to save: {why}"
    with pytest.raises(errors.CoreError) as raised:
        module.save("result")
    assert str(raised.value) == "T" + told
    assert capfd.readouterr().err == f"Error: t{told}\n"
    assert os.listdir(folder) == []


def test_a_save_of_nothing_says_so_and_why(front_server, tmp_path, capfd):
    """A sweep that was not executed, one whose results a read took, and one whose only subscription was
    refused."""
    from oxmira.core import errors
    from test_sweeper import configured, wait_finished
    never = configured(front_server.sweep(), points=3)
    read = configured(front_server.sweep(), points=3)
    read.execute()
    wait_finished(read)
    read.read()
    refused = front_server.sweep()
    with pytest.raises(errors.CoreError):
        refused.subscribe("/dev1234/demods/0/sampel")
    for module, why in [(never, "the sweep module has not been executed"), (read, "read() has taken the results"),
                        (refused, "no node is subscribed")]:
        raises_nothing_to_save(module, "sweep", why, tmp_path, capfd)


def test_a_recorder_finished_before_it_recorded_says_there_is_nothing_to_save(server, tmp_path, capfd):
    recorder = server.record()
    for path, value in [("device", "dev1234"), ("0/triggernode", "/dev1234/demods/0/sample.x"), ("0/level", 1e12)]:
        recorder.set(path, value)
    recorder.subscribe("/dev1234/demods/0/sample")
    recorder.execute()
    recorder.finish()
    for fileformat in ("mat", "csv", "hdf5"):
        recorder.set("save/fileformat", fileformat)
        raises_nothing_to_save(recorder, "recorder", "the recorder module has recorded no results yet", tmp_path,
                               capfd)


# A child saves a sweep of SAVES_POINTS points (default 3) under one name SAVES_COUNT times, on the front
# SAVES_FRONT (default binary messages), into SAVES_ROOT; it says "saving" once its first save is made.
SAVING_AGAIN_AND_AGAIN = """
    import os
    from conftest import Peer
    from test_sweeper import configured, wait_finished
    import oxmira.core as core

    peer = Peer("--front", os.environ.get("SAVES_FRONT", "binmsg"), "--sim", "--devices", "dev1234:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        sweeper = configured(server.sweep(), points=int(os.environ.get("SAVES_POINTS", "3")))
        sweeper.execute()
        wait_finished(sweeper)
        sweeper.set("save/directory", os.environ["SAVES_ROOT"])
        sweeper.set("save/fileformat", "hdf5")
        for k in range(int(os.environ["SAVES_COUNT"])):
            sweeper.save("r")
            if k == 0:
                print("saving", flush=True)
        del sweeper, server
    finally:
        peer.close()
    """


# A child saves again and again, in a folder that already holds what an ended process left (a temporary file in
# a folder of its own), and is killed while it saves; the next save of the name, in a process of its own, removes
# what both left, and only that.
def test_the_leftovers_of_killed_saves_are_removed_by_the_next_save(tmp_path):
    ended = subprocess.Popen(["true"])
    ended.wait()
    (tmp_path / "running_000").mkdir()
    (tmp_path / "running_000" / f".running_00000.h5.{os.getpid()}-0.tmp").write_bytes(b"being written")
    killed = start_python(SAVING_AGAIN_AND_AGAIN, env={"SAVES_ROOT": str(tmp_path), "SAVES_POINTS": "50",
                                                    "SAVES_COUNT": "100000"})
    try:
        assert killed.stdout.readline().strip() == "saving", killed.stderr.read()[-3000:]
        time.sleep(0.3)
    finally:
        killed.kill()
        killed.communicate()
    newest = max(int(p.name[2:]) for p in tmp_path.glob("r_*"))
    # What another process left that ended before the killed one began.
    (tmp_path / "r_99999").mkdir()
    (tmp_path / "r_99999" / f".r_00000.h5.{ended.pid}-0.tmp").write_bytes(b"left by a killed save")
    result = run_python(SAVING_AGAIN_AND_AGAIN, env={"SAVES_ROOT": str(tmp_path), "SAVES_POINTS": "3",
                                                  "SAVES_COUNT": "1"})
    assert result.returncode == 0 and result.stderr == "", result.stderr[-3000:]
    assert [p for p in tmp_path.glob("r_*/.*")] == []
    saves = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("r_"))
    # The folders that held nothing else went (r_99999, and the killed save's own when it was in flight); the new
    # save took the number after the last one left.
    assert saves == [f"r_{k:03d}" for k in range(len(saves))] and len(saves) in (newest + 1, newest + 2)
    # Each save that went into place has its file; a killed save leaves nothing.
    assert all(len(os.listdir(tmp_path / save)) == 1 for save in saves)
    assert os.listdir(tmp_path / "running_000") == [f".running_00000.h5.{os.getpid()}-0.tmp"]


def saves_in_flight(root):
    """The numbered folders below `root` whose save has not put its file into place, with what each holds."""
    found = {}
    for folder in root.glob("r_*"):
        try:
            names = os.listdir(folder)
        except OSError:
            continue  # gone meanwhile
        if "r_00000.h5" not in names:
            found[folder.name] = names
    return found


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
@pytest.mark.parametrize("moment,killed_then", [
    ("before its file is begun", lambda held: not any(".h5" in name for name in held)),
    ("while its file is written", lambda held: any(name.startswith(".r_00000.h5.") for name in held)),
], ids=["before-its-file", "while-its-file-is-written"])
def test_a_killed_save_leaves_nothing_once_the_next_save_has_looked(tmp_path, front, moment, killed_then):
    """A save killed (SIGKILL) while it is in flight, stopped at the moment of the row first: the next save of its
    name, in a process of its own, removes its folder and all in it, and keeps a folder that a user made."""
    import signal
    (tmp_path / "r_000").mkdir()  # a user's, empty
    env = {"SAVES_ROOT": str(tmp_path), "SAVES_FRONT": front}
    saver = start_python(SAVING_AGAIN_AND_AGAIN, env={**env, "SAVES_COUNT": "1000000"}, new_session=True)
    try:
        assert saver.stdout.readline().strip() == "saving", saver.communicate(timeout=60)[1][-3000:]
        deadline = time.monotonic() + 120
        while True:
            assert time.monotonic() < deadline, f"the saver was never stopped {moment}"
            stop_group(saver.pid)
            in_flight = {folder: held for folder, held in saves_in_flight(tmp_path).items() if folder != "r_000"}
            if any(killed_then(held) for held in in_flight.values()):
                break
            os.killpg(saver.pid, signal.SIGCONT)
            time.sleep(random.uniform(0, 0.002))  # stopped next at another moment of its save
        os.killpg(saver.pid, signal.SIGKILL)
    finally:
        if saver.poll() is None:
            os.killpg(saver.pid, signal.SIGKILL)
        saver.communicate()
    killed = {folder for folder, held in in_flight.items() if killed_then(held)}
    result = run_python(SAVING_AGAIN_AND_AGAIN, env={**env, "SAVES_COUNT": "1"})
    assert result.returncode == 0 and result.stderr == "", result.stderr[-3000:]
    # Nothing hidden is left anywhere; each save that went into place has its file, and the new one took a number.
    assert [p for p in tmp_path.rglob(".*")] == []
    saves = sorted(p.name for p in tmp_path.iterdir() if p.name != "r_000")
    assert saves == [f"r_{k:03d}" for k in range(1, len(saves) + 1)] and len(saves) >= 2, (killed, saves)
    assert all(os.listdir(tmp_path / save) == ["r_00000.h5"] for save in saves), (killed, saves)
    assert os.listdir(tmp_path / "r_000") == []


def locked_by_another(path):
    """Whether another process holds the file at `path` locked (flock)."""
    import fcntl
    try:
        with open(path, "rb") as file:
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        pass
    return False


def stop_group(group):
    """Stops every process of the process group `group` and returns once each of their threads is stopped (a
    signal to stop takes effect a little after it is sent)."""
    import signal
    os.killpg(group, signal.SIGSTOP)
    deadline = time.monotonic() + 60
    while True:
        running = False
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[2]) != group:
                        continue
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/stat") as stat:
                        running = running or stat.read().rsplit(")", 1)[1].split()[0] not in "TtZX"
            except (OSError, IndexError, ValueError):
                pass  # a process or thread that ended meanwhile
        if not running:
            return
        assert time.monotonic() < deadline, f"the processes of group {group} did not stop"
        time.sleep(0.001)


def own_pid_namespace():
    """The command that runs a program in a process namespace of its own (as a container does), where its
    process id names no process of this namespace, or None and the reason why this machine gives none."""
    with open("/proc/sys/kernel/pid_max") as limit:
        top = int(limit.read())
    free = next(pid for pid in range(top - 1, 300, -1) if not os.path.exists(f"/proc/{pid}"))
    # The namespace's first process (the shell) sets where its numbering goes on; the interpreter it starts then
    # has the free number.
    script = f'echo {free - 1} > /proc/sys/kernel/ns_last_pid 2>/dev/null; "$0" "$@"; exit $?'
    prefix = ["unshare", "-pf", "--mount-proc", "sh", "-c", script]
    try:
        probe = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, str(error)
    return (prefix, "") if probe.returncode == 0 else (None, probe.stderr.strip())


# A data acquisition module saves its recording under one name again and again, until its standard input ends,
# and tells what each save raised.
SAVING_IN_A_CONTAINER = """
    import json, os, select, sys
    from conftest import Peer
    import oxmira.core as core

    peer = Peer("--front", os.environ["SAVES_FRONT"], "--sim", "--devices", "dev1234:RMDEN")
    raised, saves = [], 0
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble("/dev1234/demods/0/rate", 1e6)
        daq = server.dataAcquisitionModule()
        for path, value in [("device", "dev1234"), ("type", 0), ("grid/cols", 200000), ("count", 1)]:
            daq.set(path, value)
        daq.subscribe("/dev1234/demods/0/sample.x")
        daq.execute()
        while not daq.finished():
            pass
        daq.set("save/directory", os.environ["SAVES_ROOT"])
        daq.set("save/fileformat", os.environ["SAVES_FORMAT"])
        print(os.getpid(), flush=True)
        while not select.select([sys.stdin], [], [], 0)[0]:
            try:
                daq.save("big")
            except core.errors.CoreError as error:
                raised.append(str(error))
            saves += 1
        del daq, server
    finally:
        peer.close()
    print(json.dumps({"raised": raised, "saves": saves}))
    """


@pytest.mark.parametrize("fileformat,env", [("mat", {}), ("csv", {}), ("hdf5", {"HDF5_USE_FILE_LOCKING": "FALSE"}),
                                            ("hdf5", {})], ids=["mat", "csv", "hdf5-unlocked", "hdf5"])
def test_a_save_in_another_process_namespace_survives_the_next_save_of_its_name(tmp_path, fileformat, env):
    """A saver in a process namespace of its own (its process id means nothing here) is stopped while its file is
    being written, and a save of the same name here looks for leftovers meanwhile: it keeps the file the other
    saver holds, removes one that an ended save left under the process id of a live process (this one), and the
    other save, let go on, ends whole. The two savers are on the two fronts."""
    import signal
    prefix, why = own_pid_namespace()
    if prefix is None:
        pytest.skip(f"no process namespace can be made here ({why})")
    def being_written():
        found = []
        for folder in tmp_path.iterdir():
            try:
                found += [folder / name for name in os.listdir(folder) if name.startswith(".")]
            except OSError:
                pass  # a folder that went meanwhile
        return found

    saver = start_python(SAVING_IN_A_CONTAINER, prefix=prefix, new_session=True,
                         env={"SAVES_ROOT": str(tmp_path), "SAVES_FORMAT": fileformat, "SAVES_FRONT": "binmsg", **env})
    held = None
    try:
        inner_pid = saver.stdout.readline().strip()
        assert inner_pid, saver.communicate(timeout=60)[1][-3000:]
        assert not os.path.exists(f"/proc/{inner_pid}") or inner_pid == "1"
        deadline = time.monotonic() + 60
        while held is None:
            assert time.monotonic() < deadline, "no file of the other saver was seen being written"
            if not being_written():
                continue
            stop_group(saver.pid)
            # A file whose lock its saver holds; not one it has just made and not locked yet, nor one renamed into
            # place meanwhile: those are no file being written that the other save must keep.
            held = next((path for path in being_written() if locked_by_another(path)), None)
            if held is None:
                os.killpg(saver.pid, signal.SIGCONT)
        # Left by an ended save whose process id this process has now (the other saver has looked for leftovers
        # at its first save already).
        left = tmp_path / "big_900" / f".big_00000.{'h5' if fileformat == 'hdf5' else fileformat}.{os.getpid()}-0.tmp"
        left.parent.mkdir()
        left.write_bytes(b"left by an ended save")
        folders_before = {p.name for p in tmp_path.iterdir()}
        outcome = json.loads(run_python(f"""
            import json, os
            from conftest import Peer
            from test_sweeper import configured, wait_finished
            import oxmira.core as core
            peer = Peer("--front", "orch-capnp", "--sim", "--devices", "dev1234:RMDEN")
            try:
                server = core.vxDAQServer("127.0.0.1", peer.port, 6)
                sweeper = configured(server.sweep(), points=3)
                sweeper.execute()
                wait_finished(sweeper)
                sweeper.set("save/directory", {str(tmp_path)!r})
                sweeper.set("save/fileformat", {fileformat!r})
                sweeper.save("big")
                print(json.dumps({{"held": os.path.exists({str(held)!r})}}))
                del sweeper, server
            finally:
                peer.close()
            """, env=env).stdout.splitlines()[-1])
        assert outcome["held"]
        os.killpg(saver.pid, signal.SIGCONT)
        saver.stdin.write("stop\n")
        saver.stdin.flush()
        out, err = saver.communicate(timeout=120)
    finally:
        if saver.poll() is None:
            os.killpg(saver.pid, signal.SIGCONT)
            saver.kill()
        saver.wait()
    assert saver.returncode == 0, err[-3000:]
    ended = json.loads(out.splitlines()[-1])
    assert ended["raised"] == [] and err == "", (ended, err[-3000:])
    # The other save that was held went into place in its folder; the leftover went with its folder; nothing
    # half-written is left.
    assert not held.exists() and len(os.listdir(held.parent)) >= 1
    assert not left.parent.exists()
    assert list(tmp_path.glob("big_*/.*")) == []
    added = {p.name for p in tmp_path.iterdir()} - folders_before
    assert len(added) >= 1


def mat_timestamps(path):
    """The number of timestamps in the MAT file at `path` (level 5, as the savers write it): the elements of every
    numeric array that is the field "timestamp" of a structure."""
    import struct
    import zlib

    def elements(data):
        at = 0
        while at + 8 <= len(data):
            kind, size = struct.unpack_from("<II", data, at)
            if kind >> 16:  # small element: size and kind in one word, data in the next
                yield kind & 0xFFFF, data[at + 4:at + 4 + (kind >> 16)]
                at += 8
                continue
            yield kind, data[at + 8:at + 8 + size]
            at += 8 + (size + 7) // 8 * 8

    def count(matrix, field):
        parts = list(elements(matrix))
        kind = parts[0][1][0]
        if kind == 2:  # structure: field names, then one array per field and element
            width = struct.unpack("<i", parts[3][1])[0]
            names = [parts[4][1][k:k + width].split(b"\0")[0].decode() for k in range(0, len(parts[4][1]), width)]
            return sum(count(value, names[k % len(names)]) for k, (_, value) in enumerate(parts[5:]))
        if kind == 1:  # cell array
            return sum(count(value, field) for _, value in parts[3:])
        if field != "timestamp":
            return 0
        dims = struct.unpack("<%di" % (len(parts[1][1]) // 4), parts[1][1])
        return int(np.prod(dims))

    with open(path, "rb") as file:
        data = file.read()[128:]
    total = 0
    for kind, value in elements(data):
        if kind == 15:  # compressed
            total += sum(count(inner, None) for _, inner in elements(zlib.decompress(value)))
        elif kind == 14:
            total += count(value, None)
    return total


# A streaming save (save/saveonly: the module reads itself, once a second at 100 kHz) to its end, one that a
# finish() ends early and one that a clear() ends. Each count is taken the moment the call returns: at finished(),
# after finish(), 1.5 s later and after clear().
STREAMING_TO_ITS_END = """
    import glob, json, os, time
    import h5py
    import numpy as np
    from conftest import Peer
    import oxmira.core as core

    ROOT, FRONT, FORMAT = os.environ["SAVES_ROOT"], os.environ["SAVES_FRONT"], os.environ["SAVES_FORMAT"]
    DEVICE = "dev1234"

    def samples(name):
        # The samples in the files now; MAT files, which never change once in place, are counted later.
        count, files = 0, []
        for path in sorted(glob.glob(os.path.join(ROOT, name + "_*", "*"))):
            if FORMAT == "hdf5":
                with h5py.File(path) as h5:
                    count += int(h5["000"][DEVICE]["streamingdata"]["timestamp"].size)
            elif FORMAT == "mat":
                files.append(path)
            elif "header" not in path:
                with open(path) as lines:
                    count += sum(1 for line in lines if line[:1].isdigit())
        return files if FORMAT == "mat" else count

    peer = Peer("--front", FRONT, "--sim", "--devices", f"{DEVICE}:RMDEN")
    counts = {}
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble(f"/{DEVICE}/demods/0/rate", 100000)
        streaming = server.dataStreamingModule()
        for path, value in [("save/directory", ROOT), ("save/fileformat", FORMAT), ("save/saveonly", 1),
                            ("duration", 2.0)]:
            streaming.set(path, value)
        streaming.subscribe(f"/{DEVICE}/demods/0/sample.x")
        streaming.set("save/filename", "whole")
        streaming.execute()
        counts["expected"] = round(streaming.getDouble("duration") * 100000)
        deadline = time.monotonic() + 60
        while not streaming.finished():
            assert time.monotonic() < deadline, streaming.progress()
        counts["at_finished"] = samples("whole")
        streaming.finish()
        counts["after_finish"] = samples("whole")
        streaming.set("save/filename", "ended")
        streaming.execute()
        time.sleep(1.5)
        streaming.finish()
        counts["at_early_finish"] = samples("ended")
        time.sleep(1.5)
        counts["later"] = samples("ended")
        streaming.set("save/filename", "cleared")
        streaming.execute()
        time.sleep(1.5)
        # The grids the recording has finished: every one of them is saved by the clear.
        counts["recorded"] = round(float(np.ravel(streaming.progress())[0]) * counts["expected"])
        streaming.clear()
        counts["after_clear"] = samples("cleared")
        del server
    finally:
        peer.close()
    print(json.dumps(counts))
    """


@pytest.mark.parametrize("fileformat", ["hdf5", "mat", "csv"])
def test_a_streaming_save_is_whole_when_finished_says_so(tmp_path, fileformat):
    """Two streaming saves at once, in two processes, one on each front."""
    savers = {front: start_python(STREAMING_TO_ITS_END, env={"SAVES_ROOT": str(tmp_path / front),
                                                             "SAVES_FRONT": front, "SAVES_FORMAT": fileformat})
              for front in ("binmsg", "orch-capnp")}
    try:
        ended = {front: saver.communicate(timeout=300) for front, saver in savers.items()}
    finally:
        for saver in savers.values():
            saver.kill()
            saver.wait()
    for front, saver in savers.items():
        out, err = ended[front]
        assert saver.returncode == 0, err[-3000:]
        assert err == ""
        counts = json.loads(out.splitlines()[-1])
        if fileformat == "mat":
            counts = {key: sum(map(mat_timestamps, value)) if isinstance(value, list) else value
                      for key, value in counts.items()}
        assert counts["at_finished"] == counts["after_finish"] == counts["expected"], (front, counts)
        assert 0 < counts["at_early_finish"] == counts["later"], (front, counts)
        assert counts["after_clear"] >= counts["recorded"] > 0, (front, counts)


# A streaming save (save/saveonly: the module reads itself once a second, 100 kHz for 3 s) into a folder given
# by SAVES_ROOT, to its end.
STREAMING_A_RECORDING = """
    import json, os, time
    from conftest import Peer
    import oxmira.core as core

    peer = Peer("--front", os.environ["SAVES_FRONT"], "--sim", "--devices", "dev1234:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble("/dev1234/demods/0/rate", 100000)
        streaming = server.dataStreamingModule()
        for path, value in [("save/directory", os.environ["SAVES_ROOT"]), ("save/fileformat", os.environ["SAVES_FORMAT"]),
                            ("save/saveonly", 1), ("duration", 3.0)]:
            streaming.set(path, value)
        streaming.subscribe("/dev1234/demods/0/sample.x")
        streaming.execute()
        expected = round(streaming.getDouble("duration") * 100000)
        deadline = time.monotonic() + 120
        while not streaming.finished() or streaming.getInt("save/save") != 0:
            assert time.monotonic() < deadline, streaming.progress()
            time.sleep(0.05)
        del streaming, server
    finally:
        peer.close()
    print(json.dumps({"expected": expected}))
    """


def saved_samples(folder, fileformat):
    """The samples of the demodulator's x that the files of the recordings below `folder` hold."""
    import h5py
    count = 0
    for path in sorted(folder.glob("*/*")):
        if fileformat == "hdf5":
            with h5py.File(path) as h5:
                count += int(h5["000"]["dev1234"]["streamingdata"]["timestamp"].size)
        elif fileformat == "mat":
            count += mat_timestamps(path)
        elif "header" not in path.name:
            count += sum(1 for line in path.read_text().splitlines() if line[:1].isdigit())
    return count


@pytest.fixture
def folder_without_locks(tmp_path):
    """A folder whose file system refuses every lock (ENOLCK); the folder that holds its files is beside it,
    "nolock-source"."""
    from file_systems import Unavailable, folder_without_locks
    with contextlib.ExitStack() as stack:
        try:
            folder = stack.enter_context(folder_without_locks(tmp_path))
        except Unavailable as why:
            pytest.skip(f"no file system that refuses locks can be made here: {why}")
        yield folder


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
@pytest.mark.parametrize("fileformat", ["hdf5", "mat", "csv"])
def test_a_streaming_save_keeps_every_sample_where_no_lock_can_be_had(tmp_path, folder_without_locks, fileformat,
                                                                      front):
    """On a file system whose locks are refused, every append of the recording goes in: the files are written
    without a lock, also by the HDF5 library, which would lock them otherwise."""
    result = run_python(STREAMING_A_RECORDING, env={"SAVES_ROOT": folder_without_locks, "SAVES_FRONT": front,
                                                    "SAVES_FORMAT": fileformat}, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stderr == ""
    expected = json.loads(result.stdout.splitlines()[-1])["expected"]
    # Counted where the folder's files are kept, past the file system that refuses locks.
    source = tmp_path / "nolock-source"
    assert saved_samples(source, fileformat) == expected
    if fileformat == "hdf5":
        # No append failed: the series never went on in a next file.
        assert [p.name for p in source.glob("*/*")] == ["data_streaming_00000.h5"]
