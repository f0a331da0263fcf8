"""A poll waiting in a second thread ends at once with the connection error when its data server goes away: a
killed server process, a server that closes the connection after some calls (the process stays up), or one that
closes it right after it answered the subscription, before the poll began; over binary messages and over Cap'n
Proto; over Cap'n Proto also while a third thread gets a value in a loop (its gets run while the poll waits, and the
one that meets the loss first may be its get). What arrived before the server went is handed out first, by both poll
forms, and the loss comes after it."""
import threading
import time

import pytest

import oxmira.core as core
from conftest import Peer, rss_mib, sanitizer_loaded

RATE = "/dev1234/demods/0/rate"
SAMPLE = "/dev1234/demods/0/sample"


def requests_on_newest_connection(peer, port):
    """The requests the peer took on the newest connection of `port`, as its log counts them."""
    events = peer.log()
    accepted = [event["conn"] for event in events if event["kind"] == "accept" and event.get("port") == port]
    return sum(1 for event in events if event.get("conn") == accepted[-1]
               and ((event.get("dir") == "in" and "type" in event) or "method" in event))


class CallingThread:
    """Gets a value again and again until stopped, whatever each get brings."""

    def __init__(self, server):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.call, args=(server,), daemon=True)
        self.thread.start()

    def call(self, server):
        while not self.stopping.is_set():
            try:
                server.getDouble(RATE)
            except Exception:  # noqa: BLE001 - a lost connection fails the gets until one connects it again
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join(20)
        return not self.thread.is_alive()


# The second caller over Cap'n Proto, where its gets may run the event loop that reads the lost connection.
@pytest.mark.parametrize("front, port, calling", [("binmsg", "front", False), ("orch-capnp", "dev1234", False),
                                                  ("orch-capnp", "dev1234", True)],
                         ids=["binmsg", "orch-capnp", "orch-capnp second thread calling"])
@pytest.mark.parametrize("ending", ["killed", "closed after calls", "closed at the subscription"])
def test_a_waiting_poll_event_ends_at_once_when_the_server_goes(front, port, calling, ending):
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.getDouble(RATE)
        peer.command(f"rate {SAMPLE} 0")
        if ending == "closed at the subscription":
            # A subscription takes one request over binary messages, a listing and the subscribe call over
            # Cap'n Proto; the FIN follows its answer at once.
            calls = requests_on_newest_connection(peer, port) + (1 if front == "binmsg" else 2)
            request = "subscribeRequest" if front == "binmsg" else "subscribe"
            peer.command(f"fault {port} request={request} close-after={calls}")
        server.subscribe(SAMPLE)
        if ending == "closed after calls":
            # The next call is answered; half a second later the server closes the connection.
            calls = requests_on_newest_connection(peer, port) + 1
            peer.command(f"fault {port} close-after={calls} delay=500")
            server.getDouble(RATE)
        outcome = {}

        def wait():
            start = time.monotonic()
            try:
                outcome["value"] = server.pollEvent(15000)
            except Exception as error:  # noqa: BLE001 - the test reads its kind below
                outcome["error"] = error
            outcome["took"] = time.monotonic() - start

        caller = CallingThread(server) if calling else None
        waiter = threading.Thread(target=wait, daemon=True)
        waiter.start()
        if ending == "killed":
            time.sleep(0.5)
            peer.process.kill()
        waiter.join(20)
        assert not waiter.is_alive()
        if caller:
            stopping = time.monotonic()
            assert caller.stop()
            assert time.monotonic() - stopping < 4
        assert "error" in outcome, f"the poll ended as if nothing had happened: {outcome.get('value')!r}"
        assert isinstance(outcome["error"], ConnectionError), repr(outcome["error"])
        # Half a second of waiting before the loss at most, then a second to notice it, whoever does.
        assert outcome["took"] < 1.5, outcome["error"]
        start = time.monotonic()
        if ending == "killed" or front == "binmsg":
            with pytest.raises(ConnectionError):
                server.getDouble(RATE)
        else:
            server.getDouble(RATE)  # the broker connects the lost kernel of a server that is still up again
            assert server.pollEvent(50) == {}  # the loss was told once
        assert time.monotonic() - start < 4
        del server
    finally:
        peer.close()


