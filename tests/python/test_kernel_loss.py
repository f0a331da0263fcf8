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


# After the kernels went: what comes between the loss and the new subscribe (an unsubscribe of everything, or a
# poll), and what that call answers (None, or the loss that names the subscription it ended).
BETWEEN = {
    "unsubscribe of everything": ("server.unsubscribe('*')", None),
    "poll": ("server.poll(0.2, 100, 0, True)", "ConnectionError"),
}


@pytest.mark.parametrize("between", list(BETWEEN))
def test_a_kernel_connection_made_again_carries_the_subscriptions_made_after_it(between):
    call, expected = BETWEEN[between]
    result = run_python(f"""
        import json, time
        import oxmira.core as core
        from conftest import Peer

        SAMPLE = "/dev1234/demods/0/sample"
        RATE = "/dev1234/demods/0/rate"
        peer = Peer("--front", "orch-capnp", "--devices", "dev1234")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.subscribe(SAMPLE)
        report = {{"before": len(server.poll(0.2, 100, 0, True).get(SAMPLE, []))}}
        # The device's kernel closes a get unanswered, and every other kernel connection with it.
        peer.command("fault dev1234 request=getValue close-kernels")
        try:
            server.getDouble(RATE)
        except Exception as error:
            report["lost get"] = type(error).__name__
        # The client reads the ends of the other kernels' connections meanwhile.
        time.sleep(0.5)

        def attempt(call):
            try:
                return repr(call())
            except Exception as error:
                return [type(error).__name__, str(error)]

        if {between!r} == "poll":
            server.getDouble(RATE)  # the kernels are connected again, the subscription is not
        report["between"] = attempt(lambda: {call})
        report["get"] = server.getDouble(RATE)
        report["server's own"] = server.getString("/vx/about/version") != ""
        server.subscribe(SAMPLE)
        report["polls"] = [attempt(lambda: len(server.poll(0.2, 100, 0, True).get(SAMPLE, []))) for _ in range(3)]
        report["pollEvent"] = attempt(lambda: sorted(server.pollEvent(1000)))
        report["unsubscribe"] = attempt(lambda: server.unsubscribe("*"))
        del server
        peer.close()
        print(json.dumps(report))
    """, timeout=90)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["before"] > 0 and report["lost get"] == "ConnectionError", report
    if expected is None:
        assert report["between"] == "None", report
    else:
        kind, text = report["between"]
        assert kind == expected, report
        assert text.startswith("Lost connection to the data server. This usually means") and \
            "The subscriptions to /dev1234/demods/0/sample were lost with it" in text, text
    assert report["get"] == 1000.0 and report["server's own"], report
    assert all(isinstance(count, str) and int(count) > 0 for count in report["polls"]), report
    assert report["pollEvent"] == repr(["/dev1234/demods/0/sample"]), report
    assert report["unsubscribe"] == "None", report
