"""Benchmarks of the Python layer against the loopback data server, as ratios of one run.

1. CPU per scalar update delivered to Python: the server streams one scalar node at 10^4 and 10^5 updates/s
   into a 5 s loop of polls; CPU time of this process (time.process_time) over the updates received.
   Goal: at most 5 us per update.
2. Demodulator samples polled into numpy, beside recv_into a preallocated numpy buffer from the server's
   `blast` port (raw zeros at socket speed): the byte rate of the samples' numpy arrays as a share of the raw
   socket rate. Goal: at least 60 %.

Run by scripts/bench (`scripts/bench bench_core`), or directly with OXMIRA_TEST_PEER and PYTHONPATH set.
"""
import os
import socket
import subprocess
import sys
import time

import numpy as np

import oxmira.core as core

DEVICE = "dev1234"
SCALAR = f"/{DEVICE}/pids/0/stream/value"
SAMPLE = f"/{DEVICE}/demods/0/sample"
RECORD_SECONDS = 5.0


class Peer:
    def __init__(self):
        self.process = subprocess.Popen([os.environ["OXMIRA_TEST_PEER"], "--front", "binmsg", "--devices", DEVICE,
                                         "--bench"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1)
        ready = self.process.stdout.readline().split()
        self.ports = {k: int(v.split(":")[0]) for k, v in (item.split("=", 1) for item in ready[1:])}

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def as_chunks(data):
    """A polled node as its list of chunk dictionaries (a node that is not chunked is one dictionary)."""
    if data is None:
        return []
    return data if isinstance(data, list) else [data]


def count_updates(data, path):
    chunks = as_chunks(data.get(path))
    total = 0
    for chunk in chunks:
        values = chunk.get("value", chunk.get("x")) if isinstance(chunk, dict) else chunk
        total += len(values) if values is not None else 0
    return total


def scalar_updates(peer, server, rate):
    peer.command(f"rate {SCALAR} {rate}")
    server.subscribe(SCALAR)
    server.poll(0.2, 100, flat=True)  # the stream is running
    updates = 0
    cpu = time.process_time()
    end = time.monotonic() + RECORD_SECONDS
    while time.monotonic() < end:
        updates += count_updates(server.poll(0.05, 100, flat=True), SCALAR)
    cpu = time.process_time() - cpu
    server.unsubscribe(SCALAR)
    peer.command(f"rate {SCALAR} 0")
    return cpu, updates


def polled_sample_rate(peer, server):
    peer.command(f"rate {SAMPLE} 1000000")
    server.subscribe(SAMPLE)
    server.poll(0.2, 100, flat=True)
    nbytes = 0
    start = time.monotonic()
    while time.monotonic() - start < RECORD_SECONDS:
        for chunk in as_chunks(server.poll(0.05, 100, flat=True).get(SAMPLE)):
            nbytes += sum(value.nbytes for value in chunk.values() if isinstance(value, np.ndarray))
    elapsed = time.monotonic() - start
    server.unsubscribe(SAMPLE)
    peer.command(f"rate {SAMPLE} 0")
    return nbytes / elapsed


def blast_rate(port):
    buffer = np.empty(1 << 20, dtype=np.uint8)
    with socket.create_connection(("127.0.0.1", port)) as connection:
        nbytes = 0
        start = time.monotonic()
        while time.monotonic() - start < RECORD_SECONDS:
            received = connection.recv_into(buffer)
            if received == 0:
                break
            nbytes += received
        return nbytes / (time.monotonic() - start)


def main():
    peer = Peer()
    try:
        server = core.vxDAQServer("127.0.0.1", peer.ports["front"], 6)
        for rate in (10_000, 100_000):
            cpu, updates = scalar_updates(peer, server, rate)
            per_update = cpu / updates * 1e6 if updates else float("inf")
            print(f"scalar updates at {rate}/s: {updates} updates, {per_update:.2f} us CPU per update "
                  f"(goal <= 5 us) {'ok' if per_update <= 5 else 'MISSED'}")
        polled = polled_sample_rate(peer, server)
        raw = blast_rate(peer.ports["blast"])
        share = polled / raw if raw else 0.0
        print(f"demodulator samples polled into numpy: {polled / 1e6:.1f} MB/s; raw socket recv_into: "
              f"{raw / 1e6:.1f} MB/s; share {share:.1%} (goal >= 60 %) {'ok' if share >= 0.6 else 'MISSED'}")
    finally:
        peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
