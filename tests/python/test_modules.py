"""ModuleBase and the module classes: factories, the life of a module object, its parameters and listings.
The kit wraps a save engine of the server's session as a ModuleBase."""
import contextlib
import gc
import threading
import time

import numpy as np
import pytest

import oxmira.core as core
from oxmira.core import errors

FACTORIES = ["sweep", "zoomFFT", "record", "pidAdvisor", "precompensationAdvisor", "deviceSettings", "awgModule",
             "impedanceModule", "multiDeviceSyncModule", "scopeModule", "dataAcquisitionModule",
             "quantumAnalyzerModule", "timelineModule", "dataStreamingModule"]
SERVER_REMOVED = "Main oxmira.core interface was removed. Calls to module are illegal."


def test_factories_exist_and_make_their_modules(server):
    for name in FACTORIES:
        assert callable(getattr(server, name))
    assert "Creates a SweeperModule object" in core.vxDAQServer.sweep.__doc__
    assert "Creates a RecorderModule object" in core.vxDAQServer.record.__doc__
    assert not hasattr(server, "pllAdvisor") and not hasattr(server, "saveEngine")
    for name, kind in (("awgModule", core.AwgModule), ("timelineModule", core.TimelineModule)):
        module = getattr(server, name)()
        assert isinstance(module, kind)
        module.clear()


def test_module_parameters_and_results(server, testkit):
    engine = testkit.make_save_engine(server)
    assert isinstance(engine, core.ModuleBase)
    progress = engine.progress()
    assert progress.shape == (1,) and progress.dtype == np.float64 and 0 <= progress[0] <= 1
    assert isinstance(engine.finished(), bool)
    assert isinstance(engine.getInt("/savedbytes"), int)
    assert engine.getString("/directory") == engine.getStringUnicode("/directory")
    # The save engine's parameters are read-only: the module refuses the set.
    with pytest.raises(errors.CoreError, match="read-only"):
        engine.set("/fileformat", 1)
    with pytest.raises(errors.CoreError, match="read-only"):
        engine.set([("/fileformat", 1)])
    # Every item is converted before any is applied: the conversion error comes before the refusal.
    with pytest.raises(errors.CoreError, match='^Path "/fileformat" does not support values of type list: '):
        engine.set([("/fileformat", 0), ("/fileformat", [1])])
    with pytest.raises(errors.CoreError, match="Cannot convert Python object 2 to a node path."):
        engine.subscribe(["/dev1234/demods/0/sample", 2])
    names = engine.listNodes("*")
    assert any("savedbytes" in n for n in names)
    assert isinstance(engine.listNodesJSON("*"), str)
    with pytest.raises(TypeError, match="listNodes\\(\\) takes 1 optional positional arguments but more"):
        engine.listNodes("*", 0, 1)
    with pytest.raises(TypeError, match="got an unexpected flag 'recursive'"):
        engine.listNodesJSON("*", recursive=True)
    assert isinstance(engine.read(), dict) and isinstance(engine.get("*", True), dict)
    assert engine.help() is None


def test_clear_and_orphaned_module(peer, testkit):
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    engine = testkit.make_save_engine(server)
    engine.clear()
    engine.clear()
    with pytest.raises(errors.CoreError) as caught:
        engine.execute()
    assert str(caught.value) == ("This module was cleared: clear() ended its module, which takes no more calls; make a "
                                 "new one to go on.")
    other = testkit.make_save_engine(server)
    del server
    gc.collect()
    for call in (other.progress, other.clear, lambda: other.set("/fileformat", 1)):
        with pytest.raises(errors.CoreError) as caught:
            call()
        assert str(caught.value) == SERVER_REMOVED and caught.value.code == 0x8000
    del other


def test_dropping_a_module_object_ends_its_module(server, testkit):
    engine = testkit.make_save_engine(server)
    before = len(server.listNodes("/"))  # the server stays usable
    del engine
    gc.collect()
    assert len(server.listNodes("/")) == before


def test_module_sets_race_clear_and_server_drop(peer, testkit):
    # Sets run without the interpreter lock; clear and the server's end on other threads never free what they
    # use (the sets may fail, never crash).
    for round in range(5):
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        engine = testkit.make_save_engine(server)
        failures = []

        def hammer():
            for i in range(200):
                try:
                    engine.set("/fileformat", i % 2)
                except errors.CoreError as e:
                    failures.append(e)

        threads = [threading.Thread(target=hammer) for _ in range(4)]
        for t in threads:
            t.start()
        if round % 2:
            engine.clear()
        del server
        gc.collect()
        for t in threads:
            t.join(timeout=60)
            assert not t.is_alive()


@pytest.fixture
def instruments():
    """A session on a peer with a simulated lock-in amplifier (dev1234) and an instrument without the AWG option
    (dev2345)."""
    from conftest import Peer
    peer = Peer("--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN,dev2345:KVTEN")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield server
    del server
    peer.close()


