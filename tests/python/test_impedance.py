"""The impedance module (impedanceModule()) against the simulated PZ device of the loopback peer: the
calibration conditions, a compensation file loaded and uploaded, the blob read back by an independent parser
written from the blob's layout, and hostile files."""
import json
import struct
import time

import pytest

from conftest import Peer

DEVICE = "dev1234"


@pytest.fixture
def pz():
    import oxmira.core as core
    peer = Peer("--front", "binmsg", "--sim", "--devices", DEVICE + ":PZ")
    server = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield peer, server
    del server
    peer.close()


def sink(peer, kind):
    """The bytes the peer's blob sink of `kind` ("user" or "internal") holds."""
    reply = peer.command(f"blob /{DEVICE}/raw/impedance/calib/{kind}/binarydata").split()
    assert reply[:2] == ["OK", "blob"]
    return bytes.fromhex(reply[4]) if len(reply) > 4 else b""


def parse_blob(blob):
    """An independent reader of the compensation blob: header, traces with condition block and point records."""
    size, version, header_length, mode, count, version2 = struct.unpack_from("<6I", blob, 0)
    assert size == len(blob)
    text = lambda at, n: blob[at:at + n].split(b"\0")[0].decode()
    out = {"mode": mode, "version": version2, "device": text(24, 8), "comment": text(72, 32), "traces": []}
    out["start"], out["stop"], out["points"] = struct.unpack_from("<ddq", blob, 136)
    delays = struct.unpack_from("<I", blob, 160)[0]
    out["compdelay"] = list(struct.unpack_from(f"<{delays}d", blob, 168))
    at = header_length + 8
    for _ in range(count):
        end, condition_end, flags, vchannel, nv = struct.unpack_from("<5I", blob, at)
        pos = at + 20
        vranges = list(struct.unpack_from(f"<{nv}f", blob, pos))
        pos += 4 * nv
        cchannel, nc = struct.unpack_from("<2I", blob, pos)
        cranges = list(struct.unpack_from(f"<{nc}f", blob, pos + 8))
        k = pos + 8 + 4 * nc
        short, open_, load = (struct.unpack_from("<2d", blob, k + 16 * i) for i in range(3))
        points, record = struct.unpack_from("<2I", blob, condition_end)
        records = [struct.unpack_from("<13d", blob, condition_end + 8 + j * record) for j in range(points)]
        assert condition_end + 8 + points * record <= end
        out["traces"].append({"flags": flags, "vranges": vranges, "cranges": cranges, "load_rc": load,
                              "frequency": [r[0] for r in records],
                              "load": [complex(r[5], r[6]) for r in records]})
        at = end
    return out


def document(mode="SOL", device=DEVICE, comment="A&B"):
    limits = [[0.01, 1e7], [0.001, 1e6], [1e-5, 1e3]] + [[0, 0]] * 5
    return {"HEADER": {"MODE": mode, "VERSION": 1, "DEVICE": device, "COMMENT": comment, "START": 80,
                       "STOP": 5e6, "POINTS": 2, "COMPDELAY": [1e-9], "FREQLIMIT4T": limits,
                       "FREQLIMIT2T": limits, "CURRENTINPUT": "CURRENTINPUT1", "VOLTAGEINPUT": "VOLTAGEINPUT1"},
            "TRACES": [{"CONDITION": {"FLAGS": 65, "VOLTAGERANGES": [3], "CURRENTRANGES": [0.01],
                                      "LOADRC": [1000, 0]},
                        "TRACE": {"FREQUENCY": [1000, 2000], "LOAD": [[1, 2], [3, 4]]}}]}


def await_zero(module, name, limit=60):
    deadline = time.monotonic() + limit
    while module.getInt(name) != 0:
        assert time.monotonic() < deadline, name
        time.sleep(0.02)


def test_conditions_of_the_pz_device(pz):
    peer, server = pz
    imp = server.impedanceModule()
    imp.set("device", DEVICE)
    imp.set("mode", 7)
    assert imp.getInt("expectedstatus") == 7
    assert imp.getDouble("freq/start") == 80
    assert imp.getDouble("freq/stop") == 5e6
    imp.execute()
    imp.set("freq/stop", 1e7)
    deadline = time.monotonic() + 60
    while imp.getString("message") == "":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert imp.getString("message") == "Please choose a stop frequency below 5 MHz."
    imp.set("freq/samplecount", 2000)
    assert imp.getInt("freq/samplecount") == 1500


