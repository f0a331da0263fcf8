"""vxDAQServer against the loopback data server: construction, settings, typed and generic get and set,
transactions, subscriptions, polls and listings. The calls of the README's tour and of docs/client.md (gets and
sets of each type, setVector, subscribe with poll and pollEvent, listNodes, sync, help) run over both protocols
(`both_fronts`)."""
import threading
import time
import warnings

import numpy as np
import pytest

import oxmira.core as core
from oxmira.core import errors
from conftest import Peer, both_fronts

FREQ = "/dev1234/oscs/0/freq"
RATE = "/dev1234/demods/0/rate"
SAMPLE = "/dev1234/demods/0/sample"


@both_fronts
def test_construction_and_properties(peer, server):
    assert server.host == "127.0.0.1" and server.port == peer.port
    assert server.api_level == 6 and server.getConnectionAPILevel() == 6
    assert isinstance(server.revision(), int) and isinstance(server.version(), str)
    assert server._debug is False
    server._debug = True
    assert server._debug is True
    with pytest.warns(DeprecationWarning, match="without specifying the api level"):
        old = core.vxDAQServer("127.0.0.1", peer.port)
    assert old.api_level == 6
    core.vxDAQServer("127.0.0.1", peer.port, 6, True)
    server.disconnect()
    server.connect()
    assert server.getDouble(FREQ) == pytest.approx(server.getDouble(FREQ))


def test_connection_refused_raises_and_leaves_no_object(peer):
    port = peer.port
    peer.close()
    with pytest.raises(errors.CoreError):
        core.vxDAQServer("127.0.0.1", port, 6)
    # A port out of range is a value the call does not take: no overload text of the binding.
    with pytest.raises(errors.ValueError, match=r"^port must be from 0 to 65535, got 70000\.$"):
        core.vxDAQServer("127.0.0.1", 70000, 6)


@both_fronts
def test_typed_get_and_set(peer, server):
    server.setDouble(FREQ, 2)
    assert server.getDouble(FREQ) == 2.0
    assert server.syncSetDouble(RATE, 1000) == pytest.approx(1000)
    server.setInt("/dev1234/sigouts/0/on", 1)
    assert server.getInt("/dev1234/sigouts/0/on") == 1
    assert server.syncSetInt("/dev1234/sigouts/0/on", 0) == 0
    server.setComplex("/dev1234/test/complex", 1 + 2j)
    assert server.getComplex("/dev1234/test/complex") == 1 + 2j
    assert server.syncSetString("/dev1234/test/string", "héllo") is None
    assert server.getString("/dev1234/test/string") == "héllo"
    assert server.getStringUnicode("/dev1234/test/string") == "héllo"
    server.setString("/dev1234/test/string", b"abc")
    assert server.getString("/dev1234/test/string") == "abc"
    server.asyncSetDouble(FREQ, 5.0)
    server.sync()
    assert server.getDouble(FREQ) == 5.0
    server.flush()
    with pytest.raises(TypeError):
        server.setInt("/dev1234/sigouts/0/on", 1.5)
    with pytest.raises(errors.TypeError, match='^Path "/dev1234/test/string" does not support values of type int: '
                       'setString takes a str or bytes.'):
        server.setString("/dev1234/test/string", 5)


