"""The system's main job on an embedded default: a data server with one fake device (the project's loopback
test server), connected to, read and written, its demodulator samples polled into numpy arrays, a module run
and saved to HDF5, and a short summary printed.

The only module there is yet is the save engine, which Python is not offered and which idles without a
producer; the demo-only companion `_demo_companion` makes one in the server's session, wraps it as a module
and feeds it the polled samples. The first measurement module with a save replaces that step.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import oxmira.core as core

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"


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


def main() -> int:
    import _demo_companion as companion

    peer = LoopbackServer(os.environ["OXMIRA_TEST_PEER"])
    try:
        print(f"oxmira.core {core.__version__} (commit {core.__commit_hash__[:12]})")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        print(f"connected to {server.host}:{server.port}, API level {server.api_level}")

        server.setDouble(f"/{DEVICE}/oscs/0/freq", 1.5e6)
        server.set([(f"/{DEVICE}/demods/0/rate", 1000.0), (f"/{DEVICE}/sigouts/0/on", 1)])
        print(f"oscillator frequency {server.getDouble(f'/{DEVICE}/oscs/0/freq'):g} Hz, "
              f"demodulator rate {server.getDouble(f'/{DEVICE}/demods/0/rate'):g} Sa/s, "
              f"output on: {server.getInt(f'/{DEVICE}/sigouts/0/on')}")

        server.subscribe(SAMPLE)
        polled = server.poll(0.5, 100, flat=True)
        chunks = as_chunks(polled.get(SAMPLE))
        x = np.concatenate([chunk["x"] for chunk in chunks]) if chunks else np.empty(0)
        print(f"polled {x.size} demodulator samples into numpy arrays ({len(chunks)} chunks), "
              f"x from {x.min() if x.size else 0:g} to {x.max() if x.size else 0:g}")

        with tempfile.TemporaryDirectory(prefix="oxmira-demo-") as folder:
            engine = companion.make_save_engine(server)
            engine.execute()
            saved = companion.poll_into_save_engine(server, engine, 0.5, 100, folder)
            deadline = time.monotonic() + 30
            while engine.getInt("/savedbytes") == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            saved_bytes = engine.getInt("/savedbytes")
            files = [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
                     if name.endswith(".h5")]
            print(f"module {type(engine).__name__} saved {saved_bytes} bytes of "
                  f"{sum(len(c['x']) for c in as_chunks(saved.get(SAMPLE)))} samples into {len(files)} HDF5 file(s)")
            try:
                import h5py
                for name in files:
                    with h5py.File(name, "r") as h5:
                        datasets = []
                        h5.visit(lambda key: datasets.append(key) if isinstance(h5[key], h5py.Dataset) else None)
                        print(f"  {os.path.relpath(name, folder)}: {len(datasets)} datasets")
            except ImportError:
                print("  (h5py is not installed: the files were not opened)")
            engine.clear()
        server.unsubscribe(SAMPLE)
        ok = x.size > 0 and saved_bytes > 0
        print("summary: " + ("connected, set and read nodes, polled samples, saved them to HDF5"
                             if ok else "the demo did not complete"))
        return 0 if ok else 1
    finally:
        peer.close()


if __name__ == "__main__":
    sys.exit(main())
