"""What a new user meets on the road through the modules, on the loopback server over both protocols: a sweeper's
grid node that names no node, the warning of an endless data streaming recording, and the two ways of giving
listNodes its flags."""
import time

import pytest

import oxmira.core as core
from conftest import Peer

DEVICE = "dev1234"


@pytest.fixture(params=["binmsg", "orch-capnp"])
def server(request):
    peer = Peer("--front", request.param, "--sim", "--devices", f"{DEVICE}:RMDEN")
    session = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield session
    del session
    peer.close()


def test_a_grid_node_that_names_no_node_is_taken_and_fails_the_run_with_the_servers_text(server):
    """Its set checks the form of a grid node only; the run asks the server, whose not-found text ends it."""
    sweeper = server.sweep()
    sweeper.set("device", DEVICE)
    sweeper.set("gridnode", "oscs/0/frq")
    assert sweeper.getString("gridnode") == "oscs/0/frq"
    sweeper.set("samplecount", 3)
    sweeper.subscribe(f"/{DEVICE}/demods/0/sample")
    sweeper.execute()
    deadline = time.monotonic() + 30
    with pytest.raises(core.errors.CoreError) as caught:
        while not sweeper.finished():
            assert time.monotonic() < deadline, "the run did not fail"
            time.sleep(0.05)
    assert f"/{DEVICE}/oscs/0/frq" in str(caught.value), str(caught.value)
    sweeper.clear()


def test_an_endless_recording_tells_that_its_inner_acquisition_holds_a_count_of_one(server, capfd):
    streaming = server.dataStreamingModule()
    streaming.set("duration", 0)
    streaming.subscribe(f"/{DEVICE}/demods/0/sample.x")
    capfd.readouterr()
    streaming.execute()
    deadline = time.monotonic() + 20
    told = []
    while not told:
        assert time.monotonic() < deadline, "no warning"
        time.sleep(0.05)
        told += [line for line in capfd.readouterr().err.splitlines() if line.startswith("Warning: ")]
    assert told == ["Warning: Module parameter /count clamped from 0 to 1: an acquisition counts at least 1 grid (an "
                    "endless data streaming recording, of duration 0, sets its inner acquisition's count to 0 and "
                    "records on all the same)"]
    assert not streaming.finished()
    streaming.finish()
    streaming.clear()


def test_positional_flags_of_a_listing_replace_its_absolute_default_and_keyword_flags_add_to_it(server):
    pattern = f"/{DEVICE}/demods/0/*"
    relative = server.listNodes(pattern, core.vxListEnum.settingsonly)
    absolute = server.listNodes(pattern, settingsonly=True)
    assert "enable" in relative and f"/{DEVICE}/demods/0/enable" in absolute
    assert absolute == [f"/{DEVICE}/demods/0/" + name for name in relative]
    assert server.listNodes(pattern, core.vxListEnum.settingsonly | core.vxListEnum.absolute) == absolute
