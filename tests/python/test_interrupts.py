"""Ctrl-C during every call that can wait: each row starts its wait in the main thread, a timer thread sends
SIGINT once the call surely waits, and the interpreter must get control back (KeyboardInterrupt) soon after;
then the session still works or was cleanly closed. Peers that are no data server (a silent listener, one that
answers an HTTP error, one that closes at once, a port whose connects are never answered) are small sockets of
the test."""
import select
import signal
import socket
import threading
import time

import numpy as np
import pytest

from conftest import Peer, sanitizer_loaded

import oxmira.core as core

# The signal is sent this long after the call began: long enough for any row to be inside its wait.
SIGNAL_AFTER = 0.5


# A wait asks for signals at least every 50 ms; what is left covers a loaded 2-core CI machine (a slice, the
# signal's delivery and the unwinding of the call). Under a sanitizer the unwinding alone can take longer.
BOUND = 0.5 if sanitizer_loaded() else 0.1
DEVICE = "dev1234"


class Listener:
    """A TCP port on 127.0.0.1 that accepts and then stays silent, answers `greeting` at once, or closes."""

    def __init__(self, greeting=None, close=False):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._serve, args=(greeting, close), daemon=True)
        self.thread.start()

    def _serve(self, greeting, close):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            if greeting:
                connection.sendall(greeting)
            if close:
                connection.close()
            else:
                self.accepted.append(connection)

    def closed_by_client(self):
        """True when the client has closed every connection it opened here."""
        for connection in self.accepted:
            connection.settimeout(2)
            try:
                while connection.recv(4096):
                    pass
            except ConnectionResetError:
                pass
            except socket.timeout:
                return False
        return bool(self.accepted)

    def close(self):
        self.socket.close()
        for connection in self.accepted:
            connection.close()


class UnansweredPort:
    """A TCP port on 127.0.0.1 whose connects never complete, as towards a host that does not answer: it listens
    with a backlog of 0 and holds its accept queue full with a connection it never accepts, so Linux drops every
    later SYN and a client's connect waits in SYN-SENT. With `first_answer`, the first client is accepted and
    given that line before the queue is filled: a binary-message attempt that fails at once, after which the
    Cap'n Proto attempt's connect hangs. `port` takes over a port that a server of the test left."""

    def __init__(self, first_answer=None, port=0):
        self.socket = socket.socket()
        # A given port may still have connections of its last owner in TIME_WAIT.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen(0)
        self.port = self.socket.getsockname()[1]
        self.held = []
        if first_answer is None:
            self._fill()
        else:
            threading.Thread(target=self._answer_first, args=(first_answer,), daemon=True).start()

    def _fill(self):
        # Linux queues one connection more than the backlog; a few tries cover any other count.
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            # Loopback answers in microseconds: 0.2 s is room for a loaded machine.
            queued = select.select([], [filler], [], 0.2)[1]
            if not queued or filler.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                filler.close()
                assert self.held, "no connection entered the accept queue"
                return
            self.held.append(filler)
        raise RuntimeError("the accept queue took every connection")

    def _answer_first(self, line):
        try:
            connection, _ = self.socket.accept()
        except OSError:
            return
        self.held.append(connection)
        self._fill()
        connection.sendall(line)

    def connecting(self):
        """True while a socket of this machine waits in SYN-SENT (state 02) towards the port."""
        with open("/proc/net/tcp", encoding="ascii") as table:
            rows = [line.split() for line in table.readlines()[1:]]
        return any(row[3] == "02" and int(row[2].split(":")[1], 16) == self.port for row in rows)

    def close(self):
        for connection in self.held:
            connection.close()
        self.socket.close()


def interrupted_after(call, delay=SIGNAL_AFTER):
    """Runs `call` in this (the main) thread, SIGINT `delay` s after its start; returns the seconds from the
    signal to the KeyboardInterrupt."""
    sent = []

    def send():
        sent.append(time.monotonic())
        signal.raise_signal(signal.SIGINT)

    timer = threading.Timer(delay, send)
    timer.start()
    outcome = "returned"
    back = None
    try:
        try:
            call()
        except KeyboardInterrupt:
            back = time.monotonic()
        except Exception as error:
            outcome = f"raised {type(error).__name__}: {error}"
    except KeyboardInterrupt:
        # It came while the call's own failure was handled: late.
        pass
    try:
        timer.cancel()
        timer.join()
        if back is None:
            # A signal sent as the call ended is handled here, not in the caller's frames.
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    if back is None:
        pytest.fail(f"the call {outcome} {'after' if sent else 'before'} the signal")
    assert sent, "interrupted before the signal"
    return back - sent[0]


