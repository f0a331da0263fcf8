"""The texts of the errors a user meets first: each says what failed and where, and keeps the library's
internals out."""
import re

import numpy as np
import pytest

import oxmira.core as core
from conftest import Peer, both_fronts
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
        re.escape('Could not find any node that matches path "/dev1234/demods/7/sample" [vx:api:16387]')),
    "getDouble on a sample node": (
        lambda peer, server: server.getDouble(SAMPLE), errors.InvalidArgumentError,
        re.escape("Node /dev1234/demods/0/sample cannot be read as a number: it holds demodulator samples, which "
                  "poll reads after subscribe. [vx:api:32796]")),
    "getString on a sample node": (
        lambda peer, server: server.getString(SAMPLE), errors.InvalidArgumentError,
        re.escape("Node /dev1234/demods/0/sample cannot be read as bytes or text: it holds demodulator samples, "
                  "which poll reads after subscribe. [vx:api:32796]")),
    "an unknown host": (
        lambda peer, server: core.vxDAQServer(UNKNOWN_HOST, 8004, 6), errors.ConnectionError,
        re.escape(f"Cannot connect to a data server at {UNKNOWN_HOST}:8004: ") + r"[^\[\]]+ \[vx:api:32780\]"),
    "the server lost mid-session": (
        lose_server, errors.ConnectionError,
        r"During a (Read|Write), (the data server closed the connection|the connection to the data server was reset)\. "
        r"Low level error: .*"),
    "poll with a negative duration": (
        lambda peer, server: server.poll(-1, 10), errors.ValueError,
        re.escape("Illegal duration: recording_time_s must be from 0 to 36000 s, got -1.")),
    "poll with a duration that is no number": (
        lambda peer, server: server.poll(float("nan"), 10), errors.ValueError,
        re.escape("Illegal duration: recording_time_s must be from 0 to 36000 s, got nan.")),
    "poll with too long a duration": (
        lambda peer, server: server.poll(36000.5, 10), errors.ValueError,
        re.escape("Illegal duration: recording_time_s must be from 0 to 36000 s, got 36000.5.")),
    "compile_tarv for a device type that does not exist": (
        lambda peer, server: core.compile_tarv("const a = 1;", "XYZ123"), errors.InvalidArgumentError,
        re.escape("Unsupported device or sequencer type (unknown device type 'XYZ123', sequencer: auto).")),
    "poll with too long a time-out": (
        lambda peer, server: server.poll(1, 100001), errors.ValueError,
        re.escape("timeout_ms must be from 0 to 100000, got 100001.")),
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
VECTOR = "/dev1234/test/vector"
TAKES_DOUBLE = "the node, of type Double, takes a float or an int."
NOT_BY_SETVECTOR = "the node, of type Double, takes a float or an int; setVector sets vector nodes, setDouble (or set) " \
                   "this one."
SET_FORMS = "set takes a path and a value, set(path, value), or a list of (path, value) pairs, set([(path, value), " \
            "...]); it was given a dict: set(list(d.items())) sets the entries of a dict d."


def module_set(server, *arguments, factory="sweep"):
    module = getattr(server, factory)()
    try:
        module.set(*arguments)
    finally:
        module.clear()


@pytest.fixture(params=["binmsg", "orch-capnp"])
def front_server(request):
    """A session on a loopback server of each protocol, and the server's peer."""
    peer = Peer("--front", request.param, "--devices", "dev1234")
    session = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield peer, session
    del session
    peer.close()


def sets_sent(peer, since):
    """The set requests the peer received from event `since` on (a transaction's, a typed set's)."""
    return [event["kind"] for event in peer.log(since)
            if event.get("dir") == "in" and event["kind"].startswith(("set", "beginTransaction"))]