@both_fronts
def test_typed_gets_in_every_form_of_call(server):
    # The getters take one positional str themselves; every other form of call is the binding's, with its
    # conversions and messages. A path is made anew for each text: the kept one never stands in for another.
    server.setDouble(FREQ, 3.0)
    server.setInt("/dev1234/sigouts/0/on", 1)

    class Text(str):
        pass

    for call, value in [
        (lambda: server.getDouble(FREQ), 3.0),
        (lambda: server.getDouble(path=FREQ), 3.0),
        (lambda: server.getDouble(FREQ.upper()), 3.0),
        (lambda: server.getDouble(FREQ.lstrip("/") + "/"), 3.0),
        (lambda: server.getDouble(Text(FREQ)), 3.0),
        (lambda: core.vxDAQServer.getDouble(server, FREQ), 3.0),
        (lambda: server.getInt("/dev1234/sigouts/0/on"), 1),
        (lambda: server.getDouble(RATE), server.getDouble(RATE.upper())),
    ]:
        assert call() == value and type(call()) is type(value)
    for call, error, message in [
        (lambda: server.getDouble(1), errors.TypeError, "^path must be a str, got 1"),
        (lambda: server.getDouble(), errors.TypeError, "^getDouble\\(\\) is missing the argument path"),
        (lambda: server.getDouble(FREQ, FREQ), errors.TypeError, "^getDouble\\(\\) was given 2 arguments"),
        (lambda: server.getDouble(pth=FREQ), errors.TypeError,
         "^getDouble\\(\\) got an unexpected keyword argument 'pth'"),
        (lambda: server.getDouble("/dev1234/\ud800"), errors.TypeError, "^path must be a str that UTF-8 can encode"),
        (lambda: server.getDouble("/dev1234//oscs/0/freq"), errors.CoreError, "'//' is disallowed"),
        (lambda: server.getDouble(FREQ + "/x"), errors.CoreError, "/dev1234/oscs/0/freq/x"),
        (lambda: server.getInt("/dev1234/no/such/node"), errors.CoreError, "/dev1234/no/such/node"),
    ]:
        with pytest.raises(error, match=message):
            call()
        assert server.getDouble(FREQ) == 3.0

    class Unmade(core.vxDAQServer):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        Unmade().getDouble(FREQ)


# getInt of a node that holds a double: binary messages truncate toward zero and refuse what no 64-bit integer
# holds; Cap'n Proto rounds half away from zero, NaN giving 0 and values beyond the range its nearest end.
# (the double the server holds, getInt over binary messages, over Cap'n Proto; None: InvalidArgumentError)
INT_OF_DOUBLE = [
    ("2.5", 2, 3), ("-2.5", -2, -3), ("2.7", 2, 3), ("-2.7", -2, -3), ("2.2", 2, 2), ("7", 7, 7),
    ("1e300", None, 2 ** 63 - 1), ("-1e300", None, -2 ** 63), ("nan", None, 0),
]


@both_fronts
@pytest.mark.parametrize("held, truncated, rounded", INT_OF_DOUBLE)
def test_get_int_of_a_double_node(front, peer, server, held, truncated, rounded):
    peer.command(f"set {FREQ} {held}")
    expected = truncated if front == "binmsg" else rounded
    if expected is None:
        with pytest.raises(errors.InvalidArgumentError, match="cannot be read as a 64-bit integer"):
            server.getInt(FREQ)
    else:
        assert server.getInt(FREQ) == expected
        assert type(server.getInt(FREQ)) is int
    assert server.getDouble(FREQ) == pytest.approx(float(held), nan_ok=True)


def test_gets_of_two_threads_each_get_their_node(server):
    server.setDouble(FREQ, 4.0)
    server.setInt("/dev1234/sigouts/0/on", 1)
    failures = []

    def work(get, path, expected):
        try:
            for _ in range(2000):
                if get(path) != expected:
                    failures.append(path)
                    return
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(server.getDouble, FREQ, 4.0)),
               threading.Thread(target=work, args=(server.getInt, "/dev1234/sigouts/0/on", 1))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive()
    assert not failures, failures[:3]


def test_bytes_are_text_with_replacement(peer, server):
    peer.command("set /dev1234/test/bytes 61ff62")
    assert server.getByte("/dev1234/test/bytes") == "a\ufffdb"
    server.setByte("/dev1234/test/bytes", b"")
    assert server.getByte("/dev1234/test/bytes") == ""
    with pytest.raises(RuntimeError):
        server.setByte("/dev1234/test/bytes", 3)


def test_samples_as_dictionaries(server):
    sample = server.getSample(SAMPLE)
    assert isinstance(sample, dict) and "x" in sample


