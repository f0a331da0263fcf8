#include "utils/saturating_cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace oxmira {
namespace {

TEST(SaturatingCast, ClampsIntegersAndTruncatesFloatingPoint) {
  EXPECT_EQ(saturatingCast<uint8_t>(300), 255);
  EXPECT_EQ(saturatingCast<uint8_t>(-1), 0);
  EXPECT_EQ(saturatingCast<uint16_t>(uint64_t{70000}), 65535);
  EXPECT_EQ(saturatingCast<int8_t>(int64_t{-1000}), -128);
  EXPECT_EQ(saturatingCast<int64_t>(UINT64_MAX), INT64_MAX);
  EXPECT_EQ(saturatingCast<uint64_t>(INT64_MIN), 0u);
  EXPECT_EQ(saturatingCast<uint32_t>(uint32_t{12345}), 12345u);

  EXPECT_EQ(saturatingCast<uint8_t>(2.9), 2);
  EXPECT_EQ(saturatingCast<uint8_t>(-0.5), 0);
  EXPECT_EQ(saturatingCast<int32_t>(-2.9), -2);
  EXPECT_EQ(saturatingCast<int32_t>(3e9), INT32_MAX);
  EXPECT_EQ(saturatingCast<int32_t>(-3e9), INT32_MIN);
  EXPECT_EQ(saturatingCast<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(saturatingCast<uint64_t>(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(saturatingCast<uint64_t>(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(saturatingCast<int32_t>(2147483520.0f), 2147483520);
  EXPECT_EQ(saturatingCast<uint16_t>(std::nan("")), 0);
  EXPECT_EQ(saturatingCast<int16_t>(std::numeric_limits<double>::infinity()), INT16_MAX);
  EXPECT_EQ(saturatingCast<int16_t>(-std::numeric_limits<float>::infinity()), INT16_MIN);

  EXPECT_EQ(saturatingCast<double>(UINT64_MAX), 18446744073709551616.0);
  EXPECT_EQ(saturatingCast<float>(0.1), 0.1f);
  EXPECT_EQ(saturatingCast<uint16_t>(static_cast<char>(-1)), std::is_signed_v<char> ? 0 : 255);
  EXPECT_EQ(saturatingCast<char>(1000), std::numeric_limits<char>::max());
}

}  // namespace
}  // namespace oxmira
