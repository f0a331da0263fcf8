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


def module_set_up(server, factory, settings):
    """A module of the server's factory, with the settings set in order."""
    module = getattr(server, factory)()
    for name, setting in settings.items():
        module.set(name, setting)
    return module


@pytest.mark.parametrize("case", REFUSED_SETS)
def test_a_value_a_module_cannot_take_is_refused_by_its_set_not_by_the_next_call(two_instruments, case):
    factory, before, parameter, value, kind, text = REFUSED_SETS[case]
    module = module_set_up(two_instruments, factory, before)
    kept = repr(module.get(parameter, True))
    with pytest.raises(kind) as caught:
        module.set(parameter, value)
    # Over Cap'n Proto the orchestrator's answer about a device it has no kernel for comes first (test_error_texts).
    assert str(caught.value).removeprefix("No kernel serves device dev9999. ").startswith(text), str(caught.value)
    # Told once, by the set: the calls after it work on the value the parameter kept.
    assert repr(module.get(parameter, True)) == kept
    assert module.get("*", True)
    module.clear()


UNKNOWN = 'Could not find any node that matches path "samplcount" [vx:api:16387]'
# Every call that names a parameter, with a misspelt name.
UNKNOWN_CALLS = {
    "set an int": lambda module: module.set("samplcount", 5),
    "set a float": lambda module: module.set("samplcount", 5.0),
    "set a text": lambda module: module.set("samplcount", "5"),
    "set a complex": lambda module: module.set("samplcount", 1 + 2j),
    "set a vector": lambda module: module.set("samplcount", np.array([1.0, 2.0])),
    "set a list of pairs": lambda module: module.set([("samplcount", 5)]),
    "get": lambda module: module.get("samplcount"),
    "get flat": lambda module: module.get("samplcount", True),
    "getInt": lambda module: module.getInt("samplcount"),
    "getDouble": lambda module: module.getDouble("samplcount"),
    "getString": lambda module: module.getString("samplcount"),
}
# (module factory, sets made before)
UNKNOWN_MODULES = {
    "fresh sweeper": ("sweep", {}),
    "sweeper with its device": ("sweep", {"device": "dev1234"}),
    "acquisition": ("dataAcquisitionModule", {}),
    "scope": ("scopeModule", {}),
    "device settings": ("deviceSettings", {}),
}


@pytest.mark.parametrize("module_case", UNKNOWN_MODULES)
def test_an_unknown_parameter_is_not_found_by_every_call_that_names_it(two_instruments, module_case):
    factory, before = UNKNOWN_MODULES[module_case]
    module = module_set_up(two_instruments, factory, before)
    for call_case, call in UNKNOWN_CALLS.items():
        with pytest.raises(errors.NotFoundError) as caught:
            call(module)
        assert str(caught.value) == UNKNOWN, (call_case, str(caught.value))
    # A pattern that matches nothing is no mistake, and the module took no harm.
    if before or factory != "sweep":
        assert module.get("nosuchbranch/*", True) == {}
        assert module.get("*", True)
    module.clear()


def test_a_fresh_sweeper_names_its_device_as_what_comes_first(two_instruments):
    """Before "device" is set a sweeper answers a name it has with what is missing, one it lacks as not found."""
    sweeper = two_instruments.sweep()
    device_first = ("Device has not been set. The parameter 'device' must be set to a device ID in order for the "
                    "sweeper module to work.")
    for call in (lambda: sweeper.set("samplecount", 5), lambda: sweeper.getInt("samplecount"),
                 lambda: sweeper.get("*", True)):
        with pytest.raises(errors.CoreError) as caught:
            call()
        assert type(caught.value) is errors.CoreError and str(caught.value) == device_first
    sweeper.set("device", "dev1234")
    sweeper.set("samplecount", 5)
    assert sweeper.getInt("samplecount") == 5
    sweeper.clear()