@both_fronts
def test_errors_of_the_server(server):
    with pytest.raises(errors.CoreError):
        server.getDouble("/dev1234/no/such/node")
    with pytest.raises(errors.CoreError):
        server.getDouble("not a path ///")
    with pytest.raises(errors.ReadOnlyError):
        server.setInt("/dev1234/test/readonly", 1)


@both_fronts
def test_vectors(server):
    server.setVector("/dev1234/test/vector", np.array([1.0, 2.0, 3.0]))
    server.setVector("/dev1234/test/vector", b"\x01\x02")
    for bad, message in [
        (np.zeros((2, 2)), "Illegal number of dimensions in array (ndim != 1)"),
        (np.arange(10.0)[::2], "Numpy array must be contiguous in memory"),
        (np.array([True, False]), "Illegal numpy array type"),
    ]:
        with pytest.raises(errors.CoreError) as caught:
            server.setVector("/dev1234/test/vector", bad)
        assert str(caught.value) == message and caught.value.code == 0x8000
    # No vector at all: refused as a value the node does not take.
    with pytest.raises(errors.TypeError, match='^Path "/dev1234/test/vector" does not support values of type list: '):
        server.setVector("/dev1234/test/vector", [1.0, 2.0])
    with pytest.raises(errors.CoreError, match="wildcard"):
        server.setVector("/dev1234/*/vector", np.array([1.0]))


# (the type set, the type a get gives back): a signed integer comes back as the unsigned integer of its width, bit
# for bit, as setVector's docstring says; the rest as set.
VECTOR_TYPES = [(np.int8, np.uint8), (np.int16, np.uint16), (np.int32, np.uint32), (np.int64, np.uint64),
                (np.uint16, np.uint16), (np.float32, np.float32), (np.float64, np.float64),
                (np.complex64, np.complex64), (np.complex128, np.complex128)]


@both_fronts
def test_a_vector_reads_back_in_the_type_its_set_sent(server):
    path = "/dev1234/test/vector"
    for sent_type, read_type in VECTOR_TYPES:
        sent = np.array([-3, -1, 0, 1, 2]).astype(sent_type)
        server.setVector(path, sent)
        node = server.get(path, flat=True)[path]
        back = (node[-1] if isinstance(node, list) else node)["vector"]
        assert back.dtype == read_type, sent_type
        np.testing.assert_array_equal(back.view(sent_type), sent)
    assert "uint16 [65533, 65535]" in core.vxDAQServer.setVector.__doc__


@both_fronts
def test_generic_set_infers_types(server):
    server.set([(FREQ, 1e6), ("/dev1234/sigouts/0/on", True)])
    assert server.getDouble(FREQ) == 1e6 and server.getInt("/dev1234/sigouts/0/on") == 1
    server.set([(["/dev1234/test/", "string"], "joined\0cut")])
    assert server.getString("/dev1234/test/string") == "joined"
    server.set("/dev1234/test/complex", 3 + 0j)
    assert server.getComplex("/dev1234/test/complex") == 3
    server.set("/dev1234/test/vector", np.array([4.0, 5.0]))
    server.set([])
    server.setDeprecated([(FREQ, 7.0)])
    assert server.getDouble(FREQ) == 7.0
    with pytest.raises(errors.CoreError, match="^Path and value must form a pair in the list.$"):
        server.set([(FREQ,)])
    with pytest.raises(errors.CoreError, match=f'^Path "{FREQ}" does not support values of type list: '):
        server.set(FREQ, [1, 2])


def test_device_reset_nodes_are_refused_in_transactions(server):
    with pytest.raises(ValueError, match="may not be set within a transaction"):
        server.set([(FREQ, 1.0), ("dev1234/Raw/System/Restart/", 1)])
    # Not a device-reset node: no refusal before the server answers.
    for path in ["/dev1234/system/shutdown/extra", "/dev1234/system"]:
        with pytest.raises(errors.CoreError):
            server.set([(FREQ, 1.0), (path, 1)])


