"""A module's life across a lost connection, as the table of docs/modules.md gives it. Every module class, in its
plainest use, lost with its session's connections (closed by the server, or reset): its parameters and its progress
answer from what its thread wrote, every call that needs its thread raises the loss, and after connect() the same
module object serves its plainest use again. One session with a save-only recording, an endless acquisition that a
second thread reads meanwhile and a finished sweep, lost by closed, reset and swallowed connections: after connect()
it records, acquires and sweeps again. A loss is its module's own: the calls of another module of the session never
raise it, and after connect() no call raises a loss from before it. A failed upload stays readable after the loss
that failed it. A module that the session's disconnect() ends under another thread's call says so. Over binary
messages and over Cap'n Proto."""
import glob
import threading
import time

import numpy as np
import pytest

import oxmira.core as core
from conftest import FRONTS, Peer, both_fronts
from test_protocols import MODULES

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"
RATE = f"/{DEVICE}/demods/0/rate"
SIM = ("--sim", "--devices", f"{DEVICE}:RMDEN")
# How the server loses every connection of the session: it closes them, resets them, or swallows them (nothing more
# is read or written, as on a cut link; the modules' probes find it).
LOSSES = {"closed": "drop all", "reset": "drop rst all", "swallowed": "hole all"}
# The longest a module takes to find a swallowed connection: the silence of its stream (5 s) and its probe's
# time-out (15 s over binary messages, 20 s over Cap'n Proto), with room for a loaded machine.
FIND_WITHIN = 60


def wait_for(done, what, limit=30.0):
    deadline = time.monotonic() + limit
    while not done():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def raises_loss(call):
    try:
        call()
    except ConnectionError:
        return True
    return False


class SameModule:
    """The session as a plainest use sees it, except that its factory of one module class hands out one module: the
    first use makes it, the second uses it again."""

    def __init__(self, server, factory):
        self.server, self.factory, self.module = server, factory, None

    def __getattr__(self, name):
        if name != self.factory:
            return getattr(self.server, name)

        def make():
            if self.module is None:
                self.module = getattr(self.server, name)()
            return self.module
        return make


def lose_the_session(server, peer, loss):
    """The server loses every connection of the session, and the session's next call meets that: its loss reaches
    every module of the session."""
    peer.command(LOSSES[loss])
    with pytest.raises(ConnectionError):
        for _ in range(100):
            server.getDouble(RATE)
            time.sleep(0.02)


def assert_lost(module, loss_text=None):
    """The lost row of the table: every call that needs the module's thread raises the loss, the same each time,
    and the module's parameters and progress answer from its state."""
    parameters = module.get("*", flat=True)
    assert parameters, "a lost module's parameters are gone"
    name = next(iter(parameters)).lstrip("/")
    calls = {
        "finished": module.finished, "execute": module.execute, "read": module.read, "finish": module.finish,
        "subscribe": lambda: module.subscribe(SAMPLE), "unsubscribe": lambda: module.unsubscribe(SAMPLE),
        "set": lambda: module.set(name, 0), "save": lambda: module.save("lost"),
    }
    texts = set()
    for _ in range(2):
        for call_name, call in calls.items():
            with pytest.raises(ConnectionError) as caught:
                call()
            texts.add((call_name, str(caught.value)))
    assert len({text for _, text in texts}) == 1, texts
    if loss_text is not None:
        assert {text for _, text in texts} == {loss_text}
    assert module.get("*", flat=True).keys() == parameters.keys()
    assert 0 <= module.progress()[0] <= 1


def quantum_analyzer_again(server, peer, folder):
    """The quantum analyzer's plainest use once more: the server numbers its results on, so the entries read now are
    the next ones, each still four complex values a step of 1 - 1j apart."""
    from test_protocols import quantum_analyzer_entries
    for entry in quantum_analyzer_entries(server, peer):
        np.testing.assert_allclose(np.diff(entry[-1]["vector"]), np.full(3, 1 - 1j))


# The uses after connect() that differ from the first: where the server's answers go on from the first.
AGAIN = {"quantumAnalyzerModule": quantum_analyzer_again}


@both_fronts
@pytest.mark.parametrize("loss", ["closed", "reset"])
@pytest.mark.parametrize("factory", MODULES)
def test_each_module_class_lost_answers_from_its_state_and_serves_again_after_connect(loopback, tmp_path, factory,
                                                                                     loss):
    options, use = MODULES[factory]
    server, peer = loopback(*options)
    session = SameModule(server, factory)
    use(session, peer, tmp_path)
    module = session.module
    lose_the_session(server, peer, loss)
    # A recording writes what it received before its loss is told: finished() says False until then.
    wait_for(lambda: raises_loss(module.finished), "the loss never reached the module")
    assert_lost(module)
    server.connect()
    AGAIN.get(factory, use)(session, peer, tmp_path)
    module.clear()


def samples_in_files(folder):
    """The demodulator samples of each HDF5 file of a recording in `folder` (the saver writes in the background: a
    file counts once it opens whole)."""
    import h5py
    counts = []
    for path in glob.glob(f"{folder}/**/*.h5", recursive=True):
        try:
            with h5py.File(path) as h5:
                counts.append(sum(grid[DEVICE]["streamingdata"]["demods_0_sample_x"].shape[0]
                                  for grid in h5.values()))
        except (OSError, KeyError):
            pass
    return counts