# A value a node does not take, or a set given what no set takes: one class, errors.TypeError, whose text names
# the node, the Python type given and the types the node takes (or the forms a set takes), refused before anything
# is sent where the Python type alone rules it out. (call on a connected server, full text without the code,
# whether the value reaches the server)
SET_CASES = {
    "None on a double node": (
        lambda server: server.set(FREQ, None), f'Path "{FREQ}" does not support values of type NoneType: {TAKES_DOUBLE}',
        False),
    "a list on a double node": (
        lambda server: server.set(FREQ, [1, 2, 3]), f'Path "{FREQ}" does not support values of type list: {TAKES_DOUBLE}',
        False),
    "a str on a double node": (
        lambda server: server.set(FREQ, "abc"), f'Path "{FREQ}" does not support values of type str: {TAKES_DOUBLE}',
        True),
    "a str on a double node among pairs": (
        lambda server: server.set([("/dev1234/demods/0/rate", 100.0), (FREQ, "abc")]),
        f'Path "{FREQ}" does not support values of type str: {TAKES_DOUBLE}', True),
    "a str among pairs, its path written otherwise": (
        lambda server: server.set([("/dev1234/demods/0/rate", 100.0), ("/DEV1234/oscs/0/freq/", "abc")]),
        f'Path "/DEV1234/oscs/0/freq/" does not support values of type str: {TAKES_DOUBLE}', True),
    "a dict among pairs": (
        lambda server: server.set([(FREQ, 1.0), ("/dev1234/test/complex", {})]),
        'Path "/dev1234/test/complex" does not support values of type dict: the node, of type Complex Double, '
        'takes a complex, a float or an int.', False),
    "None on a node that does not exist": (
        lambda server: server.set("/dev1234/nosuch/node", None),
        'Path "/dev1234/nosuch/node" does not support values of type NoneType: set takes an int, a float, a '
        'complex, a str, bytes or a one-dimensional numpy array.', False),
    "None on a module parameter": (
        lambda server: module_set(server, "samplecount", None),
        'Path "samplecount" does not support values of type NoneType: the node, of type Integer (64 bit), takes '
        'an int or a float.', False),
    "a list on a module text parameter": (
        lambda server: module_set(server, "save/directory", ["a"]),
        'Path "save/directory" does not support values of type list: the node, of type String, takes a str.', False),
    "a str on a vector node, which set sends as text": (
        lambda server: server.set(VECTOR, "abc"),
        f'Path "{VECTOR}" does not support values of type str: the node, of type Vector, takes a one-dimensional '
        'numpy array or bytes.', True),
    "a dict given to set": (lambda server: server.set({FREQ: 1.0}), SET_FORMS, False),
    "a dict given to a module's set": (lambda server: module_set(server, {"device": "dev1234"}), SET_FORMS, False),
    "setVector of a list on a double node": (
        lambda server: server.setVector(FREQ, [1.0, 2.0]),
        f'Path "{FREQ}" does not support values of type list: {NOT_BY_SETVECTOR}', False),
    "setVector of a float on a double node": (
        lambda server: server.setVector(FREQ, 1e5),
        f'Path "{FREQ}" does not support values of type float: {NOT_BY_SETVECTOR}', False),
    "setVector of an array on a double node": (
        lambda server: server.setVector(FREQ, np.array([1.0, 2.0])),
        f'Path "{FREQ}" does not support values of type ndarray: {NOT_BY_SETVECTOR}', True),
    "setVector of a list on a vector node": (
        lambda server: server.setVector(VECTOR, [1.0, 2.0]),
        f'Path "{VECTOR}" does not support values of type list: the node, of type Vector, takes a one-dimensional '
        'numpy array, bytes or a str.', False),
    "setVector of a list on a node that does not exist": (
        lambda server: server.setVector("/dev1234/nosuch/node", [1.0]),
        'Path "/dev1234/nosuch/node" does not support values of type list: setVector takes a one-dimensional numpy '
        'array, bytes or a str.', False),
}


@pytest.mark.parametrize("case", SET_CASES)
def test_set_of_a_value_the_node_does_not_take(front_server, case):
    peer, server = front_server
    call, text, sent = SET_CASES[case]
    since = len(peer.log())
    with pytest.raises(errors.TypeError) as caught:
        call(server)
    assert str(caught.value) == text + " [vx:api:32796]" and caught.value.code == 0x801C
    # Old handlers of each of the classes these refusals had still catch them.
    assert isinstance(caught.value, (TypeError, errors.InvalidArgumentError, errors.CoreError))
    assert bool(sets_sent(peer, since)) == sent, sets_sent(peer, since)


# The server refuses a value of the node's own type for a reason of its own (result code 0x801C all the same):
# its text reaches the caller, in the class its code selects. (call, node the fault refuses, its request over
# binary messages)
SERVER_REFUSALS = {
    "set": (lambda server: server.set(FREQ, 1.0), "oscs/0/freq", "setDoubleRequest"),
    "set of pairs": (lambda server: server.set([("/dev1234/demods/0/rate", 100.0), (FREQ, 1.0)]), "oscs/0/freq",
                     "setDoubleRequest"),
    "setVector": (lambda server: server.setVector(VECTOR, np.array([1.0])), "test/vector", "setVectorRequest"),
}


