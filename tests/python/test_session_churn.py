"""Many sessions on several threads at once, in a fresh interpreter, over both protocols. The threads start
together, and each first connects a session of its own, so that the first event-loop threads of the process are
set up at once. Then each works on a device of its own: in every round it sets, reads back and gets many values
of its device through one session that all threads share, then connects a session of its own, takes the samples
of its own subscription, ends the subscription, does the same with values, and ends the session at once (by
disconnect() or by its deletion alone). A reply or a sample never reaches another thread's call, and every call
ends with its result. Under the thread checker the run goes many times through what sessions hand between their
callers, their loops, the host name lookups and the release of the replies they kept; OXMIRA_CHURN_ROUNDS
(default 4) sets the rounds of each thread, for a longer run beside the suite."""
import json
import os

from conftest import run_python

DEVICES = ("dev1234", "dev2345", "dev3456", "dev4567")
FRONTS = ("binmsg", "orch-capnp")
ROUNDS = int(os.environ.get("OXMIRA_CHURN_ROUNDS", "4"))

CHURN = """
    import json, threading, time
    import oxmira.core as core
    from conftest import Peer

    devices, fronts, rounds = {devices!r}, {fronts!r}, {rounds}
    peers = {{front: Peer("--front", front, "--devices", ",".join(devices)) for front in fronts}}
    shared = {{}}
    # The threads start together; the shared sessions are made once every thread's first sessions were.
    start, opened, shared_ready = threading.Barrier(len(devices)), threading.Barrier(len(devices) + 1), \
        threading.Event()
    results = {{}}

    def values(session, device, frequency):
        # A set and its read, and a get of many nodes, whose reply the session keeps until its values are read.
        session.setDouble(f"/{{device}}/oscs/0/freq", frequency)
        read = session.getDouble(f"/{{device}}/oscs/0/freq")
        many = session.get(f"/{{device}}/demods/0/*", flat=True)
        return [read == frequency, float(many[f"/{{device}}/demods/0/rate"]["value"][0])]

    def churn(index, device):
        rows = []
        try:
            start.wait(timeout=300)
            # Cap'n Proto's first: its sessions set up event-loop threads.
            for front in fronts[::-1]:
                opening = core.vxDAQServer("127.0.0.1", peers[front].port, 6)
                rows.append([front, opening.getDouble(f"/{{device}}/demods/0/rate")])
                del opening
            opened.wait(timeout=300)
            if not shared_ready.wait(timeout=300):
                raise TimeoutError("no shared sessions")
            for round_ in range(rounds):
                for front in fronts:
                    row = [front, *values(shared[front], device, 2000.0 + 100 * index + round_)]
                    # A name the resolver looks up, or an address.
                    host = "localhost" if round_ % 2 else "127.0.0.1"
                    session = core.vxDAQServer(host, peers[front].port, 6)
                    session.subscribe(f"/{{device}}/demods/0/sample")
                    polled, deadline = {{}}, time.monotonic() + 60
                    while not polled and time.monotonic() < deadline:
                        polled = session.poll(0.1, 100, 0, True)
                    session.unsubscribe("*")
                    # The session ends right after the reply it kept was released: by disconnect(), or by its
                    # deletion alone.
                    row += values(session, device, 1000.0 + 100 * index + round_)
                    if round_ % 2:
                        session.disconnect()
                    del session
                    rows.append([*row, sorted(polled)])
        except Exception as error:
            rows.append(["failed", type(error).__name__, str(error)])
        results[device] = rows

    threads = [threading.Thread(target=churn, args=(i, d)) for i, d in enumerate(devices)]
    for thread in threads:
        thread.start()
    opened.wait(timeout=300)
    shared.update({{front: core.vxDAQServer("127.0.0.1", peers[front].port, 6) for front in fronts}})
    shared_ready.set()
    for thread in threads:
        thread.join()
    shared.clear()
    for peer in peers.values():
        peer.close()
    print(json.dumps(results))
"""


def test_sessions_on_several_threads_keep_their_own_replies_and_samples():
    result = run_python(CHURN.format(devices=DEVICES, fronts=FRONTS, rounds=ROUNDS), timeout=900)
    assert result.returncode == 0, result.stderr
    results = json.loads(result.stdout.splitlines()[-1])
    expected = {device: [[front, 1000.0] for front in FRONTS[::-1]]
                + [[front, True, 1000.0, True, 1000.0, [f"/{device}/demods/0/sample"]] for _ in range(ROUNDS)
                   for front in FRONTS] for device in DEVICES}
    assert results == expected
