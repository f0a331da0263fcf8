"""The system's main job on an embedded default: a data server with one simulated lock-in amplifier (the
project's loopback test server), connected to, read and written, its demodulator samples polled into numpy
arrays, a frequency sweep across the device's resonance run with the sweeper module and saved to HDF5 in a
folder that stays; then the AWG half (examples/awg_demo.py): a Tarv program compiled, uploaded by the AWG module
and started, and a timeline run; and a short summary printed.

    scripts/demo [FOLDER]     saves into FOLDER, by default oxmira-demo/ under the current folder

The sweep's peak frequency and width are printed, and its amplitude and phase are drawn into sweep.png in the
folder, the AWG program's waveform beside it into awg.png (with matplotlib, which scripts/install-deps installs).
"""
import os
import sys
import time

import numpy as np

import awg_demo
import oxmira.core as core
from loopback import LoopbackServer

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"
RATE = 2000.0  # demodulator samples per second (the device starts at 1000)
SWEEP_POINTS = 100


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
    y = np.concatenate([chunk["y"] for chunk in chunks]) if chunks else np.empty(0)
    timestamps = np.concatenate([chunk["timestamp"] for chunk in chunks]) if chunks else np.empty(0, np.uint64)
    lost = any(chunk["time"]["dataloss"] for chunk in chunks)
    # Timestamps count device clock ticks; the device's time base is the length of one tick in seconds.
    seconds_per_tick = server.getDouble(f"/{DEVICE}/system/properties/timebase")
    rate = (x.size - 1) / (float(timestamps[-1] - timestamps[0]) * seconds_per_tick) if x.size > 1 else 0.0
    if x.size and x.min() == x.max():
        values = f"x {x[0]:g} V in every sample"
    else:
        values = f"x from {x.min() if x.size else 0:g} to {x.max() if x.size else 0:g} V"
    r = np.abs(x + 1j * y)
    print(f"polled {x.size} demodulator samples into numpy arrays ({len(chunks)} chunks), arriving at "
          f"{rate:.0f} Sa/s, {values}, mean R {r.mean() if r.size else 0:.3g} V, "
          f"sample loss: {'yes' if lost else 'none'}")
    if x.size:
        frequency = server.getDouble(f"/{DEVICE}/oscs/0/freq")
        print(f"  (the simulated device adds no noise: driven at {frequency / 1e6:g} MHz, far above its resonance at "
              f"100 kHz, it answers with a small R of steady phase {np.degrees(np.angle(x[0] + 1j * y[0])):.1f} deg, "
              "so its in-phase part x is smaller still)")
    return x


def sweep_step(server, folder):
    """Sweeps the oscillator across the device's resonance with the sweeper module, saves the result into
    `folder` and returns the sweep (frequencies and complex responses) and the HDF5 files written."""
    sweeper = server.sweep()
    for path, value in [("device", DEVICE), ("gridnode", "oscs/0/freq"), ("start", 5e4), ("stop", 1.5e5),
                        ("samplecount", SWEEP_POINTS), ("averaging/sample", 3), ("averaging/time", 0.0),
                        ("averaging/tc", 0.0), ("save/directory", folder), ("save/fileformat", "hdf5"),
                        ("save/filename", "sweep")]:
        sweeper.set(path, value)
    sweeper.subscribe(SAMPLE)
    sweeper.execute()
    started = time.monotonic()
    while not sweeper.finished():
        if time.monotonic() - started > 120:
            raise RuntimeError(f"the sweep did not finish: progress {sweeper.progress()[0]:.2f}")
        time.sleep(0.05)
    swept = time.monotonic() - started
    # Saved before the read: a read of a finished sweep takes its data out of the module.
    before = {path: os.path.getmtime(path) for path in hdf5_files(folder)}
    sweeper.set("save/save", 1)
    deadline = time.monotonic() + 30
    while sweeper.getInt("save/save") != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    wave = sweeper.read(True)[SAMPLE]
    while isinstance(wave, list):  # the newest recording of the node
        wave = wave[-1]
    print(f"module {type(sweeper).__name__} swept {wave['grid'].size} points in {swept:.1f} s")
    sweeper.unsubscribe(SAMPLE)
    sweeper.clear()
    written = [path for path in hdf5_files(folder) if before.get(path) != os.path.getmtime(path)]
    return wave["grid"], wave["x"] + 1j * wave["y"], written


