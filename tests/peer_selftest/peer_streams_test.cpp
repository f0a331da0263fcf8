// The peer's streams when clients come and go: a client that leaves while samples are written to it must not
// end the streams of the others.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "binmsg_raw_client.h"
#include "sim_client.h"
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

// --emission-period sets the step in which streams are served: each batch holds what the device measured since
// the one before, so consecutive batches begin at least one step of device time apart (never less; a loaded
// machine may make the step longer). The default step (10 ms) would fail this.
TEST(PeerStreams, TheEmissionPeriodIsTheStepBetweenBatches) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--emission-period", "150000"});
  const std::string sample = "/dev1234/demods/0/sample";
  peer.ok("set /dev1234/demods/0/rate 1000");
  RawClient client(peer.port("front"));
  client.handshake();
  client.send(frame(11, 1, pathPayload(sample)));
  std::vector<uint64_t> starts;
  while (starts.size() < 4) {
    const Frame f = client.next();
    if (f.ref == 1) continue;
    const auto samples = samplesOf(valuesOf(f));
    if (!samples.empty()) starts.push_back(samples.front().ts);
  }
  constexpr uint64_t kStepTicks = 150 * 60'000;  // 150 ms at 60 MHz
  constexpr uint64_t kSampleTicks = 60'000;      // 1 kSa/s
  for (size_t i = 2; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], kStepTicks - kSampleTicks) << i;
  }
}

}  // namespace
}  // namespace oxmira::testing
