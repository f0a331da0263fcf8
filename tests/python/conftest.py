"""Fixtures of the Python tests: the package from the build tree, the test-only kit `_core_testkit` from its
folder beside it, and the loopback data server `test-peer` on 127.0.0.1 with ephemeral ports."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

# scripts/test points OXMIRA_PYTHON_DIR at <build>/python; fall back to ./build/python.
_here = os.path.dirname(os.path.abspath(__file__))
_default = os.path.join(_here, "..", "..", "build", "python")
PYTHON_DIR = os.path.abspath(os.environ.get("OXMIRA_PYTHON_DIR", _default))
PEER = os.path.abspath(os.environ.get("OXMIRA_TEST_PEER",
                                      os.path.join(os.path.dirname(PYTHON_DIR), "tests", "peer", "test-peer")))
TESTKIT_DIR = os.path.join(os.path.dirname(PYTHON_DIR), "python-testkit")
sys.path[0:0] = [PYTHON_DIR, TESTKIT_DIR]

# A shell without job control starts its background commands with SIGINT ignored, and the interpreter then
# keeps it ignored: Ctrl-C would neither interrupt these tests' calls nor, inherited, stop the programs they
# start. The tests of Ctrl-C need it to arrive, so it is handled as in an interactive run (a handled signal is
# reset to its default in every program started from here).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def sanitizer_loaded():
    """True when a sanitizer's runtime is loaded into this interpreter: it slows every call several times and
    holds freed memory back for a while."""
    with open("/proc/self/maps", encoding="utf-8") as maps:
        return any(name in line for line in maps for name in ("libasan", "libtsan"))


def rss_mib():
    """This process's resident memory in MiB."""
    with open("/proc/self/status", encoding="utf-8") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class Peer:
    """One test-peer process; `command` sends a control line and returns its reply."""

    def __init__(self, *args, prefix=()):
        # Tests read the whole record of events: no bound unless a test sets one.
        if "--log-limit" not in args:
            args = (*args, "--log-limit", "none")
        # A session of its own, so that a Ctrl-C at the terminal interrupts the tests, not the server they use. A
        # `prefix` command runs the server (`ip netns exec NAME`, say).
        self.process = subprocess.Popen([*prefix, PEER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1, start_new_session=True)
        ready = self.process.stdout.readline().split()
        if not ready or ready[0] != "READY":
            self.close()
            raise RuntimeError(f"test-peer did not start: {ready}")
        self.ports = dict(item.split("=", 1) for item in ready[1:])
        self.port = int(self.ports["front"])

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().strip()
        if reply.startswith("ERR"):
            raise RuntimeError(f"test-peer refused '{line}': {reply}")
        return reply

    def log(self, since=0):
        """The recorded events from number `since` on, one JSON text each, and the number of the next one."""
        import json
        head = self.command(f"log since={since}").split()
        lines = [json.loads(self.process.stdout.readline()) for _ in range(int(head[1]))]
        return lines

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


# The two protocols of the loopback server: binary messages, and Cap'n Proto behind an orchestrator.
FRONTS = ("binmsg", "orch-capnp")
# Runs a test that uses `peer`, `server`, `sim_server` or `loopback` once over each protocol.
both_fronts = pytest.mark.parametrize("front", FRONTS)


@pytest.fixture
def front():
    """The protocol of the loopback servers that `peer`, `server`, `sim_server` and `loopback` start: binary
    messages, unless the test is marked `both_fronts` (or parametrizes `front` itself)."""
    return "binmsg"


@pytest.fixture
def peer(front):
    p = Peer("--front", front, "--devices", "dev1234")
    yield p
    p.close()


@pytest.fixture
def server(peer):
    import oxmira.core as core
    s = core.vxDAQServer("127.0.0.1", peer.port, 6)
    yield s
    del s


@pytest.fixture
def loopback(front):
    """Starts loopback servers over the test's protocol: `loopback(*options)` starts one with the options, connects
    a session to it and gives (session, peer). They end with the test, the sessions before their servers."""
    import oxmira.core as core
    peers, sessions = [], []

    def start(*options):
        peers.append(Peer("--front", front, *options))
        sessions.append(core.vxDAQServer("127.0.0.1", peers[-1].port, 6))
        return sessions[-1], peers[-1]

    yield start
    sessions.clear()
    for p in peers:
        p.close()


@pytest.fixture
def sim_server(loopback):
    """A session on a peer that serves the simulated device dev1234, model RMDEN."""
    session, _ = loopback("--sim", "--devices", "dev1234:RMDEN")
    return session


@pytest.fixture
def testkit():
    import _core_testkit
    return _core_testkit


def run_python(code, env=None, timeout=120, prefix=()):
    """Runs `code` in a fresh interpreter with the package and the kit on its path; returns the process. A
    `prefix` command runs the interpreter (it ends with the interpreter's command line)."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join([PYTHON_DIR, TESTKIT_DIR, _here])
    environment["OXMIRA_TEST_PEER"] = PEER
    environment["OXMIRA_TESTS_DIR"] = _here
    if env:
        environment.update(env)
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=environment, timeout=timeout)
