// The simulated device's quantum analyzer results over raw binary messages: the value type and element type of
// each result node, result k's elements, stamps that rise across nodes on a paused clock, and the refused get.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "binmsg_raw_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace sim_qa {
namespace {

using namespace peerwire;

// The vector frame after the value header: u64 timestamp, u16 length, u32 frames, u32 frame index, u32 element
// type, u32 total bytes, u32 error word, u32 offset, u32 extra, u32 extra-header word, then the elements.
constexpr size_t kElementTypeAt = 8 + 2 + 4 + 4;
constexpr size_t kElementsAt = kElementTypeAt + 4 * 6;
constexpr uint16_t kErrorReplyType = 16;

struct StreamedValue {
  uint16_t valueType = 0;
  size_t data = 0;  // offset of the value data in the payload
};

StreamedValue streamedValue(const Frame& f) {
  EXPECT_EQ(f.type, 15);
  return {static_cast<uint16_t>(getLe(f.payload, 0, 2)), 8 + getLe(f.payload, 6, 2)};
}

TEST(SimQa, ResultsCarryTheirIndexAndRisingStamps) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused", "--devices", "dev1234"});
  RawClient client(peer.port("front"));
  client.handshake();
  struct Node {
    std::string path;
    uint16_t valueType;
    uint32_t elementType;
  };
  const std::vector<Node> nodes = {{"/dev1234/qas/0/result/data/0/wave", 67, 8},
                                   {"/dev1234/qas/0/result/data/1/wave", 67, 5},
                                   {"/dev1234/qas/0/result/data/2/wave", 67, 7},
                                   {"/dev1234/qas/0/result/logger/wave", 70, 8}};
  for (const Node& node : nodes) {
    client.send(frame(11, 1, pathPayload(node.path)));
    EXPECT_EQ(client.next().type, 12);
  }
  uint64_t stamp = kOriginTick;
  for (const Node& node : nodes) {
    EXPECT_EQ(peer.ok("emit " + node.path + " 2"), "emit 2");
    for (uint64_t k = 0; k < 2; ++k, ++stamp) {
      const auto f = client.next();
      const auto v = streamedValue(f);
      ASSERT_EQ(v.valueType, node.valueType) << node.path;
      EXPECT_EQ(getLe(f.payload, v.data, 8), stamp) << node.path;
      EXPECT_EQ(getLe(f.payload, v.data + kElementTypeAt, 4), node.elementType) << node.path;
      const size_t at = v.data + kElementsAt;
      // Element 1 of result k: (k + 1) - 1j, as its element type holds it.
      switch (node.elementType) {
        case 8:
          EXPECT_EQ(std::bit_cast<double>(getLe(f.payload, at + 16, 8)), static_cast<double>(k + 1));
          EXPECT_EQ(std::bit_cast<double>(getLe(f.payload, at + 24, 8)), -1.0);
          break;
        case 7:
          EXPECT_EQ(std::bit_cast<float>(static_cast<uint32_t>(getLe(f.payload, at + 8, 4))), static_cast<float>(k + 1));
          EXPECT_EQ(std::bit_cast<float>(static_cast<uint32_t>(getLe(f.payload, at + 12, 4))), -1.0f);
          break;
        default:
          EXPECT_EQ(std::bit_cast<double>(getLe(f.payload, at + 8, 8)), static_cast<double>(k + 1));
          break;
      }
    }
  }
  // A get of a result node is refused (the device keeps no result to repeat).
  client.send(frame(5, 2, pathPayload(nodes[0].path)));
  EXPECT_EQ(client.next().type, kErrorReplyType);
}

}  // namespace
}  // namespace sim_qa
}  // namespace oxmira::testing
