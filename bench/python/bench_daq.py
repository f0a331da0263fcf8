"""The data acquisition module from Python beside what a user would write instead, in one run.

Two rows, against the loopback server's simulated device (demodulator 0 of dev1234, x = the sample index):

* CPU per sample at a given rate (default 1e5 Sa/s): the module recording the stream continuously onto an exact
  grid, read every 0.1 s into numpy, against a plain `poll` loop of the same stream into numpy (the x values of
  every poll appended and joined). Both are measured as the process's CPU seconds over the samples they
  delivered, in rounds that alternate; the medians and their ratio are printed (goal: at most 1.5).
* Keeping the stream (default 1e6 Sa/s for 60 s): the module records continuously while it is read every 0.2 s;
  every sample must arrive, in order and without gap (x rises by one from cell to cell and from row to row),
  and the samples delivered must keep pace with the stream: cover at least 99 % of the wall time between the
  first and the last read (a module that falls behind delivers everything, late). Beside it, the share a plain
  poll into numpy receives at the same rate (at most 10 s).

No pytest: `OXMIRA_PYTHON_DIR=build/python OXMIRA_TEST_PEER=build/tests/peer/test-peer /usr/bin/python3
bench/python/bench_daq.py [--rate 1e5] [--rounds 5] [--seconds 3] [--keep-rate 1e6] [--keep-seconds 60]`.
Prints the machine's load beside the figures; exits 1 when a goal is missed.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PYTHON_DIR = os.path.abspath(os.environ.get("OXMIRA_PYTHON_DIR", os.path.join(ROOT, "build", "python")))
PEER = os.path.abspath(os.environ.get("OXMIRA_TEST_PEER",
                                      os.path.join(os.path.dirname(PYTHON_DIR), "tests", "peer", "test-peer")))
sys.path.insert(0, PYTHON_DIR)

import numpy as np  # noqa: E402

import oxmira.core as core  # noqa: E402

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"


class Peer:
    """The loopback server with the simulated device, driven through its control lines on stdin."""

    def __init__(self):
        argv = [PEER, "--front", "binmsg", "--sim", "--devices", DEVICE + ":RMDEN"]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        words = self.process.stdout.readline().split()
        ports = dict(word.split("=", 1) for word in words[1:]) if words[:1] == ["READY"] else {}
        if "front" not in ports:
            raise RuntimeError(f"test-peer did not start: {words}")
        self.port = int(ports["front"])

    def command(self, line):
        print(line, file=self.process.stdin, flush=True)
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)


def poll_loop(port, seconds):
    """A plain poll loop that keeps x of every sample in numpy: (samples, CPU seconds, wall seconds)."""
    server = core.vxDAQServer("127.0.0.1", port, 6)
    server.subscribe(SAMPLE)
    warm = time.monotonic() + 0.3
    while time.monotonic() < warm:
        server.poll(0.05, 10, 0, True)
    kept = []
    cpu = time.process_time()
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        data = server.poll(0.05, 10, 0, True)
        chunks = data.get(SAMPLE, [])
        for chunk in chunks if isinstance(chunks, list) else [chunks]:
            kept.append(np.asarray(chunk["x"]))
    samples = np.concatenate(kept).size if kept else 0
    cpu = time.process_time() - cpu
    elapsed = time.monotonic() - start
    server.unsubscribe(SAMPLE)
    del server
    return samples, cpu, elapsed


def poll_into_numpy(port, seconds):
    """CPU seconds per sample of the plain poll loop."""
    samples, cpu, _ = poll_loop(port, seconds)
    return cpu / samples if samples else float("inf")


def grids(daq):
    """The x grids a read takes: (values, finished) per chunk."""
    node = daq.read().get(DEVICE, {}).get("demods", {}).get("0", {}).get("sample.x", [])
    return [(np.asarray(chunk["value"]), bool(chunk["header"]["flags"][0] & 1)) for chunk in node]


def continuous_module(server, rate, cols):
    daq = server.dataAcquisitionModule()
    daq.set("device", DEVICE)
    daq.set("type", 0)
    daq.set("grid/mode", 4)
    daq.set("grid/cols", cols)
    daq.set("grid/rows", 1)
    daq.set("endless", 1)
    daq.subscribe(SAMPLE + ".x")
    return daq


def module_into_numpy(port, rate, seconds):
    """CPU seconds per sample of the module recording continuously, read every 0.1 s."""
    server = core.vxDAQServer("127.0.0.1", port, 6)
    daq = continuous_module(server, rate, int(rate // 10))
    daq.execute()
    time.sleep(0.5)
    grids(daq)
    kept = []
    cpu = time.process_time()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.1)
        kept.extend(values.ravel() for values, finished in grids(daq) if finished)
    samples = np.concatenate(kept).size if kept else 0
    cpu = time.process_time() - cpu
    daq.finish()
    daq.clear()
    del daq, server
    return cpu / samples if samples else float("inf")


def keep_stream(port, rate, seconds):
    """Records `seconds` of the stream; returns (samples delivered, samples expected, gaps, order faults, pace).

    The pace is the share of the stream's wall time the delivered samples cover between the first and the last
    read that delivered any: a module that falls behind delivers every sample, late, and its pace drops below 1.
    """
    server = core.vxDAQServer("127.0.0.1", port, 6)
    daq = continuous_module(server, rate, int(rate // 10))
    daq.execute()
    last = None
    delivered = gaps = faults = 0
    start = stop = None
    counted = 0
    end = time.monotonic() + seconds + 1.0
    while time.monotonic() < end:
        time.sleep(0.2)
        for values, finished in grids(daq):
            if not finished:
                continue
            row = values.ravel()
            if np.isnan(row).any():
                gaps += int(np.isnan(row).sum())
                row = row[~np.isnan(row)]
            if row.size == 0:
                continue
            now = time.monotonic()
            if start is None:
                start = now
                first = row[0]
            else:
                counted += row.size
                stop = now
            steps = np.diff(row)
            faults += int(np.count_nonzero(steps != 1))
            if last is not None and row[0] != last + 1:
                gaps += int(row[0] - last - 1) if row[0] > last else 0
                faults += 1 if row[0] <= last else 0
            last = row[-1]
            delivered += row.size
    expected = int(last - first + 1) if last is not None else 0
    pace = counted / (rate * (stop - start)) if stop is not None and stop > start else 0.0
    daq.finish()
    daq.clear()
    del daq, server
    return delivered, expected, gaps, faults, pace


def poll_pace(port, rate, seconds):
    """The share of the stream's wall time the plain poll loop receives over `seconds`."""
    samples, _, elapsed = poll_loop(port, seconds)
    return samples / (rate * elapsed)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=1e5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--keep-rate", type=float, default=1e6)
    parser.add_argument("--keep-seconds", type=float, default=60.0)
    args = parser.parse_args(argv)
    peer = Peer()
    ok = True
    try:
        setter = core.vxDAQServer("127.0.0.1", peer.port, 6)
        peer.command(f"wave {SAMPLE} saw period=1000000000 amp=1000000000")
        setter.setDouble(f"/{DEVICE}/demods/0/rate", args.rate)
        plain, module = [], []
        for _ in range(args.rounds):
            plain.append(poll_into_numpy(peer.port, args.seconds))
            module.append(module_into_numpy(peer.port, args.rate, args.seconds))
        ratios = [m / p for m, p in zip(module, plain)]
        ratio = statistics.median(ratios)
        print(f"CPU per sample at {args.rate:g} Sa/s: poll into numpy {statistics.median(plain) * 1e9:.0f} ns, "
              f"module {statistics.median(module) * 1e9:.0f} ns, ratio {ratio:.2f} "
              f"(rounds {', '.join(f'{r:.2f}' for r in ratios)}; goal <= 1.5)")
        ok = ok and ratio <= 1.5
        if args.keep_seconds > 0:
            setter.setDouble(f"/{DEVICE}/demods/0/rate", args.keep_rate)
            plain_pace = poll_pace(peer.port, args.keep_rate, min(args.keep_seconds, 10.0))
            delivered, expected, gaps, faults, pace = keep_stream(peer.port, args.keep_rate, args.keep_seconds)
            share = delivered / expected if expected else 0.0
            print(f"Stream kept at {args.keep_rate:g} Sa/s for {args.keep_seconds:g} s: {delivered} samples of "
                  f"{expected} ({share:.1%}), {gaps} missing, {faults} out of order, pace {pace:.1%} of the "
                  f"stream's wall time (a poll into numpy: {plain_pace:.1%}) (goal: all, none, none, pace >= 99%)")
            ok = ok and delivered == expected and gaps == 0 and faults == 0 and expected > 0 and pace >= 0.99
        del setter
    finally:
        peer.close()
    print(f"load: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