@pytest.mark.parametrize("case", SERVER_REFUSALS)
def test_a_refusal_of_a_value_the_node_takes_keeps_the_servers_text(front_server, case):
    peer, server = front_server
    call, node, request = SERVER_REFUSALS[case]
    capnp = "vx" in peer.ports
    peer.command(f"fault any request={'setValue' if capnp else request} path=*{node} error=0x801c,busy%20now")
    with pytest.raises(errors.CoreError) as caught:
        call(server)
    assert type(caught.value) is errors.InvalidArgumentError
    assert str(caught.value) == "busy now [vx:api:32796]"


def test_a_read_only_node_refused_as_the_wrong_type_is_still_read_only(front_server):
    """A server that checks a vector's type before the node's access answers a read-only node with the type
    code: the node takes no value at all, so the refusal is the read-only one every other set of it gives."""
    peer, server = front_server
    capnp = "vx" in peer.ports
    peer.command(f"fault any request={'setValue' if capnp else 'setVectorRequest'} path=*test/readonly "
                 "error=0x801c count=always")
    for call in (lambda: server.setVector(READ_ONLY_INT, np.array([1.0])),
                 lambda: server.set(READ_ONLY_INT, np.array([1, 2], dtype=np.uint32))):
        with pytest.raises(errors.CoreError) as caught:
            call()
        assert type(caught.value) is errors.ReadOnlyError, (type(caught.value), str(caught.value))
        assert READ_ONLY_INT in str(caught.value)


# A kernel's not-found answer with a text of its own: the text reaches the caller of every kind of set, as of a
# get. (call, node the fault answers)
KERNEL_NOT_FOUND = {
    "getDouble": (lambda server: server.getDouble(FREQ), "oscs/0/freq"),
    "setDouble": (lambda server: server.setDouble(FREQ, 1.0), "oscs/0/freq"),
    "syncSetDouble": (lambda server: server.syncSetDouble(FREQ, 1.0), "oscs/0/freq"),
    "set": (lambda server: server.set(FREQ, 1.0), "oscs/0/freq"),
    "set of pairs, a transaction": (
        lambda server: server.set([("/dev1234/demods/0/rate", 100.0), (FREQ, 1.0)]), "oscs/0/freq"),
    "setVector": (lambda server: server.setVector(VECTOR, np.array([1.0])), "test/vector"),
}


@pytest.mark.parametrize("case", KERNEL_NOT_FOUND)
def test_a_not_found_answer_keeps_the_servers_text(front_server, case):
    peer, server = front_server
    call, node = KERNEL_NOT_FOUND[case]
    peer.command(f"fault any path=*{node} error=0x4003,not%20here%20any%20more")
    with pytest.raises(errors.NotFoundError) as caught:
        call(server)
    assert str(caught.value) == "not here any more [vx:api:16387]"
    assert caught.value.code == 0x4003


# A device the server lacks. A binary-message server tells a path it lacks; an orchestrator answers that no kernel
# serves the device, and its answer's class (DeviceNotFoundError, code 0x801B) and text reach the caller, a
# module's device set adding its own sentence. DeviceNotFoundError is a NotFoundError: one handler catches both.
# (call, the binary-message text or None, whether the module's sentence follows the orchestrator's text)
MISSING = "/dev9999/oscs/0/freq"
NOT_ON_SERVER = ('The device dev9999 of the {} module is not on the data server, which has dev1234: set "device" '
                 'to a device the server has.')
MISSING_DEVICE = {
    "getDouble": (lambda server: server.getDouble(MISSING), f'Could not find any node that matches path "{MISSING}"',
                  None),
    "setDouble": (lambda server: server.setDouble(MISSING, 1.0),
                  f'Could not find any node that matches path "{MISSING}"', None),
    "setVector": (lambda server: server.setVector("/dev9999/test/vector", np.array([1.0])), None, None),
    "subscribe": (lambda server: server.subscribe("/dev9999/demods/0/sample"), None, None),
    "the sweeper's device": (lambda server: module_set(server, "device", "dev9999"), NOT_ON_SERVER.format("sweep"),
                             "sweep"),
    "the recorder's device": (lambda server: module_set(server, "device", "dev9999", factory="record"),
                              NOT_ON_SERVER.format("trigger"), "trigger"),
}