def test_failed_set_ends_its_transaction(peer, server):
    since = len(peer.log())
    with pytest.raises(errors.CoreError, match="wildcard"):
        server.set([(FREQ, 7.0), ("/dev1234/*/vector", np.array([1.0]))])
    # The failed call closes its transaction before the error propagates; the next call opens its own.
    requests = [event["kind"] for event in peer.log(since) if event.get("dir") == "in"]
    assert requests == ["beginTransactionRequest", "setDoubleRequest", "endTransactionRequest"]
    server.set([(RATE, 100.0)])
    assert server.getDouble(RATE) == pytest.approx(100.0)


@both_fronts
def test_subscribe_poll_and_events(peer, server):
    assert server.pollEvent(10) == {}
    server.subscribe([SAMPLE, "/dev1234/pids/0/stream/value"])
    data = {}
    for _ in range(50):
        data = server.poll(0.05, 50, flat=True)
        if SAMPLE in data:
            break
    assert SAMPLE in data
    nested = server.poll(0.05, 50)
    assert set(nested) <= {"dev1234"}
    with pytest.raises(errors.CoreError, match="Cannot convert Python object 3 to a node path."):
        server.unsubscribe([SAMPLE, 3])
    server.unsubscribe("/dev1234/pids/0/stream/value")
    server.getAsEvent(FREQ)
    for _ in range(50):
        event = server.pollEvent(50)
        if event:
            break
    assert len(event) == 1


def test_demodulator_samples_follow_the_rate_node(peer):
    """A set of the demodulator's rate changes the rate at which its samples arrive."""
    per_second = {}
    for rate in (200.0, 2000.0):
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble(RATE, rate)
        ticks_per_second = 1 / server.getDouble("/dev1234/system/properties/timebase")
        server.subscribe(SAMPLE)
        start = time.monotonic()
        polled = server.poll(0.5, 100, flat=True)[SAMPLE]
        seconds = time.monotonic() - start
        timestamps = np.concatenate([c["timestamp"] for c in (polled if isinstance(polled, list) else [polled])])
        assert set(np.diff(timestamps).tolist()) == {round(ticks_per_second / rate)}
        per_second[rate] = timestamps.size / seconds
        del server
    # Counted per second polled (a busy machine stretches the poll, so only roughly).
    assert 5 < per_second[2000.0] / per_second[200.0] < 20, per_second
    assert 0.3 * 2000 < per_second[2000.0] < 2 * 2000, per_second


def test_poll_flags_detect_sample_loss_only_when_asked(peer, server):
    peer.command(f"rate {SAMPLE} 0")  # samples only when emitted, all read by one poll
    server.subscribe(SAMPLE)
    lost = {}
    for flags in (core.PollFlags.DEFAULT, core.PollFlags.DETECT, core.PollFlags.FILL):
        peer.command(f"emit {SAMPLE} 10")
        peer.command(f"gap {SAMPLE} 5")
        peer.command(f"emit {SAMPLE} 10")
        polled = server.poll(0.2, 100, flags, True)[SAMPLE]
        chunks = polled if isinstance(polled, list) else [polled]
        lost[flags] = (any(c["time"]["dataloss"] for c in chunks), sum(c["x"].size for c in chunks))
    assert lost == {core.PollFlags.DEFAULT: (False, 20), core.PollFlags.DETECT: (True, 20),
                    core.PollFlags.FILL: (True, 25)}
    peer.command(f"emit {SAMPLE} 10")
    peer.command(f"gap {SAMPLE} 5")
    peer.command(f"emit {SAMPLE} 10")
    with pytest.raises(errors.SampleLossError):
        server.poll(0.2, 100, core.PollFlags.DETECT | core.PollFlags.THROW)


