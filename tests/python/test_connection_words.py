"""What a connect says when the port is no data server's, and what calls say when another thread's disconnect()
ended them: a service that greets with bytes of its own (an SSH banner, a mail server, a prompt without a line
end) is told at once by what it said; a web server that waits for a request costs the connect time-out, whose
message names the hello that did not come; a disconnect is told in the same words, and as a ConnectionError, over
binary messages as over Cap'n Proto. The peers that are no data server are small sockets of the test."""
import socket
import threading
import time

import numpy as np
import pytest

import oxmira.core as core
from conftest import Peer

# The time-out of a connect, which its message names.
CONNECT_TIMEOUT = 20


class Service:
    """A TCP port on 127.0.0.1 of another service: it greets every connection with `greeting`, or (without one)
    reads a request's head and answers `answer` to it, as a web server does."""

    def __init__(self, greeting=None, answer=b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.connections = []
        self.requests = []
        self.greeting = greeting
        self.answer = answer
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.connections.append(connection)
            if self.greeting:
                connection.sendall(self.greeting)
            else:
                threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                data = connection.recv(4096)
                if not data:
                    return
                head += data
            self.requests.append(head)
            connection.sendall(self.answer)
        except OSError:
            pass

    def close(self):
        self.socket.close()
        for connection in self.connections:
            connection.close()


@pytest.mark.parametrize("greeting, said", [
    (b"SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2"),
    (b"220 mail.example.com ESMTP ready\r\n", "220 mail.example.com ESMTP ready"),
    (b"220 (vsFTPd 3.0.5)\r\n", "220 (vsFTPd 3.0.5)"),
    (b"Welcome to the instrument shell> ", "Welcome to the instrument shell>"),
    (b"\x00\x01\x02\xff\x7f", "?????"),
], ids=["ssh", "smtp", "ftp", "a prompt without a line end", "a binary greeting without a line end"])
def test_a_service_that_greets_with_its_own_line_ends_the_connect_at_once(greeting, said):
    service = Service(greeting=greeting)
    try:
        started = time.monotonic()
        with pytest.raises(core.errors.ConnectionError) as caught:
            core.vxDAQServer("127.0.0.1", service.port, 6)
        assert time.monotonic() - started < 1
        assert f"The peer answered '{said}' instead of a data server's hello" in str(caught.value)
        assert len(service.connections) == 1, "no other protocol is tried on its port"
    finally:
        service.close()


def test_a_web_server_that_waits_for_a_request_costs_the_connect_time_out_which_names_the_missing_hello():
    service = Service()
    try:
        started = time.monotonic()
        with pytest.raises(core.errors.TimeoutError) as caught:
            core.vxDAQServer("127.0.0.1", service.port, 6)
        took = time.monotonic() - started
        assert took < CONNECT_TIMEOUT + 2
        text = str(caught.value)
        assert text.startswith(f"Execution of connect took longer than {CONNECT_TIMEOUT}s.")
        assert (f"No data server's hello from 127.0.0.1 port {service.port} within {CONNECT_TIMEOUT} s; "
                "the binary-message attempt met: No hello line from the data server within ") in text
        assert service.requests == [], "a data server speaks first: the client sends no request of its own"
    finally:
        service.close()


# The front a test-peer serves, the peer's port whose requests a fault sees, and the request name of a get.
PROTOCOLS = {
    "binmsg": ("binmsg", "front", "getValueRequest"),
    "capnp": ("orch-capnp", "dev1234", "getValue"),
}
STALLED = "/dev1234/oscs/0/freq"
RATE = "/dev1234/demods/0/rate"

# Each call after the disconnect, and the operation its words name.
AFTER_DISCONNECT = [
    ("getDouble", lambda server: server.getDouble(RATE)),
    ("setDouble", lambda server: server.setDouble(RATE, 100.0)),
    ("poll", lambda server: server.pollEvent(10)),
    ("sync", lambda server: server.sync()),
    ("listNodes", lambda server: server.listNodes("/dev1234/demods/*")),
]


def words_after_disconnect(protocol):
    """What a get ended by another thread's disconnect() said, and what each call after it said."""
    front, port, request = PROTOCOLS[protocol]
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"fault {port} request={request} path={STALLED} stall count=always")
        ended = {}

        def get():
            try:
                server.getDouble(STALLED)
            except Exception as error:  # noqa: BLE001 - the test reads its kind below
                ended["error"] = error

        waiting = threading.Thread(target=get, daemon=True)
        waiting.start()
        time.sleep(0.5)
        server.disconnect()
        waiting.join(10)
        later = {}
        for name, call in AFTER_DISCONNECT:
            try:
                call(server)
                later[name] = "returned"
            except Exception as error:  # noqa: BLE001 - the test reads its kind below
                later[name] = str(error)
        del server
        return ended.get("error"), later
    finally:
        peer.close()


def test_a_call_ended_by_disconnect_and_the_calls_after_it_are_told_in_the_same_words_on_both_protocols():
    ended = {}
    later = {}
    for protocol in PROTOCOLS:
        ended[protocol], later[protocol] = words_after_disconnect(protocol)
    for protocol, error in ended.items():
        assert isinstance(error, core.errors.ConnectionError), (protocol, repr(error))
        assert str(error).startswith("The call was interrupted: its connection to the data server is being "
                                     "closed."), (protocol, str(error))
    assert str(ended["binmsg"]) == str(ended["capnp"])
    for name, _ in AFTER_DISCONNECT:
        for protocol in PROTOCOLS:
            assert later[protocol][name].startswith(
                f"Cannot execute '{name}'. The client has been explicitly disconnected from the data-server with "
                "a 'disconnect()' call."), (protocol, later[protocol][name])


