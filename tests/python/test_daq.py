"""The data acquisition module (dataAcquisitionModule()) against the loopback peer: its parameters, keywords,
device and demodulator subscriptions, and the refusal to run without a device."""
import pytest

import oxmira.core as core
from conftest import Peer
from oxmira.core import errors

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"


@pytest.fixture
def sim_server():
    peer = Peer("--front", "binmsg", "--sim", "--devices", f"{DEVICE}:RMDEN")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield server
    del server
    peer.close()


def test_parameters_keywords_and_buffer_sizing(server):
    daq = server.dataAcquisitionModule()
    assert daq.getInt("grid/mode") == 4 and daq.getInt("grid/cols") == 512
    assert daq.getDouble("buffersize") == 0.2 and daq.getInt("buffercount") == 3
    daq.set("type", "continuous")
    daq.set("grid/mode", "linear")
    assert daq.getInt("type") == 0 and daq.getInt("grid/mode") == 2
    daq.set("duration", 0.5)
    assert daq.getInt("buffercount") == 5
    with pytest.raises(errors.CoreError, match="is read-only"):
        daq.set("buffersize", 1.0)
    with pytest.raises(errors.CoreError, match="Device has not been set"):
        daq.execute()


def test_device_and_subscription_run(sim_server):
    daq = sim_server.dataAcquisitionModule()
    daq.set("device", DEVICE)
    daq.set("triggernode", SAMPLE + ".r")
    daq.subscribe(SAMPLE + ".r")
    daq.execute()
    assert daq.getInt("enable") == 1 and not daq.finished()
    assert isinstance(daq.read(), dict)
    daq.finish()
    assert daq.finished()
    daq.unsubscribe("*")
