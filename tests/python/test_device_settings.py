"""The device settings module (deviceSettings()) against the simulated device of the loopback peer: save and load
in XML and JSON into fresh folders, the files read back with xml.etree and json, the golden files, and the
deprecated creation with a time-out."""
import json
import os
import tempfile
import time
import warnings
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import Peer, both_fronts

DEVICE = "dev2345"
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "device-settings")


@pytest.fixture
def settings_server():
    import oxmira.core as core
    p = Peer("--front", "binmsg", "--sim", "--devices", DEVICE + ":RMDEN")
    s = core.vxDAQServer("127.0.0.1", p.port, 6)
    yield s, p
    del s
    p.close()


def run(module, command, limit=60):
    module.set("command", command)
    module.execute()
    deadline = time.monotonic() + limit
    while not module.finished():
        if time.monotonic() > deadline:
            pytest.fail("the command did not finish")
        time.sleep(0.01)


def prepared(server, folder, fileformat):
    module = server.deviceSettings()
    module.set("throwonerror", 0)
    module.set("device", DEVICE)
    module.set("path", folder)
    module.set("filename", "mine")
    module.set("fileformat", fileformat)
    return module


def test_save_and_load_in_xml(settings_server):
    server, peer = settings_server
    folder = tempfile.mkdtemp()
    module = prepared(server, folder, "xml")
    run(module, "save")
    assert module.getString("errortext") == ""
    root = ElementTree.parse(os.path.join(folder, "mine.xml")).getroot()
    assert root.tag == "settings" and root.get("format") == "6"
    entry = root.find("deviceSettings")
    assert entry.get("deviceSerial") == DEVICE and entry.get("deviceType") == "RMDEN"
    assert float(entry.find("nodes/oscs/ch0/freq").text) == pytest.approx(1e5)
    assert entry.find("nodes/cfg/vectors/uint16").get("vectortype") == "uint16"
    assert entry.find("nodes/cfg/complex").get("complextype") == "double"

    peer.command("set /%s/oscs/0/freq 5000" % DEVICE)
    since = len(peer.log())
    run(module, "load")
    assert module.getString("errortext") == ""
    sets = [e for e in peer.log(since) if e.get("path") == "/%s/oscs/0/freq" % DEVICE and "et" in e["kind"]]
    assert sets and float(sets[-1]["value"]) == pytest.approx(1e5)


def test_save_and_load_in_json(settings_server):
    server, _ = settings_server
    folder = tempfile.mkdtemp()
    with open(os.path.join(folder, "mine.json"), "w") as f:
        json.dump({"settings": {"uiSettings": {"zoom": 2, "dark": True}}}, f)
    module = prepared(server, folder, "json")
    run(module, "save")
    assert module.getString("errortext") == ""
    with open(os.path.join(folder, "mine.json")) as f:
        document = json.load(f)
    assert document["settings"]["uiSettings"] == {"zoom": 2, "dark": True}
    entry = document["settings"]["deviceSettings"][0]
    assert entry["deviceSerial"] == DEVICE
    assert entry["nodes"]["cfg"]["vectors"]["complex_double"] == {"value": "1|-1,2|-2,3|-3",
                                                                   "vectortype": "complex_double"}
    run(module, "load")
    assert module.getString("errortext") == ""
    run(module, "read")
    result = module.read(flat=True)
    assert any(key.endswith("/oscs/0/freq") for key in result)


def test_golden_files_read_back():
    root = ElementTree.parse(os.path.join(GOLDEN, "dev1234.xml")).getroot()
    entry = root.find("deviceSettings")
    assert entry.find("nodes/demods/ch0/rate").text == "0.10000000000000001"
    assert entry.find("nodes/cfg/text").get("vectortype") == "6"
    assert [o.text for o in entry.find("options")] == ["MOD", "PID"]
    with open(os.path.join(GOLDEN, "dev1234.json")) as f:
        document = json.load(f)
    entry = document["settings"]["deviceSettings"][0]
    assert entry["nodes"]["cfg"]["pairs"] == {"value": "1|2,3|-4", "vectortype": "complex_double"}
    assert list(entry["nodes"]["cfg"]["complex"]) == ["real", "imag", "complextype"]
    assert entry["options"] == ["MOD", "PID"]


def test_deprecated_creation_warns_and_works(settings_server):
    server, _ = settings_server
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        module = server.deviceSettings(500)
    assert caught
    folder = tempfile.mkdtemp()
    module.set("throwonerror", 0)
    module.set("device", DEVICE)
    module.set("path", folder)
    run(module, "save")
    assert os.listdir(folder) == ["settings.xml"]


def test_errors_reach_python(settings_server):
    from oxmira.core import errors
    server, _ = settings_server
    module = server.deviceSettings()
    with pytest.raises(errors.CoreError, match="Device has not been set"):
        module.execute()
    module.set("device", DEVICE)
    module.set("path", tempfile.mkdtemp())
    module.set("filename", "absent")
    module.set("throwonerror", 2)
    run(module, "load")
    assert module.getString("errortext") == "Error loading settings"
    assert sorted(module.listNodes("*")) == ["/command", "/device", "/errortext", "/fileformat", "/filename",
                                            "/finished", "/path", "/throwonerror"]


@both_fronts
def test_a_failed_load_is_raised_before_finished_says_true_and_names_no_source_file(loopback, tmp_path):
    """Each run's error reaches the caller by the time finished() says True, in the user's words only (no source
    file); execute() runs the command anew after it."""
    from oxmira.core import errors
    server, _ = loopback("--sim", "--devices", DEVICE + ":RMDEN")
    module = server.deviceSettings()
    module.set("device", DEVICE)
    module.set("path", str(tmp_path))
    module.set("filename", "absent")
    module.set("throwonerror", 1)
    module.set("command", "load")
    missing = os.path.join(str(tmp_path), "absent.xml")
    for attempt in range(20):
        raised = None
        deadline = time.monotonic() + 60
        try:
            module.execute()
            while not module.finished():
                assert time.monotonic() < deadline, "the load did not finish"
        except errors.CoreError as error:
            raised = error
        assert raised is not None, f"run {attempt}: finished() said True before the load's error"
        assert str(raised) == (f"Error loading settings: Failed to open file '{missing}' for reading: No such "
                               "file or directory"), str(raised)
        assert module.getString("errortext") == "Error loading settings"
    module.clear()
