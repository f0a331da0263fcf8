// The configuration word of a play: each field in its bits, the hold and dummy forms, and the fallback to
// the rate in force when the play sets none.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "vxAWG/vxAWGCompilerLib/lowering/play_config.h"

namespace oxmira::testing {
namespace {

// Compares the results of encodeCwvf, toJson and fromJson with literal values. The helper sets the
// channel mask and leaves the other fields at their defaults, so a test changes just what its row
// is about. One test checks the bit layout; the other reads a serialised configuration back, then
// swaps single members to see which values are taken, cut or refused.
PlayConfig with(uint32_t channelMask) {
  PlayConfig config;
  config.channelMask = channelMask;
  return config;
}

TEST(PlayConfig, EncodesEveryFieldInItsBits) {
  PlayConfig suppressOnly = with(0);
  suppressOnly.rate = -1;
  // Fills the suppress field: 0x3FFF shifted left by 6 is 0xFFFC0, and the default-rate bit
  // 0x400000 completes 0x4FFFC0.
  suppressOnly.suppress = 0x3FFF;
  PlayConfig hold = with(5);
  hold.hold = true;
  hold.suppress = 0x3FFF;
  PlayConfig dummy = with(0);
  dummy.dummy = true;
  PlayConfig fourChannel = with(3);
  fourChannel.is4Channel = true;
  PlayConfig upperBits = with(2);
  upperBits.markerBits = 0xF;
  upperBits.trigger = 3;
  upperBits.precompFlags = 3;
  // The mask keeps two bits, suppress fourteen, and marker and trigger together six. precompFlags
  // stays 0, so bits 30 and 31 remain clear and the top byte reads 0x3F.
  PlayConfig overflowing = with(0xFFFFFFFFu);
  overflowing.markerBits = 0x1F;
  overflowing.trigger = 7;
  overflowing.suppress = 0xFFFFFFFFu;
  auto rated = [](int32_t rate) {
    PlayConfig config = with(1);
    // The rate sits above the two mask bits: 1 | 3 << 2 is 0xD. With -1 the fallback 5 steps in,
    // giving 0x15; if both are -1, bit 22 is set instead.
    config.rate = rate;
    return config;
  };
  struct Row {
    PlayConfig config;
    int32_t fallback;
    uint32_t word;
  };
  for (const Row& row : {
           Row{PlayConfig{}, -1, 0x3u},  // rate 0 counts as set: no default-rate bit
           Row{suppressOnly, -1, 0x4FFFC0u}, Row{hold, -1, 0x809F01u},  // suppress replaced by the hold mask
           Row{dummy, -1, 0x800001u}, Row{fourChannel, -1, 0x300003u}, Row{rated(3), 5, 0xDu},
           Row{rated(-1), 5, 0x15u}, Row{rated(-1), -1, 0x400001u},
           Row{rated(16), -1, 0x1u},  // does not fit its four bits
           Row{upperBits, -1, 0xFF000002u},
           Row{overflowing, -1, 0x3F0FFFC3u},  // nothing spills into a neighbouring field
       }) {
    EXPECT_EQ(row.config.encodeCwvf(row.fallback), row.word) << std::hex << row.word;
  }
}

TEST(PlayConfig, JsonFormReadsStrictly) {
  PlayConfig config = with(5);
  config.rate = -1;
  config.trigger = 2;
  config.hold = true;
  const std::string text = boost::json::serialize(config.toJson());
  EXPECT_EQ(text, R"({"channelMask":5,"rate":-1,"suppress":0,"is4Channel":false,"markerBits":0,"trigger":2,)"
                  R"("precompFlags":0,"now":false,"hold":true,"dummy":false})");
  EXPECT_EQ(PlayConfig::fromJson(boost::json::parse(text)), config);
  // Replaces one member of an otherwise valid object, so a throw must come from that value.
  const auto withMember = [&](const char* key, const char* value) {
    boost::json::value json = config.toJson();
    json.as_object()[key] = boost::json::parse(value);
    return PlayConfig::fromJson(json);
  };
  EXPECT_EQ(withMember("channelMask", "4294967295").channelMask, 0xFFFFFFFFu);
  EXPECT_EQ(withMember("channelMask", "5.0").channelMask, 5u);
  EXPECT_EQ(withMember("channelMask", "4294967301").channelMask, 5u);  // cut to 32 bits
  EXPECT_EQ(withMember("rate", "4294967298").rate, 2);
  // A whole-numbered double is refused for rate although channelMask takes 5.0; the last row is
  // 2^63, one past the largest int64_t.
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, const char*>>{{"rate", "2.0"},
                                                        {"channelMask", "-1"},
                                                        {"channelMask", "5.5"},
                                                        {"suppress", "1e20"},
                                                        {"now", "1"},
                                                        {"rate", "9223372036854775808"}}) {
    EXPECT_ANY_THROW(withMember(key, value)) << key << " " << value;
  }
  boost::json::value missing = config.toJson();
  missing.as_object().erase("dummy");
  EXPECT_THROW(PlayConfig::fromJson(missing), std::out_of_range);
}

}  // namespace
}  // namespace oxmira::testing
