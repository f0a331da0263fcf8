"""The system's main job on an embedded default: a data server with one fake device (the project's loopback
test server), connected to, read and written, its demodulator samples polled into numpy arrays, a module run
and its data saved to HDF5 in a folder that stays, and a short summary printed.

    scripts/demo [FOLDER]     saves into FOLDER, by default oxmira-demo/ under the current folder

The only module there is yet is the save engine, which Python is not offered and which idles without a
producer; the demo-only companion `_demo_companion` makes one in the server's session, wraps it as a module
and feeds it polled samples (`save_step`). The first measurement module with a save replaces that step.
"""
import os
import subprocess
import sys
import time

import numpy as np

import oxmira.core as core

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"
RATE = 2000.0  # demodulator samples per second (the device starts at 1000)


class LoopbackServer:
    """The test data server with one fake device, on 127.0.0.1 and an ephemeral port."""

    def __init__(self, executable):
        self.process = subprocess.Popen([executable, "--front", "binmsg", "--devices", DEVICE],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.process.stdout.readline().split()
        if not ready or ready[0] != "READY":
            raise RuntimeError(f"the data server did not start: {ready}")
        self.port = int(dict(item.split("=", 1) for item in ready[1:])["front"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)


def as_chunks(data):
    """A polled node as its list of chunk dictionaries (a node that is not chunked is one dictionary)."""
    if data is None:
        return []
    return data if isinstance(data, list) else [data]


def set_and_read(server):
    """Writes a few settings, one at a time and in one transaction, and reads them back."""
    server.setDouble(f"/{DEVICE}/oscs/0/freq", 1.5e6)
    server.set([(f"/{DEVICE}/demods/0/rate", RATE), (f"/{DEVICE}/sigouts/0/on", 1)])
    print(f"oscillator frequency {server.getDouble(f'/{DEVICE}/oscs/0/freq'):g} Hz, "
          f"demodulator rate {server.getDouble(f'/{DEVICE}/demods/0/rate'):g} Sa/s, "
          f"output on: {server.getInt(f'/{DEVICE}/sigouts/0/on')}")


def poll_samples(server):
    """Polls the subscribed demodulator for half a second; returns the samples' x values."""
    polled = server.poll(0.5, 100, core.PollFlags.DETECT, flat=True)
    chunks = as_chunks(polled.get(SAMPLE))
    x = np.concatenate([chunk["x"] for chunk in chunks]) if chunks else np.empty(0)
    timestamps = np.concatenate([chunk["timestamp"] for chunk in chunks]) if chunks else np.empty(0, np.uint64)
    lost = any(chunk["time"]["dataloss"] for chunk in chunks)
    # Timestamps count device clock ticks; the device's time base is the length of one tick in seconds.
    seconds_per_tick = server.getDouble(f"/{DEVICE}/system/properties/timebase")
    rate = (x.size - 1) / (float(timestamps[-1] - timestamps[0]) * seconds_per_tick) if x.size > 1 else 0.0
    print(f"polled {x.size} demodulator samples into numpy arrays ({len(chunks)} chunks), arriving at "
          f"{rate:.0f} Sa/s, x from {x.min() if x.size else 0:g} to {x.max() if x.size else 0:g}, "
          f"sample loss: {'yes' if lost else 'none'}")
    return x


def save_step(server, folder):
    """Runs a module that saves polled samples into `folder`; returns its name and the HDF5 files it wrote.

    Until a measurement module with a save exists, the demo's companion wraps the session's save engine."""
    import _demo_companion as companion

    engine = companion.make_save_engine(server)
    engine.execute()
    before = {path: os.path.getmtime(path) for path in hdf5_files(folder)}
    companion.poll_into_save_engine(server, engine, 0.5, 100, folder)
    deadline = time.monotonic() + 30
    while engine.getInt("/savedbytes") == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    saved_bytes = engine.getInt("/savedbytes")
    engine.clear()
    written = [path for path in hdf5_files(folder) if before.get(path) != os.path.getmtime(path)]
    print(f"module {type(engine).__name__} saved {saved_bytes} bytes")
    return written


def hdf5_files(folder):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
                  if name.endswith(".h5"))


def saved_nodes(name):
    """The node groups of one saved HDF5 file: (group, node type, samples, fields); None without h5py."""
    try:
        import h5py
    except ImportError:
        return None
    nodes = []
    with h5py.File(name, "r") as h5:
        def visit(key, item):
            if "nodetype" in item.attrs:
                count = len(item["timestamp"]) if "timestamp" in item else 0
                nodes.append((key, item.attrs["nodetype"], count, sorted(item)))
        h5.visititems(visit)
    return nodes


def samples_in(files):
    """The samples the files hold, None without h5py."""
    counts = [saved_nodes(name) for name in files]
    return None if None in counts else sum(count for nodes in counts for _, _, count, _ in nodes)


def main(argv) -> int:
    folder = os.path.abspath(argv[1] if len(argv) > 1 else "oxmira-demo")
    os.makedirs(folder, exist_ok=True)
    # A file of an earlier run in the same folder is appended to: what it holds now is not this run's.
    held_before = samples_in(hdf5_files(folder))
    peer = LoopbackServer(os.environ["OXMIRA_TEST_PEER"])
    try:
        print(f"oxmira.core {core.__version__} (commit {core.__commit_hash__[:12]})")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        print(f"connected to {server.host}:{server.port}, API level {server.api_level}")
        set_and_read(server)
        server.subscribe(SAMPLE)
        x = poll_samples(server)
        files = save_step(server, folder)
        server.unsubscribe(SAMPLE)
        print(f"saved into {folder}: {len(files)} HDF5 file(s)")
        for name in files:
            nodes = saved_nodes(name)
            if nodes is None:
                print(f"  {name} (h5py is not installed: the file was not opened)")
                continue
            print(f"  {name}:")
            for group, kind, count, fields in nodes:
                print(f"    {group}: {kind}, {count} samples, fields {', '.join(fields)}")
        held_after = samples_in(hdf5_files(folder))
        saved = None if held_after is None else held_after - held_before
        if saved is not None:
            print(f"saved {saved} samples")
        ok = x.size > 0 and files and saved != 0
        print("summary: " + ("connected, set and read nodes, polled samples, saved them to HDF5 in " + folder
                             if ok else "the demo did not complete"))
        return 0 if ok else 1
    finally:
        peer.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
