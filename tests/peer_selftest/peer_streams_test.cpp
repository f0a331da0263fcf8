// The peer's streams when clients come and go: a client that leaves while samples are written to it must not
// end the streams of the others.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "binmsg_raw_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

using namespace peerwire;

TEST(PeerStreams, AClientThatLeavesMidStreamDoesNotEndTheOthers) {
  PeerProcess peer({"--front", "binmsg", "--sim"});
  const std::string sample = "/dev1234/demods/0/sample";
  peer.ok("set /dev1234/demods/0/rate 100000");
  RawClient keeper(peer.port("front"));
  keeper.handshake();
  keeper.send(frame(11, 1, pathPayload(sample)));
  while (keeper.next().ref != 1) {
  }
  // Clients that subscribe and close without reading: the peer's next writes to them fail.
  for (int i = 0; i < 20; ++i) {
    RawClient leaver(peer.port("front"));
    leaver.handshake();
    leaver.send(frame(11, 1, pathPayload(sample)));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // The keeper's samples go on: frames keep coming after the last client left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  size_t frames = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_NO_THROW(keeper.next());
    ++frames;
  }
  EXPECT_GT(frames, 0u);
}

}  // namespace
}  // namespace oxmira::testing
