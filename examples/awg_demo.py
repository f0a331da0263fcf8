"""What a user of an AWG does, on the project's loopback data server with a simulated lock-in amplifier that has
an AWG core: a short Tarv program with a generated waveform (a Gaussian pulse played in a loop) compiled with
compile_tarv, the same program compiled and uploaded by the AWG module and the core started, a small timeline (an
oscillator frequency sweep of a few points, at each a pulse and one demodulator measurement) run once by the
timeline module and its rows of samples read back, and the program's waveform (computed in Python) drawn.

    examples/awg_demo.py [FOLDER]     saves into FOLDER, by default oxmira-demo/ under the current folder

It needs the loopback data server, named by OXMIRA_TEST_PEER (scripts/demo builds it and sets the variable;
examples/demo.py runs this after its sweep). The AWG module's files go to FOLDER/awg (src, waves, elf), the
drawing to FOLDER/awg.png (with matplotlib, which scripts/install-deps installs).
"""
import binascii
import json
import os
import sys
import time

import numpy as np

import oxmira.core as core
from loopback import LoopbackServer

DEVICE = "dev2345"
MODEL = "KVTEN"  # a lock-in amplifier whose AWG option gives it one AWG core
CORE = 0
SIGNAL = f"/{DEVICE}/demods/0/sample.x"

# The pulse of the program: length, amplitude, centre and width (sigma), in AWG samples.
PULSE_LENGTH, PULSE_AMPLITUDE, PULSE_CENTRE, PULSE_SIGMA = 1024, 0.8, 512, 128
PROGRAM = f"""// A Gaussian pulse, generated when the program is compiled, played in a loop with a pause as long.
const LENGTH = {PULSE_LENGTH};
wave pulse = gauss(LENGTH, {PULSE_AMPLITUDE}, {PULSE_CENTRE}, {PULSE_SIGMA});
while (true) {{
  playWave(pulse);
  playZero(LENGTH);
}}
"""

# A block-tree timeline: oscillator 0 swept over POINTS frequencies (Hz) across the simulated instrument's
# resonance at 100 kHz; at each point a section in which signal output 0 plays a 32 ns Gaussian pulse while
# demodulator 0 measures for 20 us. The acquisition takes a row of samples per point.
POINTS, START, STOP = 5, 90e3, 110e3
TIMELINE = {
    "meta": {"schemaVersion": "1.0.0"},
    "block": {"type": "block", "iterations": POINTS,
              "sweep": {"quantity": "frequency", "target": "osc0", "start": START, "stop": STOP},
              "sequence": [{"type": "setSweepParameter"}, {"type": "section", "signals": {
                  "sigout0": [{"type": "pulse", "duration": 32e-9, "waveform": "gauss", "amplitude": 0.5,
                               "peak": 0.5, "width": 0.25}],
                  "demod0": [{"type": "measurement", "rate": 1e6, "duration": 20e-6}]}}]},
}
# The sweep's points, its stop included.
FREQUENCIES = np.linspace(START, STOP, POINTS)
# Device ticks from one point's measurement to the next on the simulated instrument: a little more than the
# 20 us (1200 ticks of 60 MHz) a measurement lasts, and a whole number of its demodulator's sample spacings (77
# ticks at the rate the timeline sets), so that every row starts as far after the one before.
POINT_TICKS = 17 * 77

COMPILER_STATUS = {-1: "idle", 0: "success", 1: "failed", 2: "completed with warnings"}
ELF_STATUS = {-1: "idle", 0: "upload successful", 1: "upload failed", 2: "upload in progress"}


def start_server():
    """The loopback server with one KVTEN whose AWG option is on; its core takes an uploaded program over a few
    progress readings, as an instrument does."""
    server = LoopbackServer("--front", "orch-capnp", "--sim", "--devices", f"{DEVICE}:{MODEL}")
    try:
        server.command(f"awg {DEVICE} option=on")
        server.command(f"awg {DEVICE} {CORE} progress=ramp:25")
    except Exception:
        server.close()
        raise
    return server


