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
        r"During a (Read|Write), (the data server closed the connection|the connection to the data server was reset)\. "
        r"Low level error: .*"),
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


FREQ = "/dev1234/oscs/0/freq"
TAKES_DOUBLE = "the node, of type Double, takes a float or an int."


def module_set(server, path, value):
    module = server.sweep()
    try:
        module.set(path, value)
    finally:
        module.clear()


# A value a node does not take: the refusal names the node, the Python type given and the types the node takes,
# with the class the conversion or the server's refusal has. (call on a connected server, class, full text)
SET_CASES = {
    "None on a double node": (
        lambda server: server.set(FREQ, None), TypeError,
        f'Path "{FREQ}" does not support values of type NoneType: {TAKES_DOUBLE}'),
    "a list on a double node": (
        lambda server: server.set(FREQ, [1, 2, 3]), errors.CoreError,
        f'Path "{FREQ}" does not support values of type list: {TAKES_DOUBLE}'),
    "a str on a double node": (
        lambda server: server.set(FREQ, "abc"), errors.InvalidArgumentError,
        f'Path "{FREQ}" does not support values of type str: {TAKES_DOUBLE} [vx:api:32796]'),
    "a str on a double node among pairs": (
        lambda server: server.set([("/dev1234/demods/0/rate", 100.0), (FREQ, "abc")]), errors.InvalidArgumentError,
        f'Path "{FREQ}" does not support values of type str: {TAKES_DOUBLE} [vx:api:32796]'),
    "a str among pairs, its path written otherwise": (
        lambda server: server.set([("/dev1234/demods/0/rate", 100.0), ("/DEV1234/oscs/0/freq/", "abc")]),
        errors.InvalidArgumentError,
        f'Path "/DEV1234/oscs/0/freq/" does not support values of type str: {TAKES_DOUBLE} [vx:api:32796]'),
    "a dict among pairs": (
        lambda server: server.set([(FREQ, 1.0), ("/dev1234/test/complex", {})]), errors.CoreError,
        'Path "/dev1234/test/complex" does not support values of type dict: the node, of type Complex Double, '
        'takes a complex, a float or an int.'),
    "None on a node that does not exist": (
        lambda server: server.set("/dev1234/nosuch/node", None), TypeError,
        'Path "/dev1234/nosuch/node" does not support values of type NoneType: set takes an int, a float, a '
        'complex, a str, bytes or a one-dimensional numpy array.'),
    "None on a module parameter": (
        lambda server: module_set(server, "samplecount", None), TypeError,
        'Path "samplecount" does not support values of type NoneType: the node, of type Integer (64 bit), takes '
        'an int or a float.'),
    "a list on a module text parameter": (
        lambda server: module_set(server, "save/directory", ["a"]), errors.CoreError,
        'Path "save/directory" does not support values of type list: the node, of type String, takes a str.'),
}


@pytest.mark.parametrize("case", SET_CASES)
def test_set_of_a_value_the_node_does_not_take(server, case):
    call, cls, text = SET_CASES[case]
    with pytest.raises(Exception) as caught:
        call(server)
    assert type(caught.value) is cls
    assert str(caught.value) == text


def test_the_node_kind_of_a_refusal_survives_any_listing(testkit):
    # The listing comes from the data server: whatever it holds, the refusal falls back to what any set takes.
    good = b'{"/dev1234/oscs/0/freq": {"Type": "Double", "Properties": "Read, Write, Setting"}}'
    assert testkit.node_kind_from_listing(good) == ("Double", True)
    assert testkit.node_kind_from_listing(b'{"/a": {"Type": "String", "Properties": "Read"}}') == ("String", False)
    hostile = [b"", b"{", good[:-3], b"[]", b"{}", b'{"/a": 1}', b'{"/a": {"Type": 3}}', b'{"/a": {}}',
               b"[" * 100000 + b"]" * 100000, b'{"/a": {"Type": "' + b"x" * 1000000 + b'"', b"\xff\xfe\x00",
               b'{"/a": {"Type": "Double", "Properties": null}}']
    for listing in hostile:
        kind = testkit.node_kind_from_listing(listing)
        assert kind is None or kind == ("Double", True), listing[:40]