# ---- connect ----

# The first line of a Cap'n Proto data server's hello, cut short: no binary-message hello, so the connect goes on
# to the Cap'n Proto attempt, which waits for the rest of it.
HELLO_START = b'{"kind":"orchestrator",\n'


@pytest.mark.parametrize("peer_kind", ["silent", "line then silent"])
def test_a_connect_to_a_silent_peer_yields_to_ctrl_c(peer_kind):
    # The binary-message hello wait, then (after the start of the other protocol's hello) the Cap'n Proto hello
    # wait.
    listener = Listener(greeting=HELLO_START if peer_kind != "silent" else None)
    try:
        assert interrupted_after(lambda: core.vxDAQServer("127.0.0.1", listener.port, 6)) < BOUND
        assert listener.closed_by_client()
    finally:
        listener.close()


@pytest.mark.parametrize("first_answer", [None, HELLO_START], ids=["binmsg", "after binmsg, capnp"])
def test_a_connect_to_a_host_that_does_not_answer_yields_to_ctrl_c(first_answer):
    # The TCP connect of the binary-message attempt, or (after the start of the other protocol's hello) the Cap'n
    # Proto attempt's: either waits in SYN-SENT until Ctrl-C, which also closes its socket.
    port = UnansweredPort(first_answer)
    try:
        assert interrupted_after(lambda: core.vxDAQServer("127.0.0.1", port.port, 6)) < BOUND
        assert not port.connecting()
    finally:
        port.close()


def test_disconnect_from_another_thread_ends_a_connect_in_its_tcp_connect():
    # A server object whose host stops answering: its connect() waits in SYN-SENT in another thread, and this
    # thread's disconnect() ends it at once (not after the connect's time-out), with its socket closed.
    peer = Peer("--front", "binmsg", "--devices", DEVICE)
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    server.disconnect()
    number = peer.port
    peer.close()
    port = UnansweredPort(port=number)
    try:
        outcome = {}

        def connect():
            try:
                server.connect()
                outcome["error"] = None
            except Exception as error:  # noqa: BLE001 - the test reads its kind below
                outcome["error"] = error

        connecting = threading.Thread(target=connect, daemon=True)
        connecting.start()
        deadline = time.monotonic() + 5
        while not port.connecting():
            assert time.monotonic() < deadline, "the connect never began"
            time.sleep(0.01)
        started = time.monotonic()
        server.disconnect()
        connecting.join(5)
        assert time.monotonic() - started < 1
        assert isinstance(outcome.get("error"), core.errors.ConnectionError), repr(outcome)
        assert str(outcome["error"]).startswith("The call was interrupted: its connection to the data server is "
                                                "being closed.")
        assert not port.connecting()
        del server
    finally:
        port.close()


@pytest.mark.parametrize("greeting, close, error, text", [
    (b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", False, core.errors.ConnectionError,
     "answered 'HTTP/1.1 400 Bad Request' instead of a data server's hello"),
    (b"HTTP/1.1 400 Bad Request\r\n\r\n", True, core.errors.ConnectionError,
     "answered 'HTTP/1.1 400 Bad Request' instead of a data server's hello"),
    (None, True, core.errors.ConnectionError, "Issues connecting to the server: "),
])
def test_a_peer_that_answers_no_hello_ends_the_connect_at_once(greeting, close, error, text):
    listener = Listener(greeting=greeting, close=close)
    try:
        started = time.monotonic()
        with pytest.raises(error) as caught:
            core.vxDAQServer("127.0.0.1", listener.port, 6)
        assert time.monotonic() - started < 2
        assert text in str(caught.value)
    finally:
        listener.close()


# ---- calls of a session that wait ----

@pytest.fixture(params=["binmsg", "orch-capnp"])
def session(request):
    peer = Peer("--front", request.param, "--devices", DEVICE)
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield server, peer, request.param
    del server
    peer.close()


def stall(peer, front, path, binmsg_request=None):
    """Holds the peer's replies to requests for `path` (on binary messages: of that request type) from now on."""
    where = "front" if front == "binmsg" else DEVICE
    trigger = f"request={binmsg_request}" if front == "binmsg" and binmsg_request else f"path={path}"
    return peer.command(f"fault {where} {trigger} stall count=always").split()[-1]


