"""Hostile calls never end the process: bad types, paths, sizes, NaN, a dead peer, cleared and orphaned
modules, in a process of their own that must exit normally."""
from conftest import run_python


def test_hostile_calls_end_in_python_errors():
    result = run_python("""
        import gc, math
        import numpy as np
        from conftest import Peer
        import oxmira.core as core
        import _core_testkit as kit

        peer = Peer("--front", "binmsg", "--devices", "dev1234")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        calls = [
            lambda: server.getDouble("\\0/dev1234"),
            lambda: server.getDouble("/" * 100000),
            lambda: server.setDouble("/dev1234/oscs/0/freq", float("nan")),
            lambda: server.setDouble("/dev1234/oscs/0/freq", math.inf),
            lambda: server.setInt("/dev1234/sigouts/0/on", 2**70),
            lambda: server.set("/dev1234/sigouts/0/on", 2**70),
            lambda: server.set(object()),
            lambda: server.set([object()]),
            lambda: server.set([("/dev1234/oscs/0/freq", object())]),
            lambda: server.set([(None, 1)]),
            lambda: server.setVector("/dev1234/test/vector", np.zeros(3, dtype=">f8")),
            lambda: server.setVector("/dev1234/test/vector", np.zeros(0)),
            lambda: server.setVector("/dev1234/test/vector", "\\udcff"),
            lambda: server.subscribe(None),
            lambda: server.subscribe([[["deep"]]]),
            lambda: server.poll(1e308, 1),
            lambda: server.poll(0, 2**40),
            lambda: server.get("/dev1234/*", flat=object()),
            lambda: server.get("/dev1234/*", **{"": True}),
            lambda: server.listNodes("/dev1234", -1),
            lambda: server.pollEvent(-5),
            lambda: server.setString("/dev1234/test/string", "\\udcff"),
            lambda: server.getList("/dev1234/*", 2**40),
            lambda: server.connectDevice("dev9999", "1GbE"),
            lambda: server.setDebugLevel(99, "nosink"),
        ]
        engine = kit.make_save_engine(server)
        calls += [
            lambda: engine.set("/fileformat", float("nan")),
            lambda: engine.set([("/fileformat", "\\0text")]),
            lambda: engine.subscribe([1, 2]),
            lambda: engine.listNodes("*", 2**40),
            lambda: engine.save("\\0"),
        ]
        for call in calls:
            try:
                call()
            except (core.errors.CoreError, TypeError, ValueError, OverflowError, RuntimeError, UnicodeError):
                pass
        engine.clear()
        for call in (engine.execute, engine.progress, lambda: engine.set("/fileformat", 1)):
            try:
                call()
            except core.errors.CoreError:
                pass
        orphan = kit.make_save_engine(server)
        peer.close()  # a dead peer
        for call in (lambda: server.getDouble("/dev1234/oscs/0/freq"), lambda: server.poll(0.05, 10),
                     lambda: server.set([("/dev1234/oscs/0/freq", 1.0)]), server.sync, orphan.progress):
            try:
                call()
            except core.errors.CoreError:
                pass
        del server
        gc.collect()
        try:
            orphan.clear()
        except core.errors.CoreError:
            pass
        del orphan
        print("done")
        """)
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stdout.strip().endswith("done")
