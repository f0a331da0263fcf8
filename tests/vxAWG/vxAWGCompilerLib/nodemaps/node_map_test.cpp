// The node-map core: entries as values (copies share nothing, equality and hash fit together), the JSON
// form the program file lists, the register-word conversions and which map a device kind gets.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "vxAWG/vxAWGCompilerLib/node_map_fixture.h"
#include "vxAWG/vxAWGCompilerLib/nodemaps/node_map.h"

namespace oxmira::testing {
namespace {

// Checks node-map entries as plain values, then the lookup by path, the numeric conversions and
// the choice of a map by device kind. The two helpers build entries with register-set or direct
// address data, and the fast address is left out unless a test passes one. The lookup test works
// on the shared fixture map, while the conversion test calls static functions and needs no map.
NodeMapItem virt(std::string name, std::vector<int32_t> index, NodeMapType type,
                 std::optional<uint32_t> fast = std::nullopt) {
  return NodeMapItem(std::make_unique<VirtAddrNodeMapData>(std::move(name), std::move(index)), type, fast);
}

NodeMapItem direct(uint32_t address, NodeMapType type, std::optional<uint32_t> fast = std::nullopt) {
  return NodeMapItem(std::make_unique<DirectAddrNodeMapData>(address), type, fast);
}

TEST(NodeMap, EntriesCompareByTypeFastAddressAndAddressData) {
  struct Row {
    NodeMapItem left;
    NodeMapItem right;
    bool equal;
  };
  const std::vector<Row> rows = [] {
    std::vector<Row> made;
    made.push_back({virt("SGOSCFREQ", {1, 2}, NodeMapType::Frequency), virt("SGOSCFREQ", {1, 2}, NodeMapType::Frequency),
                    true});
    made.push_back({virt("A", {}, NodeMapType::Integer), virt("A", {}, NodeMapType::Integer), true});
    made.push_back({virt("SGOSCFREQ", {1, 2}, NodeMapType::Frequency),
                    virt("SGOSCFREQ", {1, 2, 0}, NodeMapType::Frequency), false});
    // From here on, rows marked unequal differ in a single property, so a comparison that skips
    // that property fails on its own row.
    made.push_back({virt("A", {1}, NodeMapType::Integer), virt("B", {1}, NodeMapType::Integer), false});
    made.push_back({virt("A", {1}, NodeMapType::Integer), virt("A", {1}, NodeMapType::Phase), false});
    made.push_back({direct(5, NodeMapType::Integer), direct(5, NodeMapType::Integer), true});
    made.push_back({direct(5, NodeMapType::Integer), direct(6, NodeMapType::Integer), false});
    // A fast address of 0 is a real address and differs from having none.
    made.push_back({direct(5, NodeMapType::Integer, 0), direct(5, NodeMapType::Integer), false});
    made.push_back({direct(5, NodeMapType::Integer, 7), direct(5, NodeMapType::Integer, 7), true});
    // Type and fast address agree here, so the kind of address data is what tells the two apart.
    // Each row is compared in both directions, which catches a check that looks at the left side's
    // kind alone.
    made.push_back({direct(0, NodeMapType::Integer), virt("", {}, NodeMapType::Integer), false});
    return made;
  }();
  for (const Row& row : rows) {
    EXPECT_EQ(row.left == row.right, row.equal);
    EXPECT_EQ(row.right == row.left, row.equal);
    if (row.equal) {
      // Hashes are compared for equal entries only; unequal ones may collide.
      EXPECT_EQ(std::hash<NodeMapItem>()(row.left), std::hash<NodeMapItem>()(row.right));
    }
  }
  // Entries key unordered maps: an equal copy finds the first.
  std::unordered_map<NodeMapItem, int> modes;
  modes.emplace(virt("A", {1}, NodeMapType::Integer), 1);
  modes.emplace(direct(5, NodeMapType::Long, 3), 2);
  EXPECT_EQ(modes.at(virt("A", {1}, NodeMapType::Integer)), 1);
  EXPECT_EQ(modes.at(direct(5, NodeMapType::Long, 3)), 2);
  EXPECT_FALSE(modes.contains(direct(5, NodeMapType::Long)));
}

TEST(NodeMap, SizesFastAddressAndJson) {
  struct Row {
    uint32_t code;
    uint32_t size;
  };
  // Sizes count 32-bit words: Long, Double and Frequency (codes 1, 3 and 4) take two, the other
  // types one. Code 9 names no type and still gives 1.
  for (const Row& row : {Row{0, 1}, Row{1, 2}, Row{2, 1}, Row{3, 2}, Row{4, 2}, Row{5, 1}, Row{9, 1}}) {
    EXPECT_EQ(direct(1, static_cast<NodeMapType>(row.code)).size(), row.size) << row.code;
  }
  // Gives 0 both for a missing fast address and for a stored 0, so code that must tell them apart
  // has to look at fastAddr.
  EXPECT_EQ(direct(1, NodeMapType::Integer).fastAddress(), 0u);
  EXPECT_EQ(direct(1, NodeMapType::Integer, 9).fastAddress(), 9u);
  // The JSON form carries the size in words but neither the type nor the fast address, so an entry
  // cannot be rebuilt from it in full.
  EXPECT_EQ(boost::json::serialize(virt("LIAWGGAIN", {0}, NodeMapType::Float).toJson()),
            R"({"name":"LIAWGGAIN","index":[0],"size":1})");
  EXPECT_EQ(boost::json::serialize(virt("X", {}, NodeMapType::Long).toJson()), R"({"name":"X","index":[],"size":2})");
  EXPECT_EQ(boost::json::serialize(direct(5376, NodeMapType::Long).toJson()), R"({"directAddress":5376,"size":2})");
  EXPECT_EQ(toString(AccessMode::Soft), "soft");
  EXPECT_EQ(toString(AccessMode::Custom), "custom");
  EXPECT_THROW(toString(static_cast<AccessMode>(3)), std::out_of_range);
}

TEST(NodeMap, RetrieveGivesAnIndependentCopyOfExactlyThatPath) {
  const auto map = nodeMapFixture();
  for (const auto& [path, item] : nodeMapFixtureItems()) {
    const auto found = map->retrieve(path);
    ASSERT_TRUE(found.has_value()) << path;
    EXPECT_EQ(*found, item);
  }
  // Lookup is by exact key: a leading slash, other letter case or a trailing blank is not
  // normalised away.
  for (const std::string& path : {std::string(kMissingNodePath), std::string("/oscs/0/freq"), std::string("OSCS/0/FREQ"),
                                 std::string("oscs/0/freq "), std::string("")}) {
    EXPECT_FALSE(map->retrieve(path).has_value()) << path;
  }
  auto copy = map->retrieve("oscs/0/freq");
  // Writes through the copy's data pointer. Were that data shared with the map, the fresh lookup
  // below would return the changed name.
  static_cast<VirtAddrNodeMapData&>(*copy->data).name = "CHANGED";
  copy.reset();
  EXPECT_EQ(static_cast<const VirtAddrNodeMapData&>(*map->retrieve("oscs/0/freq")->data).name, "OSCFREQ");
}

TEST(NodeMap, RegisterWordConversions) {
  // The word is the ratio of frequency to rate times 2^48, cut toward zero: 0.05 * 2^48 is
  // 14073748835532.8 and gives ...532. The negative row ends in 355.328 and gives ...355, where
  // rounding down would give ...356.
  EXPECT_EQ(NodeMap::toFrequency(1e8, 2e9), 14073748835532);
  EXPECT_EQ(NodeMap::toFrequency(2e9 / 3, 2e9), 93824992236885);
  EXPECT_EQ(NodeMap::toFrequency(-1e6, 2e9), -140737488355);
  // Never undefined conversions: zero rates and non-finite values saturate or give 0.
  EXPECT_EQ(NodeMap::toFrequency(1e6, 0.0), std::numeric_limits<int64_t>::max());
  // The quotient overflows to minus infinity, which is clamped to the lowest int64_t.
  EXPECT_EQ(NodeMap::toFrequency(-1e300, 1e-300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(NodeMap::toFrequency(std::nan(""), 2e9), 0);

  struct Wrap {
    uint32_t value;
    int32_t word;
  };
  // Values above half a turn, 0x400000, have 0x800000 subtracted: 0x7FFFFF becomes -1. Exactly
  // half a turn stays positive.
  for (const Wrap& row : {Wrap{0x400000, 4194304}, Wrap{0x400001, -4194303}, Wrap{0x800000, 0}, Wrap{0x7FFFFF, -1},
                          Wrap{0x3FFFFF, 4194303}}) {
    EXPECT_EQ(NodeMap::pauPoffIwrap(row.value), row.word) << row.value;
  }
  struct Angle {
    float degrees;
    int64_t phase;
    int64_t unsignedLi;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A turn is 2^23 steps in the signed form and 2^27 in the unsigned one, rounded to nearest: 1
  // degree is 23301.7 steps, so 23302. Half a turn can take either sign, as 180 and 540 show. A
  // tiny negative angle wraps to just under a full turn and rounds up to 2^27, not to 0.
  for (const Angle& row : {
           Angle{0, 0, 0},
           Angle{1, 23302, 372827},
           Angle{90, 2097152, 33554432},
           Angle{180, 4194304, 67108864},
           Angle{-180, -4194304, 67108864},
           Angle{270, -2097152, 100663296},
           Angle{-90, 2097152 - 4194304, 100663296},
           Angle{360, 0, 0},
           Angle{540, -4194304, 67108864},
           Angle{-1e-7f, 0, 134217728},
           Angle{inf, 0, 0},
           Angle{std::nanf(""), 0, 0},
       }) {
    EXPECT_EQ(NodeMap::toPhase(row.degrees), row.phase) << row.degrees;
    EXPECT_EQ(NodeMap::toPhaseUnsignedLi(row.degrees), row.unsignedLi) << row.degrees;
  }
  // Angles far beyond one turn stay a 23-bit phase.
  for (const float huge : {1e12f, -3e20f, 3.4e38f}) {
    const int32_t phase = NodeMap::toPhase(huge);
    // Both limits belong to the range, since half a turn may come out with either sign.
    EXPECT_GE(phase, -4194304);
    EXPECT_LE(phase, 4194304);
  }
  struct Gain {
    float gain;
    int32_t word;
  };
  // Gain is scaled by 2^17 and rounded, then clamped to 18 signed bits. So 1.0 gives 131071 rather
  // than 131072, while -1.0 fits exactly. 3.8e-6 scales to 0.498 and gives 0, 3.9e-6 to 0.511 and
  // gives 1.
  for (const Gain& row : {Gain{1.0f, 131071}, Gain{2.0f, 131071}, Gain{0.5f, 65536}, Gain{-1.0f, -131072},
                          Gain{-2.0f, -131072}, Gain{3.8e-6f, 0}, Gain{3.9e-6f, 1}, Gain{inf, 131071},
                          Gain{-inf, -131072}, Gain{std::nanf(""), 0}}) {
    EXPECT_EQ(NodeMap::toGainLi(row.gain), row.word) << row.gain;
  }
}

TEST(NodeMap, EveryKindButNoneGetsAMap) {
  EXPECT_EQ(makeNodeMap(AwgDeviceType::none), nullptr);
  // The last code, 3, combines two bits and still yields a map rather than null.
  for (const uint32_t kind : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 512u, 3u}) {
    EXPECT_NE(makeNodeMap(static_cast<AwgDeviceType>(kind)), nullptr) << kind;
  }
}

}  // namespace
}  // namespace oxmira::testing
