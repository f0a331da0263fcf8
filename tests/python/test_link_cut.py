"""Links that die without a word: a server that stops reading and writing a connection (the loopback server's
black hole), a link cut between two network namespaces while the server forgets its connections (their resets
lost on the cut link), and a session whose own connection is lost. The modules of a session find such a link
within their time-outs and raise the session's ConnectionError from finished(), read() and execute(), every time,
until connect(); after it they measure again. Over binary messages and over Cap'n Proto."""
import json
import os
import subprocess
import time

import pytest

import oxmira.core as core
from conftest import FRONTS, Peer, run_python

DEVICE = "dev1234"
SAMPLE = f"/{DEVICE}/demods/0/sample"
# The longest a module may take to find a dead link: the silence of its stream (5 s) and the probe's time-out
# (15 s over binary messages, 20 s over Cap'n Proto), with room for a loaded machine.
FIND_WITHIN = 60


def raises_connection_error(call):
    try:
        call()
    except ConnectionError:
        return True
    except Exception:  # noqa: BLE001 - only the connection error counts
        pass
    return False


def seconds_until_lost(call, limit):
    """The seconds until `call` raises ConnectionError twice in a row: its module's own loss, which it tells every
    time. Other failures on the way (a read that times out while the module's thread waits for the dead link) are
    passed over."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if raises_connection_error(call) and raises_connection_error(call):
            return time.monotonic() - start
        time.sleep(0.1)
    raise AssertionError(f"{call.__qualname__} raised no ConnectionError within {limit} s")


def measuring_modules(server):
    """A 1000-point sweep and an endless continuous acquisition of the simulated device, both running."""
    from test_sweeper import configured
    sweeper = configured(server.sweep(), 1000)
    sweeper.execute()
    daq = server.dataAcquisitionModule()
    for path, value in (("device", DEVICE), ("type", 0), ("endless", 1), ("grid/cols", 100)):
        daq.set(path, value)
    daq.subscribe(SAMPLE + ".x")
    daq.execute()
    return sweeper, daq


def lose_and_come_back(server, end_link, resume=lambda: None, limit=FIND_WITHIN):
    """Runs both modules, ends the link by `end_link()` and checks that they tell its loss and measure again
    after connect() (and `resume()`); returns the seconds each took to tell it."""
    from test_sweeper import wait_finished
    sweeper, daq = measuring_modules(server)
    time.sleep(1.0)
    assert not sweeper.finished()
    end_link()
    found = {name: seconds_until_lost(call, limit) for name, call in (("sweeper", sweeper.finished), ("daq", daq.read))}
    for _ in range(2):
        for call in (sweeper.finished, sweeper.read, sweeper.execute, daq.read, daq.execute):
            with pytest.raises(ConnectionError):
                call()
    server.connect()
    resume()
    sweeper.set("samplecount", 5)
    sweeper.execute()
    wait_finished(sweeper)
    assert SAMPLE in sweeper.read(True)
    daq.set("endless", 0)
    daq.execute()
    from test_daq import grids_of
    assert len(grids_of(daq, 30)) >= 1
    sweeper.clear()
    daq.clear()
    return found


@pytest.mark.parametrize("front", FRONTS)
def test_modules_swallowed_by_a_black_hole_tell_the_loss_until_connect(front):
    """Every connection stops at once, as a cut link stops it, but stays open: the sweeper's and the
    acquisition's streams fall silent, their probes go unanswered, and both tell it."""
    peer = Peer("--front", front, "--sim", "--devices", f"{DEVICE}:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        found = lose_and_come_back(server, lambda: peer.command("hole all"))
        assert all(seconds < FIND_WITHIN for seconds in found.values()), found
        del server
    finally:
        peer.close()


def drop_open_connections(peer, how, events):
    """Ends the connections accepted in `events` (the log up to the session's modules) that are still open."""
    for event in events:
        if event["kind"] == "accept":
            try:
                peer.command(f"drop {'rst ' if how == 'rst' else ''}{event['conn']}")
            except RuntimeError:
                pass  # one the session's connect closed itself (the first protocol it tried)


@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("how", ["rst", "fin"])
def test_the_modules_of_a_session_whose_connection_was_lost_tell_it_until_connect(front, how):
    """Only the session's own connections end (its modules' stay up); once a call of the session met the loss,
    the modules raise that ConnectionError from finished(), read(), execute(), finish(), subscriptions and sets
    until connect()."""
    from test_sweeper import configured, wait_finished
    peer = Peer("--front", front, "--sim", "--devices", f"{DEVICE}:RMDEN")
    try:
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        server.getDouble(f"/{DEVICE}/demods/0/rate")
        own = peer.log()
        sweeper = configured(server.sweep(), 1000)
        sweeper.execute()
        time.sleep(0.5)
        drop_open_connections(peer, how, own)
        time.sleep(0.3)
        with pytest.raises(ConnectionError) as lost:
            for _ in range(3):
                server.getDouble(f"/{DEVICE}/demods/0/rate")
        # Also the calls that need the module's thread, which a loss of the session's connection ended.
        calls = (sweeper.finished, sweeper.read, sweeper.execute, sweeper.finish,
                 lambda: sweeper.subscribe(f"/{DEVICE}/demods/1/sample"), lambda: sweeper.unsubscribe(SAMPLE),
                 lambda: sweeper.set("samplecount", 7))
        for _ in range(2):
            for call in calls:
                with pytest.raises(ConnectionError) as caught:
                    call()
                assert str(caught.value) == str(lost.value)
        server.connect()
        sweeper.set("samplecount", 5)
        sweeper.execute()
        wait_finished(sweeper)
        assert SAMPLE in sweeper.read(True)
        sweeper.clear()
        del sweeper, server
    finally:
        peer.close()


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)