def first_timestamp(node):
    """The first timestamp of a polled node: of its first sample, or of its first vector."""
    chunk = (node if isinstance(node, list) else [node])[0]
    return int(np.atleast_1d(chunk["timestamp"])[0])


@both_fronts
@pytest.mark.parametrize("flags", [core.PollFlags.DEFAULT, core.PollFlags.ALIGN,
                                   core.PollFlags.ALIGN | core.PollFlags.DETECT | core.PollFlags.FILL])
def test_an_aligned_poll_starts_the_demodulators_at_one_timestamp(loopback, front, flags):
    # Two demodulators at one rate sample on one grid; the one subscribed first streams 0.2 s longer.
    server, _ = loopback("--sim", "--devices", "dev1234:RMDEN")
    demods = ["/dev1234/demods/0/sample", "/dev1234/demods/1/sample"]
    server.subscribe(demods[0])
    time.sleep(0.2)
    server.subscribe(demods[1])
    polled = server.poll(0.3, 100, flags, True)
    earlier, later = (first_timestamp(polled[path]) for path in demods)
    ticks_per_second = 1 / server.getDouble("/dev1234/system/properties/timebase")
    if flags & core.PollFlags.ALIGN and front == "binmsg":
        # The earlier stream is trimmed at its front to the later one's first sample.
        assert earlier == later
    else:
        # Without the flag each stream starts where it began. Over Cap'n Proto demodulator data come as the newest
        # family's demodulator vectors, which the alignment of demodulator samples leaves as they came.
        assert later - earlier > 0.1 * ticks_per_second, (earlier, later)


def test_subscription_groups_need_their_connection(server):
    with pytest.raises(errors.InvalidArgumentError, match="does not support subscription groups"):
        server.createSubscriptionGroup()


def test_poll_bounds_accepted(server):
    assert server.poll(0, 0) == {}


@both_fronts
def test_get_and_listing_flags(server):
    flat = server.get(FREQ, True)
    assert FREQ in {key.lower() for key in flat}
    assert server.get(FREQ, flat=1).keys() == flat.keys()
    nested = server.get(FREQ)
    assert "dev1234" in nested
    with pytest.raises(TypeError, match="must be boolean"):
        server.get(FREQ, 1)
    with pytest.raises(TypeError, match="from 1 to 2 optional positional arguments"):
        server.get(FREQ, True, 0, 1)
    with pytest.raises(TypeError, match="got an unexpected flag 'recurse'"):
        server.get(FREQ, recurse=True)
    server.get(FREQ, False, 0)
    server.get(FREQ, settingsonly=False, all=True)
    names = server.listNodes("/dev1234/oscs/0/")
    assert all(isinstance(n, str) for n in names) and names
    assert server.listNodes("/dev1234", 0, recursive=True)
    with pytest.raises(TypeError, match="listNodes\\(\\) takes 1 optional positional argument but more"):
        server.listNodes("/dev1234", 0, 1)
    assert isinstance(server.listNodesJSON(FREQ), str)
    with pytest.raises(TypeError, match="got an unexpected flag 'absolute'"):
        server.listNodesJSON(FREQ, absolute=True)
    with pytest.warns(DeprecationWarning, match="getList"):
        pairs = server.getList(FREQ)
    assert all(isinstance(p, list) and len(p) == 2 for p in pairs)


@both_fronts
def test_help_prints(server, capsys):
    assert server.help(FREQ) is None
    assert capsys.readouterr().out


def sweeper_help(server, path):
    module = server.sweep()
    try:
        module.help(path)
    finally:
        module.clear()


# help of what matches nothing raises, as a get of it does, and prints nothing. (call, path)
HELP_OF_NOTHING = {
    "a misspelt node": (lambda server, path: server.help(path), "/dev1234/demods/0/rat"),
    "a wildcard that matches nothing": (lambda server, path: server.help(path), "/dev1234/nosuch/*"),
    "a device the server lacks": (lambda server, path: server.help(path), "/dev9999/oscs/0/freq"),
    "a misspelt module parameter": (sweeper_help, "samplcount"),
}


