"""Benchmarks of the Python layer against the loopback data server, as ratios of one run.

0. getDouble from Python beside the same get made from C++ in this process (through the test kit),
   alternated in rounds, over both roads. The baseline is a native session (`ClientSession`), made as the
   server object makes its own and, like it, kept open through the rounds (a connection and event-loop
   thread just made are scheduled differently from ones that have run for a while): the get a C++ program
   makes through the library (goal on both roads, the orchestrator and Cap'n Proto road (the broker road) and
   binary messages: Python at most 1.05 times its median). On the broker road the broker connection alone on
   an event loop of the calling thread, the leanest get a C++ program can make there (made anew in each round,
   as the loop lives in the calling thread), is measured too and its ratio printed beside. Beside each median,
   the process CPU time per get over its wall time (goal on the broker road: at most 0.6; a caller that waits
   sleeps).
1. CPU per scalar update delivered to Python: the server streams one scalar node at 10^4 and 10^5 updates/s
   into a 5 s loop of polls; CPU time of this process (time.process_time) over the updates received.
   Goal: at most 5 us per update.
2. Demodulator samples polled into numpy, beside recv_into a preallocated numpy buffer from the server's
   `paced` port, which offers zeros at the same byte rate as the demodulator streams (rate x the bytes of
   one sample in numpy): like with like, the same bytes per second offered on both sides. The share is the
   byte rate of the samples' numpy arrays over the raw socket's; both sides' CPU per MB is printed beside it
   (the client's is the CPU of its polls, not that of the benchmark's checks of the samples), and their ratio.
   The server's demodulators run at the total rate split over both, so the source is never the limit of one
   stream's clamp. Goals: at least 60 %, and at 4 MSa/s CPU per MB at most 2 times the raw read's.
3. The poll road at its own limit: the server queues bursts of demodulator samples at once (`emit`) and writes
   them as fast as the socket takes them; the samples are polled into numpy (flat=True) and timed from the
   poll that brought the first samples to the one that brought the last, so the server's building of a burst is
   not counted. The first two bursts warm both sides and are not counted: the server builds its first burst
   slowly (its own storage is fresh), so the client's polls of it are small, and only the second, written at full
   speed, makes the client take all the storage that a fast stream keeps cycling through; storage touched for
   the first time costs several times a copy of the same bytes on this kind of machine, and the raw read's
   buffer is warm too. Beside it, unpaced recv_into a preallocated numpy buffer from the `blast` port, measured just
   before and just after the bursts (the faster of the two is the baseline). Goals: at least 60 %, and CPU per MB
   at most 2 times the raw read's (the faster read's). Beside them, each burst's CPU per MB in order and the
   minor page faults per MB of the counted bursts: fresh pages the client touched for storage (a page of a
   large mapping counts once), which a warm poll road no longer needs.

4. A 16 MiB vector set from Python (numpy doubles to the peer's vector node), over both roads, beside a raw
   send of the same bytes from Python in the same run, alternated in rounds: over binary messages the same
   frames (16,384 chunks of 1,024 bytes under one reference, built beforehand) sent to the peer's `acks` port,
   which answers each with an acknowledgement, all of them read back; over Cap'n Proto the elements sent to the
   `sink` port, which answers with one byte once it has them all, while the peer takes the vector set as that
   sink does (`vector-sink`: the answer carries no echo of the vector). Goals: the set's byte rate at least half
   the raw send's (medians), and its CPU per MB at most 2 times the raw send's. Then one more set while a second
   Python thread ticks every millisecond: its ticks show that the set lets the other threads run (the set is
   sent without the interpreter lock; a set that kept it let the thread tick once or not at all).

5. Gets beside another thread's waiting poll: a thread loops on `pollEvent(3000)` with nothing arriving while
   the main thread makes rounds of five gets, 0.3 to 0.35 s apart (the first get of a round comes at any point
   of a slice of the poll's wait, 50 ms; the others find the short slices that follow a hand-over); the figure
   is the slowest get of a round, median
   and worst over the rounds, over both roads, with the process on all its processors and on one. Goal: the
   slowest of five at most 0.25 s (the poll lends the session between the slices of its wait).
   Then a poll loop beside eight threads that make gets in a loop, while the demodulator streams 1,000 Sa/s on a
   running clock: `poll(1.0, 100, flat=True)` and `pollEvent(100)`, 10 s each, over both roads, on all
   processors and on one. The figure is the share of the stream's rate that the loop took over the 10 s, and the
   median of its one-second shares; beside it the median and the slowest get. Goals: at least 0.99 of the rate
   (a poll that lent the session before every event fell behind its stream), the slowest get under 0.25 s.

A second of the paced measurement that brings less than a quarter of the offered rate is a stall. The peer's
scheduling state is sampled meanwhile: when it was runnable for most of that second, the source could not keep
up (the peer builds every sample; on a loaded machine it waits for a processor) and the stall is reported as the
source's (it does not fail the row: the source's samples still all arrive, later); otherwise it is the client's,
a fault whatever the share. Lost samples are a fault too: each stream's timestamps lie on its rate's grid, so a
gap is counted as samples lost, and the delay from a sample's timestamp to the poll that brought it (beside the
run's shortest) shows how far the road held samples back. What one measurement leaves queued in the server is
polled away before the next. `bench_core.py [gets] [scalars] [samples] [bursts] [vectors] [threads] [--runs N]`
runs some sections only, and the paced samples N times.

The machine's load (os.getloadavg) is printed at the start and the end: the figures are only comparable
between runs of similar load.

Run by scripts/bench (`scripts/bench bench_core`), or directly with OXMIRA_TEST_PEER set and PYTHONPATH naming <build>/python and <build>/python-testkit.
"""
import os
import random
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import numpy as np

