"""`vxDiscovery`: address forms resolved without the network, and discovery passes answered by a
responder of our own inside a network namespace of the test's own (skipped where none can be made)."""
import os
import subprocess
import sys
import textwrap

import pytest

import oxmira.core as core

_here = os.path.dirname(os.path.abspath(__file__))
_python_dir = os.path.abspath(os.environ.get("OXMIRA_PYTHON_DIR", os.path.join(_here, "..", "..", "build", "python")))

KEYS = ["timestamp", "deviceid", "devicetype", "serveraddress", "serverport", "apilevel", "serverversion",
        "minclientrev", "discoverable", "interfaces", "connected", "available", "owner", "status", "statusflags",
        "options", "firmwarerev", "minserverrev"]


def not_found_error():
    """DeviceNotFoundError where the error classes exist."""
    errors = getattr(core, "errors", None)
    return getattr(errors, "DeviceNotFoundError", RuntimeError)


def test_addresses_with_a_host_resolve_without_discovery():
    discovery = core.vxDiscovery()
    with pytest.raises(not_found_error(), match="Device not found."):
        discovery.get("DEV1234")
    assert discovery.find("pz-dev1234.local") == "DEV1234"
    props = discovery.get("dev1234")
    assert list(props) == KEYS
    assert props["deviceid"] == "DEV1234"
    assert props["serveraddress"] == "pz-dev1234.local"
    assert props["serverport"] == 8004 and type(props["serverport"]) is int
    assert props["discoverable"] is False
    assert props["interfaces"] == ["PCIe"]
    assert type(props["options"]) is list
    assert discovery.find("myhost:8005") == "MYHOST"
    assert discovery.get("myhost")["serverport"] == 8005
    # Records belong to the object that found them.
    with pytest.raises(not_found_error()):
        core.vxDiscovery().get("DEV1234")


@pytest.mark.parametrize("address", ["192.168.1.10", "dev1234.local", "pz-dev99999999999.local", "h:99999",
                                     "", ":", "a:b:c"])
def test_unusable_addresses_raise_device_not_found(address):
    with pytest.raises(not_found_error()):
        core.vxDiscovery(timeout=0.01).find(address)


def test_hostile_arguments_raise_and_never_crash():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import oxmira.core as core
        d = core.vxDiscovery(timeout=0.01)
        for bad in [None, 1, ["x"], 2.5]:
            for call in (d.find, d.get):
                try:
                    call(bad)
                except TypeError:
                    pass
                else:
                    raise AssertionError(bad)
        for text in ["x" * 100000 + ":1", "pz-dev1\\x00.local", "pz-dev\\u00e91.local:1", "\\udcff"]:
            for call in (d.find, d.get):
                try:
                    call(text)
                except Exception:
                    pass
        for timeout in (float("nan"), -1.0, 1e300):
            core.vxDiscovery(timeout=timeout)
        d.setDebugLevel(6)
        d.setDebugLevel(0)
        d.setDebugLevel(-5)
        d.setDebugLevel(99)
        try:
            d.setDebugLevel(2 ** 40)
        except TypeError:
            pass
    """)], capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=_python_dir, HOME=os.environ.get(
        "TMPDIR", "/tmp")), timeout=120)
    assert result.returncode == 0, result.stderr


_NAMESPACE_PRELUDE = """
import json, socket, subprocess, sys, threading, time
subprocess.run("ip link set lo up", shell=True, check=True)
import oxmira.core as core


class Responder(threading.Thread):
    '''Answers discovery requests on port 8019 like a data server that sees `devices`.'''

    def __init__(self, devices):
        super().__init__(daemon=True)
        self.devices = devices
        self.requests = []
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("0.0.0.0", 8019))
        self.socket.settimeout(0.2)
        self.running = True
        self.start()

    def run(self):
        while self.running:
            try:
                data, sender = self.socket.recvfrom(65536)
            except socket.timeout:
                continue
            request = json.loads(data)
            self.requests.append(request)
            answer = {"request": "vx-discovery-answer", "version": "3", "id": request["id"],
                      "servers": [{"uid": "S1", "type": "dataserver", "addresses": ["127.0.0.1"], "port": 8004,
                                   "serverVersion": "26.4", "minClientRev": 11, "devices": self.devices}]}
            self.socket.sendto(json.dumps(answer).encode(), sender)

    def stop(self):
        self.running = False
        self.join()
        self.socket.close()
