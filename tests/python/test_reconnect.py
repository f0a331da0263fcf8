"""connect() after the data server went away: the server's process is killed (no goodbye on the wire) and a new
one is started on the same port; connect() makes the session's connection anew, over binary messages and behind
an orchestrator, whether or not a call met the loss first, and gets, sets and polls then reach the new server. A
connect() while the server is still down fails, and a later one once it is back connects. A connect() on a
connection that is still up keeps it as it is. A module object deleted after its session went ends its module
without a word on stderr."""
import json
import time

import pytest

import oxmira.core as core
from conftest import FRONTS, Peer, run_python

RATE = "/dev1234/demods/0/rate"
SAMPLE = "/dev1234/demods/0/sample"


def accepted(peer, port="front"):
    """The connections the peer accepted on `port`."""
    return [event["conn"] for event in peer.log() if event["kind"] == "accept" and event.get("port") == port]


def killed_and_started_again(peer, front):
    """Kills the peer's process and starts a new peer on its front port."""
    peer.process.kill()
    peer.process.wait()
    peer.close()
    return Peer("--front", front, "--devices", "dev1234", "--clock-paused", "--front-port", str(peer.port))


def samples_in(chunk):
    """The samples of a chunk: binary messages' arrays, or the newest family's vectors over Cap'n Proto."""
    return len(chunk["vector"]["x"]) if "vector" in chunk else len(chunk["x"])


def samples_polled(server, peer):
    """The demodulator samples that reach a subscribed session after the peer emitted 10."""
    peer.command(f"emit {SAMPLE} 10")
    received = 0
    deadline = time.monotonic() + 10
    while received < 10:
        assert time.monotonic() < deadline, received
        data = server.poll(0.05, 100, flat=True).get(SAMPLE, [])
        received += sum(samples_in(chunk) for chunk in (data if isinstance(data, list) else [data]))
    return received


def meet_nothing(server):
    pass


def meet_with_a_get(server):
    with pytest.raises(ConnectionError):
        server.getDouble(RATE)


def meet_with_a_poll(server):
    with pytest.raises(ConnectionError):
        for _ in range(50):
            server.poll(0.05, 100, flat=True)


# What the session did between the kill and the connect: nothing (the loss is found by connect() itself), a get
# that met the loss, or a poll of its subscription that met it.
BEFORE_CONNECT = {"no call": meet_nothing, "a get met the loss": meet_with_a_get,
                  "a poll met the loss": meet_with_a_poll}


@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("before", list(BEFORE_CONNECT))
def test_connect_after_the_server_was_killed_and_started_again_reaches_the_new_server(front, before):
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"rate {SAMPLE} 0")
        server.subscribe(SAMPLE)
        assert server.getDouble(RATE) == 1000.0
        peer = killed_and_started_again(peer, front)
        BEFORE_CONNECT[before](server)
        # The new server's own value: the get reaches it, not a reply of the old one.
        peer.command(f"set {RATE} 250")
        server.connect()
        assert server.getDouble(RATE) == 250.0
        server.setDouble(RATE, 500.0)
        assert server.getDouble(RATE) == 500.0
        # Subscriptions were the old server's: the new one streams what is subscribed again.
        peer.command(f"rate {SAMPLE} 0")
        server.subscribe(SAMPLE)
        assert samples_polled(server, peer) == 10
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("front", FRONTS)
def test_connect_while_the_server_is_down_fails_and_connects_once_it_is_back(front):
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    port = peer.port
    try:
        server = core.vxDAQServer("127.0.0.1", port, 6)
        assert server.getDouble(RATE) == 1000.0
        peer.process.kill()
        peer.process.wait()
        with pytest.raises(ConnectionError):
            server.getDouble(RATE)
        for _ in range(2):
            with pytest.raises(core.errors.CoreError, match=f"127.0.0.1.*{port}"):
                server.connect()
            with pytest.raises(ConnectionError):
                server.getDouble(RATE)
        peer.close()
        peer = Peer("--front", front, "--devices", "dev1234", "--front-port", str(port))
        server.connect()
        assert server.getDouble(RATE) == 1000.0
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("front", FRONTS)
def test_connect_on_a_connection_that_is_up_keeps_it(front):
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"rate {SAMPLE} 0")
        server.subscribe(SAMPLE)
        before = accepted(peer)
        server.connect()
        server.connect()
        assert accepted(peer) == before
        # The subscription is the same connection's: it streams without a new subscribe.
        assert samples_polled(server, peer) == 10
        del server
    finally:
        peer.close()


# How the module's session went before the module object is deleted: its server killed (the module thread holds
# the loss), or the server object's disconnect(), which ended the modules already.
MODULE_ENDINGS = {
    "server killed": "peer.process.kill(); peer.process.wait(); time.sleep(0.5)",
    "disconnect()": "server.disconnect()",
}


@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("ending", list(MODULE_ENDINGS))
@pytest.mark.parametrize("factory", ["dataAcquisitionModule", "record"])
def test_a_module_deleted_after_its_session_went_is_quiet_and_freed(front, ending, factory):
    """Nothing reaches stderr, and the module is gone: a connect to the server started again connects the
    server's session only, no module session with it."""
    result = run_python(f"""
        import gc, json, time
        import oxmira.core as core
        from conftest import Peer

        peer = Peer("--front", "{front}", "--devices", "dev1234")
        port = peer.port
        server = core.vxDAQServer("127.0.0.1", port, 6)
        module = server.{factory}()
        module.set("device", "dev1234")
        module.subscribe("/dev1234/demods/0/sample")
        module.execute()
        time.sleep(0.3)
        {MODULE_ENDINGS[ending]}
        del module
        gc.collect()
        peer.close()
        peer = Peer("--front", "{front}", "--devices", "dev1234", "--front-port", str(port))
        server.connect()
        value = server.getDouble("/dev1234/demods/0/rate")
        accepts = [e for e in peer.log() if e["kind"] == "accept" and e.get("port") == "front"]
        del server
        peer.close()
        print(json.dumps({{"value": value, "accepts": len(accepts)}}))
    """, timeout=90)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stderr == ""
    assert json.loads(result.stdout.splitlines()[-1]) == {"value": 1000.0, "accepts": 1}
