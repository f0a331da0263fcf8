"""What reached the session reaches a streaming recording's files: the data streaming module records the simulated
device's demodulator 0 (1000 samples a second, save/saveonly) while the loopback server stops and goes on (its
backlog then arrives at once), or while the connection is lost (the server killed, its connections closed or reset,
or only the session's own connections lost). The files hold every sample, one sample period after the other; a
recording that a loss ends holds what it received up to the loss, and the loss (and the warning that tells the
recording's end) says up to which timestamp. Over binary messages and over Cap'n Proto."""
import contextlib
import glob
import json
import os
import re
import signal
import threading
import time

import numpy as np
import pytest

import oxmira.core as core
from conftest import FRONTS, Peer, run_python
from test_link_cut import drop_open_connections, namespaces  # noqa: F401 - a fixture

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"
RATE = 1000
# Device ticks of one sample period (the device clock counts 60 MHz).
PERIOD = 60_000_000 // RATE


def saved_timestamps(folder, fileformat):
    """The timestamps of every sample in the recording's files under `folder`, in the order the files hold them."""
    stamps = []
    for path in sorted(glob.glob(os.path.join(folder, "*", "*"))):
        if fileformat == "hdf5":
            import h5py
            with h5py.File(path) as h5:
                stamps += h5["000"][DEVICE]["streamingdata"]["timestamp"][()].astype(np.int64).tolist()
        elif "header" not in path:
            with open(path, encoding="utf-8") as lines:
                stamps += [int(line.split(";")[0]) for line in lines if line[:1].isdigit()]
    return np.array(stamps, dtype=np.int64)


def assert_one_period_apart(stamps):
    steps = np.diff(stamps)
    holes = [(int(i), int(step)) for i, step in enumerate(steps) if step != PERIOD]
    assert not holes, f"steps other than {PERIOD} ticks (index, step): {holes[:10]}"


def recording(server, folder, fileformat, duration):
    streaming = server.dataStreamingModule()
    for path, value in [("save/directory", str(folder)), ("save/fileformat", fileformat), ("save/saveonly", 1),
                        ("duration", duration)]:
        streaming.set(path, value)
    streaming.subscribe(SAMPLE + ".x")
    streaming.execute()
    return streaming


@pytest.mark.parametrize("front, fileformat", [("binmsg", "hdf5"), ("orch-capnp", "hdf5"), ("binmsg", "csv")])
def test_a_stream_that_stalls_leaves_no_hole_in_the_recording(tmp_path, capfd, front, fileformat):
    """The server stops 2 s into a recording of 6 s and goes on 3 s later: the recording takes its backlog whole."""
    peer = Peer("--front", front, "--sim", "--devices", f"{DEVICE}:RMDEN")
    stopped = False
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble(f"/{DEVICE}/demods/0/rate", RATE)
        streaming = recording(server, tmp_path, fileformat, 6.0)
        expected = round(streaming.getDouble("duration") * RATE)
        time.sleep(2.0)
        os.kill(peer.process.pid, signal.SIGSTOP)
        stopped = True
        time.sleep(3.0)
        os.kill(peer.process.pid, signal.SIGCONT)
        stopped = False
        deadline = time.monotonic() + 120
        while not streaming.finished():
            assert time.monotonic() < deadline, streaming.progress()
            time.sleep(0.1)
        stamps = saved_timestamps(tmp_path, fileformat)
        assert len(stamps) == expected
        assert_one_period_apart(stamps)
        assert "missing from the recording" not in capfd.readouterr().err
        del streaming, server
    finally:
        if stopped:
            os.kill(peer.process.pid, signal.SIGCONT)
        peer.close()


def last_polled(data):
    """The timestamp of the newest sample in a poll's data of SAMPLE (plain arrays over binary messages, vectors of
    one spacing behind a broker); 0 for none."""
    chunks = data.get(SAMPLE)
    newest = 0
    for chunk in chunks if isinstance(chunks, list) else [chunks] if chunks is not None else []:
        if "vector" in chunk:
            count = len(chunk["vector"]["x"])
            if count:
                newest = max(newest, int(chunk["timestamp"]) + (count - 1) * int(chunk["properties"]["dt"]))
        elif len(np.atleast_1d(chunk["timestamp"])):
            newest = max(newest, int(np.atleast_1d(chunk["timestamp"])[-1]))
    return newest


class Poller:
    """Polls the session's own subscription of SAMPLE until the session loses its connection; `newest` is the newest
    sample it received."""

    def __init__(self, server):
        self.newest = 0
        self.thread = threading.Thread(target=self.poll, args=(server,), daemon=True)
        self.thread.start()

    def poll(self, server):
        while True:
            try:
                self.newest = max(self.newest, last_polled(server.poll(0.05, 10, 0, True)))
            except ConnectionError:
                return
            except Exception:  # noqa: BLE001 - any other failure of a poll is not this test's matter
                time.sleep(0.05)


