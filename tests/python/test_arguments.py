"""The arguments of the server object's calls: numbers out of range, flags and levels that do not exist, NaN,
None and other values a typed set does not take, refused in the package's own classes with the argument's own
words, before anything is sent; and what repr() shows of a server and of a module."""
import builtins
import math

import pytest

from conftest import Peer, both_fronts, run_python

import oxmira.core as core
from oxmira.core import errors

FREQ = "/dev1234/oscs/0/freq"
ENABLE = "/dev1234/sigouts/0/on"
INT64 = "from -9223372036854775808 to 9223372036854775807"
UINT64 = "from 0 to 18446744073709551615"


def requests_sent(peer, since):
    """The requests the peer received from event `since` on (the listings of a refusal's explanation aside)."""
    return [event["kind"] for event in peer.log(since)
            if event.get("dir") == "in" and not event["kind"].startswith(("listNodes", "getKernelInfo", "hello", "ping"))]


# A number beyond the argument's range: errors.ValueError (code 0x801F) with the argument's name, its range
# and what was given. (call on a connected server and its peer, text)
OUT_OF_RANGE = {
    "port above 65535": (lambda peer, server: core.vxDAQServer("127.0.0.1", 99999, 6),
                         "port must be from 0 to 65535, got 99999."),
    "negative port": (lambda peer, server: core.vxDAQServer("127.0.0.1", -1, 6),
                      "port must be from 0 to 65535, got -1."),
    "port of the deprecated form": (lambda peer, server: core.vxDAQServer("127.0.0.1", 2**16),
                                    "port must be from 0 to 65535, got 65536."),
    "negative API level": (lambda peer, server: core.vxDAQServer("127.0.0.1", peer.port, -6),
                           f"api_level must be {UINT64}, got -6."),
    "API level beyond 64 bits": (lambda peer, server: core.vxDAQServer("127.0.0.1", peer.port, 2**64 + 6),
                                 f"api_level must be {UINT64}, got 18446744073709551622."),
    "negative poll time-out": (lambda peer, server: server.poll(0.1, -100),
                               "timeout_ms must be from 0 to 100000, got -100."),
    "poll flags that do not exist": (
        lambda peer, server: server.poll(0.05, 100, 12345, True),
        "Illegal flags: flags must be 0 or a combination of PollFlags.FILL (0x1), PollFlags.ALIGN (0x2), "
        "PollFlags.THROW (0x4) and PollFlags.DETECT (0x8), got 12345 (0x3039)."),
    "a poll flag beside the four": (
        lambda peer, server: server.poll(0.05, 100, core.PollFlags.ALIGN | 0x10),
        "Illegal flags: flags must be 0 or a combination of PollFlags.FILL (0x1), PollFlags.ALIGN (0x2), "
        "PollFlags.THROW (0x4) and PollFlags.DETECT (0x8), got 18 (0x12)."),
    "negative poll flags": (lambda peer, server: server.poll(0.05, 100, -1),
                            "flags must be from 0 to 4294967295, got -1."),
    "negative poll group": (lambda peer, server: server.poll(0.05, 100, group_id=-1),
                            f"group_id must be {UINT64}, got -1."),
    "negative pollEvent time-out": (lambda peer, server: server.pollEvent(-1),
                                    "timeout_ms must be from 0 to 4294967295, got -1."),
    "subscription group beyond 64 bits": (lambda peer, server: server.subscribe(FREQ, 2**64),
                                          f"group_id must be {UINT64}, got 18446744073709551616."),
    "setInt beyond int64": (lambda peer, server: server.setInt(ENABLE, 2**70),
                            f"value must be {INT64}, got 1180591620717411303424."),
    "set of an int below int64": (lambda peer, server: server.set(ENABLE, -2**63 - 1),
                                  f"value must be {INT64}, got -9223372036854775809."),
    "an int beyond int64 among pairs": (lambda peer, server: server.set([(FREQ, 1.0), (ENABLE, 2**64)]),
                                        f"value must be {INT64}, got 18446744073709551616."),
    "listNodes flags beyond 32 bits": (lambda peer, server: server.listNodes("/dev1234/*", 2**32),
                                       "flags must be from 0 to 4294967295, got 4294967296."),
    "get flags below 0": (lambda peer, server: server.get("/dev1234/oscs/0/freq", True, -1),
                          "flags must be from 0 to 4294967295, got -1."),
    "time-out of a deprecated module factory": (
        lambda peer, server: server.sweep(2**70), f"timeout_ms must be {INT64}, got 1180591620717411303424."),
    "flags of the deprecated recorder factory": (lambda peer, server: server.record(1.0, 100, -1),
                                                 "flags must be from 0 to 4294967295, got -1."),
    "log severity": (lambda peer, server: server.setDebugLevel(9), "severity must be from 0 to 6, got 9."),
    "syslog port": (lambda peer, server: server.setSyslogServer("127.0.0.1", 70000),
                    "port must be from 0 to 65535, got 70000."),
    "setDouble of NaN": (lambda peer, server: server.setDouble(FREQ, math.nan),
                         f'Illegal value: the value for "{FREQ}" must be a number, got nan.'),
    "syncSetDouble of NaN": (lambda peer, server: server.syncSetDouble(FREQ, float("nan")),
                             f'Illegal value: the value for "{FREQ}" must be a number, got nan.'),
    "set of NaN": (lambda peer, server: server.set(FREQ, math.nan),
                   f'Illegal value: the value for "{FREQ}" must be a number, got nan.'),
    "NaN among pairs": (lambda peer, server: server.set([(ENABLE, 1), (FREQ, math.nan)]),
                        f'Illegal value: the value for "{FREQ}" must be a number, got nan.'),
    "a complex with a NaN part": (
        lambda peer, server: server.setComplex("/dev1234/test/complex", complex(1, math.nan)),
        'Illegal value: the value for "/dev1234/test/complex" must be a number, got nan.'),
}