def subscribe_silent_stream(server, peer, front):
    peer.command(f"rate /{DEVICE}/demods/0/sample 0")
    server.subscribe(f"/{DEVICE}/demods/0/sample")


RATE = f"/{DEVICE}/demods/0/rate"
VECTOR = f"/{DEVICE}/test/vector"

# (name, what to arm on the peer, the waiting call)
SESSION_ROWS = [
    ("poll", subscribe_silent_stream, lambda server: server.poll(5.0, 100, 0, True)),
    ("pollEvent", subscribe_silent_stream, lambda server: server.pollEvent(10000)),
    ("sync", lambda server, peer, front: stall(peer, front, "*raw/stats/sync", "syncRequest"),
     lambda server: server.sync()),
    ("get", lambda server, peer, front: stall(peer, front, RATE), lambda server: server.getDouble(RATE)),
    ("set", lambda server, peer, front: stall(peer, front, RATE), lambda server: server.syncSetDouble(RATE, 1000.0)),
    ("setVector of 16 MiB", lambda server, peer, front: stall(peer, front, VECTOR),
     lambda server: server.setVector(VECTOR, np.zeros(2 * 1024 * 1024))),
]


@pytest.mark.parametrize("name, arm, call", SESSION_ROWS,
                         ids=[row.values[0] if hasattr(row, "values") else row[0] for row in SESSION_ROWS])
def test_a_waiting_session_call_yields_to_ctrl_c_and_the_session_goes_on(session, name, arm, call):
    server, peer, front = session
    fault = arm(server, peer, front)
    assert interrupted_after(lambda: call(server)) < BOUND
    if fault is not None:
        peer.command(f"unfault {fault}")
        peer.command(f"release {fault}")
    assert server.getInt(f"/{DEVICE}/sigouts/0/on") in (0, 1)


def test_a_vector_send_into_a_server_that_reads_slowly_yields_to_ctrl_c():
    # The device takes a chunk a millisecond: the 4 MiB set is still being sent when the signal comes (the
    # socket full, the send waiting for the server to read), seconds before its last chunk could leave.
    peer = Peer("--front", "binmsg", "--sim", "--devices", f"{DEVICE}:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"awg {DEVICE} 0 chunkdelay=1")
        words = np.zeros(1 << 20, dtype=np.uint32)
        assert interrupted_after(lambda: server.setVector(f"/{DEVICE}/awgs/0/elf/data", words)) < BOUND
        peer.command(f"awg {DEVICE} 0 chunkdelay=0")
        assert server.getInt(f"/{DEVICE}/sigouts/0/on") in (0, 1)
        del server
    finally:
        peer.close()


# ---- module calls that wait ----

FREQUENCY = f"/{DEVICE}/oscs/0/freq"


@pytest.fixture
def sweeper():
    """A sweeper whose start sets the oscillator frequency: with that set stalled, its thread waits."""
    peer = Peer("--front", "binmsg", "--sim", "--devices", f"{DEVICE}:RMDEN")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    module = server.sweep()
    for path, value in [("device", DEVICE), ("start", 5e4), ("stop", 1.5e5), ("samplecount", 100),
                        ("averaging/sample", 1), ("averaging/time", 0.0), ("averaging/tc", 0.0)]:
        module.set(path, value)
    module.subscribe(f"/{DEVICE}/demods/0/sample")
    yield server, module, peer
    module.clear()
    del module
    del server
    peer.close()


def stalled_execute(server, module, peer):
    return stall(peer, "binmsg", FREQUENCY)


def module_thread_stalled(server, module, peer):
    """A running sweep whose module thread was left waiting in a new start: an execute that Ctrl-C ended."""
    module.execute()
    time.sleep(0.2)
    fault = stalled_execute(server, module, peer)
    assert interrupted_after(module.execute) < BOUND
    return fault


def module_held_by_another_thread(server, module, peer):
    """Another Python thread's execute holds the module while its start waits."""
    fault = stalled_execute(server, module, peer)
    def execute():
        try:
            module.execute()
        except core.errors.CoreError:
            pass

    threading.Thread(target=execute, daemon=True).start()
    time.sleep(0.2)
    return fault


MODULE_ROWS = [
    ("execute", stalled_execute, lambda module: module.execute()),
    ("finish", module_thread_stalled, lambda module: module.finish()),
    ("read", module_thread_stalled, lambda module: module.read(True)),
    ("getInt", module_held_by_another_thread, lambda module: module.getInt("samplecount")),
    ("save", module_thread_stalled, lambda module: module.save("interrupted")),
]


@pytest.mark.parametrize("name, arm, call", MODULE_ROWS, ids=[row[0] for row in MODULE_ROWS])
def test_a_waiting_module_call_yields_to_ctrl_c_and_the_module_goes_on(sweeper, name, arm, call):
    server, module, peer = sweeper
    fault = arm(server, module, peer)
    assert interrupted_after(lambda: call(module)) < BOUND
    peer.command(f"unfault {fault}")
    peer.command(f"release {fault}")
    assert server.getInt(f"/{DEVICE}/sigouts/0/on") in (0, 1)
    module.finish()
    assert module.getInt("samplecount") == 100


def test_a_signal_handler_in_a_module_call_may_call_the_server_but_not_that_module(sweeper):
    """The main thread's execute waits for the module thread; SIGINT's handler calls the server, which the
    module call does not hold, and the module, whose call its thread is in the middle of: the first runs, the
    second is refused at once instead of entering the module's call inside its own."""
    server, module, peer = sweeper
    fault = stalled_execute(server, module, peer)
    handled = {}

    def on_signal(signum, frame):
        handled["server"] = server.getInt(f"/{DEVICE}/sigouts/0/on")
        try:
            module.set("samplecount", 50)
            handled["module"] = "set"
        except core.errors.CoreError as error:
            handled["module"] = str(error)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_signal)
    try:
        assert interrupted_after(module.execute) < BOUND
    finally:
        signal.signal(signal.SIGINT, previous)
    assert handled["server"] in (0, 1)
    assert handled["module"].startswith("A signal handler's call to a module was refused"), handled
    peer.command(f"unfault {fault}")
    peer.command(f"release {fault}")
    module.finish()
    assert module.getInt("samplecount") == 100


