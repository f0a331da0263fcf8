"""The project's loopback data server (tests/peer, binary test-peer): one process on 127.0.0.1 with an ephemeral
port, serving simulated instruments, ended with its stdin or with the process that started it. The examples import it; run as a program it serves the
README's tour until Ctrl-C:

    /usr/bin/python3 examples/loopback.py [--front binmsg|orch-capnp]

It prints the host and port to put into the tour's first snippet, then serves the tour's instruments: dev1234, a
lock-in amplifier (RMDEN), and dev2345, a lock-in amplifier whose AWG option gives it an AWG core (KVTEN), made
ready for the tour's AWG and timeline snippets. The server is found as OXMIRA_TEST_PEER names it, else in the
source tree's build/ or build-demo/ (`scripts/build test-peer` builds it into build/tests/peer/test-peer).

The server runs in a process group of its own: a Ctrl-C at the prompt of the Python session that started it
interrupts that session's call, not the server; the server ends when its starter closes it or ends in any way, also
when it is killed while a child it forked (which holds the server's stdin open) lives on.
"""
import os
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "127.0.0.1"

# The tour's instruments, and the control lines that make dev2345 do what the tour's AWG and timeline snippets
# need of an instrument: its AWG option on (the core's nodes under raw/awgs/0 exist only with it); its sequencer,
# which runs no program here, stopping 100 ms after a start, as a timeline's program played once ends; demodulator
# 0 answering a start with a burst of the length the timeline wrote for each of the tour's 5 sweep points, 100 us
# apart; and that demodulator's blocks numbered in vector transfers, as the timeline module reads them. dev1234's
# scope 0 sends 10 shots per second, for the scope module, each a ramp from 0 to 0.125 V on either front.
TOUR_DEVICES = "dev1234:RMDEN,dev2345:KVTEN"
TOUR_COMMANDS = ("awg dev2345 option=on", "awg dev2345 0 run=100", "burst dev2345 demod 0 burstlen count=5 every=6000",
                 "vectors /dev2345/demods/0/sample", "rate /dev1234/scopes/0/wave 10")


def peer_program():
    """The loopback server's program: OXMIRA_TEST_PEER, else the first one built in the source tree."""
    named = os.environ.get("OXMIRA_TEST_PEER")
    if named:
        return named
    for build in ("build", "build-demo"):
        candidate = os.path.join(ROOT, build, "tests", "peer", "test-peer")
        if os.access(candidate, os.X_OK):
            return candidate
    raise RuntimeError("OXMIRA_TEST_PEER names no loopback data server and the source tree has none built: build "
                       "it with scripts/build test-peer (into build/tests/peer/test-peer) or name it with "
                       "OXMIRA_TEST_PEER")


class LoopbackServer:
    """A test-peer process started with `arguments`; `port` is its front port, `command` sends it a control line
    (the simulated instruments' knobs, tests/peer/README.md) and returns the reply."""

    def __init__(self, *arguments, executable=None):
        program = executable or peer_program()
        # A session of its own: the terminal's Ctrl-C goes to the starter's process group only.
        self.process = subprocess.Popen([program, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1, start_new_session=True)
        ready = self.process.stdout.readline().split()
        if not ready or ready[0] != "READY":
            self.close()
            raise RuntimeError(f"the data server did not start: {ready}")
        self.port = int(dict(item.split("=", 1) for item in ready[1:])["front"])

    def command(self, line):
        self.process.stdin.write(line + "\n")
        reply = self.process.stdout.readline().strip()
        if not reply.startswith("OK"):
            raise RuntimeError(f"the data server refused '{line}': {reply}")
        return reply

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def tour_server(front="binmsg"):
    """The loopback server with the tour's instruments ready for it."""
    server = LoopbackServer("--front", front, "--sim", "--devices", TOUR_DEVICES)
    try:
        for line in TOUR_COMMANDS:
            server.command(line)
    except Exception:
        server.close()
        raise
    return server


def main(argv):
    fronts = ("binmsg", "orch-capnp")
    if len(argv) not in (1, 3) or (len(argv) == 3 and (argv[1] != "--front" or argv[2] not in fronts)):
        print(f"usage: {argv[0]} [--front {'|'.join(fronts)}]", file=sys.stderr)
        return 2
    front = argv[2] if len(argv) == 3 else fronts[0]
    try:
        server = tour_server(front)
    except RuntimeError as error:
        print(error, file=sys.stderr)
        return 1
    with server:
        print(f"the loopback data server serves dev1234 (RMDEN, a lock-in amplifier) and dev2345 (KVTEN, with an "
              f"AWG core) on {HOST} port {server.port} ({front}); in the tour use:", flush=True)
        print(f'HOST, PORT = "{HOST}", {server.port}', flush=True)
        print("serving until Ctrl-C", flush=True)
        try:
            # The server ends with its stdin (or this program); a server that ends by itself ends the wait too.
            server.process.wait()
        except KeyboardInterrupt:
            pass
    print("the loopback data server has stopped", flush=True)
    return 0


if __name__ == "__main__":
    # Ctrl-C ends the program even where its starter ignores SIGINT (a shell's background job does).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main(sys.argv))
