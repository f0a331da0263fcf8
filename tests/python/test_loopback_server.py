"""The loopback data server itself, as the examples and the demo run it for users: an answer that waits outlives
the client that asked for it without harm, and its record of events stays within its bound while it serves."""
import os
import sys
import threading
import time

import numpy as np
import pytest

from conftest import Peer

import oxmira.core as core
from oxmira.core import errors

DEVICE = "dev1234"
VECTOR = f"/{DEVICE}/test/vector"
FREQ = f"/{DEVICE}/oscs/0/freq"
DROPPED = "dropped: the connection is gone"
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def alive(peer):
    """The server still runs and answers its control protocol."""
    return peer.process.poll() is None and peer.command("ping") == "OK"


def test_delayed_answers_of_clients_that_left_are_dropped():
    """A client sends a set whose answer the server delays, and leaves before it, ten times: each answer finds its
    connection gone instead of reading it (the server used to read the freed connection, and could end)."""
    peer = Peer("--front", "orch-capnp", "--devices", DEVICE)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"fault {DEVICE} request=setValue delay=500 count=always")
        for value in range(10):
            server.getDouble(FREQ)  # the device's kernel connection is up
            server.asyncSetDouble(FREQ, 1e5 + value)
            time.sleep(0.05)  # the set has arrived (a set that had not is dropped by the client instead)
            server.disconnect()
            server.connect()
        time.sleep(0.8)
        assert alive(peer)
        answers = [event.get("result") for event in peer.log() if event["kind"] == "setValue"]
        assert len(answers) >= 5 and set(answers) == {DROPPED}, answers
        # A client that stays gets its delayed answer as before.
        server.setDouble(FREQ, 2e5)
        assert server.getDouble(FREQ) == 2e5
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("front", ["orch-capnp", "binmsg"])
def test_a_session_that_cycles_beside_delayed_vector_sets_leaves_the_server_serving(front):
    """2 MiB vector sets, their answers delayed, in one thread; the session's disconnect() and connect() cycling in
    another: the server serves on, on both fronts."""
    peer = Peer("--front", front, "--devices", DEVICE)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        request = "setValue" if front == "orch-capnp" else "setVectorRequest"
        peer.command(f"fault {DEVICE} request={request} delay=50 count=always")
        elements = np.arange(1 << 18, dtype=np.float64)
        done = threading.Event()

        def setter():
            while not done.is_set():
                try:
                    server.setVector(VECTOR, elements)
                except errors.CoreError:
                    time.sleep(0.005)

        worker = threading.Thread(target=setter)
        worker.start()
        try:
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                time.sleep(0.037)
                server.disconnect()
                try:
                    server.connect()
                except errors.CoreError:
                    pass
        finally:
            done.set()
            worker.join(30)
        assert not worker.is_alive()
        time.sleep(0.2)
        assert alive(peer)
        server.connect()
        server.setDouble(FREQ, 2e5)
        assert server.getDouble(FREQ) == 2e5
        received = [event for event in peer.log() if event["kind"] == request]
        assert received, "no vector set reached the server"
        if front == "orch-capnp":
            assert any(event.get("result") == DROPPED for event in received), received
        del server
    finally:
        peer.close()


def log_stats(peer):
    reply = peer.command("log stats").split()
    assert reply[:2] == ["OK", "log"], reply
    return {key: int(value) for key, value in (item.split("=") for item in reply[2:])}


def test_the_record_of_events_keeps_the_newest_within_its_bound():
    """The server as the examples start it bounds its record; with a small bound the newest events stay readable
    after thousands of requests, numbered on, and a reader who asks for dropped ones is told."""
    sys.path.insert(0, EXAMPLES)
    try:
        from loopback import LoopbackServer
    finally:
        sys.path.remove(EXAMPLES)
    with LoopbackServer("--front", "binmsg", "--devices", DEVICE) as demo:
        reply = demo.command("log stats")
        assert f"limit={4 << 20}" in reply.split(), reply

    small = Peer("--front", "binmsg", "--devices", DEVICE, "--log-limit", "65536")
    try:
        session = core.vxDAQServer("127.0.0.1", small.port, 6)
        for value in range(3000):
            session.setDouble(FREQ, 1e5 + value)
        stats = log_stats(small)
        assert stats["bytes"] <= 65536 and stats["first"] > 1000, stats
        newest = small.log(stats["last"] - 3)
        assert [event["n"] for event in newest] == [stats["last"] - 2, stats["last"] - 1, stats["last"]]
        assert any(event.get("value") == 1e5 + 2999 for event in newest), newest
        with pytest.raises(RuntimeError, match=f"events 1 to {stats['first'] - 1} were dropped"):
            small.log(0)
        # Later events go on from the last number.
        session.setDouble(FREQ, 1.0)
        assert small.log(stats["last"])[0]["n"] == stats["last"] + 1
        del session
    finally:
        small.close()