def test_a_file_is_loaded_and_uploaded(pz, tmp_path):
    peer, server = pz
    (tmp_path / "sol.cal").write_text(json.dumps(document()))
    (tmp_path / "internal.cal").write_text(json.dumps(document(mode="INTERNAL")))
    (tmp_path / "other.cal").write_text(json.dumps(document(mode="INTERNAL", device="dev9")))
    imp = server.impedanceModule()
    imp.set("device", DEVICE)
    imp.set("path", str(tmp_path))
    imp.set("filename", "sol")
    imp.execute()
    imp.set("load", 1)
    await_zero(imp, "load")
    assert imp.getString("message") == "Successfully loaded user compensation 'sol.cal'."
    blob = parse_blob(sink(peer, "user"))
    assert blob["mode"] == 7 and blob["device"] == DEVICE and blob["comment"] == "A&B"
    assert blob["compdelay"] == [1e-9] and blob["points"] == 2
    (trace,) = blob["traces"]
    assert trace["flags"] == 65 and trace["cranges"] == [pytest.approx(0.01)]
    assert trace["frequency"] == [1000, 2000] and trace["load"] == [1 + 2j, 3 + 4j]

    imp.set("filename", "internal")
    imp.set("load", 1)
    await_zero(imp, "load")
    assert parse_blob(sink(peer, "internal"))["mode"] == 16

    imp.set("filename", "other")
    imp.set("load", 1)
    await_zero(imp, "load")
    assert imp.getString("message").endswith("Internal calibration cannot be transferred between devices.")


@pytest.mark.parametrize("content", [b"", b"{", b"\x00" * 100, b"[" * 100000, b'{"HEADER": {"START": "x"}}',
                                     b'{"TRACES": [{"TRACE": {"FREQUENCY": [1e999]}}]}'])
def test_hostile_files_fail_with_the_modules_text(pz, tmp_path, content):
    peer, server = pz
    (tmp_path / "bad.cal").write_bytes(content)
    imp = server.impedanceModule()
    imp.set("device", DEVICE)
    imp.set("path", str(tmp_path))
    imp.set("filename", "bad")
    imp.execute()
    imp.set("load", 1)
    await_zero(imp, "load")
    assert imp.getString("message").startswith("Failed to load user compensation 'bad.cal'.")
    assert sink(peer, "user") == b""


def test_sol_compensation_measured_uploaded_saved_and_loaded(pz, tmp_path):
    """Three steps on mounted standards, the upload, then the instrument's compensation saved (it serves it
    in three vector blocks) and a file loaded."""
    peer, server = pz
    imp = server.impedanceModule()
    imp.set("device", DEVICE)
    imp.set("mode", 7)
    imp.set("freq/start", 1000.0)
    imp.set("freq/stop", 10000.0)
    imp.set("freq/samplecount", 3)
    imp.set("path", str(tmp_path))
    imp.execute()
    for step, standard, name in [(0, "short", "SHORT"), (1, "open", "OPEN"), (2, "1000 0", "LOAD")]:
        peer.command(f"standard {DEVICE} {standard}")
        assert imp.getInt("step") == step
        imp.set("calibrate", 1)
        await_zero(imp, "calibrate", limit=120)
        assert imp.getInt("status") == (1 << (step + 1)) - 1, imp.getString("message")
        assert f"Calibration step {name} successfully finished." in imp.getString("message")
    imp.set("todevice", 1)
    await_zero(imp, "todevice")
    assert imp.getString("message").endswith("Transfer to device succeeded.")
    raw = sink(peer, "user")
    blob = parse_blob(raw)
    assert blob["mode"] == 7 and blob["device"] == DEVICE and blob["points"] == 3
    assert len(blob["traces"]) == 3
    for trace in blob["traces"]:
        assert trace["frequency"] == pytest.approx([1000, 10000 ** 0.5 * 1000 ** 0.5, 10000])
        assert trace["load_rc"][0] == 1000
        assert all(abs(z - 1000) < 1 for z in trace["load"])

    imp.set("filename", "measured")
    imp.set("save", 1)
    await_zero(imp, "save")
    assert imp.getString("message") == "Successfully saved user compensation as 'measured.cal'."
    assert (tmp_path / "measured.cal").read_bytes() == raw

    # A compensation file the instrument holds: saved, then loaded under the same name.
    text = json.dumps(document(comment="kept")).encode()
    peer.command(f"set /{DEVICE}/system/impedance/calib/user/data bytes:0:{text.hex()}")
    imp.set("filename", "held")
    imp.set("save", 1)
    await_zero(imp, "save")
    assert (tmp_path / "held.cal").read_bytes() == text
    imp.set("load", 1)
    await_zero(imp, "load")
    assert imp.getString("message") == "Successfully loaded user compensation 'held.cal'."
    assert parse_blob(sink(peer, "user"))["comment"] == "kept"