# A set whose refusal only the module thread can judge raises at the next call that can raise; repr(), which cannot,
# leaves it there. (module factory, sets made, the class and the start of the refusal, the device repr() shows)
HELD_REFUSALS = {
    "an AWG core the instrument lacks": (
        "awgModule", {"device": "dev2345", "index": 9}, errors.NotFoundError,
        "The instrument dev2345 (KVTEN) has no AWG core 9; it has 1 (core 0).", "dev2345"),
    "a timeline on a family it does not serve": (
        "timelineModule", {"device": "dev1234"}, errors.CoreError,
        "Error while setting the device: No AWG constants are implemented for device family 'RMD'. The timeline "
        "module serves instruments of the KVT, BLQ, DXR and HWMOCK families; the AWG core of an instrument of "
        "another family is programmed with the AWG module or compile_tarv.", None),
}


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
@pytest.mark.parametrize("case", HELD_REFUSALS)
def test_repr_leaves_a_sets_refusal_to_the_next_call_that_raises(front, case):
    from conftest import Peer
    factory, settings, kind, text, device = HELD_REFUSALS[case]
    peer = Peer("--front", front, "--sim", "--devices", "dev1234:RMDEN,dev2345:KVTEN")
    peer.command("awg dev2345 option=on")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    try:
        module = module_set_up(server, factory, settings)
        # Once the module thread applied the sets, as a notebook shows the module while the user reads.
        time.sleep(0.5)
        shown = repr(module)
        assert shown.startswith("<" + type(module).__name__), shown
        if device is not None:
            assert shown == f"<{type(module).__name__} device {device}>"
        assert repr(module) == shown and str(module) == shown
        with pytest.raises(kind) as caught:
            module.getString("device")
        assert type(caught.value) is kind and str(caught.value).startswith(text), str(caught.value)
        # Raised once.
        module.getString("device")
        module.clear()
    finally:
        del server
        peer.close()


@pytest.mark.parametrize("factory, device_set", [("sweep", "dev1234"), ("dataAcquisitionModule", "dev1234"),
                                                  ("timelineModule", "dev2345"), ("awgModule", "dev2345")])
def test_repr_of_a_fresh_module_says_its_device_is_not_set(two_instruments, factory, device_set):
    """Every module with a device says so before it has one, a sweeper too (whose gets are refused until then), and
    shows the device at once after its set."""
    module = getattr(two_instruments, factory)()
    name = type(module).__name__
    assert repr(module) == f"<{name} device not set>"
    module.set("device", device_set)
    assert repr(module) == f"<{name} device {device_set}>"
    module.clear()


# A module's parameter got as the wrong type is refused as the session refuses a node got so.
WRONG_GETTER = "Node {} cannot be read as {}: it holds {}. [vx:api:32796]"
TEXT = "bytes or text, which getByte and getString read"
NUMBER = "a number, which getDouble and getInt read"
# (module factory, sets made before, getter, parameter, what the getter reads, what the text says it holds)
WRONG_GETTERS = {
    "sweeper device as a double": ("sweep", {"device": "dev1234"}, "getDouble", "device", "a number", TEXT),
    "sweeper device as an int": ("sweep", {"device": "dev1234"}, "getInt", "device", "a number", TEXT),
    "sweeper start as text": ("sweep", {"device": "dev1234"}, "getString", "start", "bytes or text", NUMBER),
    "acquisition count as text": ("dataAcquisitionModule", {}, "getString", "/count", "bytes or text", NUMBER),
}


@pytest.mark.parametrize("case", WRONG_GETTERS)
def test_a_getter_that_cannot_read_a_parameter_names_it_and_what_reads_it(two_instruments, case):
    factory, before, getter, parameter, reads, holds = WRONG_GETTERS[case]
    module = module_set_up(two_instruments, factory, before)
    with pytest.raises(errors.InvalidArgumentError) as caught:
        getattr(module, getter)(parameter)
    assert str(caught.value) == WRONG_GETTER.format(parameter, reads, holds)
    module.clear()