# (module factory, parameters set before, the parameter, the value of the wrong kind)
WRONG_KINDS = {
    "sweeper device": ("sweep", {"device": "dev1234"}, "device", 1234),
    "awg device": ("awgModule", {"directory": None}, "device", 2345),
    "daq trigger node": ("dataAcquisitionModule", {}, "triggernode", 7),
    "daq trigger node as a number": ("dataAcquisitionModule", {}, "triggernode", 7.5),
}


@pytest.mark.parametrize("case", WRONG_KINDS)
def test_a_value_of_a_kind_the_parameter_does_not_take_is_refused_by_its_set(instruments, tmp_path, case):
    factory, before, parameter, value = WRONG_KINDS[case]
    module = getattr(instruments, factory)()
    for name, setting in before.items():
        module.set(name, str(tmp_path) if name == "directory" else setting)
    kept = module.getString(parameter)
    kind = "Integer" if isinstance(value, int) else "Double"
    with pytest.raises(errors.CoreError) as caught:
        module.set(parameter, value)
    assert str(caught.value) == (f"Cannot set a {kind} to a String module parameter for the node /{parameter} "
                                 f"(the value given: {value}).")
    # The refused set is told once, by itself: the calls after it work on the value the parameter kept.
    assert module.getString(parameter) == kept
    module.set(parameter, kept)
    module.clear()


def test_wrong_input_to_a_module_is_told_in_the_users_words(instruments):
    """Each refusal names what the user wrote and what would be right, in the class it had."""
    sweeper = instruments.sweep()
    with pytest.raises(errors.NotFoundError) as caught:
        sweeper.set("device", "dev9999")
    assert str(caught.value).startswith('The device dev9999 of the sweep module is not on the data server, which '
                                        'has dev1234, dev2345: set "device" to a device the server has.')
    sweeper.set("device", "dev1234")
    with pytest.raises(errors.InvalidKeywordError) as caught:
        sweeper.set("samplecount", "many")
    assert str(caught.value).startswith('Keyword "many" could not be resolved for the sweep module\'s parameter '
                                        'samplecount, which takes an integer.')
    with pytest.raises(errors.InvalidKeywordError) as caught:
        sweeper.set("xmapping", "lin")
    assert str(caught.value).startswith('Keyword "lin" could not be resolved for the sweep module\'s parameter '
                                        'xmapping, which takes an integer or one of the keywords "linear", "log".')
    sweeper.set("xmapping", "log")
    assert sweeper.getInt("xmapping") == 1
    sweeper.clear()
    for call in (sweeper.execute, lambda: sweeper.getInt("samplecount"), lambda: sweeper.set("samplecount", 5)):
        with pytest.raises(errors.CoreError) as caught:
            call()
        assert str(caught.value) == ("This SweeperModule was cleared: clear() ended its module, which takes no more "
                                     "calls; make a new one with vxDAQServer.sweep() to go on.")
        assert caught.value.code == 0x8000


@pytest.fixture(scope="module", params=["binmsg", "orch-capnp"])
def two_instruments(request):
    """A session on a peer with a simulated lock-in amplifier (dev1234) and an instrument of another family
    (dev2345), on either front."""
    from conftest import Peer
    peer = Peer("--front", request.param, "--sim", "--devices", "dev1234:RMDEN,dev2345:KVTEN")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield server
    del server
    peer.close()


NOT_ON_SERVER = ' module is not on the data server, which has dev1234, dev2345: set "device" to a device the server has.'
# (module factory, sets made before, the parameter, the refused value, the class, the refusal's text)
REFUSED_SETS = {
    "scope weight of the uniform method": (
        "scopeModule", {}, "averager/weight", 1, errors.CoreError,
        'Setting the "/averager/weight" node has no effect when using the uniform averaging method. First, change '
        'the averaging method to exponential by setting the node "/averager/method" to 0'),
    "zoom FFT window": ("zoomFFT", {}, "window", 5, errors.CoreError, "Unknown window type 5 for zoom FFT."),
    "zoom FFT device": ("zoomFFT", {}, "device", "x y", errors.CoreError, "Device serial 'x y' is ill formed"),
    "acquisition device not on the server": (
        "dataAcquisitionModule", {}, "device", "dev9999", errors.NotFoundError,
        "The device dev9999 of the dataAcquisitionModule" + NOT_ON_SERVER),
    "acquisition trigger node": (
        "dataAcquisitionModule", {"device": "dev1234"}, "triggernode", "demods/0/sample.r", errors.CoreError,
        "The parameter 'trigger/triggernode' must be an absolute path."),
    "streaming file format": (
        "dataStreamingModule", {}, "save/fileformat", 2, errors.CoreError,
        "File format 2 not supported by Streaming Module."),
    "recorder bandwidth": (
        "record", {}, "trigger/0/bandwidth", float("nan"), errors.CoreError,
        "The parameter 'trigger/0/bandwidth' must be a number."),
    "sweeper device not on the server": (
        "sweep", {"device": "dev1234"}, "device", "dev9999", errors.NotFoundError,
        "The device dev9999 of the sweep" + NOT_ON_SERVER),
    "sweeper device of another family": (
        "sweep", {"device": "dev1234"}, "device", "dev2345", errors.CoreError,
        "The sweep does not support changing the set of device families from {RMD} to {KVT}."),
    "sweeper grid node": (
        "sweep", {"device": "dev1234"}, "gridnode", "x y", errors.NotFoundError,
        'Could not find any node that matches path "x y"'),
    "device settings device": (
        "deviceSettings", {}, "device", "dev12x", errors.CoreError,
        "One or more device serials in device list 'dev12x' is ill formed"),
    "PID advisor device": (
        "pidAdvisor", {}, "device", "dev9999", errors.NotFoundError, "The device dev9999 of the pidAdvisor"),
    "impedance device none": (
        "impedanceModule", {"device": "dev1234"}, "device", "", errors.CoreError, "Device serial '' is ill formed"),
    "timeline device": (
        "timelineModule", {}, "device", "dev12a", errors.CoreError,
        "Error while setting the device: Ill-formed device serial: dev12a"),
    "timeline document without a device": (
        "timelineModule", {}, "sequence/sourcestring", "{}", errors.CoreError,
        "Error while parsing or uploading a source string: The device node must be set first."),
}