def lose_the_session(server):
    """Calls the session until it meets the loss of its connection, which the session tells its modules."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            server.getDouble(f"/{DEVICE}/demods/0/rate")
        except ConnectionError:
            return
        time.sleep(0.05)
    raise AssertionError("the session did not meet the loss of its connections")


ENDINGS = {
    "killed": lambda peer, server, own: peer.process.kill(),
    "closed": lambda peer, server, own: peer.command("drop all"),
    "reset": lambda peer, server, own: peer.command("drop rst all"),
    # The recording's own connections stay up: the loss reaches it from the session.
    "the session's own lost": lambda peer, server, own: (drop_open_connections(peer, "rst", own),
                                                         lose_the_session(server)),
}


@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_a_recording_that_a_lost_connection_ends_keeps_what_it_received(tmp_path, capfd, front, ending):
    """A recording of 10 s (it reads itself, so saves, only at its end) loses its connection 2.5 s in: its file holds
    every sample from its start up to the timestamp that the loss names, which is no older than what the session's
    own poll received, and opens as the loss is raised."""
    peer = Peer("--front", front, "--sim", "--devices", f"{DEVICE}:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.setDouble(f"/{DEVICE}/demods/0/rate", RATE)
        own = peer.log()
        server.subscribe(SAMPLE)
        poller = Poller(server)
        streaming = recording(server, tmp_path, "hdf5", 10.0)
        time.sleep(2.5)
        ENDINGS[ending](peer, server, own)
        deadline = time.monotonic() + 60
        while True:
            assert time.monotonic() < deadline, "the loss was not raised"
            try:
                assert not streaming.finished(), "the recording finished as if nothing had happened"
            except ConnectionError as error:
                loss = str(error)
                break
            time.sleep(0.05)
        found = re.search(r"The recording of the dataStreamingModule saved what it had received: its files hold data "
                          r"up to timestamp (\d+)\.", loss)
        assert found, loss
        newest = int(found.group(1))
        stamps = saved_timestamps(tmp_path, "hdf5")
        assert len(stamps) >= RATE and stamps[-1] == newest
        assert_one_period_apart(stamps)
        poller.thread.join(20)
        # The two connections of the session received the same stream, batch by batch.
        assert newest >= poller.newest - 0.1 * 60_000_000, (newest, poller.newest)
        with pytest.raises(ConnectionError, match=f"up to timestamp {newest}"):
            streaming.finish()
        err = capfd.readouterr().err
        assert "The recording of the dataStreamingModule ended on the loss of its connection to the data server:" in err
        assert f"its files hold data up to timestamp {newest}." in err
        with contextlib.suppress(ConnectionError):
            streaming.clear()
        del streaming, server
    finally:
        peer.close()


@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("cut", ["comes back", "comes back to a server that forgot the session"])
def test_a_recording_across_a_cut_link_keeps_what_reached_the_session(namespaces, tmp_path, front, cut):
    """The link between the session and the server goes down (packets dropped: no FIN, no RST) 2 s into a recording
    of 8 s and comes back 3 s later. The device's samples wait on the server's side and the recording takes them
    when the link is back: its files hold every sample. Where the server reset the session's connections meanwhile
    (their resets lost on the cut link), the recording finds the loss and its files hold every sample up to the
    timestamp that the loss names."""
    from test_link_cut import SERVER_ADDRESS
    client_ns, server_ns, server_end = namespaces
    forget = cut != "comes back"
    result = run_python(f"""
        import json, re, subprocess, time
        import oxmira.core as core
        from conftest import Peer
        from test_streaming_losses import DEVICE, RATE, recording, saved_timestamps

        def link(state):
            subprocess.run(["ip", "-n", "{server_ns}", "link", "set", "{server_end}", state], check=True)

        peer = Peer("--front", "{front}", "--sim", "--devices", f"{{DEVICE}}:RMDEN", "--bind", "{SERVER_ADDRESS}",
                    prefix=("ip", "netns", "exec", "{server_ns}"))
        try:
            server = core.vxDAQServer("{SERVER_ADDRESS}", peer.port, 6)
            server.setDouble(f"/{{DEVICE}}/demods/0/rate", RATE)
            streaming = recording(server, "{tmp_path}", "hdf5", 8.0)
            expected = round(streaming.getDouble("duration") * RATE)
            time.sleep(2.0)
            link("down")
            if {forget}:
                peer.command("drop rst all")
            time.sleep(3.0)
            link("up")
            loss = None
            deadline = time.monotonic() + 120
            while True:
                assert time.monotonic() < deadline, streaming.progress()
                try:
                    if streaming.finished():
                        break
                except ConnectionError as error:
                    loss = str(error)
                    break
                time.sleep(0.1)
            stamps = saved_timestamps("{tmp_path}", "hdf5")
            found = re.search(r"its files hold data up to timestamp (\\d+)\\.", loss or "")
            print(json.dumps({{"expected": expected, "stamps": stamps.tolist(), "loss": loss,
                               "newest": int(found.group(1)) if found else None}}))
            del streaming, server
        finally:
            peer.close()
    """, prefix=("ip", "netns", "exec", client_ns), timeout=240)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    told = json.loads(result.stdout.splitlines()[-1])
    stamps = np.array(told["stamps"], dtype=np.int64)
    assert_one_period_apart(stamps)
    if forget:
        assert told["loss"] is not None and told["newest"] is not None, told["loss"]
        assert len(stamps) >= RATE and stamps[-1] == told["newest"]
    else:
        assert told["loss"] is None, told["loss"]
        assert len(stamps) == told["expected"]
