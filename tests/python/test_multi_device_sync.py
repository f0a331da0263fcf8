"""The multi-device sync module (multiDeviceSyncModule()) against two simulated devices of the loopback peer: the
group is claimed, synchronised and monitored (status 2), the server's group nodes follow, and clearing `start`
releases the group."""
import time

import pytest

from conftest import Peer


@pytest.fixture
def sync_server():
    import oxmira.core as core
    p = Peer("--front", "binmsg", "--sim", "--devices", "dev1101:NX4,dev1102:NX4")
    s = core.vxDAQServer("127.0.0.1", p.port, 6)
    yield s, p
    del s
    p.close()


def wait_for(condition, limit=30):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail("the module did not get there")
        time.sleep(0.02)


def test_two_devices_reach_status_two(sync_server):
    server, peer = sync_server
    module = server.multiDeviceSyncModule()
    module.set("group", 0)
    module.set("devices", "dev1101, dev1102")
    module.execute()
    module.set("start", 1)
    wait_for(lambda: module.getInt("status") == 2)
    assert module.getString("message") == "Sync Done. Monitoring..."
    assert server.getInt("/vx/mds/groups/0/status") == 2
    assert server.getInt("/vx/mds/groups/0/locked") == 1
    assert server.getString("/vx/mds/groups/0/devices") == "dev1101, dev1102"
    module.set("start", 0)
    wait_for(lambda: server.getInt("/vx/mds/groups/0/locked") == 0)
    assert module.getInt("status") == 0 and module.getString("message") == ""
    assert server.getInt("/vx/mds/groups/0/status") == 0
    module.finish()


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
def test_a_group_of_two_families_names_both_devices_types(front):
    """The tour's lock-in amplifier and its instrument with an AWG core: the refusal keeps its first sentence and
    names each device's type and family after it."""
    import oxmira.core as core
    peer = Peer("--front", front, "--sim", "--devices", "dev1234:RMDEN,dev2345:KVTEN")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    try:
        module = server.multiDeviceSyncModule()
        module.set("group", 0)
        module.set("devices", "dev1234,dev2345")
        module.execute()
        module.set("start", 1)
        wait_for(lambda: module.getInt("status") == -1)
        assert module.getString("message") == (
            "Error: Devices are of incompatible types! dev1234 is of type RMDEN (family RMD), dev2345 of type KVTEN "
            "(family KVT); the devices of a group are of one family.")
        module.finish()
        module.clear()
    finally:
        del server
        peer.close()
