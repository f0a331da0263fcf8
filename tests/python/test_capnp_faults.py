"""Cap'n Proto kernels that refuse: what a failed call leaves behind in the client, and the kernel's own words in
the error the caller gets."""
import re

import numpy as np
import pytest

from conftest import Peer, rss_mib, sanitizer_loaded

import oxmira.core as core
from oxmira.core import errors

DEVICE = "dev1234"
FREQ = f"/{DEVICE}/oscs/0/freq"


@pytest.mark.parametrize("failure, text, count", [
    ("failed,refused", "refused", 40),
    ("disconnected", "test-peer: call failed", 30),
])
def test_large_vector_sets_the_kernel_fails_keep_no_memory(failure, text, count):
    """8 MiB vector sets that the kernel answers with a failure: each one's buffer goes with its answer (they
    used to stay until a set succeeded, 8 MiB each)."""
    peer = Peer("--front", "orch-capnp", "--devices", DEVICE)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        elements = np.arange(1 << 20, dtype=np.float64)
        server.setVector(f"/{DEVICE}/test/vector", elements)
        peer.command(f"fault {DEVICE} request=setValue replace=fail={failure} count=always")
        before = rss_mib()
        for _ in range(count):
            with pytest.raises(errors.CoreError) as caught:
                server.setVector(f"/{DEVICE}/test/vector", elements)
            assert text in str(caught.value)
        grown = rss_mib() - before
        # A sanitizer holds freed memory back for a while: the figure says nothing there.
        if not sanitizer_loaded():
            assert grown < 32, f"{grown:.0f} MiB kept by {count} failed 8 MiB sets"
        del server
    finally:
        peer.close()


# (fault armed for the get of FREQ, or None for a get of a node that does not exist; the error's text)
NOT_FOUND = {
    "the server's own text": (None, "no such node /dev1234/no/such"),
    "another text with the not-found code": (
        "error=0x4003,Injected%20error%20for%20getValue%20of%20/dev1234/oscs/0/freq.",
        "Injected error for getValue of /dev1234/oscs/0/freq."),
    "a text in the server's own words": (
        "replace=err=0x4003,,No%20node%20matches%20the%20path%20/dev1234/oscs/0/freq.",
        "No node matches the path /dev1234/oscs/0/freq."),
    "no text at all": ("replace=err=0x4003,,", 'Could not find any node that matches path "/dev1234/oscs/0/freq"'),
}


@pytest.mark.parametrize("schema", ["1.17.0", "1.4.0", "1.1.0"])
def test_a_get_that_finds_no_node_raises_the_servers_own_text(schema):
    """A single-value get answered not found keeps the server's text, on current and older kernels; only an
    error without a text is told the path by the client."""
    peer = Peer("--front", "orch-capnp", "--devices", DEVICE, "--schema", schema)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        getters = [server.getDouble, server.getInt, server.getString]
        for i, (case, (fault, text)) in enumerate(NOT_FOUND.items()):
            path = f"/{DEVICE}/no/such" if fault is None else FREQ
            if fault is not None:
                peer.command(f"fault {DEVICE} path={path} {fault}")
            get = getters[i % len(getters)]
            with pytest.raises(errors.NotFoundError) as caught:
                get(path)
            assert re.fullmatch(re.escape(text) + r" \[vx:api:16387\]", str(caught.value)), (case, str(caught.value))
        del server
    finally:
        peer.close()


@pytest.mark.parametrize("garbage, reason", [
    ("0002000001000000", "a message announces 513 segments, more than the 512 a message may have"),
    ("00000000ffffff1f", "a message announces 4294967288 bytes, more than the 2147483648 a message may hold"),
])
def test_a_kernel_stream_that_cannot_be_read_is_told_so_by_the_poll_of_its_subscriptions(garbage, reason):
    """A frame beyond a message's limits ends the kernel's connection: the call it came for says why, and so does
    the poll of the subscriptions that went with the kernel, not as a server that stopped."""
    sample = f"/{DEVICE}/demods/0/sample"
    rate = f"/{DEVICE}/demods/0/rate"
    peer = Peer("--front", "orch-capnp", "--devices", DEVICE)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.subscribe(sample)
        assert server.poll(0.1, 500)
        peer.command(f"fault {DEVICE} request=getValue path={rate} garbage={garbage}")
        said = f"The stream from the data server cannot be read: {reason}. The connection to it is closed."
        with pytest.raises(errors.ConnectionError) as caught:
            server.getDouble(rate)
        assert said in str(caught.value)
        told = None
        for _ in range(5):
            try:
                server.poll(0.1, 200)
            except errors.ConnectionError as error:
                told = str(error)
                break
        assert told is not None and told.startswith(said), told
        assert f"The subscriptions to {sample} were lost with it" in told, told
        assert "stopped or exited" not in told
        assert server.getDouble(rate) == 1000.0, "the next call reaches the kernel on a new connection"
        del server
    finally:
        peer.close()
