"""Several Python threads on one server object: the session serves its callers in the order they came, a poll
that waits lets the calls of the other threads through between the slices of its wait, a disconnect ends the
calls of the other threads instead of waiting behind them, a vector upload lets the other threads run, and a
call made by a signal handler never hangs the callers. Over binary messages and over Cap'n Proto."""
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


def assert_a_disconnect_ends(server, peer, calls, stopping=None):
    """Disconnects while the StalledCalls `calls` wait (then sets `stopping`): the disconnect returns within a
    second and each call ends with a ConnectionError within a second of it; then the server connects again."""
    start = time.monotonic()
    server.disconnect()
    took = time.monotonic() - start
    if stopping is not None:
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
        assert_a_disconnect_ends(server, peer, calls, stopping)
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


# ---- a poll that waits lets the calls of other threads through ----

# The polls that wait 2 s with nothing arriving: a lone event, a poll of one event, a recording poll.
WAITING_POLLS = {
    "pollEvent": ("s.pollEvent(2000)", 2.0),
    "poll": ("s.poll(0, 2000)", 2.0),
    "recording poll": ("s.poll(2.0, 100)", 2.0),
}


@pytest.mark.parametrize("form", sorted(WAITING_POLLS))
@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_a_get_beside_a_waiting_poll_waits_for_a_slice_not_for_the_poll(protocol, form):
    # A poll held the session for its whole time-out (or recording time): beside a thread that waited in
    # polls, every get of the main thread waited as long. On one core, as on a small CI machine.
    front = PROTOCOLS[protocol][0]
    poll, seconds = WAITING_POLLS[form]
    result = run_python(f"""
        import json, os, threading, time
        os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        import oxmira.core as core
        from conftest import Peer

        peer = Peer("--front", "{front}", "--devices", "dev1234")
        s = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command("rate {SAMPLE} 0")
        s.subscribe("{SAMPLE}")
        polls = []

        def poller():
            for _ in range(2):
                start = time.monotonic()
                polled = {poll}
                polls.append((time.monotonic() - start, len(polled)))

        thread = threading.Thread(target=poller)
        thread.start()
        time.sleep(0.3)
        gets = []
        for _ in range(5):
            start = time.monotonic()
            s.getDouble("{RATE}")
            gets.append(time.monotonic() - start)
        thread.join()
        print(json.dumps({{"gets": gets, "polls": polls}}))
        del s
        peer.close()
    """)
    assert result.returncode == 0, result.stderr
    measured = json.loads(result.stdout.splitlines()[-1])
    # A slice of the poll's wait (50 ms) and the get; the bound leaves room for a loaded machine.
    assert max(measured["gets"]) < 1.0, measured
    # Each poll still waited its whole time, the time it lent included, and found nothing.
    for took, found in measured["polls"]:
        assert seconds - 0.05 <= took < seconds + 1.0, measured
        assert found == 0, measured