def wait_until(condition, what, limit=60.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not end within {limit:.0f} s")
        time.sleep(0.02)


def pulse_samples():
    """The samples that gauss() of the program generates, computed on the Python side."""
    i = np.arange(PULSE_LENGTH)
    return PULSE_AMPLITUDE * np.exp(-((i - PULSE_CENTRE) ** 2) / (2.0 * PULSE_SIGMA ** 2))


def compile_step():
    """Compiles the program with compile_tarv and prints what its output tells."""
    started = time.perf_counter()
    image, output = core.compile_tarv(PROGRAM, MODEL, index=CORE)
    took = time.perf_counter() - started
    memory = output["wavemem"]
    print(f"compile_tarv compiled the Gaussian pulse program for a {MODEL} in {took * 1e3:.1f} ms: ELF file of "
          f"{len(image)} bytes, wave memory {memory['fpgaMemoryUsed'] * 100:.2f} % used"
          f"{' (too much)' if memory['exceedsFpgaMemory'] else ''}, messages: {output['messages'] or 'none'}")
    print(f"  (a {MODEL} accepts program files of up to {output['maxelfsize'] / 2 ** 20:.0f} MiB: a bound on the "
          "file the compiler writes; what must fit the core is the waveforms, whose share of its wave memory is "
          "the percentage)")
    return image


def awg_module_step(server, folder):
    """Compiles and uploads the program through the AWG module, following its progress and status, and starts
    and stops the core; returns the ELF file it uploaded."""
    awg = server.awgModule()
    try:
        awg.set("directory", folder)
        awg.set("device", DEVICE)
        awg.set("index", CORE)
        awg.execute()
        awg.set("compiler/sourcestring", PROGRAM)
        seen = []

        def done():
            # The statuses first: the progress is whole by the time the upload's status says it succeeded.
            compiler, elf = awg.getInt("compiler/status"), awg.getInt("elf/status")
            state = (round(awg.getDouble("progress"), 2), compiler, elf)
            if not seen or seen[-1] != state:
                seen.append(state)
            # The module empties the source string once it has compiled and uploaded.
            return awg.getString("compiler/sourcestring") == "" and state[1] != -1 and state[2] != 2

        wait_until(done, "the AWG module's compilation and upload")
        progress, compiler, elf = seen[-1]
        print(f"awgModule compiled and uploaded the program to {DEVICE}, core {CORE}: progress "
              f"{' -> '.join(f'{p:g}' for p in dict.fromkeys(state[0] for state in seen))}; compiler/status "
              f"{compiler} ({COMPILER_STATUS.get(compiler, '?')}), elf/status {elf} ({ELF_STATUS.get(elf, '?')})")
        for line in awg.getString("compiler/statusstring").splitlines():
            print(f"  {line}")
        elf_file = os.path.join(folder, "awg", "elf", f"{DEVICE}_{CORE}_{awg.getString('elf/file')}")
        checksum = awg.getInt("elf/checksum")
        with open(elf_file, "rb") as f:
            own = binascii.crc_hqx(f.read(), 0xFFFF)
        print(f"  elf/checksum 0x{checksum:04x} ({'equal to' if own == checksum else 'NOT equal to'} the CRC-16 "
              f"of {elf_file})")
        awg.set("awg/enable", 1)
        sequencer = f"/{DEVICE}/raw/awgs/{CORE}/sequencer/status"
        wait_until(lambda: server.getInt(sequencer) & 1, "the start of the core", 10)
        print(f"  awg/enable 1: the core runs (sequencer status {server.getInt(sequencer)}); awg/enable 0 stops it")
        awg.set("awg/enable", 0)
        wait_until(lambda: awg.getInt("awg/enable") == 0 and not server.getInt(sequencer) & 1,
                   "the stop of the core", 10)
        ok = compiler == 0 and elf == 0 and own == checksum
        return elf_file if ok else None
    finally:
        awg.finish()
        awg.clear()


def timeline_step(server, loopback, folder):
    """Runs the timeline once with the timeline module and reads its samples back: a row per sweep point, the
    samples' device timestamps in seconds and their values (arrays of POINTS rows)."""
    # The simulated instrument runs no program: its sequencer stops 100 ms after its start, as the timeline's
    # program, played once, ends on an instrument, and its demodulator 0 answers the start with a burst of the
    # length the timeline wrote for each point, as the program's measurements trigger them. Nor does it step its
    # oscillator: that stays at the frequency its node holds.
    loopback.command(f"awg {DEVICE} {CORE} run=100")
    loopback.command(f"burst {DEVICE} demod 0 burstlen count={POINTS} every={POINT_TICKS}")
    seconds_per_tick = server.getDouble(f"/{DEVICE}/system/properties/timebase")
    oscillator = server.getDouble(f"/{DEVICE}/oscs/0/freq")
    timeline = server.timelineModule()
    try:
        timeline.set("save/directory", folder)
        timeline.set("device", DEVICE)
        timeline.subscribe(SIGNAL)
        timeline.set("sequence/sourcestring", json.dumps(TIMELINE))
        started = time.monotonic()
        timeline.execute()
        wait_until(timeline.finished, "the timeline")
        took = time.monotonic() - started
        grid = timeline.read()[DEVICE]["demods"]["0"]["sample.x"][-1]
        timeline.unsubscribe(SIGNAL)
    finally:
        timeline.finish()
        timeline.clear()
        loopback.command(f"burst {DEVICE} demod 0 off")
    times, values = grid["timestamp"] * seconds_per_tick, grid["value"]
    rows, columns = values.shape
    spans = times[:, -1] - times[:, 0]
    print(f"timelineModule ran the timeline once in {took:.2f} s: oscillator 0 swept from {START / 1e3:g} to "
          f"{STOP / 1e3:g} kHz in {POINTS} points, at each a 32 ns Gaussian pulse and a 20 us measurement of "
          f"demodulator 0; read {rows} rows of {columns} = {values.size} samples of {SIGNAL}, each row spanning "
          f"{spans.max() * 1e6:.2f} us, the rows {np.diff(times[:, 0]).mean() * 1e6:.2f} us apart on average, "
          f"{(times[-1, -1] - times[0, 0]) * 1e6:.2f} us from first sample to last; mean x per row " +
          ", ".join(f"{mean:.3f}" for mean in values.mean(axis=1)) + " V")
    print(f"  (the simulated instrument runs no program: its oscillator stays at {oscillator / 1e3:g} kHz at every "
          "point)")
    return times, values, oscillator


def plot(samples, times, values, oscillator, name):
    """Draws the program's waveform and the timeline's rows into `name`; False without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, (wave, acquired) = plt.subplots(2, 1, figsize=(7, 6))
    wave.plot(np.arange(samples.size), samples)
    wave.set_xlabel("AWG sample")
    wave.set_ylabel("amplitude (full scale)")
    wave.set_title(f"the program's gauss({PULSE_LENGTH}, {PULSE_AMPLITUDE}, {PULSE_CENTRE}, {PULSE_SIGMA}), "
                   "computed in Python\n(from gauss()'s definition, not read back from the compiled program)")
    for frequency, row_times, row_values, marker in zip(FREQUENCIES, times, values, "os^v<>"):
        acquired.plot((row_times - times[0, 0]) * 1e6, row_values, marker + "-", label=f"{frequency / 1e3:g} kHz",
                      fillstyle="none")
    acquired.set_ylim(0, 1.15 * max(1e-9, values.max()))
    acquired.set_xlabel("time from the run's first sample (us)")
    acquired.set_ylabel("demodulator x (V)")
    acquired.set_title(f"{SIGNAL}: a row per point of the timeline's sweep\n(the simulated instrument holds its "
                       f"oscillator at {oscillator / 1e3:g} kHz)")
    acquired.legend(loc="lower right", ncol=len(values), fontsize="small", title="sweep point", title_fontsize="small")
    figure.tight_layout()
    figure.savefig(name, dpi=100)
    plt.close(figure)
    return True


def run(folder):
    """The AWG half of the demo in `folder`; returns the summary's words, or None when a step did not complete."""
    os.makedirs(folder, exist_ok=True)
    image = compile_step()
    loopback = start_server()
    try:
        server = core.vxDAQServer("127.0.0.1", loopback.port, 6)
        elf_file = awg_module_step(server, folder)
        times, values, oscillator = timeline_step(server, loopback, folder)
    finally:
        loopback.close()
    picture = os.path.join(folder, "awg.png")
    drawn = plot(pulse_samples(), times, values, oscillator, picture)
    if drawn:
        print(f"plotted the program's waveform (computed in Python) and the timeline's samples into {picture}")
    else:
        print("(matplotlib is not installed: no plot drawn; scripts/install-deps installs it)")
    print(f"saved the AWG module's program file into {elf_file or os.path.join(folder, 'awg', 'elf')}")
    if not (image and elf_file and values.shape[0] == POINTS and values.size and np.isfinite(values).all()):
        return None
    return ("compiled a Tarv program, uploaded it with the AWG module, ran a timeline" +
            (", drawn into " + picture if drawn else ""))


def main(argv):
    folder = os.path.abspath(argv[1] if len(argv) > 1 else "oxmira-demo")
    done = run(folder)
    print("summary: " + (done if done else "the AWG demo did not complete"))
    return 0 if done else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