@pytest.mark.parametrize("case", MISSING_DEVICE)
def test_a_device_the_server_lacks_is_told_in_the_servers_class_and_text(front_server, case):
    peer, server = front_server
    call, text, module = MISSING_DEVICE[case]
    with pytest.raises(errors.NotFoundError) as caught:
        call(server)
    if "vx" in peer.ports:
        assert type(caught.value) is errors.DeviceNotFoundError and caught.value.code == 0x801B
        told = "No kernel serves device dev9999." + (" " + NOT_ON_SERVER.format(module) if module else "")
        assert str(caught.value) == told + " [vx:api:32795]"
    else:
        assert type(caught.value) is errors.NotFoundError and caught.value.code == 0x4003
        if text is not None:
            assert str(caught.value) == text + " [vx:api:16387]"
    # Nothing is left behind: the session goes on, and a listing finds nothing there.
    assert server.getDouble(FREQ) > 0
    assert server.listNodes("/dev9999/*") == []


# One mistake, one class on both protocols, in a text that names the node: the server's own text where it sends
# one, else the client's. (call, class, node the text names)
MISSPELT = "/dev1234/demods/0/smaple"
READ_ONLY = "/dev1234/features/devtype"
READ_ONLY_INT = "/dev1234/test/readonly"
ONE_MISTAKE = {
    "unsubscribe of a misspelt node": (lambda server: server.unsubscribe(MISSPELT), errors.NotFoundError, MISSPELT),
    "unsubscribe of misspelt nodes among others": (
        lambda server: server.unsubscribe([SAMPLE, MISSPELT]), errors.NotFoundError, MISSPELT),
    "setString of a read-only node": (
        lambda server: server.setString(READ_ONLY, "x"), errors.ReadOnlyError, READ_ONLY),
    "syncSetString of a read-only node": (
        lambda server: server.syncSetString(READ_ONLY, "x"), errors.ReadOnlyError, READ_ONLY),
    "setInt of a read-only node": (lambda server: server.setInt(READ_ONLY, 1), errors.ReadOnlyError, READ_ONLY),
    "set of a str on a read-only node": (lambda server: server.set(READ_ONLY, "x"), errors.ReadOnlyError, READ_ONLY),
    "setVector of a read-only integer node": (
        lambda server: server.setVector(READ_ONLY_INT, np.array([1.0])), errors.ReadOnlyError, READ_ONLY_INT),
    "set of an array on a read-only integer node": (
        lambda server: server.set(READ_ONLY_INT, np.array([1, 2], dtype=np.uint32)), errors.ReadOnlyError,
        READ_ONLY_INT),
    "setVector of a node the server lacks": (
        lambda server: server.setVector("/dev1234/nosuch/wave", np.array([1.0])), errors.NotFoundError,
        "/dev1234/nosuch/wave"),
    "set of an array on a node the server lacks": (
        lambda server: server.set("/dev1234/nosuch/wave", np.array([1.0])), errors.NotFoundError,
        "/dev1234/nosuch/wave"),
}


@pytest.mark.parametrize("case", ONE_MISTAKE)
def test_one_mistake_is_one_class_naming_the_node_on_both_protocols(front_server, case):
    peer, server = front_server
    call, cls, node = ONE_MISTAKE[case]
    with pytest.raises(errors.CoreError) as caught:
        call(server)
    assert type(caught.value) is cls, (type(caught.value), str(caught.value))
    assert node in str(caught.value)
    if cls is errors.NotFoundError and "vx" not in peer.ports:
        # The server sent the code alone: the client's words.
        assert str(caught.value) == f'Could not find any node that matches path "{node}" [vx:api:16387]'
    # The session goes on.
    assert server.getDouble(FREQ) > 0


@both_fronts
def test_an_unsubscribe_of_a_node_nothing_subscribed_is_no_error(front, server):
    """Only a path that names no node is refused: a node or a pattern with nothing subscribed is unsubscribed
    without a word, and a subscription ends as before."""
    server.unsubscribe(SAMPLE)
    server.unsubscribe("/dev1234/demods/*/sample")
    server.unsubscribe("/dev1234/nosuch/*")
    server.subscribe(SAMPLE)
    server.unsubscribe(SAMPLE)
    server.unsubscribe(SAMPLE)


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