@both_fronts
@pytest.mark.parametrize("case", OUT_OF_RANGE)
def test_a_number_out_of_range_is_a_value_error_naming_the_argument(peer, server, case):
    call, text = OUT_OF_RANGE[case]
    server.setDouble(FREQ, 5.0)
    since = len(peer.log())
    with pytest.raises(errors.ValueError) as caught:
        call(peer, server)
    assert str(caught.value) == text and caught.value.code == 0x801F
    # A handler of the builtin ValueError, of InvalidArgumentError or of CoreError catches it.
    assert isinstance(caught.value, builtins.ValueError) and isinstance(caught.value, errors.InvalidArgumentError)
    assert requests_sent(peer, since) == []
    assert server.getDouble(FREQ) == 5.0


@both_fronts
@pytest.mark.parametrize("level", [0, 1, 4, 5, 6])
def test_every_api_level_that_exists_connects(peer, level):
    server = core.vxDAQServer("127.0.0.1", peer.port, level)
    assert server.getConnectionAPILevel() == level and server.api_level == level
    server.setDouble(FREQ, 2e5)
    assert server.getDouble(FREQ) == 2e5


def hello_answers(peer):
    """The answer lines to the binary-message hello that the peer received, in order."""
    return [event["line"] for event in peer.log() if event["kind"] == "answer"]


@pytest.mark.parametrize("nx4", [False, True], ids=["data server", "NX4-family server"])
def test_api_level_0_answers_the_hello_as_its_server_takes_it_and_runs_modules_at_level_1(nx4):
    peer = Peer("--front", "binmsg", "--devices", "dev1234", *(["--nx4"] if nx4 else []))
    try:
        level_1 = core.vxDAQServer("127.0.0.1", peer.port, 1)
        del level_1
        line_of_level_1 = hello_answers(peer)[-1]
        server = core.vxDAQServer("127.0.0.1", peer.port, 0)
        assert server.getConnectionAPILevel() == 0
        server.setDouble(FREQ, 3e5)
        assert server.getDouble(FREQ) == 3e5
        answered = len(hello_answers(peer))
        # An NX4-family server is told level 0; any other hears what level 1 says.
        assert hello_answers(peer)[-1] == ("proto bin 0" if nx4 else line_of_level_1)
        # A module's own sessions speak level 1.
        module = server.sweep()
        module.clear()
        assert hello_answers(peer)[answered:] and set(hello_answers(peer)[answered:]) == {line_of_level_1}
        del server
    finally:
        peer.close()


# An API level that no data server takes, and one that the server does not take: the session's refusal, a plain
# CoreError with the general code, in one text. (options of the peer, level)
UNSUPPORTED_LEVELS = {
    "level 2": ((), 2),
    "level 3": ((), 3),
    "level 7": ((), 7),
    "a level beyond 32 bits that would be cut to 6": ((), 2**32 + 6),
    "level 4 on an NX4-family server": (("--nx4",), 4),
    "level 6 on an NX4-family server": (("--nx4",), 6),
}


@both_fronts
@pytest.mark.parametrize("case", UNSUPPORTED_LEVELS)
def test_an_unsupported_api_level_is_refused_in_the_sessions_words(front, case):
    options, level = UNSUPPORTED_LEVELS[case]
    if options and front != "binmsg":
        pytest.skip("the NX4 family speaks binary messages")
    peer = Peer("--front", front, "--devices", "dev1234", *options)
    try:
        with pytest.raises(errors.CoreError) as caught:
            core.vxDAQServer("127.0.0.1", peer.port, level)
        assert type(caught.value) is errors.CoreError and caught.value.code == 0x8000
        assert str(caught.value) == (f"Unsupported API level for specified server on host '127.0.0.1' and port "
                                     f"{peer.port}. Make sure that the selected API level {level} is supported.")
        # A level that no server takes is refused before a connection is made.
        if not options:
            assert not [event for event in peer.log() if event.get("dir") == "in" or event["kind"] == "accept"]
    finally:
        peer.close()


