// The simulated device's PID and PLL nodes and its PID plant, checked over raw binary messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

TEST(SimPidLoops, EveryPidAndPllIndexHasItsNodes) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  SimClient client(peer.port("front"));
  const auto typeOf = [&](const std::string& path) {
    const auto values = client.get(path);
    return values ? values->type : uint16_t{0};
  };
  for (int k = 0; k < 4; ++k) {
    const std::string base = "/dev1234/pids/" + std::to_string(k) + "/";
    for (const char* leaf : {"input", "output", "inputchannel", "outputchannel", "demod/order", "demod/harmonic"}) {
      EXPECT_EQ(typeOf(base + leaf), 33) << base << leaf;
    }
    for (const char* leaf : {"p", "i", "d", "rate", "dlimittimeconstant", "demod/timeconstant", "center", "range",
                             "limitlower", "limitupper"}) {
      EXPECT_EQ(typeOf(base + leaf), 32) << base << leaf;
    }
  }
  for (int k = 0; k < 2; ++k) {
    const std::string base = "/dev1234/plls/" + std::to_string(k) + "/";
    for (const char* leaf : {"enable", "autotimeconstant", "autopid", "order", "harmonic"}) {
      EXPECT_EQ(typeOf(base + leaf), 33) << base << leaf;
    }
    EXPECT_EQ(client.setInt(base + "autotimeconstant", 0), 0);
    EXPECT_EQ(typeOf(base + "timeconstant"), 32);
  }
  EXPECT_EQ(typeOf("/dev1234/system/properties/mintimeconstant"), 32);
}

TEST(SimPidLoops, TheErrorStreamIsTheOffsetOfPPlusAnAlternatingOffsetOfI) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  SimClient client(peer.port("front"));
  const std::string error = "/dev1234/pids/0/stream/error";
  client.subscribe(error);
  peer.ok("clock step 6000");
  client.sync();
  const auto atStart = client.samples(error);
  ASSERT_FALSE(atStart.empty());
  for (const auto& s : atStart) EXPECT_EQ(s.x, 0.0) << "the gains start at the minimum";
  client.setDouble("/dev1234/pids/0/p", 2.0);
  client.setDouble("/dev1234/pids/0/i", 130000.0);
  (void)client.samples(error);
  peer.ok("clock step 600000");
  client.sync();
  const auto moved = client.samples(error);
  ASSERT_GE(moved.size(), 4u);
  const uint64_t dt = moved[1].ts - moved[0].ts;
  for (const auto& s : moved) {
    EXPECT_DOUBLE_EQ(s.x, (s.ts / dt) % 2 == 1 ? 0.4 : 0.6) << s.ts;
  }
  // A paused clock pauses the plant.
  client.sync();
  EXPECT_TRUE(client.samples(error).empty());
}

}  // namespace
}  // namespace oxmira::testing
