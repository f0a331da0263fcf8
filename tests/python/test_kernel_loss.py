"""The kernels of a data server behind an orchestrator go away while the orchestrator stays: the call that meets
the loss raises ConnectionError, a waiting pollEvent ends with the loss when the server's own kernel connection
closes (at once or during the wait), and the session then works again. Each case runs in a child interpreter, so
that a crash (or a sanitizer's report, which ends the process) fails the test instead of the suite."""
import json

import pytest

from conftest import run_python

# When the server's own kernel connection closes: with the device's (and the poll begins once the client has
# read that close, so that the poll finds the loss already there), or a second later, while the poll waits; the
# bounds of the poll (generous: a loaded 2-core machine, a sanitizer build).
KERNELS_CLOSE = {
    "before the poll": ("", 0.5, 0.0, 2.0),
    "during the poll": ("delay=1000", 0.0, 0.8, 4.0),
}


@pytest.mark.parametrize("when", list(KERNELS_CLOSE))
def test_a_poll_after_the_kernels_went_ends_with_the_loss_and_the_session_works_again(when):
    delay, pause, shortest, longest = KERNELS_CLOSE[when]
    result = run_python(f"""
        import json, time
        import oxmira.core as core
        from conftest import Peer

        RATE = "/dev1234/demods/0/rate"
        peer = Peer("--front", "orch-capnp", "--devices", "dev1234", "--clock-paused")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.getDouble(RATE)
        events = peer.log()
        kernel = [e["conn"] for e in events if e["kind"] == "accept" and e.get("port") == "dev1234"][-1]
        calls = sum(1 for e in events if e.get("conn") == kernel and "method" in e)
        # The sixth get on the device's kernel closes it unanswered, and the server's kernel with it.
        peer.command(f"fault dev1234 nth={{calls + 5}} close-kernels {delay}")
        report = {{}}
        report["answered"] = [server.getDouble(RATE) for _ in range(4)]
        try:
            server.getDouble(RATE)
        except Exception as error:
            report["sixth"] = type(error).__name__
        time.sleep({pause})
        start = time.monotonic()
        try:
            report["poll"] = repr(server.pollEvent(5000))
        except Exception as error:
            report["poll"] = [type(error).__name__, str(error)]
        report["took"] = time.monotonic() - start
        server.disconnect()
        server.connect()
        report["after"] = server.getDouble(RATE)
        report["after poll"] = repr(server.pollEvent(50))
        del server
        peer.close()
        print(json.dumps(report))
    """, timeout=90)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["answered"] == [1000.0] * 4
    assert report["sixth"] == "ConnectionError"
    kind, text = report["poll"]
    assert kind == "ConnectionError" and "connection to the data server" in text, report["poll"]
    assert shortest <= report["took"] < longest, report
    assert report["after"] == 1000.0
    assert report["after poll"] == "{}"