import oxmira.core as core
import _core_testkit as kit

DEVICE = "dev1234"
SCALAR = f"/{DEVICE}/pids/0/stream/value"
SAMPLES = [f"/{DEVICE}/demods/{i}/sample" for i in (0, 1)]
SAMPLES_GLOB = f"/{DEVICE}/demods/*/sample"
# Samples per second offered by all demodulators together.
DEMOD_RATES = (1_000_000, 4_000_000)
# The rate at which the polls' CPU per MB has a goal beside the raw read's.
CPU_GOAL_RATE = 4_000_000
RECORD_SECONDS = 5.0
WARM_UP_SECONDS = 1.0
# Samples per subscription of one burst (the server's limit per `emit`), bursts per measurement, and the
# recording time and time-out of one poll while a burst streams. A poll runs for its recording time and then
# still waits up to its time-out for one more message, so the poll that brings a burst's last samples ends
# only after both: together they bound the error at the end of a burst.
BURST_SAMPLES = 1 << 22
BURSTS = 4
WARM_BURSTS = 2
BURST_POLL_SECONDS = 0.01
BURST_POLL_TIMEOUT_MS = 10
BLAST_SECONDS = 1.0
# The node of the gets, untimed and timed gets per round and side, and the rounds (each side's figure is the
# median of its rounds' medians). On a loaded machine the time of a get follows the load from second to
# second: many short rounds, each side's turn moving through the order, set the sides beside each other
# under the same load.
GET_PATH = f"/{DEVICE}/demods/0/rate"
# The device clock's ticks per second, which the samples' timestamps count.
CLOCK_BASE = "/vx/clockbase"
GET_WARM_UP = 50
GETS = 500
GET_ROUNDS = 20
# The vector of the vector sets (16 MiB of doubles), the node it goes to, the rounds (each a set and a raw send,
# alternating which goes first) and the peer's threshold above which it sinks a Cap'n Proto vector set.
VECTOR_BYTES = 16 << 20
VECTOR_PATH = f"/{DEVICE}/test/vector"
VECTOR_ROUNDS = 9
VECTOR_SINK_ABOVE = 1 << 20
# A second of paced samples that brings less than this share of the offered byte rate is a stall: the
# client's when the peer was runnable less than SOURCE_BOUND of that second, else the source's.
STALL_SHARE = 0.25
SOURCE_BOUND = 0.8