# A getter of a node that holds another kind of value: one class and one text on both protocols, naming the node,
# what the getter reads and what reads the node. (getter, node, what the getter reads, what the node holds)
NUMBER = "a number, which getDouble and getInt read"
WRONG_GETTERS = {
    "getString of a double": ("getString", FREQ, "bytes or text", NUMBER),
    "getByte of a double": ("getByte", FREQ, "bytes or text", NUMBER),
    "getComplex of a double": ("getComplex", FREQ, "a complex number", NUMBER),
    "getComplex of an integer": ("getComplex", "/dev1234/demods/0/enable", "a complex number", NUMBER),
    "getString of an integer": ("getString", "/dev1234/demods/0/enable", "bytes or text", NUMBER),
    "getDouble of a complex": ("getDouble", "/dev1234/test/complex", "a number",
                               "a complex number, which getComplex reads"),
    "getInt of a complex": ("getInt", "/dev1234/test/complex", "a number", "a complex number, which getComplex reads"),
    "getInt of a vector": ("getInt", VECTOR, "a number", "a vector, which get reads (or poll after subscribe)"),
    "getComplex of a vector": ("getComplex", VECTOR, "a complex number",
                               "a vector, which get reads (or poll after subscribe)"),
    "getInt of samples": ("getInt", SAMPLE, "a number", "demodulator samples, which poll reads after subscribe"),
    "getComplex of samples": ("getComplex", SAMPLE, "a complex number",
                              "demodulator samples, which poll reads after subscribe"),
    "getDouble of text": ("getDouble", "/dev1234/features/devtype", "a number",
                          "bytes or text, which getByte and getString read"),
}


@pytest.mark.parametrize("case", WRONG_GETTERS)
def test_a_getter_of_a_node_of_another_kind_is_told_alike_on_both_protocols(front_server, case):
    _, server = front_server
    getter, path, reads, holds = WRONG_GETTERS[case]
    with pytest.raises(errors.CoreError) as caught:
        getattr(server, getter)(path)
    assert type(caught.value) is errors.InvalidArgumentError and caught.value.code == 0x801C
    assert str(caught.value) == f"Node {path} cannot be read as {reads}: it holds {holds}. [vx:api:32796]"
    # The session goes on.
    assert server.getDouble(FREQ) > 0


@pytest.mark.parametrize("port", [8004, 1])
def test_an_unknown_host_is_a_connection_error_in_the_users_words(port):
    # Before any protocol is tried: the same on every server kind.
    with pytest.raises(ConnectionError) as caught:
        core.vxDAQServer(UNKNOWN_HOST, port, 6)
    assert isinstance(caught.value, errors.ConnectionError) and caught.value.code == 0x800C
    text = str(caught.value)
    assert text.startswith(f"Cannot connect to a data server at {UNKNOWN_HOST}:{port}: "), text
    assert UNKNOWN_HOST in text.split(": ", 1)[1] and "authoritative" not in text and "resolve" not in text


# The sample getters of a node of another kind: binary messages read the node and tell what it holds; Cap'n Proto
# servers have no sample gets, and each getter says so in its own name. (getter, node, what the getter reads)
SAMPLE_GETTERS = {
    "getSample of a number on a demodulator": ("getSample", "/dev1234/demods/0/enable", "a demodulator sample"),
    "getDIO of a number": ("getDIO", FREQ, "a digital I/O sample"),
    "getAuxInSample of a number": ("getAuxInSample", FREQ, "an auxiliary input sample"),
    "getDIO of demodulator samples": ("getDIO", SAMPLE, "a digital I/O sample"),
}


@pytest.mark.parametrize("case", SAMPLE_GETTERS)
def test_a_sample_getter_of_a_node_of_another_kind(front_server, case):
    peer, server = front_server
    getter, path, reads = SAMPLE_GETTERS[case]
    with pytest.raises(errors.CoreError) as caught:
        getattr(server, getter)(path)
    if "vx" in peer.ports:
        assert type(caught.value) is errors.CoreError
        assert str(caught.value) == (f"Device dev1234 does not support the '{getter}' function. To obtain samples, "
                                     f"it is recommended to subscribe to the path '{path}' and then call 'poll'.")
    else:
        assert type(caught.value) is errors.InvalidArgumentError
        assert re.fullmatch(re.escape(f"Node {path} cannot be read as {reads}: it holds ") + r"[^\[]+\. \[vx:api:32796\]",
                            str(caught.value)), str(caught.value)
    assert server.getDouble(FREQ) > 0
