"""A subscription ended by unsubscribe and begun again: the new one's polls hand out its own samples only, never
what the ended one had queued or still had under way, also when the kernel's frames come late (a relay that holds
them back 2 ms) or byte by byte."""
import socket
import threading
import time

import pytest

from conftest import Peer

import oxmira.core as core

SAMPLE = "/dev1234/demods/0/sample"


class Relay:
    """Forwards a second loopback address's port to the same port on 127.0.0.1; what the server sends reaches
    the client `late` (each read 2 ms later, one after the other) or `bytewise` (one byte per write)."""

    def __init__(self, port, mode, host="127.0.0.2"):
        self.port, self.mode = port, mode
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(4)
        self.sockets = [self.listener]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                server = socket.create_connection(("127.0.0.1", self.port))
            except OSError:
                return
            self.sockets += [client, server]
            for end in (client, server):
                end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._pipe, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, True), daemon=True).start()

    def _pipe(self, source, sink, slowed):
        try:
            while data := source.recv(65536):
                if slowed and self.mode == "late":
                    time.sleep(0.002)
                    sink.sendall(data)
                elif slowed and self.mode == "bytewise":
                    for i in range(len(data)):
                        sink.sendall(data[i:i + 1])
                else:
                    sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        for end in self.sockets:
            end.close()


def samples(polled):
    """(timestamp, sample index) of every sample of the subscribed node in a flat poll result."""
    return [(int(chunk["timestamp"]), float(x)) for chunk in polled.get(SAMPLE, []) for x in chunk["vector"]["x"]]


@pytest.mark.parametrize("relay", [None, "late", "bytewise"])
def test_samples_of_an_ended_subscription_are_never_the_new_ones(relay):
    peer = Peer("--front", "orch-capnp", "--devices", "dev1234")
    forward = None
    try:
        peer.command(f"rate {SAMPLE} 400")
        if relay:
            port = int(peer.ports["dev1234"].split(":")[0])
            forward = Relay(port, relay)
            peer.command("kernel dev1234 remote=1 host=127.0.0.2")
        server = core.vxDAQServer("127.0.0.1", peer.port, 6)
        for _ in range(2):
            server.subscribe(SAMPLE)
            # Left unpolled, the samples queue up in the client and on their way to it.
            time.sleep(0.3)
            assert samples(server.poll(0.05, 100, 0, True)), "the subscription streams"
            time.sleep(0.3)
            server.unsubscribe("*")
            ended = int(peer.command("clock").split()[-1])
            server.subscribe(SAMPLE)
            received = []
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not any(t >= ended for t, _ in received):
                received += samples(server.poll(0.1, 100, 0, True))
            old = [sample for sample in received if sample[0] < ended]
            assert not old, f"{len(old)} of {len(received)} samples measured before the unsubscribe: {old[:3]}"
            assert received and received[0][1] == 0.0, "the new subscription's first sample comes first"
            server.unsubscribe("*")
        del server
    finally:
        if forward:
            forward.close()
        peer.close()
