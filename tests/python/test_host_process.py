"""The host interpreter: daemon threads inside native calls when the interpreter exits, and Ctrl-C during
blocking calls. Each case runs in a child interpreter against the loopback data server."""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import PYTHON_DIR, TESTKIT_DIR, run_python

_here = os.path.dirname(os.path.abspath(__file__))

# What a daemon thread repeats until the interpreter ends it; `s` is a connected server with a streaming
# subscription, `core` the package.
EXIT_CALLS = {
    "poll": "s.poll(0.01, 10)",
    "pollEvent": "idle.pollEvent(20)",
    "sync": "s.sync()",
    "module": "engine.progress()",
    "discovery": "discovery.find('myhost:8005')",
    "tracing": "tracing.force_flush()",
}


@pytest.mark.parametrize("kind", sorted(EXIT_CALLS))
def test_interpreter_exit_while_daemon_threads_are_in_native_calls(kind):
    result = run_python(f"""
        import sys, threading, time, types
        import oxmira.core as core
        import _core_testkit
        from conftest import Peer

        peer = Peer("--front", "binmsg", "--devices", "dev1234")
        s = core.vxDAQServer("127.0.0.1", peer.port, 6)
        s.setDouble("/dev1234/demods/0/rate", 100000)
        s.subscribe("/dev1234/demods/0/sample")
        idle = core.vxDAQServer("127.0.0.1", peer.port, 6)
        engine = _core_testkit.make_save_engine(s)
        discovery = core.vxDiscovery(timeout=0.01)
        tracing = core._core._tracing
        tracing.configure({{}}, tracing.BatchSpanProcessor(tracing.OstreamExporter(), 16, 1, 16))

        def repeat():
            while True:
                {EXIT_CALLS[kind]}

        for _ in range(3):
            threading.Thread(target=repeat, daemon=True).start()
        time.sleep(0.3)
        print("buffered before exit")

        # Printed while the interpreter finalizes, after the threads' calls began to come back.
        class LatePrint:
            def __del__(self, write=print):
                write("printed during finalization")
        late = types.ModuleType("late_print")
        late.keep = LatePrint()
        sys.modules["late_print"] = late
        del late
    """, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "terminate called" not in result.stderr
    assert result.stdout.splitlines() == ["buffered before exit", "printed during finalization"]


def _interruptible_child():
    """A child that announces each blocking call, reports how it ended, and finally whether the server works."""
    code = textwrap.dedent("""
        import signal
        import time
        import oxmira.core as core
        from conftest import Peer

        # A shell that starts a job in the background starts it with SIGINT ignored, and Python then leaves it
        # so: the child takes Ctrl-C as an interactive interpreter does, wherever the suite runs.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        FREQ = "/dev1234/oscs/0/freq"
        SAMPLE = "/dev1234/demods/0/sample"
        peer = Peer("--front", "binmsg", "--devices", "dev1234")
        s = core.vxDAQServer("127.0.0.1", peer.port, 6)

        def case(name, call):
            print("waiting", name, flush=True)
            try:
                call()
            except KeyboardInterrupt:
                print("interrupted", name, flush=True)
            else:
                print("returned", name, flush=True)

        # Nothing subscribed: the wait of 49.7 days sees no data.
        case("pollEvent", lambda: s.pollEvent(2**32 - 1))
        # Streamed samples keep arriving during a poll of ten hours.
        s.setDouble("/dev1234/demods/0/rate", 1000)
        s.subscribe(SAMPLE)
        case("poll", lambda: s.poll(36000.0, 100))
        # Waiting for another thread's call on the same server.
        import threading
        fault = peer.command("fault any path=*oscs/0/freq stall").split()[-1]
        other = threading.Thread(target=lambda: s.getDouble(FREQ))
        other.start()
        time.sleep(0.2)
        case("queued", lambda: s.getInt("/dev1234/sigouts/0/on"))
        peer.command(f"release {fault}")
        other.join()

        s.setDouble(FREQ, 1234.5)
        assert s.getDouble(FREQ) == 1234.5
        data = s.poll(0.2, 50, flat=True)
        assert SAMPLE in data and len(data[SAMPLE]["timestamp"]) > 0
        print("usable", flush=True)
    """)
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join([PYTHON_DIR, TESTKIT_DIR, _here])
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=environment)


def test_ctrl_c_ends_blocking_calls_quickly_and_the_server_stays_usable():
    child = _interruptible_child()
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.split()) for line in child.stdout], daemon=True).start()
    try:
        for name in ("pollEvent", "poll", "queued"):
            assert lines.get(timeout=30) == ["waiting", name]
            # Well inside the call before the signal comes.
            time.sleep(0.3)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            answer = lines.get(timeout=10)
            latency = time.monotonic() - sent
            assert answer == ["interrupted", name]
            assert latency < 0.2, f"{name}: KeyboardInterrupt after {latency:.3f} s"
        assert lines.get(timeout=30) == ["usable"]
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