@both_fronts
@pytest.mark.parametrize("flags", [0, core.PollFlags.DETECT, core.PollFlags.DETECT | core.PollFlags.FILL,
                                   core.PollFlags.DETECT | core.PollFlags.THROW, core.PollFlags.ALIGN,
                                   core.PollFlags.ALIGN | core.PollFlags.DETECT | core.PollFlags.FILL])
def test_every_poll_flag_that_exists_polls(server, flags):
    server.subscribe("/dev1234/demods/0/sample")
    assert isinstance(server.poll(0.05, 100, flags, True), dict)


# A value of a type the typed set does not take: errors.TypeError naming the node and what the set takes, before
# anything is sent. (call, text without the code)
TYPE_REFUSALS = {
    "setDouble of None": (lambda server: server.setDouble(FREQ, None),
                          f'Path "{FREQ}" does not support values of type NoneType: setDouble takes a float or an '
                          'int.'),
    "asyncSetDouble of a str": (lambda server: server.asyncSetDouble(FREQ, "1e5"),
                                f'Path "{FREQ}" does not support values of type str: asyncSetDouble takes a float or '
                                'an int.'),
    "setInt of None": (lambda server: server.setInt(ENABLE, None),
                       f'Path "{ENABLE}" does not support values of type NoneType: setInt takes an int.'),
    "setInt of a float on a double node": (
        lambda server: server.setInt(FREQ, 1.5),
        f'Path "{FREQ}" does not support values of type float: setInt takes an int; the node, of type Double, is '
        'set by setDouble (or set).'),
    "setComplex of None": (lambda server: server.setComplex("/dev1234/test/complex", None),
                           'Path "/dev1234/test/complex" does not support values of type NoneType: setComplex takes '
                           'a complex, a float or an int.'),
    "setString of None": (lambda server: server.setString("/dev1234/test/string", None),
                          'Path "/dev1234/test/string" does not support values of type NoneType: setString takes a '
                          'str or bytes.'),
    "asyncSetString of a float on a double node": (
        lambda server: server.asyncSetString(FREQ, 1.5),
        f'Path "{FREQ}" does not support values of type float: asyncSetString takes a str or bytes; the node, of '
        'type Double, is set by setDouble (or set).'),
    "setByte of None": (lambda server: server.setByte("/dev1234/test/string", None),
                        'Path "/dev1234/test/string" does not support values of type NoneType: setByte takes bytes, '
                        'a bytearray or a str; the node, of type String, is set by setString (or set).'),
    "listNodes flags of a str": (lambda server: server.listNodes("/dev1234/*", "all"),
                                 "flags must be an int, got 'all'."),
    "setDouble of None on a node that does not exist": (
        lambda server: server.setDouble("/dev1234/nosuch/node", None),
        'Path "/dev1234/nosuch/node" does not support values of type NoneType: setDouble takes a float or an int.'),
    # Arguments that no form of a call takes: the argument, or the keyword, and what the call takes.
    "an API level given as a str": (lambda server: core.vxDAQServer("127.0.0.1", server.port, "6"),
                                    "api_level must be an int, got '6'."),
    "a server made without its port": (
        lambda server: core.vxDAQServer("127.0.0.1"),
        "vxDAQServer() takes (host, port) or (host, port, api_level, allow_version_mismatch=False), not "
        "('127.0.0.1')."),
    "an unknown keyword to getDouble": (lambda server: server.getDouble(FREQ, flat=True),
                                        "getDouble() got an unexpected keyword argument 'flat'; it takes (path)."),
    "getDouble without its path": (lambda server: server.getDouble(),
                                   "getDouble() is missing the argument path; it takes (path)."),
    "getDouble of two paths": (lambda server: server.getDouble(FREQ, FREQ),
                               "getDouble() was given 2 arguments; it takes (path)."),
    "getDouble of an int": (lambda server: server.getDouble(1), "path must be a str, got 1."),
    "a path UTF-8 cannot encode": (lambda server: server.getDouble("/dev1234/\ud800"),
                                   "path must be a str that UTF-8 can encode, got '/dev1234/\\ud800'."),
    "compile_tarv of an int": (lambda server: core.compile_tarv(123, "KVTEN"), "code must be a str, got 123."),
    "a poll time of a str": (lambda server: server.poll("0.1", 10),
                             "recording_time_s must be a float or an int, got '0.1'."),
}


