"""Several Python threads on one server object: the session serves its callers in the order they came, a
disconnect ends the calls of the other threads instead of waiting behind them, and a vector upload lets the
other threads run. Over binary messages and over Cap'n Proto."""
import json
import threading
import time

import pytest

import oxmira.core as core
from conftest import Peer, run_python

RATE = "/dev1234/demods/0/rate"
SAMPLE = "/dev1234/demods/0/sample"
STALLED = "/dev1234/oscs/0/freq"

# The front a test-peer serves, the peer's port whose requests a fault sees, and the request name of a get.
PROTOCOLS = {
    "binmsg": ("binmsg", "front", "getValueRequest"),
    "capnp": ("orch-capnp", "dev1234", "getValue"),
}


@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_a_get_waits_at_most_for_one_poll_of_another_thread(protocol):
    # On one core the thread that lets the session go used to take it again before the woken getter ran:
    # a get waited for many polls, over Cap'n Proto for all of them. Now each get waits for the poll in
    # progress (and the other getter's get) at most.
    front = PROTOCOLS[protocol][0]
    result = run_python(f"""
        import json, os, threading, time
        os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        import oxmira.core as core
        from conftest import Peer

        peer = Peer("--front", "{front}", "--devices", "dev1234")
        s = core.vxDAQServer("127.0.0.1", peer.port, 6)
        s.subscribe("{SAMPLE}")
        s.getDouble("{RATE}")
        stop = threading.Event()
        polls, gets = [], [[], []]

        def poller():
            while not stop.is_set():
                start = time.monotonic()
                s.poll(0.2, 200)
                polls.append(time.monotonic() - start)

        def getter(times):
            while not stop.is_set():
                start = time.monotonic()
                s.getDouble("{RATE}")
                times.append(time.monotonic() - start)

        threads = [threading.Thread(target=poller)] + [threading.Thread(target=getter, args=(g,)) for g in gets]
        for thread in threads:
            thread.start()
        time.sleep(3)
        stop.set()
        for thread in threads:
            thread.join()
        print(json.dumps({{"polls": polls, "gets": gets}}))
        del s
        peer.close()
    """)
    assert result.returncode == 0, result.stderr
    measured = json.loads(result.stdout.splitlines()[-1])
    longest_poll = max(measured["polls"])
    for times in measured["gets"]:
        assert len(times) >= 5, f"{len(times)} gets in 3 s beside {len(measured['polls'])} polls"
        # One poll and the other getter's get, with a generous margin for a loaded machine.
        assert max(times) < longest_poll + 0.25, (max(times), longest_poll)


class StalledCall:
    """Runs `call` on a thread of its own and keeps how it ended and when."""

    def __init__(self, call):
        self.call = call
        self.outcome = None
        self.ended = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            self.call()
            self.outcome = "returned"
        except Exception as error:  # noqa: BLE001 - the test reads its kind below
            self.outcome = error
        self.ended = time.monotonic()


@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_disconnect_ends_the_calls_in_progress_and_waiting(protocol):
    front, port, request = PROTOCOLS[protocol]
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.subscribe(SAMPLE)
        peer.command(f"fault {port} request={request} path={STALLED} stall count=always")
        stopping = threading.Event()

        def poll_until_stopped():
            while not stopping.is_set():
                server.poll(0.05, 50)

        # One get in progress (the server never answers it), two waiting for the session, a poll waiting.
        calls = [StalledCall(lambda: server.getDouble(STALLED)) for _ in range(3)]
        calls.append(StalledCall(poll_until_stopped))
        time.sleep(0.5)
        start = time.monotonic()
        server.disconnect()
        took = time.monotonic() - start
        stopping.set()
        for call in calls:
            call.thread.join(30)
        assert took < 1, f"disconnect took {took:.1f} s"
        for call in calls:
            assert isinstance(call.outcome, core.errors.ConnectionError), repr(call.outcome)
            assert call.ended - start < 1
        peer.command("unfault all")
        server.connect()
        assert server.getDouble(RATE) > 0
        del server
    finally:
        peer.close()


VECTOR = "/dev1234/test/vector"
# The request of a vector set over each protocol.
VECTOR_REQUESTS = {"binmsg": "setVectorRequest", "capnp": "setValue"}


@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_other_threads_run_while_a_vector_upload_waits_for_a_stalled_server(protocol):
    import numpy as np
    front, port, _ = PROTOCOLS[protocol]
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        values = np.arange(1 << 17, dtype=np.float64)
        server.setVector(VECTOR, values)
        fault = peer.command(f"fault {port} request={VECTOR_REQUESTS[protocol]} path={VECTOR} stall "
                             "count=always").split()[-1]
        ticks = [0]
        stopping = threading.Event()

        def tick():
            while not stopping.is_set():
                ticks[0] += 1
                time.sleep(0.001)

        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        upload = StalledCall(lambda: server.setVector(VECTOR, values))
        time.sleep(0.3)
        before = ticks[0]
        time.sleep(0.5)
        during = ticks[0] - before
        waiting = upload.thread.is_alive()
        peer.command(f"release {fault}")
        upload.thread.join(30)
        stopping.set()
        ticker.join(5)
        assert waiting, f"the upload ended before the server answered: {upload.outcome!r}"
        # A tick a millisecond: 500 on an idle machine; the interpreter lock kept by the upload let none through.
        assert during >= 50, f"{during} ticks in 0.5 s of upload"
        assert upload.outcome == "returned", repr(upload.outcome)
        peer.command("unfault all")
        assert server.getDouble(RATE) > 0
        del server
    finally:
        peer.close()