# Each call after a disconnect, the operation its words name, and the call.
CALLS_AFTER_DISCONNECT = {
    "getInt": ("getInt", lambda server: server.getInt("/dev1234/demods/0/enable")),
    "getDouble": ("getDouble", lambda server: server.getDouble(RATE)),
    # Calls that a connection carries by an operation of another name (getBinary, getNodes) are named as made.
    "getString": ("getString", lambda server: server.getString("/dev1234/features/serial")),
    "get": ("get", lambda server: server.get(RATE)),
    "setInt": ("setInt", lambda server: server.setInt("/dev1234/demods/0/enable", 1)),
    "subscribe": ("subscribe", lambda server: server.subscribe("/dev1234/demods/0/sample")),
    "pollEvent": ("poll", lambda server: server.pollEvent(10)),
    "poll": ("poll", lambda server: server.poll(0.01, 10)),
    "setVector": ("setVector", lambda server: server.setVector("/dev1234/test/vector", np.array([1.0]))),
    "sync": ("sync", lambda server: server.sync()),
    # The one call whose words keep the connection's own name of the operation, as the broker's do.
    "getAsEvent": ("getValueAsPollData", lambda server: server.getAsEvent(RATE)),
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_every_call_after_disconnect_is_a_connection_error_on_both_protocols(protocol):
    # A script that catches ConnectionError to connect again catches it whichever protocol the server speaks; the
    # code is each connection's own (0x800C over binary messages, the broker's general 0x8000 over Cap'n Proto).
    peer = Peer("--front", PROTOCOLS[protocol][0], "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.disconnect()
        for case, (name, call) in CALLS_AFTER_DISCONNECT.items():
            with pytest.raises(core.errors.ConnectionError) as caught:
                call(server)
            assert str(caught.value).startswith(
                f"Cannot execute '{name}'. The client has been explicitly disconnected from the data-server with "
                "a 'disconnect()' call."), (case, str(caught.value))
            assert isinstance(caught.value, core.errors.CoreError)
            assert caught.value.code == (0x800C if protocol == "binmsg" else 0x8000), case
        del server
    finally:
        peer.close()


# Refusals that name the device of a path, whichever letter case the caller typed it in.
DEVICE_NAMING_CALLS = {
    "getSample": lambda server, device: server.getSample(f"/{device}/demods/0/sample"),
    "getDouble of an unknown device": lambda server, device: server.getDouble(f"/{device}9/demods/0/rate"),
}


@pytest.mark.parametrize("typed", ["dev1234", "DEV1234", "Dev1234"])
@pytest.mark.parametrize("call", list(DEVICE_NAMING_CALLS))
@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
def test_a_refusal_names_the_device_as_its_path_does_on_both_protocols(front, call, typed):
    """Every answer names the device in the form of node paths (lower case), as the path in its own text does;
    none in the upper case of serial lists."""
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        try:
            answer = DEVICE_NAMING_CALLS[call](server, typed)
        except core.errors.CoreError as error:
            text = str(error)
            assert "DEV1234" not in text and "Dev1234" not in text, text
            assert "dev1234" in text, text
        else:
            # Over binary messages a device's kernel answers a sample get.
            assert front == "binmsg" and call == "getSample", answer
        del server
    finally:
        peer.close()


# The first sentence of a call that the server never answers, on each protocol (the connection's operation
# named, over Cap'n Proto), and the bound it names (the protocols' default bounds: the one wait of each in
# this file).
UNANSWERED = {
    "binmsg": ("Command timed out. ", "the data server at 127.0.0.1 port {port}", 15),
    "capnp": ("Execution of {operation} took longer than 20s. ", "the kernel of dev1234", 20),
}
SERIAL = "/dev1234/features/serial"
DEMODS = "/dev1234/demods/*"
# Each call as the user makes it: the path it names, the request of each protocol that the fault holds, the
# operation of the Cap'n Proto connection that carries it, and the call.
UNANSWERED_CALLS = {
    "getDouble": (STALLED, ("getValueRequest", "getValue"), "getDoubleData",
                  lambda server: server.getDouble(STALLED)),
    "getString": (SERIAL, ("getValueRequest", "getValue"), "getBinaryData",
                  lambda server: server.getString(SERIAL)),
    "get": (RATE, ("getNodesRequest", "getValue"), "getNodes", lambda server: server.get(RATE)),
    "listNodes": (DEMODS, ("listNodesRequest", "listNodes"), "listNodes", lambda server: server.listNodes(DEMODS)),
}


@pytest.mark.parametrize("call", list(UNANSWERED_CALLS))
@pytest.mark.parametrize("protocol", list(UNANSWERED))
def test_a_get_never_answered_names_the_call_the_path_the_bound_and_what_did_not_come(protocol, call):
    front, port, _ = PROTOCOLS[protocol]
    first, source, bound = UNANSWERED[protocol]
    path, requests, operation, make_call = UNANSWERED_CALLS[call]
    request = requests[0] if protocol == "binmsg" else requests[1]
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        # The kernel is connected and the time base known, so that the call waits for the fault's request alone.
        server.getDouble("/dev1234/system/properties/timebase")
        server.get(RATE)
        peer.command(f"fault {port} request={request} path={path} stall count=always")
        started = time.monotonic()
        with pytest.raises(core.errors.TimeoutError) as caught:
            make_call(server)
        assert bound - 1 < time.monotonic() - started < bound + 5
        text = str(caught.value)
        assert text.startswith(first.format(operation=operation)), text
        said = f"No answer to {call} of {path} from {source.format(port=peer.port)} within {bound} s."
        assert said in text, text
        peer.command("unfault all")
        del server
    finally:
        peer.close()
