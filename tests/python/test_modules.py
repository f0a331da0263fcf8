"""ModuleBase and the module classes: factories, the life of a module object, its parameters and listings.
The kit wraps a save engine of the server's session as a ModuleBase."""
import gc
import threading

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
    with pytest.raises(errors.CoreError, match="^Illegal handle.$"):
        engine.execute()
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