def samples_of(data):
    """The demodulator samples of a poll's node data: plain arrays over binary messages, vectors behind a
    broker."""
    chunks = data if isinstance(data, list) else [data]
    return sum(len(chunk["vector"]["x"]) if "vector" in chunk else len(chunk["x"]) for chunk in chunks)


def subscribed_server(peer):
    """A session of the peer's server subscribed to SAMPLE, which streams nothing until the test emits."""
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    peer.command(f"rate {SAMPLE} 0")
    server.subscribe(SAMPLE)
    server.getDouble(RATE)
    return server


def dictionaries_of(data):
    """The dictionaries of a poll's node data, oldest first: one, or one per vector behind a broker."""
    return data if isinstance(data, list) else [data]


def ends_the_stream(dictionary):
    """Whether a dictionary shows the stream's end: its header, first, is valid (bit 3) and finished (bit 0)."""
    return next(iter(dictionary)) == "header" and dictionary["header"]["flags"][0] & 0x9 == 0x9


# How the server goes after it streamed 1000 samples: it closes the connection 0.3 s later, its process is
# killed 0.3 s later, it closes right after the frame's last byte, or 100 bytes into the next frame.
CLOSE_CASES = {
    "closed later": lambda peer: (time.sleep(0.3), peer.command("drop all")),
    "killed later": lambda peer: (time.sleep(0.3), peer.process.kill()),
    "closed after the frame": lambda peer: peer.command(f"emit {SAMPLE} 1 end=0"),
    "closed inside the next frame": lambda peer: peer.command(f"emit {SAMPLE} 1 end=100"),
}


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
@pytest.mark.parametrize("ending", list(CLOSE_CASES))
def test_samples_received_before_the_server_goes_are_polled_and_the_loss_comes_next(front, ending):
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        server = subscribed_server(peer)
        # An ordinary poll's chunks carry no header.
        peer.command(f"emit {SAMPLE} 10")
        ordinary = server.poll(0.3, 500)["dev1234"]["demods"]["0"]["sample"]
        assert samples_of(ordinary) == 10
        assert not any("header" in dictionary for dictionary in dictionaries_of(ordinary))
        peer.command(f"emit {SAMPLE} 1000")
        CLOSE_CASES[ending](peer)
        time.sleep(0.3)  # everything the server sent has arrived
        polled = server.poll(0.05, 500, flat=True)
        assert samples_of(polled.get(SAMPLE, [])) == 1000
        assert ends_the_stream(dictionaries_of(polled[SAMPLE])[-1]), "the stream's end does not show"
        start = time.monotonic()
        with pytest.raises(ConnectionError):
            server.poll(0.05, 500, flat=True)
        assert time.monotonic() - start < 1
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
@pytest.mark.parametrize("ending", list(CLOSE_CASES))
def test_a_recording_poll_marks_only_each_nodes_last_chunk_as_the_streams_end(front, ending):
    """Two nodes, each streamed in three sends (behind a broker a vector each, one dictionary each): only each
    node's last dictionary shows the stream's end, where every vector of the poll showed it before."""
    other = "/dev1234/demods/1/sample"
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        server = subscribed_server(peer)
        peer.command(f"rate {other} 0")
        server.subscribe(other)
        server.getDouble(RATE)
        for count in (10, 20, 30):
            for node in (SAMPLE, other):
                peer.command(f"emit {node} {count}")
            time.sleep(0.05)
        CLOSE_CASES[ending](peer)
        time.sleep(0.3)  # everything the server sent has arrived
        polled = server.poll(0.05, 500, flat=True)
        assert {path: samples_of(data) for path, data in polled.items()} == {SAMPLE: 60, other: 60}
        for path, data in polled.items():
            marks = [ends_the_stream(dictionary) for dictionary in dictionaries_of(data)]
            assert marks[-1] and not any(marks[:-1]), (path, marks)
        with pytest.raises(ConnectionError):
            server.poll(0.05, 500, flat=True)
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
@pytest.mark.parametrize("ending", list(CLOSE_CASES))
def test_the_last_event_before_the_server_goes_shows_the_streams_end(front, ending):
    """The single-event poll hands out what came before the loss (the events of one stream that wait in a row
    in one node); only the last dictionary shows the stream's end, and the poll after it raises the loss."""
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        server = subscribed_server(peer)
        for count in (10, 1000):
            peer.command(f"emit {SAMPLE} {count}")
            time.sleep(0.1)  # one event each
        CLOSE_CASES[ending](peer)
        time.sleep(0.3)  # everything the server sent has arrived
        events = []
        with pytest.raises(ConnectionError):
            for _ in range(10):
                events.append(server.pollEvent(500)[SAMPLE])
        assert sum(samples_of(event) for event in events) == 1010
        marks = [ends_the_stream(dictionary) for event in events for dictionary in dictionaries_of(event)]
        assert marks[-1] and not any(marks[:-1]), marks
        del server
    finally:
        peer.close()


