// The configuration word of a play: each field in its bits, the hold and dummy forms, and the fallback to
// the rate in force when the play sets none.

#include <gtest/gtest.h>

#include "vxAWG/vxAWGCompilerLib/play_config.h"

namespace oxmira::testing {
namespace {

PlayConfig with(uint32_t channelMask) {
  PlayConfig config;
  config.channelMask = channelMask;
  return config;
}

TEST(PlayConfig, EncodesEveryFieldInItsBits) {
  PlayConfig suppressOnly = with(0);
  suppressOnly.rate = -1;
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
  PlayConfig overflowing = with(0xFFFFFFFFu);
  overflowing.markerBits = 0x1F;
  overflowing.trigger = 7;
  overflowing.suppress = 0xFFFFFFFFu;
  auto rated = [](int32_t rate) {
    PlayConfig config = with(1);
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
           Row{suppressOnly, -1, 0x4FFFC0u},
           Row{hold, -1, 0x809F01u},  // suppress replaced by the hold mask
           Row{dummy, -1, 0x800001u},
           Row{fourChannel, -1, 0x300003u},
           Row{rated(3), 5, 0xDu},
           Row{rated(-1), 5, 0x15u},
           Row{rated(-1), -1, 0x400001u},
           Row{rated(16), -1, 0x1u},  // does not fit its four bits
           Row{upperBits, -1, 0xFF000002u},
           Row{overflowing, -1, 0x3F0FFFC3u},  // nothing spills into a neighbouring field
       }) {
    EXPECT_EQ(row.config.encodeCwvf(row.fallback), row.word) << std::hex << row.word;
  }
}

}  // namespace
}  // namespace oxmira::testing
