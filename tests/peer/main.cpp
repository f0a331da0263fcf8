// test-peer: the loopback data server that the project's tests start and drive through stdin.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <kj/async-io.h>

#include "options.h"
#include "peer.h"

namespace {

// The peer's end is the end of its stdin, but a starter can go without closing it: killed while a child it forked
// (and that inherited the pipe's write end) lives on. The peer ends with its starter too: a parent pid that
// changes is a starter that is gone.
void endWithStarter() {
  const pid_t starter = getppid();
  std::thread([starter] {
    while (getppid() == starter) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace oxmira::testpeer;
  endWithStarter();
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