@pytest.mark.parametrize("form", ["pollEvent", "recording poll"])
@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_a_poll_that_lends_the_session_hands_out_every_sample_in_order(protocol, form):
    # The poll waits in slices and another thread gets between them: every emitted sample still comes, once,
    # in the order the server sent it.
    front = PROTOCOLS[protocol][0]
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"rate {SAMPLE} 0")
        server.subscribe(SAMPLE)
        server.getDouble(RATE)
        stopping = threading.Event()
        received = []

        def poll():
            if form == "pollEvent":
                return [server.pollEvent(200).get(SAMPLE)]
            return [server.poll(0.1, 100, flat=True).get(SAMPLE)]

        def poller():
            while not stopping.is_set():
                for data in poll():
                    for chunk in (data if isinstance(data, list) else [data] if data else []):
                        received.extend((chunk["vector"] if "vector" in chunk else chunk)["x"].tolist())

        def getter():
            while not stopping.is_set():
                server.getDouble(RATE)

        threads = [threading.Thread(target=poller), threading.Thread(target=getter)]
        for thread in threads:
            thread.start()
        bursts, size = 40, 25
        for _ in range(bursts):
            peer.command(f"emit {SAMPLE} {size}")
            time.sleep(0.01)
        deadline = time.monotonic() + 10
        while len(received) < bursts * size and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        stopping.set()
        for thread in threads:
            thread.join(10)
        assert received == [float(i) for i in range(bursts * size)]
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_a_waiting_poll_event_raises_when_the_calls_of_another_thread_meet_a_drop(protocol):
    # The server answers the fourth call of the main thread, then closes the connection; the poll that waits
    # in another thread meanwhile raises the connection's error within a second of the drop, where it ran out
    # its 15 s before (and the main thread's calls waited for it).
    front, port, _ = PROTOCOLS[protocol]
    from test_lost_server import requests_on_newest_connection
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"rate {SAMPLE} 0")
        server.subscribe(SAMPLE)
        server.getDouble(RATE)
        waiting = StalledCall(lambda: server.pollEvent(15000))
        time.sleep(0.3)
        peer.command(f"fault {port} close-after={requests_on_newest_connection(peer, port) + 4}")
        calls = []
        for _ in range(4):
            start = time.monotonic()
            server.getDouble(RATE)
            calls.append(time.monotonic() - start)
        dropped = time.monotonic()
        waiting.thread.join(20)
        assert max(calls) < 1.0, calls
        assert isinstance(waiting.outcome, core.errors.ConnectionError), repr(waiting.outcome)
        assert waiting.ended - dropped < 1.0
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("form", sorted(WAITING_POLLS))
@pytest.mark.parametrize("lent", [False, True], ids=["polling", "lent to a stalled get"])
@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_a_waiting_poll_that_a_disconnect_ends_raises_connection_error(protocol, lent, form):
    # The poll waits in its own slices, or has lent the session to another thread's get that the server never
    # answers; either way the disconnect ends it with a ConnectionError, as every other call it ends.
    front, port, request = PROTOCOLS[protocol]
    poll = WAITING_POLLS[form][0].replace("s.", "server.").replace("2000)", "15000)").replace("2.0,", "15.0,")
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"rate {SAMPLE} 0")
        server.subscribe(SAMPLE)
        waiting = StalledCall(lambda: eval(poll, {"server": server}))
        time.sleep(0.2)
        stalled = None
        if lent:
            # A get that the server answers after 0.3 s comes back while the poll waits on: the poll lets the
            # gets through. The next one the server never answers.
            peer.command(f"fault {port} request={request} path={STALLED} delay=300")
            answered = StalledCall(lambda: server.getDouble(STALLED))
            answered.thread.join(10)
            assert answered.outcome == "returned" and waiting.outcome is None, repr(answered.outcome)
            peer.command(f"fault {port} request={request} path={STALLED} stall count=always")
            stalled = StalledCall(lambda: server.getDouble(STALLED))
            time.sleep(0.3)
        assert_a_disconnect_ends(server, peer, [waiting] + ([stalled] if stalled else []))
        assert server.pollEvent(10) == {}
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("lent", [False, True], ids=["polling", "lent to a stalled get"])
@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_a_recording_poll_that_a_disconnect_ends_raises_and_the_next_poll_hands_out_its_samples(protocol, lent):
    # poll(10, 20000) while the demodulator streams, disconnect after 0.5 s: the poll returned half a second of
    # data as if it had recorded its 10 s. It raises now; what it received comes with the next poll, each node's
    # last chunk showing the stream's end, as what came before a lost connection does.
    front, port, request = PROTOCOLS[protocol]
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble(RATE, 1000)
        server.subscribe(SAMPLE)
        recording = StalledCall(lambda: server.poll(10, 20000, flat=True))
        calls = [recording]
        time.sleep(0.4)
        if lent:
            # The poll lends the session to a get that the server never answers.
            peer.command(f"fault {port} request={request} path={STALLED} stall count=always")
            calls.append(StalledCall(lambda: server.getDouble(STALLED)))
        time.sleep(0.2)
        assert_a_disconnect_ends(server, peer, calls)
        start = time.monotonic()
        held = server.poll(10, 20000, flat=True)
        assert time.monotonic() - start < 1
        dictionaries = held[SAMPLE] if isinstance(held[SAMPLE], list) else [held[SAMPLE]]
        received = sum(len((d["vector"] if "vector" in d else d)["x"]) for d in dictionaries)
        assert 100 < received < 1000, received
        marks = ["header" in d and d["header"]["flags"][0] & 0x9 == 0x9 for d in dictionaries]
        assert marks[-1] and not any(marks[:-1]), marks
        del server
    finally:
        peer.close()


