"""The README's tour runs: every ```python block of README.md, in order and in one interpreter, against the
loopback server's simulated lock-in amplifier (dev1234) and instrument with an AWG core (dev2345), started as the
README has the user start it (examples/loopback.py), over binary messages and over Cap'n Proto, so that what the
README shows a user cannot drift from what the package does on either protocol."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import oxmira.core as core
from conftest import PEER, PYTHON_DIR, Peer
from oxmira.core import errors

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


def readme_text():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


def readme_snippets():
    """(heading, code) of every ```python block of the README, in order."""
    text = readme_text()
    snippets, heading = [], "README"
    for match in re.finditer(r"^(#+ [^\n]*)$|^```python\n(.*?)^```$", text, re.M | re.S):
        if match[1]:
            heading = match[1].lstrip("# ")
        else:
            snippets.append((heading, match[2]))
    return snippets


# A Python session with the loopback server that `starter` starts, interrupted at its prompt as a Ctrl-C does, and
# then still using the server.
INTERRUPTED = """
import sys, time
sys.path[0:0] = sys.argv[1:]
import oxmira.core as core
{starter}
session = core.vxDAQServer("127.0.0.1", loopback.port, 6)
try:
    print("ready", flush=True)  # inside the try: the Ctrl-C may come as soon as the line is out
    time.sleep(60)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(session.getDouble("/dev1234/oscs/0/freq"), flush=True)
loopback.close()
"""


@pytest.mark.parametrize("starter", [
    "from loopback import tour_server; loopback = tour_server()",
    "from conftest import Peer; loopback = Peer('--front', 'binmsg', '--devices', 'dev1234')"])
def test_a_ctrl_c_at_the_prompt_leaves_the_loopback_server_running(starter):
    # The session in a process group of its own, as a terminal's foreground job, to which the Ctrl-C goes.
    session = subprocess.Popen([sys.executable, "-c", INTERRUPTED.format(starter=starter), PYTHON_DIR,
                                os.path.join(ROOT, "examples"), os.path.dirname(os.path.abspath(__file__))],
                               env=dict(os.environ, OXMIRA_TEST_PEER=PEER), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert session.stdout.readline() == "ready\n"
        os.killpg(session.pid, signal.SIGINT)
        out, err = session.communicate(timeout=60)
    finally:
        if session.poll() is None:
            session.kill()
            session.communicate()
    lines = out.splitlines()
    assert session.returncode == 0 and lines[0] == "interrupted" and float(lines[1]) > 0, out + err


def start_loopback_program(cwd, *arguments):
    """`examples/loopback.py` as the README starts it, in a session of its own as a terminal's foreground job is;
    returns the process and the endpoint line it printed for the tour."""
    program = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "loopback.py"), *arguments], cwd=cwd,
                               env=dict(os.environ, OXMIRA_TEST_PEER=PEER), stdout=subprocess.PIPE, text=True,
                               start_new_session=True)
    lines = [program.stdout.readline() for _ in range(3)]
    endpoint = next((line.strip() for line in lines if line.startswith("HOST, PORT = ")), None)
    if endpoint is None or lines[-1] != "serving until Ctrl-C\n":
        stop(program)
        raise AssertionError(f"examples/loopback.py did not start: {lines}")
    return program, endpoint


def stop(program):
    """Ctrl-C at the program's terminal; returns what it printed after the lines read."""
    try:
        os.killpg(program.pid, signal.SIGINT)
        out, _ = program.communicate(timeout=30)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        program.kill()
        out, _ = program.communicate()
    return out


# The README's commands that start the loopback server, by front: the tour runs as written on either.
FRONT_COMMANDS = {"binmsg": "/usr/bin/python3 examples/loopback.py",
                  "orch-capnp": "/usr/bin/python3 examples/loopback.py --front orch-capnp"}


@pytest.mark.parametrize("front", FRONT_COMMANDS)
def test_the_readme_tour_runs_against_the_loopback_server(tmp_path, front):
    snippets = readme_snippets()
    headings = [heading for heading, _ in snippets]
    for area in ("Connect", "Poll", "sweep", "Save", "Compile a Tarv", "awgModule", "timelineModule"):
        assert any(area in heading for heading in headings), (area, headings)
    assert sum(code.count(ENDPOINT) for _, code in snippets) == 1
    # The server as the README has the user start it, with nothing sent to it but the tour's own calls.
    command = FRONT_COMMANDS[front]
    assert re.search(f"^{re.escape(command)}( |$)", readme_text(), re.M), command
    program, endpoint = start_loopback_program(tmp_path, *command.split()[2:])
    try:
        (tmp_path / "snippets.json").write_text(json.dumps([(h, c.replace(ENDPOINT, endpoint)) for h, c in snippets]))
        environment = dict(os.environ, PYTHONPATH=PYTHON_DIR, HOME=str(tmp_path), MPLBACKEND="Agg")
        result = subprocess.run([sys.executable, "-c", DRIVER, str(tmp_path / "snippets.json")], cwd=tmp_path,
                                env=environment, capture_output=True, text=True, timeout=240)
    finally:
        ended = stop(program)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert program.returncode == 0 and ended == "the loopback data server has stopped\n", (program.returncode, ended)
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
    # The AWG module's files, below its default directory in the home folder.
    assert list((tmp_path / "Oxmira" / "Kestro" / "WebServer" / "awg" / "elf").glob("*.elf")), out
    # The cells no sample reached (NaN, timestamp 0) are left out of the ticks printed.
    rows = re.search(r"^5 rows of 16 cells, (\d+) filled, ticks ([1-9]\d*) to (\d+)$", out, re.M)
    assert rows and 0 < int(rows[1]) <= 80 and int(rows[2]) < int(rows[3]), out


def test_a_list_set_is_one_transaction_that_applies_the_entries_around_a_failing_one(peer, server):
    """What the README says of `set([...])` under its first snippet."""
    server.setDouble("/dev1234/oscs/0/freq", 1e3)
    server.setDouble("/dev1234/demods/0/rate", 1e3)
    since = len(peer.log())
    try:
        server.set([("/dev1234/oscs/0/freq", 2e3), ("/dev1234/nosuchnode/0", 1), ("/dev1234/demods/0/rate", 3e3)])
        raised = None
    except errors.CoreError as error:
        raised = error
    assert type(raised) is errors.NotFoundError and "/dev1234/nosuchnode/0" in str(raised), raised
    assert (server.getDouble("/dev1234/oscs/0/freq"), server.getDouble("/dev1234/demods/0/rate")) == (2e3, 3e3)
    sent = [event["kind"] for event in peer.log(since) if event.get("dir") == "in"]
    assert sent[0] == "beginTransactionRequest" and sent.index("endTransactionRequest") == 4, sent


class EmittingServer:
    """A session whose subscribe has the peer stream the node at once: two emissions of five samples, `gap`
    sample indexes skipped between them."""

    def __init__(self, peer, session, gap):
        self.peer, self.session, self.gap = peer, session, gap

    def __getattr__(self, name):
        return getattr(self.session, name)

    def subscribe(self, path):
        self.session.subscribe(path)
        self.peer.command(f"emit {path} 5")
        if self.gap:
            self.peer.command(f"gap {path} {self.gap}")
        self.peer.command(f"emit {path} 5")


def node_data_snippet():
    """The code block of docs/node-data.md that reads a polled demodulator node of either shape."""
    with open(os.path.join(ROOT, "docs", "node-data.md"), encoding="utf-8") as f:
        (code,) = re.findall(r"^```python\n(.*?)^```$", f.read(), re.M | re.S)
    return code


@pytest.mark.parametrize("front", ["binmsg", "orch-capnp"])
@pytest.mark.parametrize("gap", [0, 3])
def test_the_poll_snippets_read_both_shapes_and_their_sample_loss(capsys, front, gap):
    """The README's poll snippet and the reading that docs/node-data.md shows, on the shape each protocol sends."""
    (code,) = [code for heading, code in readme_snippets() if heading.startswith("Poll")]
    peer = Peer("--front", front, "--devices", "dev1234", "--clock-paused")
    try:
        peer.command("rate /dev1234/demods/0/sample 0")
        session = core.vxDAQServer("127.0.0.1", peer.port, 6)
        tour = {"core": core, "DEVICE": "dev1234", "server": EmittingServer(peer, session, gap)}
        exec(compile(code, "README.md: Poll", "exec"), tour)
        docs = {"np": np, "data": tour["data"], "path": tour["sample"], "server": session, "device": "dev1234"}
        exec(compile(node_data_snippet(), "docs/node-data.md", "exec"), docs)
        del tour["server"], docs["server"], session
    finally:
        peer.close()
    # Sample k of the peer has x = k, y = -k, one sample every 60,000 ticks of 1/60 MHz (1 ms).
    span = (9 + gap) * 1e-3
    out = capsys.readouterr().out
    assert out == f"10 samples over {span:.3f} s, mean R {np.sqrt(2) * (4.5 + gap / 2):.3g} V, " \
                  f"sample loss: {bool(gap)}\n", out
    x = np.r_[0:5, 5 + gap:10 + gap]
    for read in (tour, docs):
        np.testing.assert_array_equal(read["x"], x)
        np.testing.assert_array_equal(read["y"], -x)
        np.testing.assert_allclose(read["seconds"], x * 1e-3)


# A script that starts the loopback server and forks a child (multiprocessing's default on Linux), which inherits
# the write end of the server's stdin; it prints the server's and the child's pids.
FORKING = """
import multiprocessing, sys, time
sys.path[0:0] = sys.argv[1:]
{starter}
child = multiprocessing.get_context("fork").Process(target=time.sleep, args=(120,))
child.start()
print(loopback.process.pid, child.pid, flush=True)
time.sleep(120)
"""


def has_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in "ZX"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("starter", [
    "from loopback import tour_server; loopback = tour_server()",
    "from loopback import LoopbackServer; loopback = LoopbackServer('--front', 'orch-capnp', '--devices', 'dev1234')"])
def test_the_loopback_server_ends_when_its_starter_is_killed_while_a_forked_child_lives_on(starter):
    script = subprocess.Popen([sys.executable, "-c", FORKING.format(starter=starter), os.path.join(ROOT, "examples")],
                              env=dict(os.environ, OXMIRA_TEST_PEER=PEER), stdout=subprocess.PIPE, text=True,
                              start_new_session=True)
    server = child = None
    try:
        server, child = map(int, script.stdout.readline().split())
        script.kill()
        script.wait(timeout=30)
        deadline = time.monotonic() + 10
        while not has_ended(server) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert has_ended(server), "the loopback server outlived its starter"
        assert not has_ended(child)  # the stdin's write end was still open
    finally:
        for pid in (server, child):
            if pid is not None and not has_ended(pid):
                os.kill(pid, signal.SIGKILL)
        if script.poll() is None:
            script.kill()
        script.communicate()