def resonance(frequencies, response):
    """The peak frequency and the full width at half power of a swept resonance (interpolated between points)."""
    power = np.abs(response) ** 2
    peak = int(np.argmax(power))
    half = power[peak] / 2

    def crossing(indices):
        # Interpolated in 1 / power, which near a resonance grows with the square of the detuning.
        for i, j in zip(indices[:-1], indices[1:]):
            if power[j] < half:
                inverse = 1 / power[i], 1 / power[j], 1 / half
                return frequencies[i] + (frequencies[j] - frequencies[i]) * (inverse[2] - inverse[0]) / (
                    inverse[1] - inverse[0])
        return np.nan  # the sweep ends before the response falls to half power

    low = crossing(list(range(peak, -1, -1)))
    high = crossing(list(range(peak, len(power))))
    top = frequencies[peak]
    if 0 < peak < len(power) - 1:  # the vertex of the parabola through the highest point and its neighbours
        (f0, f1, f2), (p0, p1, p2) = frequencies[peak - 1:peak + 2], power[peak - 1:peak + 2]
        denominator = (f0 - f1) * (f0 - f2) * (f1 - f2)
        a = (f2 * (p1 - p0) + f1 * (p0 - p2) + f0 * (p2 - p1)) / denominator
        b = (f2 * f2 * (p0 - p1) + f1 * f1 * (p2 - p0) + f0 * f0 * (p1 - p2)) / denominator
        if a < 0:
            top = -b / (2 * a)
    return top, high - low


def plot(frequencies, response, name):
    """Draws amplitude and phase into `name`; False when matplotlib is not installed."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, (amplitude, phase) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    amplitude.plot(frequencies, np.abs(response), ".-")
    amplitude.set_ylabel("amplitude R (V)")
    phase.plot(frequencies, np.degrees(np.angle(response)), ".-")
    phase.set_ylabel("phase (deg)")
    phase.set_xlabel("oscillator frequency (Hz)")
    amplitude.set_title(f"{SAMPLE} swept by the sweeper module")
    figure.tight_layout()
    figure.savefig(name, dpi=100)
    plt.close(figure)
    return True


def hdf5_files(folder):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
                  if name.endswith(".h5"))


def saved_nodes(name):
    """The node groups of one saved HDF5 file: (group, node type, sweep points, fields); None without h5py."""
    try:
        import h5py
    except ImportError:
        return None
    nodes = []
    with h5py.File(name, "r") as h5:
        def visit(key, item):
            if "nodetype" in item.attrs:
                count = len(item["grid"]) if "grid" in item else 0
                nodes.append((key, item.attrs["nodetype"], count, sorted(item)))
        h5.visititems(visit)
    return nodes


def points_in(files):
    """The sweep points the files hold, None without h5py."""
    counts = [saved_nodes(name) for name in files]
    return None if None in counts else sum(count for nodes in counts for _, _, count, _ in nodes)


def sweep_half(folder):
    """Connects, sets and reads, polls and sweeps; returns the summary's words, or None when a step did not
    complete."""
    # A file of an earlier run in the same folder is appended to: what it holds now is not this run's.
    held_before = points_in(hdf5_files(folder))
    with LoopbackServer("--front", "binmsg", "--sim", "--devices", f"{DEVICE}:RMDEN") as peer:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        print(f"connected to {server.host}:{server.port}, API level {server.api_level}")
        set_and_read(server)
        server.subscribe(SAMPLE)
        x = poll_samples(server)
        server.unsubscribe(SAMPLE)
        frequencies, response, files = sweep_step(server, folder)
    peak, width = resonance(frequencies, response)
    print(f"resonance: peak at {peak:.6g} Hz, width {width:.4g} Hz at half power (Q {peak / width:.3g}), "
          f"amplitude {np.abs(response).max():.4g} V")
    picture = os.path.join(folder, "sweep.png")
    drawn = plot(frequencies, response, picture)
    if drawn:
        print(f"plotted amplitude and phase into {picture}")
    else:
        print("(matplotlib is not installed: no plot drawn; scripts/install-deps installs it)")
    print(f"saved into {folder}: {len(files)} HDF5 file(s)")
    for name in files:
        nodes = saved_nodes(name)
        if nodes is None:
            print(f"  {name} (h5py is not installed: the file was not opened)")
            continue
        print(f"  {name}:")
        for group, kind, count, fields in nodes:
            print(f"    {group}: {kind}, {count} points, fields {', '.join(fields)}")
    held_after = points_in(hdf5_files(folder))
    saved = None if held_after is None else held_after - held_before
    if saved is not None:
        print(f"saved {saved} points")
    if not (x.size > 0 and np.isfinite(width) and files and saved != 0):
        return None
    return ("connected, set and read nodes, polled samples, swept the resonance and saved the sweep to HDF5 in " +
            folder + (", drawn into " + picture if drawn else ""))


def written_since(folder, started):
    """The files below `folder` that this run wrote, relative to it."""
    return sorted(os.path.relpath(os.path.join(root, name), folder) for root, _, names in os.walk(folder)
                  for name in names if os.path.getmtime(os.path.join(root, name)) >= started)


def main(argv) -> int:
    folder = os.path.abspath(argv[1] if len(argv) > 1 else "oxmira-demo")
    os.makedirs(folder, exist_ok=True)
    started = time.time() - 1  # file times may be coarser than the clock
    print(f"oxmira.core {core.__version__} (commit {core.__commit_hash__[:12]})")
    sweep = sweep_half(folder)
    print()
    awg = awg_demo.run(folder)
    print()
    print(f"everything this run saved is in {folder}: {', '.join(written_since(folder, started))}")
    print("summary: " + ("; ".join([sweep, awg]) if sweep and awg else "the demo did not complete"))
    return 0 if sweep and awg else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
