"""The bound of a call made while another thread's call on the same server object waits for an answer that does
not come: the calls are served one at a time, and each ends within its own bound counted from when it was made,
the time it waited for the session included; its time-out names that bound. Over binary messages and over
Cap'n Proto, with the protocols' default bounds."""
import json
import threading
import time

import pytest

import oxmira.core as core
from conftest import Peer

# The front, the port whose gets a fault holds, the request of a get there, and the bound of a get.
PROTOCOLS = {
    "binmsg": ("binmsg", "front", "getValueRequest", 15),
    "capnp": ("orch-capnp", "dev1234", "getValue", 20),
}
STALLED = "/dev1234/oscs/0/freq"
RATE = "/dev1234/demods/0/rate"
SAMPLE = "/dev1234/demods/0/sample"
# What a loaded machine may add to a bound.
SLACK = 3


def stalled_get_beside(server):
    """Starts a thread whose get of STALLED waits for its answer until its bound; returns the thread."""
    def get():
        with pytest.raises(core.errors.TimeoutError):
            server.getDouble(STALLED)

    waiting = threading.Thread(target=get, daemon=True)
    waiting.start()
    return waiting


@pytest.mark.parametrize("protocol", list(PROTOCOLS))
def test_a_get_made_while_another_waits_ends_within_its_own_bound_from_when_it_was_made(protocol):
    front, port, request, bound = PROTOCOLS[protocol]
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.getDouble(RATE)
        for path in (STALLED, RATE):
            peer.command(f"fault {port} request={request} path={path} stall count=always")
        waiting = stalled_get_beside(server)
        time.sleep(3)
        made = time.monotonic()
        with pytest.raises(core.errors.TimeoutError) as caught:
            server.getDouble(RATE)
        took = time.monotonic() - made
        waiting.join(bound + SLACK)
        # Behind the other get's bound and then its own, it took three seconds less than both.
        assert bound - 1 < took < bound + SLACK, took
        assert f"No answer to getDouble of {RATE} from " in str(caught.value)
        assert f" within {bound} s." in str(caught.value)
        peer.command("unfault all")
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("protocol", list(PROTOCOLS))
def test_a_poll_made_while_a_get_waits_needs_no_get_of_the_time_base_it_read_before(protocol):
    front, port, request, bound = PROTOCOLS[protocol]
    peer = Peer("--front", front, "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.subscribe(SAMPLE)
        assert server.poll(0.1, 500), "the first poll reads the time base of the samples it makes a node of"
        # Every get of the device's kernel waits from now on.
        peer.command(f"fault {port} request={request} stall count=always")
        since = peer.log()[-1]["n"] + 1
        waiting = stalled_get_beside(server)
        time.sleep(2)
        made = time.monotonic()
        polled = server.poll(0.1, 200)
        took = time.monotonic() - made
        waiting.join(bound + SLACK)
        assert took < bound + SLACK, took
        assert polled, "the samples streamed meanwhile come"
        asked = [event.get("path") for event in peer.log(since) if "timebase" in json.dumps(event)]
        assert asked == [], "the time base read by the first poll is kept"
        peer.command("unfault all")
        del server
    finally:
        peer.close()
