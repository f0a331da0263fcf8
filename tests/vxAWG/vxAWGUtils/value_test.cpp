// The compile-time value: its kinds and the conversions to text and to double.

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/exception_message.h"
#include "vxAWG/vxAWGUtils/value.h"

namespace oxmira {
namespace {

TEST(Value, ConvertsEachKind) {
  EXPECT_EQ(Value(int32_t{-12}).toString(), "-12");
  EXPECT_EQ(Value(0.5).toString(), "0.500000");
  EXPECT_EQ(Value(1e-7).toString(), "0.000000");
  EXPECT_EQ(Value("5").toString(), "5");
  EXPECT_EQ(Value("5").type(), ValueType::String);
  EXPECT_EQ(Value(int32_t{3}).toDouble(), 3.0);
  EXPECT_EQ(Value(2.5).toDouble(), 2.5);
  EXPECT_EQ(Value(" 2.5e1xyz").toDouble(), 25.0);
  EXPECT_EQ(Value("0x10").toDouble(), 16.0);
  EXPECT_THROW(Value("abc").toDouble(), std::invalid_argument);
  EXPECT_THROW(Value("1e999").toDouble(), std::out_of_range);
}

TEST(Value, UnspecifiedRefusesEveryConversion) {
  EXPECT_EQ(Value().type(), ValueType::Unspecified);
  EXPECT_EQ(testing::messageOf<ValueException>([] { Value().toString(); }),
            "unspecified value type detected in toString conversion");
  EXPECT_EQ(testing::messageOf<ValueException>([] { Value().toDouble(); }),
            "unspecified value type detected in toDouble conversion");
  EXPECT_STREQ(ValueException("").what(), "Value Exception");
}

}  // namespace
}  // namespace oxmira
