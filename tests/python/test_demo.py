"""The demo runs its main job to the end: connect, set and read, poll into numpy, sweep the simulated
resonance and save the sweep to HDF5 into a folder that stays, then its AWG half (compile a Tarv program, upload it
with the AWG module, run a timeline), and reports what it measured and saved."""
import binascii
import importlib.util
import os
import re
import subprocess
import sys

import h5py

from conftest import PEER, PYTHON_DIR

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def run_example(name, cwd):
    environment = dict(os.environ, OXMIRA_TEST_PEER=PEER, PYTHONPATH=PYTHON_DIR, HOME=str(cwd))
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", name)], capture_output=True,
                            text=True, env=environment, cwd=cwd, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def run_demo(cwd):
    out = run_example("demo.py", cwd)
    summary = re.search(r"^summary: (.*)$", out, re.M).group(1)
    assert "swept the resonance and saved the sweep to HDF5" in summary, out
    assert "compiled a Tarv program, uploaded it with the AWG module, ran a timeline" in summary, out
    return out


def check_awg_half(out, folder):
    """What the AWG half printed agrees with what it left in `folder`."""
    compiled = re.search(r"compile_tarv compiled .* ELF file of (\d+) bytes, wave memory (\S+) % used", out)
    assert compiled and int(compiled[1]) > 0 and 0 < float(compiled[2]) < 100, out
    # The device's bound on a program file is told as that, not as what the core holds.
    assert re.search(r"^  \(a KVTEN accepts program files of up to 2048 MiB: a bound on the file the compiler "
                     r"writes; what must fit the core is the waveforms", out, re.M), out
    assert "computed in Python" in out, out
    assert "compiler/status 0 (success), elf/status 0 (upload successful)" in out, out
    assert re.search(r"progress 0( -> [\d.]+)* -> 1;", out), out
    elf = folder / "awg" / "elf" / "dev2345_0_awg_default.elf"
    checksum = int(re.search(r"elf/checksum 0x([0-9a-f]{4}) \(equal to", out)[1], 16)
    assert checksum == binascii.crc_hqx(elf.read_bytes(), 0xFFFF)
    assert "awg/enable 1: the core runs" in out, out
    # One run, a row per sweep point: a 20 us measurement, a sample every 77 ticks of 60 MHz, so 16 samples over
    # 19.25 us; the rows follow each other, the last ending four row distances and a span after the first began.
    rows = re.search(r"ran the timeline once in [\d.]+ s: oscillator 0 swept from 90 to 110 kHz in 5 points, .*; "
                     r"read 5 rows of 16 = 80 samples of \S+, each row spanning ([\d.]+) us, the rows ([\d.]+) us "
                     r"apart on average, ([\d.]+) us from first sample to last; mean x per row ([\d., ]+) V", out)
    assert rows, out
    span, apart, whole = float(rows[1]), float(rows[2]), float(rows[3])
    assert abs(span - 19.25) < 0.01 and apart > span and abs(whole - (4 * apart + span)) < 0.05, out
    # The simulated instrument does not step its oscillator: it stays on the resonance (1e5 Hz), read at its peak.
    means = [float(v) for v in rows[4].split(", ")]
    assert len(means) == 5 and all(abs(mean - 1) < 0.01 for mean in means), out
    assert "its oscillator stays at 100 kHz at every point" in out, out
    assert (folder / "awg.png").exists() == (importlib.util.find_spec("matplotlib") is not None), out


def points_in(folder):
    files = sorted(folder.rglob("*.h5"))
    count = 0
    for name in files:
        with h5py.File(name, "r") as h5:
            found = []
            h5.visititems(lambda key, item: found.append(len(item))
                          if isinstance(item, h5py.Dataset) and key.endswith("/grid") else None)
            count += sum(found)
    return files, count


def test_demo_completes_and_keeps_its_file(tmp_path):
    out = run_demo(tmp_path)
    # The rate set is the rate at which samples arrive.
    assert re.search(r"demodulator rate 2000 Sa/s", out) and re.search(r"arriving at 2000 Sa/s", out), out
    # The noiseless simulated device, driven far off its resonance, gives one small x: told as one value, and why.
    assert re.search(r"arriving at 2000 Sa/s, x \S+ V in every sample, mean R 0\.00\d+ V", out), out
    assert "driven at 1.5 MHz, far above its resonance at 100 kHz" in out, out
    # The simulated resonance: 1e5 Hz with a quality factor of 10, so 1e4 Hz wide at half power.
    found = re.search(r"peak at (\S+) Hz, width (\S+) Hz at half power", out)
    assert found, out
    assert abs(float(found.group(1)) - 1e5) < 500 and abs(float(found.group(2)) - 1e4) < 300, out
    plotted = tmp_path / "oxmira-demo" / "sweep.png"
    assert plotted.exists() == (importlib.util.find_spec("matplotlib") is not None), out
    check_awg_half(out, tmp_path / "oxmira-demo")
    # The file stays where the demo said, and holds the points it counted.
    files, held = points_in(tmp_path / "oxmira-demo")
    assert files and all(str(f) in out for f in files), out
    assert int(re.search(r"^saved (\d+) points$", out, re.M).group(1)) == held > 0
    # A second run in the same folder adds its own file and counts only what it added.
    out = run_demo(tmp_path)
    _, held_now = points_in(tmp_path / "oxmira-demo")
    assert int(re.search(r"^saved (\d+) points$", out, re.M).group(1)) == held_now - held > 0


def test_awg_demo_runs_on_its_own(tmp_path):
    out = run_example("awg_demo.py", tmp_path)
    check_awg_half(out, tmp_path / "oxmira-demo")
    assert re.search(r"^summary: compiled a Tarv program, uploaded it with the AWG module, ran a timeline", out, re.M)