class Peer:
    def __init__(self, front="binmsg"):
        self.process = subprocess.Popen([os.environ["OXMIRA_TEST_PEER"], "--front", front, "--devices", DEVICE,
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


def python_gets(server, count):
    """Seconds of each of `count` getDouble calls, and the process CPU seconds of them all."""
    for _ in range(GET_WARM_UP):
        server.getDouble(GET_PATH)
    seconds = []
    cpu = time.process_time()
    for _ in range(count):
        start = time.perf_counter()
        server.getDouble(GET_PATH)
        seconds.append(time.perf_counter() - start)
    return seconds, time.process_time() - cpu


def timed_gets(road, port, server):
    """The medians of the gets' seconds and the CPU per get over wall per get of each side, side by side in
    rounds: Python, the native session, and on the broker road the broker connection alone."""
    session = kit.NativeSession("127.0.0.1", port)
    sides = {"Python": lambda: python_gets(server, GETS),
             "native session": lambda: session.get_doubles(GET_PATH, GETS, GET_WARM_UP)}
    if road == "broker":
        sides["broker connection"] = lambda: kit.broker_get_doubles("127.0.0.1", port, GET_PATH, GETS,
                                                                    GET_WARM_UP)
    names = list(sides)
    rounds = {name: [] for name in sides}
    for turn in range(GET_ROUNDS):
        for name in names[turn % len(names):] + names[:turn % len(names)]:
            seconds, cpu = sides[name]()
            rounds[name].append((statistics.median(seconds), cpu / sum(seconds)))
    del session
    return {name: (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results))
            for name, results in rounds.items()}


# Python's get over the native session's, on both roads; the process CPU per get over its wall time of
# Python's gets on the broker road.
GET_RATIO_GOAL = 1.05
GET_CPU_GOAL = 0.6


def compare_gets(road, port, server):
    figures = timed_gets(road, port, server)
    python_seconds, python_cpu = figures["Python"]
    ratio = python_seconds / figures["native session"][0]
    beside = "".join(f", Python / {name} {python_seconds / seconds:.2f}" for name, (seconds, _) in figures.items()
                     if name not in ("Python", "native session"))
    print(f"getDouble over {road} (medians, us): " +
          ", ".join(f"{name} {seconds * 1e6:.1f}" for name, (seconds, _) in figures.items()) +
          f"; Python / native session {ratio:.2f} (goal <= {GET_RATIO_GOAL}) "
          f"{'ok' if ratio <= GET_RATIO_GOAL else 'MISSED'}" + beside)
    print("  CPU per get / wall per get: " + ", ".join(f"{name} {cpu:.2f}" for name, (_, cpu) in figures.items()) +
          (f" (goal <= {GET_CPU_GOAL}) {'ok' if python_cpu <= GET_CPU_GOAL else 'MISSED'}" if road == "broker"
           else ""))


def gets(front, road):
    peer = Peer(front)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.ports["front"], 6)
        compare_gets(road, peer.ports["front"], server)
        del server
    finally:
        peer.close()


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


def sample_chunks(data):
    for path in SAMPLES:
        yield from as_chunks(data.get(path))


# The watcher's own program: samples the scheduling state of process `argv[1]` every 20 ms until its input
# closes, then prints each look as "monotonic-time runnable" (the monotonic clock is the system's, so its times
# compare with this process's).
WATCHER = """
import select, sys, time
path = f"/proc/{sys.argv[1]}/stat"
looks = []
while not select.select([sys.stdin], [], [], 0.02)[0]:
    try:
        with open(path) as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        break
    looks.append(f"{time.monotonic()} {int(state == 'R')}")
sys.stdin.read()
print("\\n".join(looks))
"""


