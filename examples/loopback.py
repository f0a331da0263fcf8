"""The project's loopback data server (tests/peer, named by OXMIRA_TEST_PEER) as the examples start it: one
process on 127.0.0.1 with an ephemeral port, serving simulated instruments, ended with its stdin."""
import os
import subprocess


class LoopbackServer:
    """A test-peer process started with `arguments`; `port` is its front port, `command` sends it a control line
    (the simulated instruments' knobs, tests/peer/README.md) and returns the reply."""

    def __init__(self, *arguments, executable=None):
        executable = executable or os.environ.get("OXMIRA_TEST_PEER")
        if not executable:
            raise RuntimeError("OXMIRA_TEST_PEER names no loopback data server: build it with "
                               "scripts/build test-peer and set OXMIRA_TEST_PEER=build/tests/peer/test-peer")
        self.process = subprocess.Popen([executable, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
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
