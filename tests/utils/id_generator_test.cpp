/*
 * Checks that a generator starts at its first value and, after the largest number its type holds,
 * goes on at 1 or at 0 as its policy says.
 */
#include <gtest/gtest.h>

#include "utils/id_generator.h"
#include "utils/type_names.h"

namespace oxmira {
namespace {

TEST(IdGenerator, SkipZeroNeverHandsOutZeroAcrossTheWrap) {
  IdGenerator<uint16_t, SkipZero, utils::detail::NullMutex> references;
  EXPECT_EQ(references.next(), 1);
  EXPECT_EQ(references.next(), 2);
  // Uses up 3 to 65534, so the next call returns the largest value.
  for (int i = 3; i < 65535; ++i) references.next();
  EXPECT_EQ(references.next(), 65535);
  EXPECT_EQ(references.next(), 1);
}

TEST(IdGenerator, KeepZeroWrapsThroughZero) {
  IdGenerator<uint8_t, KeepZero, std::mutex> tags(255);
  EXPECT_EQ(tags.next(), 255);
  EXPECT_EQ(tags.next(), 0);
  EXPECT_EQ(tags.next(), 1);
}

}  // namespace
}  // namespace oxmira