# Four streamed nodes on two devices: a node built after the loss asks for its device's time base, which a
# server known to be gone is not asked for.
KILLED_NODES = [f"/{device}/demods/{demod}/sample" for device in ("dev1234", "dev5678") for demod in (0, 1)]


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
@pytest.mark.parametrize("form", ["pollEvent", "poll"])
def test_every_sample_received_before_the_server_was_killed_is_handed_out_before_the_loss(front, form):
    """Four nodes get 7, 300 and 5 samples, then the server's process is killed: the polls hand out all 312
    samples of each node, and then raise the loss as a ConnectionError (never as another error)."""
    peer = Peer("--front", front, "--devices", "dev1234,dev5678", "--clock-paused")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        for node in KILLED_NODES:
            peer.command(f"rate {node} 0")
            server.subscribe(node)
        server.getDouble(RATE)
        for count in (7, 300, 5):
            for node in KILLED_NODES:
                peer.command(f"emit {node} {count}")
            time.sleep(0.1)
        peer.process.kill()
        peer.process.wait()
        time.sleep(0.3)  # everything the server sent has arrived
        received = dict.fromkeys(KILLED_NODES, 0)
        start = time.monotonic()
        with pytest.raises(ConnectionError):
            for _ in range(40):
                polled = server.pollEvent(500) if form == "pollEvent" else server.poll(0.05, 500, flat=True)
                for path, data in polled.items():
                    received[path] += samples_of(data)
        assert received == dict.fromkeys(KILLED_NODES, 312)
        assert time.monotonic() - start < 5
        del server
    finally:
        peer.close()


# The call that meets the dropped session: a get routed to the kernel, a listing or a sync fanned out to it.
FAILING_CALLS = {
    "get": lambda server: server.getDouble(RATE),
    "listing": lambda server: server.listNodes("/dev1234/demods/0/*"),
    "sync": lambda server: server.sync(),
}


@pytest.mark.parametrize("failing", list(FAILING_CALLS))
def test_a_poll_after_calls_met_a_dropped_session_raises_at_once(failing):
    """After four calls the kernel's session is gone while its connection stays open: every later call fails
    as disconnected at once, and the poll that follows raises the loss instead of waiting its whole time."""
    peer = Peer("--front", "orch-capnp", "--devices", "dev1234", "--clock-paused")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"rate {SAMPLE} 0")
        server.subscribe(SAMPLE)
        calls = requests_on_newest_connection(peer, "dev1234")
        peer.command(f"fault dev1234 from={calls + 5} replace=fail=disconnected count=always")
        for _ in range(4):
            server.getDouble(RATE)
        with pytest.raises(ConnectionError):
            FAILING_CALLS[failing](server)
        start = time.monotonic()
        with pytest.raises(ConnectionError):
            server.pollEvent(15000)
        assert time.monotonic() - start < 1
        del server
    finally:
        peer.close()