# ---- signal handlers that call the session ----

OUTPUT = "/dev1234/sigouts/0/on"
SLOW = "/dev1234/oscs/0/freq"

# Where the main thread is when SIGINT comes, what the handler does, and what the main thread then gets.
HANDLER_ROWS = [
    # Queued behind another thread's get of 0.5 s: the handler's set takes the main thread's turn.
    ("waiting its turn", "set, raise", "KeyboardInterrupt", 1),
    ("waiting its turn", "set", "returned 1", 1),
    # In its own poll, the session idle between slices: the set runs at once.
    ("polling", "set, raise", "KeyboardInterrupt", 1),
    # The poll lent the session to another thread's get: the set takes the poll's turn.
    ("polling, lent", "set, raise", "KeyboardInterrupt", 1),
    ("polling, lent", "raise", "KeyboardInterrupt", 0),
    # In its own get, a reply on its way: the handler's set is refused at once.
    ("in its own get", "set, raise", "KeyboardInterrupt", 0),
]


@pytest.mark.parametrize("where, handler, outcome, output", HANDLER_ROWS,
                         ids=[f"{row[0]}: {row[1]}" for row in HANDLER_ROWS])
@pytest.mark.parametrize("protocol", sorted(PROTOCOLS))
def test_a_signal_handler_that_calls_the_session_never_hangs(protocol, where, handler, outcome, output):
    # The handler's call queued behind its own thread's waiter, which the session was then handed to: every
    # caller hung. The program runs apart, so that a hang ends in its time-out.
    front, port, request = PROTOCOLS[protocol]
    result = run_python(f"""
        import json, signal, threading, time
        import oxmira.core as core
        from conftest import Peer

        peer = Peer("--front", "{front}", "--devices", "dev1234")
        s = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command("rate {SAMPLE} 0")
        s.subscribe("{SAMPLE}")
        s.setInt("{OUTPUT}", 0)
        peer.command("fault {port} request={request} path={SLOW} delay=500 count=always")
        stopping = threading.Event()
        getting = threading.Event()

        def worker():
            getting.set()
            while not stopping.is_set():
                s.getDouble("{SLOW}")

        handled = {{}}

        def on_signal(signum, frame):
            if "set" in "{handler}":
                try:
                    s.setInt("{OUTPUT}", 1)
                    handled["set"] = "done"
                except core.errors.CoreError as error:
                    handled["set"] = str(error)
            if "raise" in "{handler}":
                raise KeyboardInterrupt

        signal.signal(signal.SIGINT, on_signal)
        where = "{where}"
        worker_thread = threading.Thread(target=worker, daemon=True)
        if where == "waiting its turn":
            worker_thread.start()
            getting.wait()
            time.sleep(0.05)
            call = lambda: s.getInt("{OUTPUT}")
        elif where.startswith("polling"):
            if where.endswith("lent"):
                threading.Timer(0.05, worker_thread.start).start()
            call = lambda: s.pollEvent(3000)
        else:
            call = lambda: s.getDouble("{SLOW}")
        sent = []

        def send():
            sent.append(time.monotonic())
            signal.raise_signal(signal.SIGINT)

        threading.Timer(0.2, send).start()
        try:
            got = f"returned {{call()}}"
        except KeyboardInterrupt:
            got = "KeyboardInterrupt"
        back = time.monotonic()
        stopping.set()
        if worker_thread.is_alive():
            worker_thread.join()
        print(json.dumps({{"got": got, "after": back - sent[0], "handled": handled,
                           "output": s.getInt("{OUTPUT}")}}))
        del s
        peer.close()
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    measured = json.loads(result.stdout.splitlines()[-1])
    assert measured["got"] == outcome, measured
    assert measured["output"] == output, measured
    if "set" in handler:
        if output:
            assert measured["handled"]["set"] == "done", measured
        else:
            assert "refused" in measured["handled"]["set"], measured
    # The rest of the other thread's get of 0.5 s at most, then the set and the main thread's call; the signal
    # came when the main thread had waited 0.2 s, well inside that get (a handler runs within a slice of it).
    assert measured["after"] < 1.5, measured
