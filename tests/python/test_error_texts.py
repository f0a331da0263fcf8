"""The texts of the errors a user meets first: each says what failed and where, and keeps the library's
internals out."""
import re

import pytest

import oxmira.core as core
from oxmira.core import errors

# A label longer than 63 characters: the local resolver refuses the name without asking a name server.
UNKNOWN_HOST = "x" * 70 + ".invalid"
SAMPLE = "/dev1234/demods/0/sample"


def lose_server(peer, server):
    peer.close()
    server.getDouble("/dev1234/oscs/0/freq")


# (call on the peer and a connected server, class raised, full text as a regular expression)
CASES = {
    "subscribe to a path that does not exist": (
        lambda peer, server: server.subscribe("/dev1234/demods/7/sample"), errors.NotFoundError,
        re.escape("Value or node not found: /dev1234/demods/7/sample [vx:api:16387]")),
    "getDouble on a sample node": (
        lambda peer, server: server.getDouble(SAMPLE), errors.CoreError,
        re.escape("Illegal data type during processing of get command data. The node /dev1234/demods/0/sample "
                  "holds demodulator samples, which getSample reads (or poll after subscribe).")),
    "getString on a sample node": (
        lambda peer, server: server.getString(SAMPLE), errors.CoreError,
        re.escape("Illegal data type of reply of binary get command. The node /dev1234/demods/0/sample holds "
                  "demodulator samples, which getSample reads (or poll after subscribe).")),
    "an unknown host": (
        lambda peer, server: core.vxDAQServer(UNKNOWN_HOST, 8004, 6), errors.CoreError,
        re.escape(f"Unable to resolve server address '{UNKNOWN_HOST}': ") + r"[^\[\]]+"),
    "the server lost mid-session": (
        lose_server, errors.ConnectionError,
        r"During a (Read|Write), the connection to the device was (closed|reset)\. Low level error: .*"),
    "poll with a negative duration": (
        lambda peer, server: server.poll(-1, 10), errors.CoreError,
        re.escape("Illegal duration: recording_time_s must be from 0 to 36000 s, got -1.")),
    "poll with a duration that is no number": (
        lambda peer, server: server.poll(float("nan"), 10), errors.CoreError,
        re.escape("Illegal duration: recording_time_s must be from 0 to 36000 s, got nan.")),
    "poll with too long a duration": (
        lambda peer, server: server.poll(36000.5, 10), errors.CoreError,
        re.escape("Illegal duration: recording_time_s must be from 0 to 36000 s, got 36000.5.")),
    "compile_tarv for a device type that does not exist": (
        lambda peer, server: core.compile_tarv("const a = 1;", "XYZ123"), errors.InvalidArgumentError,
        re.escape("Unsupported device or sequencer type (unknown device type 'XYZ123', sequencer: auto).")),
    "poll with too long a time-out": (
        lambda peer, server: server.poll(1, 100001), errors.CoreError,
        re.escape("Illegal timeout value: timeout_ms must be at most 100000 ms, got 100001.")),
}


@pytest.mark.parametrize("case", CASES)
def test_error_text(peer, server, case):
    call, cls, text = CASES[case]
    with pytest.raises(errors.CoreError) as caught:
        call(peer, server)
    assert type(caught.value) is cls
    assert re.fullmatch(text, str(caught.value)), str(caught.value)
    assert not re.search(r"\.hpp|\.cpp|asio\.netdb", str(caught.value))