def test_a_waiting_poll_event_ends_at_once_when_the_orchestrator_connection_closes():
    """The orchestrator's own connection closes while the kernel's stays open: the waiting pollEvent raises the
    loss at once instead of waiting its whole time; the kernel still answers, and the loss is told once."""
    peer = Peer("--front", "orch-capnp", "--devices", "dev1234", "--clock-paused")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"rate {SAMPLE} 0")
        server.subscribe(SAMPLE)
        outcome = {}

        def wait():
            try:
                outcome["value"] = server.pollEvent(15000)
            except Exception as error:  # noqa: BLE001 - the test reads its kind below
                outcome["error"] = error

        waiter = threading.Thread(target=wait, daemon=True)
        waiter.start()
        time.sleep(0.3)  # the poll waits
        orchestrator = [event["conn"] for event in peer.log()
                        if event["kind"] == "accept" and event.get("port") == "front"][-1]
        dropped = time.monotonic()
        peer.command(f"drop {orchestrator}")
        waiter.join(20)
        assert not waiter.is_alive()
        assert time.monotonic() - dropped < 1
        assert isinstance(outcome.get("error"), ConnectionError), repr(outcome)
        server.getDouble(RATE)
        assert server.pollEvent(50) == {}
        del server
    finally:
        peer.close()


# Bytes before a get's reply that no reply can begin: a header of a type no data server sends, one of a type a
# client sends claiming 2 GiB, and a Cap'n Proto segment table announcing a segment of 2^29 - 1 words.
UNREADABLE = {
    "binmsg unknown type": ("binmsg", "front", "getValueRequest", "5a17c3e2b49d0f6671a8c2d3e4f50617",
                            "a frame header names the type 5978, which no data server sends"),
    "binmsg 2 GiB of type 5": ("binmsg", "front", "getValueRequest", "05000000f0ffff7f01000000",
                               "a frame header names the type 5, which no data server sends"),
    "capnp 4 GiB segment": ("orch-capnp", "dev1234", "getValue", "00000000ffffff1f",
                            "a message announces 4294967288 bytes, more than the 2147483648 a message may hold"),
}


@pytest.mark.parametrize("case", list(UNREADABLE))
def test_a_stream_that_cannot_be_read_ends_the_call_at_once_without_taking_its_claim(case):
    """The get the bytes came with ends at once with a ConnectionError that says the stream cannot be read, and
    nothing of the claimed length is stored. Over binary messages every later call says the same at once; behind a
    broker the server is still up, and the next call reaches the kernel on a new connection."""
    front, port, request, garbage, reason = UNREADABLE[case]
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.getDouble(RATE)
        before = rss_mib()
        peer.command(f"fault {port} request={request} garbage={garbage}")
        start = time.monotonic()
        with pytest.raises(ConnectionError) as caught:
            server.getDouble(RATE)
        assert time.monotonic() - start < 2
        words = f"The stream from the data server cannot be read: {reason}."
        assert words in str(caught.value)
        start = time.monotonic()
        if front == "binmsg":
            for call in (lambda: server.getDouble(RATE), lambda: server.setDouble(RATE, 10.0), server.sync):
                with pytest.raises(ConnectionError) as later:
                    call()
                assert words in str(later.value)
        else:
            assert server.getDouble(RATE) == 1000
        assert time.monotonic() - start < 2
        if not sanitizer_loaded():
            assert rss_mib() - before < 64, "the claimed length was stored"
        del server
    finally:
        peer.close()