class Reader:
    """Reads a module again and again until stopped, every `pause` seconds, whatever each read brings."""

    def __init__(self, module, pause):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.read, args=(module, pause), daemon=True)
        self.thread.start()

    def read(self, module, pause):
        while not self.stopping.is_set():
            try:
                module.read()
            except Exception:  # noqa: BLE001 - a lost module fails its reads until connect()
                pass
            self.stopping.wait(pause)

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        assert not self.thread.is_alive()


def grids_read(daq, within):
    """The grids of the acquisition's reads in `within` seconds, as soon as one holds any."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        data = daq.read()
        if DEVICE in data:
            grids = data[DEVICE]["demods"]["0"]["sample.x"]
            return grids if isinstance(grids, list) else [grids]
        time.sleep(0.5)
    return []


@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("loss", list(LOSSES))
def test_a_recording_an_acquisition_and_a_sweep_lost_together_run_again_after_connect(tmp_path, front, loss):
    """A save-only recording of 30 s at 1000 Sa/s to HDF5, an endless acquisition that a second thread reads every
    0.2 s, and a sweep that ended before the loss. Once the recording and the acquisition raise the loss, connect();
    then the acquisition that was read while its connection was lost hands out grids again once executed, the sweep
    runs again, and a 3 s recording into a new folder holds its 3000 samples."""
    from test_sweeper import configured, wait_finished
    peer = Peer("--front", front, *SIM)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble(RATE, 1000)
        recording = server.dataStreamingModule()
        for path, value in (("save/directory", str(tmp_path / "before")), ("save/fileformat", 4),
                            ("save/saveonly", 1), ("duration", 30)):
            recording.set(path, value)
        recording.subscribe(SAMPLE + ".x")
        recording.execute()
        daq = server.dataAcquisitionModule()
        for path, value in (("device", DEVICE), ("type", 0), ("endless", 1), ("grid/cols", 100)):
            daq.set(path, value)
        daq.subscribe(SAMPLE + ".x")
        daq.execute()
        sweeper = configured(server.sweep(), 100)
        sweeper.execute()
        wait_finished(sweeper)
        assert len(grids_read(daq, 10)) > 0
        reader = Reader(daq, 0.2)
        time.sleep(0.5)
        if loss == "swallowed":
            peer.command(LOSSES[loss])
        else:
            lose_the_session(server, peer, loss)
        for module in (recording, daq):
            wait_for(lambda m=module: raises_loss(m.finished), "not lost", FIND_WITHIN)
        reader.stop()
        server.connect()
        daq.execute()
        assert len(grids_read(daq, 10)) > 0, "the acquisition hands out nothing after connect()"
        sweeper.set("samplecount", 5)
        sweeper.execute()
        wait_finished(sweeper)
        assert SAMPLE in sweeper.read(True)
        recording.set("save/directory", str(tmp_path / "after"))
        recording.set("duration", 3)
        recording.execute()
        wait_for(recording.finished, "the recording did not end", 30)
        counts = samples_in_files(tmp_path / "after")
        assert any(2900 <= count <= 3200 for count in counts), counts
        for module in (recording, daq, sweeper):
            module.clear()
        del recording, daq, sweeper, server
    finally:
        peer.close()


def connections_made_by(peer, make):
    """The connections the server accepts while `make()` runs, and what `make` returns."""
    before = {event["conn"] for event in peer.log() if event["kind"] == "accept"}
    made = make()
    return made, [event["conn"] for event in peer.log() if event["kind"] == "accept" and event["conn"] not in before]


@both_fronts
def test_a_modules_loss_is_its_own_and_ends_with_connect(loopback):
    """Only the connections of an acquisition are reset while it measures; its thread meets the loss. A sweeper of
    the same session and the session itself go on without it: none of their calls raises it, also not after the
    acquisition's connect(), which runs the acquisition again."""
    server, peer = loopback(*SIM)
    from test_sweeper import configured, wait_finished
    sweeper = configured(server.sweep(), 5)

    def measuring():
        daq = server.dataAcquisitionModule()
        for path, value in (("device", DEVICE), ("type", 0), ("endless", 1), ("grid/cols", 100)):
            daq.set(path, value)
        daq.subscribe(SAMPLE + ".x")
        daq.execute()
        return daq

    daq, connections = connections_made_by(peer, measuring)
    assert connections
    for connection in connections:
        try:
            peer.command(f"drop rst {connection}")
        except RuntimeError:
            pass  # one that the module's connect closed itself (the first protocol it tried)
    # The acquisition's thread meets the reset at once; the sweeper's calls come first after it.
    time.sleep(1)
    for _ in range(3):
        sweeper.set("samplecount", 5)
        assert sweeper.getInt("samplecount") == 5
        sweeper.execute()
        wait_finished(sweeper)
        assert SAMPLE in sweeper.read(True)
        server.getDouble(RATE)
    assert_lost(daq)
    server.connect()
    daq.set("endless", 0)
    daq.execute()
    wait_for(daq.finished, "the acquisition did not run again")
    assert DEVICE in daq.read()
    sweeper.execute()
    wait_finished(sweeper)