def test_an_execute_during_an_awg_upload_yields_to_ctrl_c(tmp_path):
    peer = Peer("--front", "binmsg", "--sim", "--devices", "dev3001:KVTUW")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    try:
        peer.command("awg dev3001 0 progress=stall")
        module = server.awgModule()
        for path, value in [("directory", str(tmp_path)), ("device", "dev3001"), ("sequencertype", 2)]:
            module.set(path, value)
        module.execute()
        module.set("compiler/sourcestring", "wave w = zeros(64);\nplayWave(w);\nsetTrigger(1);\n")
        deadline = time.monotonic() + 30
        while module.getInt("elf/status") != 2:
            assert time.monotonic() < deadline, "no upload began"
            time.sleep(0.02)
        # The module thread waits for the upload's progress; an execute waits for the module thread.
        assert interrupted_after(module.execute) < BOUND
        peer.command("awg dev3001 0 progress=instant")
        module.finish()
        assert server.getInt("/dev3001/sgchannels/0/awg/enable") in (0, 1)
        module.clear()
    finally:
        del server
        peer.close()


# (what the program is, its text, seconds from the call's start to the signal)
COMPILE_ROWS = [
    # Some 3000 waveforms of 16 kSa: seconds of evaluation, in steps of well below a millisecond.
    ("many waveforms",
     "".join(f"wave w{i} = sine(16384, 1.0, {i} * 0.1, 7);\n" for i in range(3000))
     + "".join(f"playWave(w{i});\n" for i in range(3000)),
     SIGNAL_AFTER),
    # Sums of two 500 kSa waveforms, each line some 10 ms of waveform math in a few steps of the evaluation:
    # the signal comes early, while a few hundred MB are held (the whole would hold well over a GB).
    ("large waveforms",
     "".join(f"wave w{i} = add(ones(500000) * 0.5, ones(500000) * {0.25 + i * 1e-4});\n" for i in range(40)),
     0.15),
]


@pytest.mark.parametrize("name, program, delay", COMPILE_ROWS, ids=[row[0] for row in COMPILE_ROWS])
def test_a_long_compile_yields_to_ctrl_c(name, program, delay):
    assert interrupted_after(lambda: core._compile_tarv(program, "KVTYS4"), delay) < BOUND
    image, _ = core._compile_tarv("wave w = zeros(64);\nplayWave(w);\n", "KVTYS4")
    assert image[:4] == b"\x7fELF"