@pytest.mark.parametrize("case", REFUSED_SETS)
def test_a_value_a_module_cannot_take_is_refused_by_its_set_not_by_the_next_call(two_instruments, case):
    factory, before, parameter, value, kind, text = REFUSED_SETS[case]
    module = getattr(two_instruments, factory)()
    for name, setting in before.items():
        module.set(name, setting)
    kept = repr(module.get(parameter, True))
    with pytest.raises(kind) as caught:
        module.set(parameter, value)
    assert str(caught.value).startswith(text), str(caught.value)
    # Told once, by the set: the calls after it work on the value the parameter kept.
    assert repr(module.get(parameter, True)) == kept
    assert module.get("*", True)
    module.clear()


def running_sweep(server, points):
    from test_sweeper import configured
    sweeper = configured(server.sweep(), points)
    sweeper.execute()
    return sweeper


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
def test_a_module_that_loses_its_server_raises_the_connection_error_until_it_reconnects(front):
    """The connection goes while a sweep runs and a second thread's get meets the loss: finished(), read() and
    execute() raise the same ConnectionError as the session's own calls, every time (one `except
    ConnectionError` serves both, and a script that retries is told again, not left waiting); once the session
    connects again, execute() runs the sweep to its end."""
    from conftest import Peer
    peer = Peer("--front", front, "--sim", "--devices", "dev1234:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        sweeper = running_sweep(server, 1000)
        assert not sweeper.finished()
        got = {}

        def get():
            try:
                got["value"] = server.getDouble("/dev1234/demods/0/rate")
            except Exception as error:  # noqa: BLE001 - the test reads its kind below
                got["error"] = error

        peer.command("fault any request=getValueRequest stall count=always" if front == "binmsg"
                     else "fault dev1234 request=getValue stall count=always")
        getter = threading.Thread(target=get)
        getter.start()
        time.sleep(0.3)
        peer.command("drop all")
        getter.join(20)
        assert isinstance(got.get("error"), ConnectionError), got
        peer.command("unfault all")
        deadline = time.monotonic() + 20
        with pytest.raises(errors.ConnectionError):
            while time.monotonic() < deadline:
                sweeper.finished()
                time.sleep(0.02)
        for _ in range(3):
            for call in (sweeper.finished, sweeper.read, sweeper.execute):
                with pytest.raises(errors.ConnectionError) as caught:
                    call()
                assert isinstance(caught.value, ConnectionError), caught.value
        server.connect()
        from test_sweeper import wait_finished
        sweeper.set("samplecount", 5)
        sweeper.execute()
        wait_finished(sweeper)
        assert "/dev1234/demods/0/sample" in sweeper.read(True)
        sweeper.clear()
        del sweeper, server
    finally:
        peer.close()


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
def test_a_modules_state_answers_at_once_beside_another_threads_call_to_a_stopped_server(front):
    """The server stops (SIGSTOP) while a sweep runs, and a second thread's get waits for it: the module's
    finished(), progress() and gets ask the module, not the server's session, and answer while that get still
    waits."""
    import signal
    from conftest import Peer
    peer = Peer("--front", front, "--sim", "--devices", "dev1234:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        sweeper = running_sweep(server, 600)
        os_kill = __import__("os").kill
        os_kill(peer.process.pid, signal.SIGSTOP)
        try:
            getter = threading.Thread(target=lambda: server.getDouble("/dev1234/demods/0/rate"), daemon=True)
            getter.start()
            time.sleep(0.2)
            assert sweeper.finished() is False
            assert 0 <= sweeper.progress()[0] < 1
            assert sweeper.getInt("samplecount") == 600
            assert getter.is_alive(), "the other thread's get did not wait for the stopped server"
        finally:
            os_kill(peer.process.pid, signal.SIGCONT)
        getter.join(30)
        sweeper.clear()
        del sweeper, server
    finally:
        peer.close()