SWEEP_RANGE = ": a frequency sweep stays within the device's range, 0 to 600000000 Hz, and starts below its stop"
# All buffers but the one being filled: at most 1000000 frames and two more, 3 buffers as it starts.
DAQ_SPAN = ": a recording spans at most {} buffers of 0.2 s"
DAQ_COLUMNS = ": a grid has at least 2 columns, except for the burst trigger"
# (module factory, sets made before, the set, the value stored, the warnings on the standard error stream). The
# warning of the set parameter comes once the module has moved it as far as it does, and names what it holds;
# one of another parameter that the module moved on the way comes before it. A module's own sentence of the move
# goes first in the one warning, never in a second.
STORED_OTHERWISE = {
    "sweeper start beyond the device": (
        "sweep", {"device": "dev1234"}, ("start", 1e30), 599999999.99,
        ["Module parameter /stop moved from 1000000 to 600000000" + SWEEP_RANGE,
         "Module parameter /start clamped from 1e+30 to 599999999.99" + SWEEP_RANGE]),
    "sweeper stop below the device": (
        "sweep", {"device": "dev1234"}, ("stop", -1e30), 0.01,
        ["Module parameter /start moved from 1000 to 0" + SWEEP_RANGE,
         "Module parameter /stop clamped from -1e+30 to 0.01" + SWEEP_RANGE]),
    "sweeper settling inaccuracy above its limit": (
        "sweep", {"device": "dev1234"}, ("settling/inaccuracy", 5.0), 0.1,
        ["Module parameter /settling/inaccuracy clamped from 5 to 0.1"]),
    "acquisition duration beyond its buffers": (
        "dataAcquisitionModule", {"device": "dev1234"}, ("duration", 1e9), 200000.2,
        ["Module parameter /duration clamped from 1000000000 to 200000.2" + DAQ_SPAN.format(1000001)]),
    "acquisition delay beyond its buffers": (
        "dataAcquisitionModule", {"device": "dev1234"}, ("delay", -1e9), -0.4,
        ["Module parameter /delay clamped from -1000000000 to -0.4" + DAQ_SPAN.format(2)]),
    "acquisition duration within its buffers": (
        "dataAcquisitionModule", {"device": "dev1234"}, ("duration", 3600.0), 3600.0, []),
    # Below the limit of 1 and then raised by the module.
    "acquisition columns below their limit": (
        "dataAcquisitionModule", {"device": "dev1234"}, ("grid/cols", 0), 2,
        ["Module parameter /grid/cols clamped from 0 to 2" + DAQ_COLUMNS]),
    "acquisition columns within their limit": (
        "dataAcquisitionModule", {"device": "dev1234"}, ("grid/cols", 1), 2,
        ["Module parameter /grid/cols clamped from 1 to 2" + DAQ_COLUMNS]),
    "acquisition burst columns": (
        "dataAcquisitionModule", {"device": "dev1234", "type": "burst_trigger"}, ("grid/cols", 1), 1, []),
    # Below the limit of 0 s and then raised to a time base (1/60 us) for each of the 512 columns.
    "acquisition duration below zero": (
        "dataAcquisitionModule", {"device": "dev1234"}, ("duration", -1.0), 512 / 60e6,
        [f"Duration must not be smaller or equal to zero and must be at least the device time base times the "
         f"number of grid columns. Will change it to {512 / 60e6!r}. "
         f"Module parameter /duration clamped from -1 to {512 / 60e6!r}: a recording lasts at least one device "
         f"time base ({1 / 60e6!r} s) per grid column (512)"]),
    # Beyond the 64-bit range: the warning names the value the 32-bit count holds, not the 64-bit one.
    "acquisition repetitions beyond a 32-bit count": (
        "dataAcquisitionModule", {"device": "dev1234"}, ("grid/repetitions", 1e30), 2147483647,
        ["Module parameter /grid/repetitions truncated from 1e+30 to 2147483647"]),
    "acquisition count of zero": (
        "dataAcquisitionModule", {}, ("count", 0), 1,
        ["Module parameter /count clamped from 0 to 1: an acquisition counts at least 1 grid (an endless data "
         "streaming recording, of duration 0, sets its inner acquisition's count to 0 and records on all the same)"]),
    # A binding to a narrower variable of the module keeps its value without a word, as the docs list them.
    "recorder count below zero": ("record", {}, ("0/count", -1), 0, []),
    "recorder history below zero": ("record", {}, ("historylength", -1), 0, []),
    "scope history below zero": ("scopeModule", {}, ("historylength", -1), 0, []),
    "zoom FFT loops below zero": ("zoomFFT", {}, ("loopcount", -1), 0, []),
    "zoom FFT overlap below zero": ("zoomFFT", {}, ("overlap", -1.0), 0.0, []),
    "zoom FFT overlap far above one": ("zoomFFT", {}, ("overlap", 1e30), 0.99, []),
    "recorder buffer below its least": (
        "record", {}, ("trigger/buffersize", -1.0), 0.1,
        ["Module parameter /buffersize clamped from -1 to 0.1: a recording buffer holds at least 0.1 s"]),
    "recorder duration of zero": (
        "record", {}, ("trigger/0/duration", 0.0), 1e-6,
        ["Duration must not be smaller or equal zero. Will change it to 1 us. "
         "Module parameter /0/duration clamped from 0 to 1e-06: a recording lasts longer than 0 s"]),
}


@pytest.mark.parametrize("case", STORED_OTHERWISE)
def test_a_number_stored_other_than_set_is_told_with_the_value_held(two_instruments, capfd, case):
    factory, before, (parameter, value), stored, warnings = STORED_OTHERWISE[case]
    module = module_set_up(two_instruments, factory, before)
    capfd.readouterr()
    module.set(parameter, value)
    assert module.getDouble(parameter) == pytest.approx(stored, rel=1e-12)
    # The module parameters' warnings, and any of the duration's own apart from them (the sweeper's own of a move
    # are told apart from its parameters').
    told = [line for line in capfd.readouterr().err.splitlines()
            if line.startswith("Warning: Module parameter") or line.startswith("Warning: Duration")]
    assert told == ["Warning: " + text for text in warnings]
    module.clear()