"""


def run_in_own_network_namespace(code):
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot create a network namespace here (needs CAP_NET_ADMIN)")
    script = _NAMESPACE_PRELUDE + textwrap.dedent(code)
    # The loopback data server's fixtures (conftest's Peer) are at hand inside too.
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([_python_dir, _here]), OXMIRA_PYTHON_DIR=_python_dir)
    result = subprocess.run(["unshare", "--net", sys.executable, "-c", script], capture_output=True, text=True,
                            env=environment, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_discovery_passes_in_own_network_namespace():
    result = run_in_own_network_namespace("""
        errors = getattr(core, "errors", None)
        not_found = getattr(errors, "DeviceNotFoundError", RuntimeError)

        # Nobody answers: an empty list after the discovery time.
        assert core.vxDiscovery(timeout=0.3).findAll() == []

        responder = Responder([
            {"serial": "DEV12002", "type": "KVT", "interfaces": ["USB", "1GbE"], "options": "AWG\\nPLL",
             "connected": "USB", "connectedServerUid": "S1", "available": 1, "firmwareRev": 7},
            {"serial": "DEV12001", "type": "KVT", "interfaces": ["1GbE"], "status": "ok", "statusFlags": 5},
        ])
        discovery = core.vxDiscovery(timeout=1.0)
        try:
            discovery.get("DEV12001")
            raise AssertionError("found before any discovery")
        except not_found:
            pass

        # The interpreter lock is free while discovery waits: another thread keeps counting.
        count = [0]
        stop = threading.Event()
        def counter():
            while not stop.is_set():
                count[0] += 1
        thread = threading.Thread(target=counter)
        thread.start()
        ids = discovery.findAll()
        stop.set()
        thread.join()
        assert count[0] > 1000, count
        assert ids == ["DEV12001", "DEV12002"], ids
        assert responder.requests, "no request reached the responder"

        props = discovery.get("dev12002")
        assert list(props)[:3] == ["timestamp", "deviceid", "devicetype"], list(props)
        assert props["deviceid"] == "DEV12002" and props["devicetype"] == "KVT"
        assert props["discoverable"] is True and props["available"] is True, props
        assert props["serveraddress"] == "127.0.0.1" and props["connected"] == "USB", props
        assert props["serverversion"] == "26.4" and props["minclientrev"] == 11, props
        assert props["options"] == ["AWG", "PLL"] and props["firmwarerev"] == 7, props
        assert props["interfaces"] == ["USB", "1GbE"], props["interfaces"]
        assert discovery.get("DEV12001")["statusflags"] == 5

        # A device id without a host is resolved by a discovery pass of its own.
        fresh = core.vxDiscovery(timeout=1.0)
        assert fresh.find("dev12001") == "DEV12001"
        assert fresh.get("DEV12001")["discoverable"] is True
        # A serial that the answering servers do not report falls back to name resolution, with the port it gives.
        for address, device, port in [("dev99999", "DEV99999", 8004), ("dev12003:8010", "DEV12003", 8010)]:
            assert fresh.find(address) == device
            props = fresh.get(device)
            assert (props["serveraddress"], props["serverport"], props["discoverable"]) == ("127.0.0.1", port, False)
        responder.stop()

        # Nobody answers: each serial gets its family's data server address, port, API level and interfaces.
        silent = core.vxDiscovery(timeout=0.3)
        for address, device, expected in [
                ("dev1234", "DEV1234", ("127.0.0.1", 8005, 1, ["USB"])),
                ("DEV12001", "DEV12001", ("127.0.0.1", 8004, 6, ["USB", "1GbE"])),
                ("pz-dev3001", "DEV3001", ("pz-dev3001", 8004, 6, ["PCIe"]))]:
            assert silent.find(address) == device
            props = silent.get(device)
            assert (props["serveraddress"], props["serverport"], props["apilevel"], props["interfaces"]) == expected
            assert props["discoverable"] is False and props["devicetype"] == "", props
        # An address that names a host is taken as it is, with the port it gives or 8004.
        assert silent.find("nosuchthing") == "NOSUCHTHING"
        assert silent.get("nosuchthing")["serveraddress"] == "nosuchthing"
        assert silent.get("nosuchthing")["serverport"] == 8004
        assert silent.get("nosuchthing")["discoverable"] is False
    """)
    # Each fallback is told, with the address it falls back to (on the standard error stream: logging is off).
    told = [line for line in result.stderr.splitlines() if "fall back to access device by name resolution" in line]
    assert told == [
        "Warning: No data server on the network reports device DEV99999. Will fall back to access device by name "
        "resolution. The data server of DEV99999 is taken to be at 127.0.0.1:8004 (API level 6).",
        "Warning: No data server on the network reports device DEV12003. Will fall back to access device by name "
        "resolution. The data server of DEV12003 is taken to be at 127.0.0.1:8010 (API level 6).",
        "Warning: No data server on the network reports device DEV1234. Will fall back to access device by name "
        "resolution. The data server of DEV1234 is taken to be at 127.0.0.1:8005 (API level 1).",
        "Warning: No data server on the network reports device DEV12001. Will fall back to access device by name "
        "resolution. The data server of DEV12001 is taken to be at 127.0.0.1:8004 (API level 6).",
        "Warning: No data server on the network reports device DEV3001. Will fall back to access device by name "
        "resolution. The data server of DEV3001 is taken to be at pz-dev3001:8004 (API level 6).",
    ], result.stderr


def test_a_device_no_data_server_reports_is_reached_on_this_host_by_its_fallback_address():
    # Where multicast does not pass, the data servers on this host are reached at the family's default port and
    # API level: the loopback data server plays one on 8004 and an NX4-family one on 8005.
    run_in_own_network_namespace("""
        from conftest import Peer
        servers = [Peer("--front", "binmsg", "--front-port", "8004", "--devices", "dev2001"),
                   Peer("--front", "binmsg", "--front-port", "8005", "--nx4", "--devices", "dev1234")]
        try:
            discovery = core.vxDiscovery(timeout=0.3)
            for address in ["dev2001", "dev1234"]:
                props = discovery.get(discovery.find(address))
                assert props["discoverable"] is False, props
                session = core.vxDAQServer(props["serveraddress"], props["serverport"], props["apilevel"])
                assert session.getDouble(f"/{address}/oscs/0/freq") > 0
                del session
        finally:
            for server in servers:
                server.close()
    """)
