"""The data acquisition module (dataAcquisitionModule()) against the loopback peer: its parameters, keywords,
device and demodulator subscriptions, and the refusal to run without a device."""
import pytest

from oxmira.core import errors

SAMPLE = "/dev1234/demods/0/sample"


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


def test_device_and_subscription_run(server):
    daq = server.dataAcquisitionModule()
    daq.set("device", "dev1234")
    daq.subscribe(SAMPLE + ".r")
    daq.execute()
    assert daq.getInt("enable") == 1 and not daq.finished()
    assert isinstance(daq.read(), dict)
    daq.finish()
    assert daq.finished()
    daq.unsubscribe("*")