@both_fronts
@pytest.mark.parametrize("case", TYPE_REFUSALS)
def test_a_typed_set_of_a_value_it_does_not_take_is_the_packages_type_error(peer, server, case):
    call, text = TYPE_REFUSALS[case]
    since = len(peer.log())
    with pytest.raises(errors.TypeError) as caught:
        call(server)
    assert str(caught.value) == text + " [vx:api:32796]" and caught.value.code == 0x801C
    # A handler of the builtin TypeError, of InvalidArgumentError or of CoreError catches it.
    assert isinstance(caught.value, builtins.TypeError) and isinstance(caught.value, errors.InvalidArgumentError)
    assert requests_sent(peer, since) == []


@both_fronts
def test_a_module_call_of_an_argument_no_form_takes_names_it(server):
    module = server.scopeModule()
    for call, text in [(lambda: module.getInt(5), "path must be a str, got 5."),
                       (lambda: module.read(flat="yes"), "flat must be a bool, got 'yes'."),
                       (lambda: module.getDouble(), "getDouble() is missing the argument path; it takes (path)."),
                       (lambda: module.subscribe(pth="x"), "subscribe() got an unexpected keyword argument 'pth'; it "
                                                           "takes (path).")]:
        with pytest.raises(errors.TypeError) as caught:
            call()
        assert str(caught.value) == text + " [vx:api:32796]"
    assert module.getInt("mode") == 1
    module.clear()


def test_the_naming_of_arguments_goes_once_through_submodules_that_hold_one_another():
    """The package's naming of refused arguments walks a module's submodules: two that hold each other (or one
    held under two names) are each gone through once, and the walk ends, with their functions named."""
    result = run_python("""
        import types
        import _core_testkit as kit
        root = types.ModuleType("walked")
        first, second = types.ModuleType("walked.first"), types.ModuleType("walked.second")
        root.first, root.second, root.again = first, second, first
        first.second, second.first = second, first
        second.raise_native = kit.raise_native
        kit.name_arguments_in(root)
        try:
            kit.raise_native(1)
        except Exception as refused:  # the package's own refusal of arguments
            print(refused)
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "raise_native() " in result.stdout and "incompatible function arguments" not in result.stdout, \
        result.stdout


def test_a_type_error_of_a_calls_own_checks_keeps_its_words(server):
    """Only the binding's refusal of arguments no form takes is reworded: a TypeError that a call raises itself,
    once its arguments were taken, is its own."""
    with pytest.raises(builtins.TypeError) as caught:
        server.get(FREQ, 1)
    assert str(caught.value) == "first optional positional argument of get() must be boolean"


@both_fronts
@pytest.mark.parametrize("pair", [(FREQ, 1e5), [FREQ, 1e5], ((FREQ, 1e5),), [[FREQ, 1e5]]],
                         ids=["tuple", "list", "tuple of one tuple", "list of one list"])
def test_a_lone_pair_is_set_as_a_pair(server, pair):
    server.setDouble(FREQ, 1.0)
    server.set(pair)
    assert server.getDouble(FREQ) == 1e5


@both_fronts
@pytest.mark.parametrize("path", ["", "/"])
def test_a_subscription_of_no_node_is_refused_in_the_same_words_on_both_protocols(peer, server, path):
    since = len(peer.log())
    with pytest.raises(errors.CoreError) as caught:
        server.subscribe(path)
    assert str(caught.value) == ("'/' is not a valid path for command 'subscribe'. 'subscribe' does not accept a "
                                 "single '/' or an empty path.")
    assert requests_sent(peer, since) == []
    # The session goes on.
    server.subscribe("/dev1234/demods/0/sample")
    assert "/dev1234/demods/0/sample" in server.poll(0.05, 100, 0, True)


@both_fronts
def test_repr_of_the_server_shows_where_it_is_connected(peer, server):
    assert repr(server) == f"<vxDAQServer 127.0.0.1:{peer.port} api_level 6>"
    # Disconnected, both protocols tell the level the session connects with again.
    server.disconnect()
    assert repr(server) == f"<vxDAQServer 127.0.0.1:{peer.port} api_level 6>"
    assert server.api_level == 6 and server.getConnectionAPILevel() == 6
    server.connect()
    assert server.api_level == 6


@both_fronts
def test_repr_of_a_module_shows_its_kind_and_device(server):
    module = server.dataAcquisitionModule()
    assert repr(module) == "<DataAcquisitionModule device not set>"
    module.set("device", "dev1234")
    assert repr(module) == "<DataAcquisitionModule device dev1234>"
    module.clear()
    assert repr(module) == "<DataAcquisitionModule cleared>"


@both_fronts
def test_repr_of_a_module_whose_server_is_gone(peer):
    own = core.vxDAQServer("127.0.0.1", peer.port, 6)
    module = own.scopeModule()
    del own
    assert repr(module) == "<ScopeModule, its server gone>"
