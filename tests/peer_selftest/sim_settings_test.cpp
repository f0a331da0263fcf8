// The simulated device's setting nodes of every kind, checked over raw binary messages: their value types,
// the element type and length of each vector node, and the switch nodes taking integers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

// Offset of the element type word in a vector value record: timestamp, length, frames, frame index.
constexpr size_t kElementTypeAt = 8 + 2 + 4 + 4;

TEST(SimSettings, EverySettingKindIsServed) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused", "--devices", "dev2345:RMDEN"});
  SimClient client(peer.port("front"));
  const auto complex = client.get("/dev2345/cfg/complex");
  ASSERT_TRUE(complex);
  EXPECT_EQ(complex->type, 34);
  double parts[2];
  std::memcpy(parts, complex->data.data() + 8, sizeof parts);
  EXPECT_EQ(parts[0], 1.0);
  EXPECT_EQ(parts[1], -0.5);
  const auto label = client.get("/dev2345/cfg/label");
  ASSERT_TRUE(label);
  EXPECT_NE(std::string(label->data.begin(), label->data.end()).find("sim"), std::string::npos);

  const char* names[] = {"uint8", "uint16", "uint32", "uint64", "float", "double", "asciiz", "complex_float",
                         "complex_double"};
  const size_t sizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};
  size_t header = 0;
  for (uint32_t code = 0; code < 9; ++code) {
    const auto vector = client.get(std::string("/dev2345/cfg/vectors/") + names[code]);
    ASSERT_TRUE(vector) << names[code];
    EXPECT_EQ(vector->type, 67) << names[code];
    ASSERT_GT(vector->data.size(), kElementTypeAt + 4);
    EXPECT_EQ(vector->data[kElementTypeAt], code) << names[code];
    const size_t elements = code == 6 ? 3 : 3 * sizes[code];
    if (code == 0) header = vector->data.size() - elements;
    EXPECT_EQ(vector->data.size(), header + elements) << names[code] << ": three elements";
  }
  for (const char* path : {"/dev2345/extrefs/0/enable", "/dev2345/extrefs/0/demodselect",
                           "/dev2345/sigouts/0/autorange"}) {
    EXPECT_EQ(client.setInt(path, 1), 1) << path;
  }
}

}  // namespace
}  // namespace oxmira::testing