class PeerWatch:
    """Samples the peer's scheduling state while it runs: the share of looks that find it runnable (wanting a
    processor: computing, or waiting for one on a loaded machine) tells a source that cannot keep up from a
    client that does not read. The looks are taken by a process of their own: a thread of this process would
    add its CPU (a few hundred microseconds a look, 15 ms a second) to that of the client's polls."""

    def __init__(self, pid):
        self.process = subprocess.Popen([sys.executable, "-c", WATCHER, str(pid)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.looks = []

    def stop(self):
        output, _ = self.process.communicate("")
        for line in output.splitlines():
            t, running = line.split()
            self.looks.append((float(t), running == "1"))

    def busy(self, start, end):
        """The share of looks between `start` and `end` that found the peer runnable."""
        looks = [running for t, running in self.looks if start <= t < end]
        return sum(looks) / len(looks) if looks else 0.0


def drain(server):
    """Polls until no samples come: what the client could not keep up with stays queued in the server and must
    not count in the next measurement."""
    deadline = time.monotonic() + 120
    while any(True for _ in sample_chunks(server.poll(0.2, 100, flat=True))) and time.monotonic() < deadline:
        pass


def polled_samples(peer, server, rate):
    """Bytes per second of the polled samples' arrays, CPU seconds per byte, bytes of one sample, and the slowest
    whole second: its bytes and the share of it the peer was runnable."""
    for path in SAMPLES:
        peer.command(f"rate {path} {rate / len(SAMPLES)}")
        server.subscribe(path)
    # Both sides warm up first (their buffers and the pages under them), as the paced port needs no warm-up.
    # Each poll's arrays are held until the next poll returns, as in the measurement, so that the storage of
    # two polls is warm, not only that of one.
    warm = time.monotonic() + WARM_UP_SECONDS
    while time.monotonic() < warm:
        data = server.poll(0.05, 100, flat=True)
    nbytes = samples = 0
    seconds = [0] * int(RECORD_SECONDS)  # bytes polled in each whole second
    ticks = server.getDouble(CLOCK_BASE)
    continuity = SampleContinuity(ticks)
    watch = PeerWatch(peer.process.pid)
    # The client's CPU is that of its polls: the checks of the samples below are the benchmark's own.
    cpu = 0.0
    start = time.monotonic()
    while time.monotonic() - start < RECORD_SECONDS:
        before = time.process_time()
        data = server.poll(0.05, 100, flat=True)
        cpu += time.process_time() - before
        now = time.monotonic()
        for path in SAMPLES:
            for chunk in as_chunks(data.get(path)):
                polled = sum(value.nbytes for value in chunk.values() if isinstance(value, np.ndarray))
                nbytes += polled
                second = int(now - start)
                if second < len(seconds):
                    seconds[second] += polled
                samples += len(chunk["timestamp"])
                continuity.add(path, chunk["timestamp"], now)
    elapsed = time.monotonic() - start
    watch.stop()
    for path in SAMPLES:
        server.unsubscribe(path)
        peer.command(f"rate {path} 0")
    drain(server)
    slowest = min(range(len(seconds)), key=lambda second: seconds[second])
    return (nbytes / elapsed, cpu / nbytes if nbytes else float("inf"), nbytes / samples if samples else 0,
            seconds[slowest], watch.busy(start + slowest, start + slowest + 1), continuity)


class SampleContinuity:
    """What the client did with the samples the source made: each stream's timestamps lie on the grid of its
    rate, so a gap between two polled samples is samples lost; and the device clock runs with the host's, so
    the time from a sample's timestamp to the poll that brought it (its delay, beside the shortest delay of
    the run) tells how long samples were held back on their way, by the source or by the client."""

    def __init__(self, ticks_per_second):
        self.ticks_per_second = ticks_per_second
        self.last = {}
        self.steps = {}
        self.lost = 0
        self.delays = []

    def add(self, path, timestamps, polled_at):
        if len(timestamps) == 0:
            return
        stamps = np.asarray(timestamps, dtype=np.int64)
        if path in self.last:
            stamps = np.concatenate(([self.last[path]], stamps))
        steps = np.diff(stamps)
        if len(steps):
            step = self.steps.setdefault(path, int(np.median(steps)))
            if step > 0:
                # A step of k grid spacings lost k - 1 samples.
                self.lost += int(np.sum(np.maximum(np.rint(steps / step).astype(np.int64) - 1, 0)))
        self.last[path] = int(stamps[-1])
        self.delays.append(polled_at - int(stamps[-1]) / self.ticks_per_second)

    def held_back(self):
        """Seconds by which the most delayed poll came later than the timeliest one."""
        return max(self.delays) - min(self.delays) if self.delays else 0.0


def burst_samples(peer, server):
    """Bytes per second and CPU seconds per byte of samples polled into numpy from bursts that the server
    queued at once, timed from the first polled samples of each burst to its last (the bytes of the first poll
    of a burst are not counted); beside them each burst's CPU seconds per byte, the warm-up bursts first, and
    the minor page faults per byte of the counted bursts."""
    for path in SAMPLES:
        peer.command(f"rate {path} 0")
        server.subscribe(path)
    drain(server)
    # A small burst first: the first data of a device makes the client ask the server for its time base once,
    # and that reply would wait behind a whole burst.
    peer.command(f"emit {SAMPLES_GLOB} 1000")
    server.poll(0.2, 100, flat=True)
    nbytes = 0
    elapsed = cpu = 0.0
    faults = 0
    per_burst = []
    expected = BURST_SAMPLES * len(SAMPLES)
    # Bursts more than counted: the first ones warm both sides' storage, as the blast port's first reads do.
    for burst in range(WARM_BURSTS + BURSTS):
        # One command for both streams: the server builds the whole burst before it writes any of it.
        reply = peer.command(f"emit {SAMPLES_GLOB} {BURST_SAMPLES}")
        if not reply.startswith("OK"):
            raise RuntimeError(f"emit refused: {reply}")
        samples = 0
        burst_bytes = 0
        start = cpu_start = faults_start = None
        deadline = time.monotonic() + 120
        while samples < expected:
            if time.monotonic() > deadline:
                raise RuntimeError(f"burst stalled after {samples} of {expected} samples")
            polled = polled_bytes = 0
            for chunk in sample_chunks(server.poll(BURST_POLL_SECONDS, BURST_POLL_TIMEOUT_MS, flat=True)):
                polled_bytes += sum(value.nbytes for value in chunk.values() if isinstance(value, np.ndarray))
                polled += len(chunk["timestamp"])
            if polled == 0:
                continue
            samples += polled
            if start is None:
                start, cpu_start = time.monotonic(), time.process_time()
                faults_start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            else:
                burst_bytes += polled_bytes
        burst_cpu = time.process_time() - cpu_start
        per_burst.append(burst_cpu / burst_bytes if burst_bytes else float("inf"))
        if burst < WARM_BURSTS:
            continue
        faults += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults_start
        elapsed += time.monotonic() - start
        cpu += burst_cpu
        nbytes += burst_bytes
    for path in SAMPLES:
        server.unsubscribe(path)
    return (nbytes / elapsed if elapsed else 0.0, cpu / nbytes if nbytes else float("inf"), per_burst,
            faults / nbytes if nbytes else 0.0)


def raw_rate(port, byte_rate=None, seconds=RECORD_SECONDS):
    """Bytes per second and CPU seconds per byte of recv_into from the paced port at `byte_rate`, or from the
    blast port (as fast as the socket goes) without one."""
    buffer = np.empty(1 << 20, dtype=np.uint8)
    with socket.create_connection(("127.0.0.1", port)) as connection:
        if byte_rate is not None:
            connection.sendall(int(byte_rate).to_bytes(8, "little"))
        nbytes = 0
        cpu = time.process_time()
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            received = connection.recv_into(buffer)
            if received == 0:
                break
            nbytes += received
        elapsed = time.monotonic() - start
        cpu = time.process_time() - cpu
        return nbytes / elapsed, cpu / nbytes if nbytes else float("inf")


def load():
    return "load average " + ", ".join(f"{value:.2f}" for value in os.getloadavg())


def scalar_section(peer, server):
    for rate in (10_000, 100_000):
        cpu, updates = scalar_updates(peer, server, rate)
        per_update = cpu / updates * 1e6 if updates else float("inf")
        print(f"scalar updates at {rate}/s: {updates} updates, {per_update:.2f} us CPU per update "
              f"(goal <= 5 us) {'ok' if per_update <= 5 else 'MISSED'}")


def samples_section(peer, server, stalls):
    """The paced demodulator streams beside the paced port; returns the best polled byte rate. Appends to
    `stalls` whether each measurement had a second that the client, not the source, let fall short."""
    best = 0.0
    for rate in DEMOD_RATES:
        polled, polled_cpu, sample_bytes, slowest, peer_busy, continuity = polled_samples(peer, server, rate)
        best = max(best, polled)
        offered = rate * sample_bytes
        raw, raw_cpu = raw_rate(peer.ports["paced"], offered)
        share = polled / raw if raw else 0.0
        stalled = slowest < STALL_SHARE * offered
        # A peer that was runnable most of that second was computing samples or waiting for a processor: the
        # source fell behind, not the client.
        cause = "" if not stalled else " (source: peer runnable {:.0%})".format(peer_busy) if peer_busy >= \
            SOURCE_BOUND else " STALL (peer runnable {:.0%})".format(peer_busy)
        client_stall = stalled and peer_busy < SOURCE_BOUND
        cpu_ratio = polled_cpu / raw_cpu if raw_cpu else float("inf")
        # Samples lost are a fault whatever the rate; a second the source fell short is the source's figure.
        print(f"demodulator samples at {rate}/s ({offered / 1e6:.0f} MB/s offered): polled into numpy "
              f"{polled / 1e6:.1f} MB/s ({polled_cpu * 1e12:.0f} us CPU per MB), slowest second "
              f"{slowest / 1e6:.1f} MB/s{cause}; {continuity.lost} samples lost, the latest poll "
              f"{continuity.held_back() * 1e3:.0f} ms behind the timeliest; paced socket recv_into "
              f"{raw / 1e6:.1f} MB/s ({raw_cpu * 1e12:.0f} us CPU per MB); share {share:.1%} (goal >= 60 %) "
              f"{'ok' if share >= 0.6 and not client_stall and not continuity.lost else 'MISSED'}; CPU per MB "
              f"{cpu_ratio:.2f} times the raw read's" +
              (f" (goal <= 2) {'ok' if cpu_ratio <= 2 else 'MISSED'}" if rate == CPU_GOAL_RATE else ""))
        stalls.append(client_stall or continuity.lost > 0)
    return best


def bursts_section(peer, server, best):
    if best:
        # The unpaced comparison: the peer builds every demodulator sample, so its streams offer far less than
        # the blast port's zeros; this share is bounded by the source, not by the poll road.
        blast, blast_cpu = raw_rate(peer.ports["blast"])
        share = best / blast if blast else 0.0
        print(f"best polled rate beside unpaced blast recv_into {blast / 1e6:.1f} MB/s "
              f"({blast_cpu * 1e12:.0f} us CPU per MB): share {share:.1%} (source-bound)")
    # The poll road at its own limit: bursts queued at once, beside the blast port in the same run.
    before = raw_rate(peer.ports["blast"], seconds=BLAST_SECONDS)
    polled, polled_cpu, per_burst, faults = burst_samples(peer, server)
    after = raw_rate(peer.ports["blast"], seconds=BLAST_SECONDS)
    blast, blast_cpu = max(before, after)
    share = polled / blast if blast else 0.0
    cpu_ratio = polled_cpu / blast_cpu if blast_cpu else float("inf")
    print(f"demodulator sample bursts ({BURSTS} x {len(SAMPLES)} x {BURST_SAMPLES} samples): polled into "
          f"numpy {polled / 1e6:.1f} MB/s ({polled_cpu * 1e12:.0f} us CPU per MB); unpaced blast recv_into "
          f"{before[0] / 1e6:.1f} / {after[0] / 1e6:.1f} MB/s before / after ({blast_cpu * 1e12:.0f} us CPU per "
          f"MB); share {share:.1%} (goal >= 60 %) {'ok' if share >= 0.6 else 'MISSED'}; CPU per MB {cpu_ratio:.2f} "
          f"times the raw read's (goal <= 2) {'ok' if cpu_ratio <= 2 else 'MISSED'}; per burst "
          f"{' / '.join(f'{value * 1e12:.0f}' for value in per_burst[:WARM_BURSTS])} (warm-up) | "
          f"{' / '.join(f'{value * 1e12:.0f}' for value in per_burst[WARM_BURSTS:])} us CPU per MB; counted "
          f"bursts {faults * 1e6:.1f} minor page faults per MB")


def vector_frames(values, path):
    """The frames of a vector set as the client writes them: chunks of at most 1,024 bytes of elements under one
    reference, each with the path, the total and offset in elements, its count and the element type (8: double);
    and the number of frames."""
    per_chunk = 1024 // values.itemsize
    raw = values.view(np.uint8)
    encoded = path.encode()
    frames = []
    for offset in range(0, len(values), per_chunk):
        count = min(per_chunk, len(values) - offset)
        payload = (struct.pack("<H", len(encoded)) + encoded +
                   struct.pack("<QQIB", len(values), offset, count, 8))
        elements = raw[offset * values.itemsize:(offset + count) * values.itemsize].tobytes()
        frames.append(struct.pack("<HHIHH", 31, 0, 12 + len(payload) + len(elements), 7, 0) + payload + elements)
    return b"".join(frames), len(frames)


def send_counting_acknowledgements(connection, frames, count):
    """Sends the frames while a thread reads the 12-byte acknowledgements, until `count` came back."""
    received = [0]

    def read():
        buffer = bytearray(1 << 16)
        while received[0] < count * 12:
            n = connection.recv_into(buffer)
            if n == 0:
                return
            received[0] += n

    reader = threading.Thread(target=read)
    reader.start()
    connection.sendall(frames)
    reader.join()
    if received[0] < count * 12:
        raise RuntimeError("the acknowledging sink closed")


def send_to_sink(connection, values):
    """Sends the elements, length first, to the sink port and waits for its byte."""
    connection.sendall(len(values.data.cast("B")).to_bytes(8, "little"))
    connection.sendall(values.data.cast("B"))
    if connection.recv(1) != b"\x01":
        raise RuntimeError("the sink did not answer")


def timed(body):
    """Seconds and CPU seconds of this process of one call of `body`."""
    cpu = time.process_time()
    start = time.perf_counter()
    body()
    return time.perf_counter() - start, time.process_time() - cpu


def vector_sets(front):
    """The medians of a 16 MiB vector set's and of the raw send's seconds and CPU seconds over `front`."""
    values = np.arange(VECTOR_BYTES // 8, dtype=np.float64)
    peer = Peer(front)
    try:
        if front == "binmsg":
            frames, count = vector_frames(values, VECTOR_PATH)
            raw_port = peer.ports["acks"]
        else:
            peer.command(f"vector-sink {VECTOR_SINK_ABOVE}")
            raw_port = peer.ports["sink"]
        server = core.vxDAQServer("127.0.0.1", peer.ports["front"], 6)
        with socket.create_connection(("127.0.0.1", raw_port)) as connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sides = {"set": lambda: server.setVector(VECTOR_PATH, values),
                     "raw": (lambda: send_counting_acknowledgements(connection, frames, count)) if front == "binmsg"
                     else (lambda: send_to_sink(connection, values))}
            for side in sides.values():
                side()  # warm both
            figures = {name: [] for name in sides}
            for turn in range(VECTOR_ROUNDS):
                for name in (["set", "raw"] if turn % 2 == 0 else ["raw", "set"]):
                    figures[name].append(timed(sides[name]))
            ticking = ticks_during(sides["set"])
        del server
    finally:
        peer.close()
    medians = {name: (statistics.median(f[0] for f in runs), statistics.median(f[1] for f in runs))
               for name, runs in figures.items()}
    return medians, ticking


def ticks_during(body):
    """The ticks of a thread that ticks every millisecond during `body` (one round), and the round's seconds."""
    ticks = [0]
    stopping = threading.Event()

    def tick():
        while not stopping.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    before = ticks[0]
    seconds, _ = timed(body)
    during = ticks[0] - before
    stopping.set()
    ticker.join()
    return during, seconds


def vectors_section():
    mib = VECTOR_BYTES / (1 << 20)
    for front, road in (("binmsg", "binary messages"), ("orch-capnp", "Cap'n Proto")):
        figures, (ticks, ticked_seconds) = vector_sets(front)
        (set_seconds, set_cpu), (raw_seconds, raw_cpu) = figures["set"], figures["raw"]
        share = raw_seconds / set_seconds
        cpu_ratio = set_cpu / raw_cpu if raw_cpu else float("inf")
        print(f"16 MiB vector set over {road} (medians of {VECTOR_ROUNDS}): {set_seconds * 1e3:.1f} ms "
              f"({mib / set_seconds:.0f} MiB/s, {set_cpu * 1e3:.1f} ms CPU); raw send "
              f"{raw_seconds * 1e3:.1f} ms ({mib / raw_seconds:.0f} MiB/s, {raw_cpu * 1e3:.1f} ms CPU); share "
              f"{share:.2f} (goal >= 0.5) {'ok' if share >= 0.5 else 'MISSED'}; CPU per MB {cpu_ratio:.2f} times "
              f"the raw send's (goal <= 2) {'ok' if cpu_ratio <= 2 else 'MISSED'}; a thread ticking every ms "
              f"ticked {ticks} times during a set of {ticked_seconds * 1e3:.1f} ms")


BESIDE_POLL_ROUNDS = 20
BESIDE_POLL_GETS = 5


def gets_beside_a_waiting_poll(front):
    """The slowest of each round of gets while another thread loops on pollEvent(3000), which finds nothing."""
    peer = Peer(front)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.ports["front"], 6)
        peer.command(f"rate {SAMPLES[0]} 0")
        server.subscribe(SAMPLES[0])
        server.getDouble(GET_PATH)
        stopping = threading.Event()

        def poller():
            while not stopping.is_set():
                server.pollEvent(3000)

        thread = threading.Thread(target=poller)
        thread.start()
        time.sleep(0.2)
        slowest = []
        for _ in range(BESIDE_POLL_ROUNDS):
            times = []
            time.sleep(random.uniform(0.3, 0.35))
            for _ in range(BESIDE_POLL_GETS):
                start = time.perf_counter()
                server.getDouble(GET_PATH)
                times.append(time.perf_counter() - start)
            slowest.append(max(times))
        stopping.set()
        thread.join()
        del server
        return slowest
    finally:
        peer.close()


STREAM_RATE = 1000.0
STREAM_SECONDS = 10.0
STREAM_GETTERS = 8
# The loops of polls that keep up with the stream beside the getters.
STREAM_POLLS = {
    "poll(1.0, 100, flat=True)": lambda server: server.poll(1.0, 100, flat=True).get(SAMPLES[0]),
    "pollEvent(100)": lambda server: server.pollEvent(100).get(SAMPLES[0]),
}


def samples_in(data):
    """The demodulator samples of a node's polled data: arrays of one dictionary, or one vector each."""
    if not data:
        return 0
    chunks = data if isinstance(data, list) else [data]
    return sum(len((chunk["vector"] if "vector" in chunk else chunk)["x"]) for chunk in chunks)


def poll_beside_getters(front, form):
    """A loop of the poll `form` for STREAM_SECONDS beside STREAM_GETTERS threads that get in a loop, the
    demodulator streaming STREAM_RATE on a running clock: the share of the stream's rate the loop took, its
    one-second shares, and the times of the gets."""
    peer = Peer(front)
    try:
        server = core.vxDAQServer("127.0.0.1", peer.ports["front"], 6)
        server.setDouble(GET_PATH, STREAM_RATE)
        rate = server.getDouble(GET_PATH)
        server.subscribe(SAMPLES[0])
        poll = STREAM_POLLS[form]
        server.poll(0.3, 100, flat=True)  # what streamed before the loop
        stopping = threading.Event()
        gets = []

        def getter():
            while not stopping.is_set():
                start = time.perf_counter()
                server.getDouble(GET_PATH)
                gets.append(time.perf_counter() - start)

        getters = [threading.Thread(target=getter) for _ in range(STREAM_GETTERS)]
        for thread in getters:
            thread.start()
        start = time.monotonic()
        second, in_second, seconds = start + 1.0, 0, []
        received = 0
        while True:
            count = samples_in(poll(server))
            now = time.monotonic()
            received += count
            in_second += count
            if now >= second:
                seconds.append(in_second / rate / (now - second + 1.0))
                second, in_second = now + 1.0, 0
            if now - start >= STREAM_SECONDS:
                break
        elapsed = time.monotonic() - start
        stopping.set()
        for thread in getters:
            thread.join()
        del server
        return received / rate / elapsed, seconds, gets
    finally:
        peer.close()


def threads_section():
    every = os.sched_getaffinity(0)
    for cores, affinity in (("all processors", every), ("one processor", {min(every)})):
        os.sched_setaffinity(0, affinity)
        try:
            for front, road in (("binmsg", "binary messages"), ("orch-capnp", "Cap'n Proto")):
                slowest = gets_beside_a_waiting_poll(front)
                median = statistics.median(slowest)
                print(f"slowest of {BESIDE_POLL_GETS} gets beside a pollEvent(3000) loop over {road}, {cores} "
                      f"({BESIDE_POLL_ROUNDS} rounds): median {median * 1e3:.1f} ms, worst "
                      f"{max(slowest) * 1e3:.1f} ms (goal <= 250 ms) {'ok' if max(slowest) <= 0.25 else 'MISSED'}")
            for front, road in (("binmsg", "binary messages"), ("orch-capnp", "Cap'n Proto")):
                for form in STREAM_POLLS:
                    share, seconds, gets = poll_beside_getters(front, form)
                    kept = share >= 0.99 and max(gets) < 0.25
                    print(f"a {form} loop beside {STREAM_GETTERS} getters over {road}, {cores}, the stream at "
                          f"{STREAM_RATE:.0f} Sa/s: took {share:.3f} of its rate over {STREAM_SECONDS:.0f} s "
                          f"(median of its seconds {statistics.median(seconds):.3f}; goal >= 0.99); {len(gets)} "
                          f"gets, median {statistics.median(gets) * 1e3:.2f} ms, slowest {max(gets) * 1e3:.1f} ms "
                          f"(goal < 250 ms) {'ok' if kept else 'MISSED'}")
        finally:
            os.sched_setaffinity(0, every)


SECTIONS = ("gets", "scalars", "samples", "bursts", "vectors", "threads")


def main(argv):
    """Runs the sections named on the command line (all by default); `--runs N` repeats the paced samples."""
    runs = 1
    if "--runs" in argv:
        position = argv.index("--runs")
        runs = int(argv[position + 1])
        del argv[position:position + 2]
    chosen = [name for name in SECTIONS if not argv or name in argv]
    print(f"start: {load()}")
    if "gets" in chosen:
        gets("orch-capnp", "broker")
        gets("binmsg", "binary messages")
    peer = Peer()
    try:
        server = core.vxDAQServer("127.0.0.1", peer.ports["front"], 6)
        if "scalars" in chosen:
            scalar_section(peer, server)
        best = 0.0
        if "samples" in chosen:
            stalls = []
            for _ in range(runs):
                best = max(best, samples_section(peer, server, stalls))
            print(f"paced sample measurements with a stall of the client or samples lost: {sum(stalls)} of "
                  f"{len(stalls)} (goal: none)")
        if "bursts" in chosen:
            bursts_section(peer, server, best)
    finally:
        peer.close()
    if "vectors" in chosen:
        vectors_section()
    if "threads" in chosen:
        threads_section()
    print(f"end: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