@both_fronts
@pytest.mark.parametrize("case", HELP_OF_NOTHING)
def test_help_of_what_matches_nothing_raises_not_found(server, capsys, case):
    call, path = HELP_OF_NOTHING[case]
    with pytest.raises(errors.NotFoundError) as caught:
        call(server, path)
    assert path in str(caught.value) and caught.value.code == 0x4003
    assert "No corresponding node" not in capsys.readouterr().out
    server.help(RATE)
    assert RATE in capsys.readouterr().out


def test_other_threads_run_during_blocking_calls(peer, server):
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    thread = threading.Thread(target=count)
    thread.start()
    try:
        before = counter[0]
        server.poll(1.0, 10)
        during_poll = counter[0] - before
        fault = peer.command("fault any path=*oscs/0/freq stall").split()[-1]
        threading.Timer(1.0, lambda: peer.command(f"release {fault}")).start()
        before = counter[0]
        server.getDouble(FREQ)
        during_get = counter[0] - before
    finally:
        stop.set()
        thread.join()
    assert during_poll > 1000 and during_get > 1000


def test_many_threads_of_mixed_calls(server):
    # 8 threads of mixed calls on one server object end within a generous watchdog, each with its own results.
    calls_per_thread = 1250
    failures = []

    def work(index):
        try:
            for i in range(calls_per_thread):
                kind = i % 5
                if kind == 0:
                    server.setDouble(FREQ, float(index))
                elif kind == 1:
                    server.getDouble(FREQ)
                elif kind == 2:
                    server.set([(RATE, 100.0 + index)])
                elif kind == 3:
                    server.poll(0, 0)
                else:
                    server.listNodes("/dev1234/oscs/0/")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
        assert not t.is_alive()
    assert not failures, failures[:3]


def root_listings(front):
    peer = Peer("--front", front, "--devices", "dev1234,dev2345")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        listed = {pattern: server.listNodes(pattern) for pattern in ["", "/", "/*", "/dev2345/*"]}
        listed["/ recursive"] = server.listNodes("/", recursive=True, leavesonly=True)
        del server
        return listed
    finally:
        peer.close()


def test_listings_of_the_root_name_every_node_once_on_both_protocols():
    # Behind an orchestrator every kernel lists its own nodes, the server's kernel those under /vx: the listings
    # of all kernels joined name each node once, as one binary-message server's listing does.
    by_front = {front: root_listings(front) for front in ["binmsg", "orch-capnp"]}
    for front, listed in by_front.items():
        assert sorted(listed[""]) == sorted(listed["/"]) == ["/dev1234", "/dev2345", "/vx"], front
        for pattern, names in listed.items():
            assert len(names) == len(set(names)), (front, pattern)
    for pattern in by_front["binmsg"]:
        # (The two servers differ in the letter case of /dev2345/test/mixedCase.)
        assert (sorted(name.lower() for name in by_front["binmsg"][pattern]) ==
                sorted(name.lower() for name in by_front["orch-capnp"][pattern])), pattern


def test_a_server_behind_an_orchestrator_is_reached_through_the_broker():
    orchestrated = Peer("--front", "orch-capnp", "--devices", "dev1234")
    try:
        server = core.vxDAQServer("127.0.0.1", orchestrated.port, 6)
        server.setDouble("/dev1234/demods/0/rate", 1000.0)
        assert server.getDouble("/dev1234/demods/0/rate") == 1000.0
        del server
    finally:
        orchestrated.close()