NAN_REFUSAL = "Module parameter /{} cannot take NaN. The value is not changed."
# (module factory, sets made before, the parameter): NaN means nothing to any of them.
NAN_REFUSED = {
    "sweeper start": ("sweep", {"device": "dev1234"}, "start"),
    "sweeper stop": ("sweep", {"device": "dev1234"}, "stop"),
    "sweeper bandwidth": ("sweep", {"device": "dev1234"}, "bandwidth"),
    "sweeper settling time": ("sweep", {"device": "dev1234"}, "settling/time"),
    "sweeper averaging time constants": ("sweep", {"device": "dev1234"}, "averaging/tc"),
    "acquisition duration": ("dataAcquisitionModule", {"device": "dev1234"}, "duration"),
    "acquisition level": ("dataAcquisitionModule", {}, "level"),
    "an integer, as before": ("sweep", {"device": "dev1234"}, "samplecount"),
}


@pytest.mark.parametrize("case", NAN_REFUSED)
def test_nan_is_refused_by_a_number_parameter_with_a_warning(two_instruments, capfd, case):
    factory, before, parameter = NAN_REFUSED[case]
    module = module_set_up(two_instruments, factory, before)
    kept = module.getDouble(parameter)
    capfd.readouterr()
    module.set(parameter, float("nan"))
    assert module.getDouble(parameter) == kept
    told = [line for line in capfd.readouterr().err.splitlines() if line.startswith("Warning: ")]
    text = NAN_REFUSAL.format(parameter)
    if parameter == "samplecount":
        text = text.replace(" cannot", " is an integer and cannot")
    assert told == ["Warning: " + text]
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


# The calls of a module object, each as a module whose session ended it meets it; the set is refused in the words
# of a parameter set with an unknown handle.
ENDED_CALLS = {
    "set": lambda module: module.set("grid/cols", 100),
    "getInt": lambda module: module.getInt("grid/cols"),
    "finished": lambda module: module.finished(),
    "progress": lambda module: module.progress(),
    "execute": lambda module: module.execute(),
    "read": lambda module: module.read(),
    "subscribe": lambda module: module.subscribe("/dev1234/demods/0/sample.x"),
}
NO_MODULE = "No module found for the handle specified."
SET_REFUSED = "Illegal module handle encountered in attempt to set parameter 'grid/cols'."


def ended_refusal(call):
    return SET_REFUSED if call == "set" else NO_MODULE


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
def test_a_module_that_the_sessions_disconnect_ended_says_so_also_after_connect(front):
    """Every call of a module that disconnect() ended is refused by the refusal of an unknown handle, followed by
    what ended the module and how to go on, in one class and code, before and after connect()."""
    from conftest import Peer
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        daq = server.dataAcquisitionModule()
        server.disconnect()
        why = (" This dataAcquisitionModule module was ended by the session's disconnect(), which ends every module "
               "of the session: make a new one with dataAcquisitionModule() once connect() has connected the session "
               "again to go on.")
        for connected in (False, True):
            for name, call in ENDED_CALLS.items():
                with pytest.raises(errors.CoreError) as caught:
                    call(daq)
                assert (name, str(caught.value)) == (name, ended_refusal(name) + why)
                assert type(caught.value) is errors.CoreError and caught.value.code == 0x8000
            if not connected:
                server.connect()
        assert server.getDouble("/dev1234/demods/0/rate") > 0
        del daq, server
    finally:
        peer.close()


def test_calls_that_another_threads_clear_meets_say_the_module_was_cleared(peer):
    """Threads call a module while another clears it: a call the clear ends under it, and every call after it,
    is refused in one class, each text naming the clear (the object's own words once its clear() returned)."""
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    why = " This dataAcquisitionModule module was ended by clear()"
    cleared = ("This DataAcquisitionModule was cleared: clear() ended its module, which takes no more calls; make a "
               "new one with vxDAQServer.dataAcquisitionModule() to go on.")
    refusals = []
    for _ in range(8):
        daq = server.dataAcquisitionModule()
        started = threading.Barrier(4)

        def hammer(name):
            started.wait()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    ENDED_CALLS[name](daq)
                except errors.CoreError as error:
                    refusals.append((name, type(error), str(error)))
                    return

        threads = [threading.Thread(target=hammer, args=(name,)) for name in ("set", "getInt", "finished")]
        for thread in threads:
            thread.start()
        started.wait()
        time.sleep(0.005)
        daq.clear()
        for thread in threads:
            thread.join(30)
            assert not thread.is_alive()
    assert len(refusals) == 24
    for name, kind, text in refusals:
        assert kind is errors.CoreError, (name, text)
        assert text == cleared or (text.startswith(ended_refusal(name) + why) and text.endswith(
            ": make a new one with dataAcquisitionModule() to go on.")), (name, text)
