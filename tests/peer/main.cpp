// test-peer: the loopback data server that the project's tests start and drive through stdin.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include <kj/async-io.h>

#include "options.h"
#include "peer.h"

int main(int argc, char** argv) {
  using namespace oxmira::testpeer;
  PeerOptions options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test-peer: %s\n", e.what());
    return 2;
  }
  if (options.front == FrontMode::Binmsg && options.kernelProto != "capnp") {
    // Kernel ports exist only behind an orchestrator front.
    std::fprintf(stderr, "test-peer: --kernel-proto has no effect with --front binmsg\n");
  }
  if (options.bench) {
    // A benchmark's baseline ports read into reused buffers; a Cap'n Proto message of many megabytes
    // would otherwise land in fresh pages every time, and the peer's page faults would count against
    // the client. The peer's own heap keeps large blocks instead.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  // A client that goes away mid-write must not end the peer.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto io = kj::setupAsyncIo();
    Peer peer(io, std::move(options));
    peer.run().wait(io.waitScope);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test-peer: %s\n", e.what());
    return 1;
  } catch (const kj::Exception& e) {
    std::fprintf(stderr, "test-peer: %s\n", e.getDescription().cStr());
    return 1;
  }
  return 0;
}
