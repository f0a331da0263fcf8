"""The errors submodule and the one translation of native exceptions."""
import builtins

import pytest

from oxmira.core import errors


def test_class_hierarchy():
    from oxmira.core import errors
    assert issubclass(errors.CoreError, RuntimeError)
    assert issubclass(errors.TimeoutError, builtins.TimeoutError) and issubclass(errors.TimeoutError, errors.CoreError)
    assert errors.TimeoutError is not builtins.TimeoutError
    assert issubclass(errors.ConnectionError, builtins.ConnectionError)
    assert issubclass(errors.SampleLossError, EOFError)
    # A value of a type the node or the call does not take: caught by handlers of the builtin TypeError, of
    # InvalidArgumentError and of CoreError.
    assert errors.TypeError.__bases__ == (builtins.TypeError, errors.InvalidArgumentError)
    assert errors.TypeError is not builtins.TypeError and errors.TypeError.__module__ == errors.__name__
    assert issubclass(errors.TypeError, errors.CoreError) and errors.TypeError.__doc__
    # A number out of the range the argument or the node takes: caught by handlers of the builtin ValueError, of
    # InvalidArgumentError and of CoreError.
    assert errors.ValueError.__bases__ == (builtins.ValueError, errors.InvalidArgumentError)
    assert errors.ValueError is not builtins.ValueError and errors.ValueError.__module__ == errors.__name__
    assert issubclass(errors.ValueError, errors.CoreError) and errors.ValueError.__doc__
    for name in ["ReadOnlyError", "WriteOnlyError", "NotFoundError", "DeviceInUseError", "InvalidArgumentError",
                 "InvalidKeywordError", "DeviceInterfaceError"]:
        cls = getattr(errors, name)
        assert cls.__bases__ == (errors.CoreError,) and cls.__module__ == errors.__name__ and cls.__doc__
    # A device the server lacks is caught by a handler of NotFoundError, whichever of the two a protocol raises.
    assert errors.DeviceNotFoundError.__bases__ == (errors.NotFoundError,)
    assert errors.DeviceNotFoundError.__module__ == errors.__name__ and errors.DeviceNotFoundError.__doc__


def test_instances_made_from_python():
    from oxmira.core import errors
    assert str(errors.CoreError()) == "" and errors.CoreError().code is None
    assert errors.NotFoundError("x").code is None and str(errors.NotFoundError("x")) == "x"
    e = errors.NotFoundError("gone", 0x4003)
    assert str(e) == "gone" and e.code == 0x4003 and e.args == ("gone", 0x4003)

    class Mine(errors.CoreError):
        pass
    assert str(Mine("m", 1)) == "m" and Mine("m", 1).code == 1


@pytest.mark.parametrize("code, name", [
    (0x4003, "NotFoundError"), (0x4005, "InvalidKeywordError"), (0x800C, "ConnectionError"),
    (0x800D, "TimeoutError"), (0x8013, "ReadOnlyError"), (0x8014, "DeviceNotFoundError"),
    (0x8015, "DeviceInUseError"), (0x8016, "DeviceInterfaceError"), (0x8017, "TimeoutError"),
    (0x801B, "DeviceNotFoundError"), (0x801C, "InvalidArgumentError"), (0x801D, "ConnectionError"),
    (0x801F, "InvalidArgumentError"), (0x8020, "WriteOnlyError"), (0x8021, "SampleLossError"),
    (0x9012, "CoreError"), (0x8001, "CoreError"), (0x4000, "CoreError"),
])
def test_server_errors_by_code(peer, server, code, name):
    peer.command(f"fault any path=*oscs/0/freq error={code:#x},failed%20here")
    with pytest.raises(errors.CoreError) as caught:
        server.getDouble("/dev1234/oscs/0/freq")
    assert type(caught.value) is getattr(errors, name)
    # Client exceptions read "<detail> [<category>:<code>]".
    message = f"failed here [vx:api:{code}]"
    assert caught.value.code == code and str(caught.value) == message
    assert caught.value.args == (message, code)


@pytest.mark.parametrize("code, name", [
    (0x4003, "NotFoundError"), (0x800D, "TimeoutError"), (0x8014, "DeviceNotFoundError"),
    (0x8021, "SampleLossError"), (0x9012, "CoreError"),
])
def test_codes_survive_a_companion_extension(testkit, code, name):
    # The companion links its own copy of the native library: the code's category must still be recognised.
    with pytest.raises(errors.CoreError) as caught:
        testkit.raise_native("exception", code, "from the kit")
    assert type(caught.value) is getattr(errors, name)
    assert caught.value.code == code and str(caught.value) == "from the kit"


def test_other_native_exceptions(testkit):
    from oxmira.core import errors
    with pytest.raises(errors.TimeoutError) as caught:
        testkit.raise_native("timeout", 0, "slow")
    assert caught.value.code == 0x8000 and str(caught.value) == "slow"
    with pytest.raises(MemoryError):
        testkit.raise_native("bad_alloc", 0, "")
    with pytest.raises(errors.CoreError, match="^plain$"):
        testkit.raise_native("std", 0, "plain")
    with pytest.raises(errors.CoreError, match="^Unknown native error.$"):
        testkit.raise_native("std", 0, "")
    with pytest.raises(errors.CoreError, match="^Unknown native error.$"):
        testkit.raise_native("other", 0, "")
    # Messages that are no UTF-8 arrive with replacement characters.
    with pytest.raises(errors.CoreError) as caught:
        testkit.raise_native("std", 0, "bad \xff byte".encode("latin-1"))
    assert str(caught.value) == "bad \ufffd byte"