@both_fronts
def test_after_connect_no_call_raises_a_loss_from_before_it(loopback):
    """Two threads drive one sweeper (execute, finished and read; progress, sets, subscribe and unsubscribe) while
    the server resets every connection, a get meets that and the session connects again, every 0.4 s for 3 s.
    Once the threads have stopped and the session has connected once more, no call of the sweeper raises a loss."""
    server, peer = loopback(*SIM)
    from test_sweeper import configured, wait_finished
    sweeper = configured(server.sweep(), 20)
    stopping = threading.Event()

    def drive(calls):
        while not stopping.is_set():
            for call in calls:
                try:
                    call()
                except Exception:  # noqa: BLE001 - a lost sweeper fails these until connect()
                    pass

    drivers = [threading.Thread(target=drive, args=(calls,), daemon=True) for calls in (
        (sweeper.execute, sweeper.finished, sweeper.read),
        (sweeper.progress, lambda: sweeper.set("samplecount", 20), lambda: sweeper.subscribe(SAMPLE),
         lambda: sweeper.unsubscribe(SAMPLE)))]
    for driver in drivers:
        driver.start()
    end = time.monotonic() + 3
    while time.monotonic() < end:
        peer.command("drop rst all")
        try:
            server.getDouble(RATE)
        except ConnectionError:
            pass
        server.connect()
        time.sleep(0.4)
    stopping.set()
    for driver in drivers:
        driver.join(30)
        assert not driver.is_alive()
    server.connect()
    sweeper.set("samplecount", 5)
    sweeper.subscribe(SAMPLE)
    sweeper.execute()
    wait_finished(sweeper)
    assert SAMPLE in sweeper.read(True)
    assert server.getDouble(RATE) > 0


@both_fronts
def test_a_failed_upload_stays_readable_after_the_loss_that_failed_it(loopback, front, tmp_path):
    """The server closes the connection while it takes the ELF's vector: the upload ends with "elf/status" 1 and
    the status text's last line "Elf upload failed. " followed by the loss, which every read of the module's
    parameters and progress answers after it, while finished() raises the loss."""
    from test_protocols import AWG_DEVICE, PROGRAM
    server, peer = loopback("--sim", "--devices", f"{AWG_DEVICE}:KVTEN")
    peer.command(f"awg {AWG_DEVICE} option=on")
    awg = server.awgModule()
    awg.set("directory", str(tmp_path))
    awg.set("device", AWG_DEVICE)
    awg.execute()
    request = "setVectorRequest" if front == "binmsg" else "setValue"
    peer.command(f"fault any request={request} close")
    awg.set("compiler/sourcestring", PROGRAM)
    wait_for(lambda: awg.getInt("elf/status") == 1, "the upload did not fail")
    for _ in range(3):
        status = awg.getString("compiler/statusstring")
        assert awg.getInt("elf/status") == 1
        assert 0 <= awg.progress()[0] < 1
    last = status.splitlines()[-1]
    assert last.startswith("Elf upload failed. "), status
    wait_for(lambda: raises_loss(awg.finished), "the module did not take the loss")
    with pytest.raises(ConnectionError) as caught:
        awg.finished()
    assert last == "Elf upload failed. " + str(caught.value)
    assert awg.getString("compiler/statusstring") == status
    server.connect()
    # Connected again, the module is as a new one: it compiles and uploads once executed.
    awg.execute()
    awg.set("compiler/sourcestring", PROGRAM)
    wait_for(lambda: awg.getInt("elf/status") == 0, "the upload after connect() did not succeed")


@both_fronts
def test_a_module_that_disconnect_ends_under_a_call_says_so(loopback):
    """Six threads make sweepers, set them up, execute them, ask finished() and drop them, while the session
    disconnects and connects again every 200 ms: every call that fails says that the session's disconnect() ended
    its module."""
    server, peer = loopback(*SIM)
    stopping = threading.Event()
    failures = []

    def churn():
        from test_sweeper import configured
        while not stopping.is_set():
            try:
                sweeper = server.sweep()
            except Exception:  # noqa: BLE001 - no module is made while the session is disconnected
                continue
            try:
                configured(sweeper, 5)
                sweeper.execute()
                for _ in range(5):
                    sweeper.finished()
            except Exception as error:  # noqa: BLE001 - the test reads every failure below
                failures.append(f"{type(error).__name__}: {error}")
            del sweeper

    threads = [threading.Thread(target=churn, daemon=True) for _ in range(6)]
    for thread in threads:
        thread.start()
    end = time.monotonic() + 4
    while time.monotonic() < end:
        time.sleep(0.2)
        server.disconnect()
        time.sleep(0.05)
        server.connect()
    stopping.set()
    for thread in threads:
        thread.join(60)
        assert not thread.is_alive()
    assert failures, "no call met a disconnect()"
    ended = "This sweep module was ended by the session's disconnect()"
    assert [failure for failure in failures if ended not in failure] == []
