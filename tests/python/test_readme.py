"""The README's tour runs: every ```python block of README.md, in order and in one interpreter, against the
loopback server's simulated lock-in amplifier (dev1234) and instrument with an AWG core (dev2345), so that what
the README shows a user cannot drift from what the package does."""
import json
import os
import re
import subprocess
import sys

from conftest import PYTHON_DIR, Peer

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ENDPOINT = 'HOST, PORT = "localhost", 8004'

# Runs the (title, code) pairs of argv[1] in one namespace, naming each before it runs.
DRIVER = """
import json, sys
namespace = {"__name__": "__main__"}
for title, code in json.load(open(sys.argv[1])):
    print("=== " + title, flush=True)
    exec(compile(code, "README.md: " + title, "exec"), namespace)
"""


def readme_snippets():
    """(heading, code) of every ```python block of the README, in order."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    snippets, heading = [], "README"
    for match in re.finditer(r"^(#+ [^\n]*)$|^```python\n(.*?)^```$", text, re.M | re.S):
        if match[1]:
            heading = match[1].lstrip("# ")
        else:
            snippets.append((heading, match[2]))
    return snippets


def test_the_readme_tour_runs_against_the_loopback_server(tmp_path):
    snippets = readme_snippets()
    headings = [heading for heading, _ in snippets]
    for area in ("Connect", "Poll", "sweep", "Save", "Compile a Tarv", "awgModule", "timelineModule"):
        assert any(area in heading for heading in headings), (area, headings)
    assert sum(code.count(ENDPOINT) for _, code in snippets) == 1
    peer = Peer("--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN,dev2345:KVTEN")
    try:
        # The simulated instrument runs no program: its sequencer stops 100 ms after a start, and its demodulator
        # 0 answers a start with a burst of the length the timeline wrote for each of the sweep's 5 points, 100 us
        # apart, its blocks numbered in vectors.
        for command in ["awg dev2345 option=on", "awg dev2345 0 run=100",
                        "burst dev2345 demod 0 burstlen count=5 every=6000", "vectors /dev2345/demods/0/sample"]:
            peer.command(command)
        endpoint = f'HOST, PORT = "127.0.0.1", {peer.port}'
        (tmp_path / "snippets.json").write_text(json.dumps([(h, c.replace(ENDPOINT, endpoint)) for h, c in snippets]))
        environment = dict(os.environ, PYTHONPATH=PYTHON_DIR, HOME=str(tmp_path), MPLBACKEND="Agg")
        result = subprocess.run([sys.executable, "-c", DRIVER, str(tmp_path / "snippets.json")], cwd=tmp_path,
                                env=environment, capture_output=True, text=True, timeout=240)
        out = result.stdout
        assert result.returncode == 0, out + result.stderr
        uploads = [event for event in peer.log() if event.get("kind") == "elf-upload"]
    finally:
        peer.close()
        peer.process.stdout.close()
    assert out.count("=== ") == len(snippets), out
    assert re.search(r"^\d+ samples over 0\.\d+ s, mean R 1 V, sample loss: False$", out, re.M), out
    assert re.search(r"^peak at (9\d{4}|10\d{4}) Hz$", out, re.M), out
    assert (tmp_path / "sweep.png").exists()
    saved = sorted(str(path.relative_to(tmp_path / "results")) for path in (tmp_path / "results").rglob("*.*"))
    assert saved[:2] == ["resonance_000/resonance_00000.h5", "resonance_001/resonance_00000.mat"], saved
    assert saved[2:] and all(name.startswith("resonance_002/") and name.endswith(".csv") for name in saved[2:])
    assert re.search(r"^The sweep module could not save 'occupied/results/resonance': Could not create directory "
                     r"'occupied/results': 'occupied' is a file, not a folder\.$", out, re.M), out
    assert re.search(r"^KVTEN: ELF file of \d+ bytes, wave memory 0\.\d+% used, messages: none$", out, re.M), out
    assert "File successfully uploaded" in out and "compiler/status 0, elf/status 0, checksum 0x" in out, out
    # The AWG module's upload and the timeline's own.
    assert len(uploads) == 2, uploads
    assert re.search(r"^5 rows of 16 samples, ticks \d+ to \d+$", out, re.M), out