# The two ends of the veth pair: link-local addresses, which no router passes on.
CLIENT_ADDRESS, SERVER_ADDRESS = "169.254.110.1", "169.254.110.2"


@pytest.fixture
def namespaces():
    """A network namespace for the server and one for the client, joined by a veth pair: (client namespace, server
    namespace, the server's end of the pair)."""
    if os.geteuid() != 0:
        pytest.skip("a cut link needs root, for network namespaces and a veth pair")
    tag = f"{os.getpid() % 100000}"
    server_ns, client_ns = f"oxlc-s{tag}", f"oxlc-c{tag}"
    server_end, client_end = f"oxlcs{tag}", f"oxlcc{tag}"
    made = []
    try:
        for ns in (server_ns, client_ns):
            result = ip("netns", "add", ns)
            if result.returncode != 0:
                pytest.skip(f"no network namespace can be made here: {result.stderr.strip()}")
            made.append(ns)
        for step in (("link", "add", server_end, "type", "veth", "peer", "name", client_end),
                     ("link", "set", server_end, "netns", server_ns), ("link", "set", client_end, "netns", client_ns),
                     ("-n", server_ns, "addr", "add", SERVER_ADDRESS + "/30", "dev", server_end),
                     ("-n", client_ns, "addr", "add", CLIENT_ADDRESS + "/30", "dev", client_end),
                     ("-n", server_ns, "link", "set", server_end, "up"),
                     ("-n", client_ns, "link", "set", client_end, "up"),
                     ("-n", server_ns, "link", "set", "lo", "up"), ("-n", client_ns, "link", "set", "lo", "up")):
            result = ip(*step)
            if result.returncode != 0:
                pytest.skip(f"no veth pair between namespaces here ({' '.join(step)}): {result.stderr.strip()}")
        yield client_ns, server_ns, server_end
    finally:
        ip("link", "del", server_end)
        for ns in made:
            ip("netns", "del", ns)


@pytest.mark.parametrize("front", FRONTS)
def test_modules_find_a_link_cut_while_the_server_forgot_their_connections(namespaces, front):
    """The device's streams pause and the modules wait for them, sending nothing; then the link goes down
    (packets dropped, no FIN, no RST), the server resets every connection meanwhile, and the resets are lost on
    the cut link; the link comes back after two seconds. The modules' streams wait on connections the server no
    longer has: their probes meet the server's resets, and the modules tell the loss until connect()."""
    client_ns, server_ns, server_end = namespaces
    result = run_python(f"""
        import json, subprocess, time
        import oxmira.core as core
        from conftest import Peer
        from test_link_cut import lose_and_come_back

        def cut():
            peer.command("clock pause")
            time.sleep(1)
            subprocess.run(["ip", "-n", "{server_ns}", "link", "set", "{server_end}", "down"], check=True)
            peer.command("drop rst all")
            time.sleep(2)
            subprocess.run(["ip", "-n", "{server_ns}", "link", "set", "{server_end}", "up"], check=True)

        peer = Peer("--front", "{front}", "--sim", "--devices", "{DEVICE}:RMDEN", "--bind", "{SERVER_ADDRESS}",
                    prefix=("ip", "netns", "exec", "{server_ns}"))
        try:
            server = core.vxDAQServer("{SERVER_ADDRESS}", peer.port, 6)
            found = lose_and_come_back(server, cut, lambda: peer.command("clock run"))
            del server
        finally:
            peer.close()
        print(json.dumps(found))
    """, prefix=("ip", "netns", "exec", client_ns), timeout=240)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    found = json.loads(result.stdout.splitlines()[-1])
    assert all(seconds < FIND_WITHIN for seconds in found.values()), found
