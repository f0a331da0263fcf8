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

TEST(SimPidLoops, TheAwgWaveMemoryTakesRawElementBytes) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  SimClient client(peer.port("front"));
  const auto clock = client.get("/dev1234/system/clocks/sampleclock/freq");
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->type, 32);
  // A text descriptor and a wave of two words; the bytes come back at the end of the value.
  const std::string descriptor = "/dev1234/awgs/1/waveform/descriptors";
  peer.ok("set " + descriptor + " bytes:6:7b2278223a317d");
  const auto text = client.get(descriptor);
  ASSERT_TRUE(text);
  const std::string expected = "{\"x\":1}";
  ASSERT_GE(text->data.size(), expected.size());
  EXPECT_EQ(std::string(text->data.end() - static_cast<std::ptrdiff_t>(expected.size()), text->data.end()), expected);
  peer.ok("set /dev1234/awgs/0/waveform/waves/3 bytes:1:0100ffff");
  const auto wave = client.get("/dev1234/awgs/0/waveform/waves/3");
  ASSERT_TRUE(wave);
  ASSERT_GE(wave->data.size(), 4u);
  EXPECT_EQ(wave->data.back(), 0xff);
  // A malformed element list is refused.
  for (const char* bad : {"bytes:6", "bytes:x:00", "bytes:1:0g", "bytes:300:00"}) {
    EXPECT_EQ(peer.command("set " + descriptor + " " + bad).rfind("OK", 0), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace oxmira::testing
