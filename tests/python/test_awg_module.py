"""The AWG module (awgModule()) against the loopback peer's simulated KVTUW: a program string compiled for its SG
sequencer and uploaded, the ELF file in the module's folder, and the published checksum equal to the CRC of that
file and to the one the peer computed of what it received."""
import binascii
import os
import time

import pytest

from conftest import Peer

PROGRAM = "wave w = zeros(64);\nplayWave(w);\nsetTrigger(1);\n"


@pytest.fixture
def awg_server(tmp_path):
    import oxmira.core as core
    p = Peer("--front", "binmsg", "--sim", "--devices", "dev3001:KVTUW")
    s = core.vxDAQServer("127.0.0.1", p.port, 6)
    yield s, p
    del s
    p.close()


def wait_for(condition, limit=60):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail("the module did not get there")
        time.sleep(0.02)


def compile_for_the_sg_sequencer(server, folder, program):
    """A module in `folder` that compiled `program` for the KVTUW's SG sequencer (and uploaded it when it could)."""
    module = server.awgModule()
    module.set("directory", str(folder))
    module.set("device", "dev3001")
    module.set("sequencertype", 2)
    module.execute()
    module.set("compiler/sourcestring", program)
    wait_for(lambda: module.getString("compiler/sourcestring") == "" and module.getInt("compiler/status") != -1
             and module.getInt("elf/status") != 2)
    return module


def test_compiles_and_uploads_a_program_string(awg_server, tmp_path):
    server, peer = awg_server
    module = compile_for_the_sg_sequencer(server, tmp_path, PROGRAM)
    status = module.getString("compiler/statusstring")
    assert module.getInt("compiler/status") == 0, status
    assert module.getInt("elf/status") == 0, status
    assert status.endswith("File successfully uploaded")
    elf = tmp_path / "awg" / "elf" / "dev3001_0_awg_default.elf"
    image = elf.read_bytes()
    assert image[:4] == b"\x7fELF" and len(image) % 4 == 0
    checksum = binascii.crc_hqx(image, 0xFFFF)
    assert module.getInt("elf/checksum") == checksum
    uploads = [event["text"] for event in peer.log() if event.get("kind") == "elf-upload"]
    assert uploads == [f"elf-upload dev3001 0 bytes={len(image)} crc16=0x{checksum:04x}"]
    assert module.progress()[0] == 1.0
    module.finish()


def test_a_failed_compilation_reports_and_uploads_nothing(awg_server, tmp_path):
    server, peer = awg_server
    module = compile_for_the_sg_sequencer(server, tmp_path, "setTrigger(y);\n")
    assert module.getInt("compiler/status") == 1
    assert module.getString("compiler/statusstring").endswith("Compilation failed")
    assert module.getInt("elf/status") == -1
    assert not [event for event in peer.log() if event.get("kind") == "elf-upload"]


# (devices of the peer, control commands, the module's settings, the message's text)
MISSING_CORES = {
    "an instrument without the AWG option": (
        "dev2345:KVTEN", [], {"device": "dev2345"},
        "The instrument dev2345 (KVTEN) has no AWG option, so the AWG module has no core to program there."),
    "a core the instrument lacks": (
        "dev3001:KVTUW", [], {"device": "dev3001", "sequencertype": 2, "index": 9},
        "The instrument dev3001 (KVTUW) has no AWG core 9; it has 4 (cores 0 to 3)."),
}


@pytest.mark.parametrize("case", MISSING_CORES)
def test_a_missing_awg_core_is_named_in_the_users_words(tmp_path, case):
    import oxmira.core as core
    from oxmira.core import errors
    devices, commands, settings, text = MISSING_CORES[case]
    peer = Peer("--front", "binmsg", "--sim", "--devices", devices)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        module = server.awgModule()
        module.set("directory", str(tmp_path))
        for name, value in settings.items():
            module.set(name, value)
        with pytest.raises(errors.NotFoundError) as caught:
            module.execute()
        assert str(caught.value).startswith(text), str(caught.value)
        assert "/raw/awgs/" not in str(caught.value) and "/sgchannels/" not in str(caught.value)
        module.clear()
        del server
    finally:
        peer.close()


def test_the_awg_option_switched_on_gives_the_core_back(tmp_path):
    import oxmira.core as core
    peer = Peer("--front", "binmsg", "--sim", "--devices", "dev2345:KVTEN")
    try:
        peer.command("awg dev2345 option=on")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        module = server.awgModule()
        module.set("directory", str(tmp_path))
        module.set("device", "dev2345")
        module.execute()
        assert module.getInt("awg/enable") == 0
        module.clear()
        del server
    finally:
        peer.close()


def wait_while(waiting, limit=10):
    """Waits while `waiting()` holds, bounded: False when it would still be waiting."""
    deadline = time.monotonic() + limit
    while waiting():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def compiling(module):
    """The README's wait for a compile and its upload."""
    return (module.getString("compiler/sourcestring") or module.getInt("compiler/status") == -1
            or module.getInt("elf/status") == 2)


def uploading(module):
    return module.getInt("elf/status") in (-1, 2)


# A request after an execute() that the missing core refused: (the setting, the wait for its end, what ends as
# failed)
REQUESTS_WITHOUT_CORE = {
    "source string": (("compiler/sourcestring", PROGRAM), compiling, "compiler/status"),
    "source file": (("compiler/start", 1), compiling, "compiler/status"),
    "elf upload": (("elf/upload", 1), uploading, "elf/status"),
}


@pytest.mark.parametrize("case", REQUESTS_WITHOUT_CORE)
def test_a_request_after_a_refused_execute_ends_as_failed_with_the_reason(tmp_path, case):
    """On an instrument without the AWG option the request would wait for an execute() that the same reason
    refuses: it ends at once as failed, with the reason, and the README's wait ends."""
    import oxmira.core as core
    from oxmira.core import errors
    (setting, value), waiting, status = REQUESTS_WITHOUT_CORE[case]
    reason = "The instrument dev2345 (KVTEN) has no AWG option, so the AWG module has no core to program there."
    peer = Peer("--front", "binmsg", "--sim", "--devices", "dev2345:KVTEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        module = server.awgModule()
        module.set("directory", str(tmp_path))
        module.set("compiler/sourcefile", "program.tarv")
        module.set("device", "dev2345")
        with pytest.raises(errors.NotFoundError):
            module.execute()
        module.set(setting, value)
        assert wait_while(lambda: waiting(module)), module.getString("compiler/statusstring")
        assert module.getInt(status) == 1
        assert reason in module.getString("compiler/statusstring").splitlines()
        # Nothing is left pending for a later execute().
        assert module.getInt("compiler/start") == 0 and module.getInt("elf/upload") == 0
        module.clear()
        del server
    finally:
        peer.close()
