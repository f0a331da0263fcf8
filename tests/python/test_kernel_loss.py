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


# After the kernels went: what comes between the loss and the new subscribe (an unsubscribe of everything, or
# polls), and what it answers (None, or the loss that names the subscription it ended). The samples received
# before the loss come first: a poll may hand out the stream's last chunk, which shows the stream's end, and the
# poll after it raises the loss.
BETWEEN = {
    "unsubscribe of everything": ("server.unsubscribe('*')", None),
    "poll": ("loss_after_last_chunks()", "ConnectionError"),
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

        def ends_the_stream(data):
            dictionaries = data if isinstance(data, list) else [data]
            last = dictionaries[-1]
            return next(iter(last)) == "header" and last["header"]["flags"][0] & 0x9 == 0x9

        def loss_after_last_chunks():
            for _ in range(2):
                polled = server.poll(0.2, 100, 0, True)
                if not (SAMPLE in polled and ends_the_stream(polled[SAMPLE])):
                    return ["handed out", sorted(polled)]
            return ["no loss after the last chunk"]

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


def test_a_loss_of_the_data_server_itself_tells_connect_and_then_subscribe():
    """The server is killed and started again on its port: no call makes its connection again until connect(), so
    the loss names connect(), not the next call, before the new subscribe()."""
    result = run_python("""
        import json, time
        import oxmira.core as core
        from conftest import Peer

        SAMPLE = "/dev1234/demods/0/sample"
        RATE = "/dev1234/demods/0/rate"
        peer = Peer("--front", "orch-capnp", "--devices", "dev1234")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.subscribe(SAMPLE)
        report = {"before": len(server.poll(0.2, 100, 0, True).get(SAMPLE, []))}
        peer.process.kill()
        peer.process.wait()
        peer.close()
        peer = Peer("--front", "orch-capnp", "--devices", "dev1234", "--front-port", str(peer.port))

        def attempt(call):
            try:
                return repr(call())
            except Exception as error:
                return [type(error).__name__, str(error)]

        # The samples received before the kill may come first; the loss comes within a few polls.
        report["loss"] = None
        for _ in range(5):
            report["loss"] = attempt(lambda: server.poll(0.2, 100, 0, True))
            if isinstance(report["loss"], list):
                break
        report["get"] = attempt(lambda: server.getDouble(RATE))
        server.connect()
        server.subscribe(SAMPLE)
        report["after"] = [attempt(lambda: len(server.poll(0.2, 100, 0, True).get(SAMPLE, []))) for _ in range(3)]
        del server
        peer.close()
        print(json.dumps(report))
    """, timeout=90)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["before"] > 0, report
    kind, text = report["loss"]
    assert kind == "ConnectionError", report
    assert text.startswith("Lost connection to the data server. This usually means"), text
    assert ("The subscriptions to /dev1234/demods/0/sample were lost with it; connect() connects to the data "
            "server again, and a subscribe() then brings their values back.") in text, text
    assert report["get"][0] == "ConnectionError", report
    assert all(isinstance(count, str) and int(count) > 0 for count in report["after"]), report