def test_demodulator_vectors_through_the_broker_keep_their_samples():
    # Behind an orchestrator the kernels stream the newest family's demodulator vectors; sample k has x = k, y = -k.
    orchestrated = Peer("--front", "orch-capnp", "--devices", "dev1234", "--clock-paused")
    try:
        orchestrated.command(f"rate {SAMPLE} 0")
        server = core.vxDAQServer("127.0.0.1", orchestrated.port, 6)
        server.subscribe(SAMPLE)
        orchestrated.command(f"emit {SAMPLE} 5")
        (vector,) = server.pollEvent(20000)[SAMPLE]
        np.testing.assert_array_equal(vector["vector"]["x"], [0, 1, 2, 3, 4])
        np.testing.assert_array_equal(vector["vector"]["y"], [0, -1, -2, -3, -4])
        assert vector["properties"]["dt"] > 0

        orchestrated.command(f"emit {SAMPLE} 3")
        data = {}
        for _ in range(100):
            data = server.poll(0.05, 50, flat=True)
            if SAMPLE in data:
                break
        np.testing.assert_array_equal(np.concatenate([v["vector"]["x"] for v in data[SAMPLE]]), [5, 6, 7])
        del server
    finally:
        orchestrated.close()


def test_polled_sample_arrays_stay_intact_while_later_polls_reuse_storage(peer, server):
    """Bursts of several large value messages per poll: the arrays of every poll keep their values while
    later polls run (storage of dropped arrays is reused), and the samples arrive whole and in order."""
    peer.command(f"rate {SAMPLE} 0")
    server.subscribe(SAMPLE)
    count = 300_000  # several value messages, so polls append behind a first message and grow their chunk
    for _ in range(2):  # the second round takes the storage that the first one dropped
        assert peer.command(f"emit {SAMPLE} {count}").startswith("OK")
        kept, copies, received = [], [], 0
        deadline = time.monotonic() + 60
        while received < count and time.monotonic() < deadline:
            polled = server.poll(0.01, 50, flat=True).get(SAMPLE, [])
            for chunk in polled if isinstance(polled, list) else [polled]:
                kept.append(chunk)
                copies.append({key: chunk[key].copy() for key in ("timestamp", "x", "y")})
                received += len(chunk["x"])
        assert received == count
        x = np.concatenate([chunk["x"] for chunk in kept])
        np.testing.assert_array_equal(np.diff(x), 1.0)
        np.testing.assert_array_equal(np.concatenate([chunk["y"] for chunk in kept]), -x)
        assert np.all(np.diff(np.concatenate([chunk["timestamp"] for chunk in kept])) > 0)
        for chunk, copy in zip(kept, copies):
            for key, values in copy.items():
                np.testing.assert_array_equal(chunk[key], values)
        del kept, copies, x
    server.unsubscribe(SAMPLE)


def test_result_records_through_the_broker_reach_python():
    # Kernels may stream the newest family's results decoded: a scope record and a PID record arrive whole, in
    # physical units (sample i reads i/2; the PID center point is 0.25, its errors -i/2).
    orchestrated = Peer("--front", "orch-capnp", "--devices", "dev1234", "--clock-paused")
    scope, pid = "/dev1234/scopes/0/wave", "/dev1234/pids/0/stream/value"
    try:
        orchestrated.command("rate /dev1234/* 0")
        server = core.vxDAQServer("127.0.0.1", orchestrated.port, 6)
        server.subscribe(scope)
        orchestrated.command(f"emit {scope} 1 record=scope")
        (shot,) = server.pollEvent(20000)[scope]
        np.testing.assert_array_equal(shot["vector"], [0, 0.5, 1, 1.5])
        assert shot["properties"]["scaling"] == 0.5

        server.subscribe(pid)
        orchestrated.command(f"emit {pid} 1 record=pid")
        (vector,) = server.pollEvent(20000)[pid]
        np.testing.assert_array_equal(vector["vector"]["value"], [0, 0.5, 1, 1.5])
        np.testing.assert_array_equal(vector["vector"]["error"], [0, -0.5, -1, -1.5])
        np.testing.assert_array_equal(vector["vector"]["shift"], [-0.25, 0.25, 0.75, 1.25])
        assert vector["properties"]["centerpoint"] == 0.25 and vector["properties"]["dt"] == 8
        del server
    finally:
        orchestrated.close()
