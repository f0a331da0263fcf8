// The compile-time value: its kinds, its conversions and its comparison.

#include <gtest/gtest.h>

#include <boost/numeric/conversion/cast.hpp>
#include <limits>
#include <stdexcept>

#include "support/exception_message.h"
#include "vxAWG/vxAWGUtils/value.h"

namespace oxmira {
namespace {

// Pins the edges of Value's behaviour by building short-lived values and checking what they
// convert to or which exception they raise. Many inputs sit just on either side of a limit, so a
// changed rounding, wrap or tolerance fails here. The tests share no state and can run in any
// order.
TEST(Value, ConvertsEachKind) {
  EXPECT_EQ(Value(int32_t{-12}).toString(), "-12");
  EXPECT_EQ(Value(0.5).toString(), "0.500000");
  // Text from a double has six fixed decimals, so small magnitudes are lost.
  EXPECT_EQ(Value(1e-7).toString(), "0.000000");
  EXPECT_EQ(Value("5").toString(), "5");
  EXPECT_EQ(Value("5").type(), ValueType::String);
  EXPECT_EQ(Value(int32_t{3}).toDouble(), 3.0);
  EXPECT_EQ(Value(2.5).toDouble(), 2.5);
  // Parsing skips leading blanks and stops at the first character that cannot continue the number,
  // so "xyz" is ignored.
  EXPECT_EQ(Value(" 2.5e1xyz").toDouble(), 25.0);
  EXPECT_EQ(Value("0x10").toDouble(), 16.0);
  EXPECT_THROW(Value("abc").toDouble(), std::invalid_argument);
  EXPECT_THROW(Value("1e999").toDouble(), std::out_of_range);
}

TEST(Value, ConvertsToInt) {
  struct Row {
    Value value;
    int32_t expected;
  };
  // Doubles lose their fraction first, then values from 2^31 up to 2^32 wrap to negative:
  // 4294967295.5 becomes 4294967295, then -1. Integer strings keep their low 32 bits: 5000000000 -
  // 4294967296 = 705032704.
  for (const Row& row : {Row{Value(2147483647.9), 2147483647}, Row{Value(2147483648.0), INT32_MIN},
                         Row{Value(4294967295.5), -1}, Row{Value(-2147483648.9), INT32_MIN},
                         Row{Value(-1.7), -1}, Row{Value(2.9), 2}, Row{Value(" 42"), 42}, Row{Value("12abc"), 12},
                         Row{Value("-7"), -7}, Row{Value("4294967297"), 1}, Row{Value::boolean(true), 1},
                         Row{Value(int32_t{-5}), -5}, Row{Value(-0.5), 0}, Row{Value("5000000000"), 705032704}}) {
    EXPECT_EQ(row.value.toInt(), row.expected) << row.value.toString();
  }
  // 2^32 is the first whole double refused, though the string "4294967297" above still wraps to 1.
  EXPECT_THROW(Value(4294967296.0).toInt(), boost::numeric::positive_overflow);
  EXPECT_THROW(Value(-2147483649.0).toInt(), boost::numeric::negative_overflow);
  EXPECT_THROW(Value("abc").toInt(), std::invalid_argument);
  EXPECT_THROW(Value("99999999999999999999").toInt(), std::out_of_range);
  // A NaN has no integer; it fails as an unusable value does.
  EXPECT_THROW(Value(std::numeric_limits<double>::quiet_NaN()).toInt(), ValueException);
}

TEST(Value, ConvertsToBool) {
  // Only the exact text "true" counts, so boolean true, whose text is "1", does not survive a trip
  // through a string.
  EXPECT_TRUE(Value("true").toBool());
  EXPECT_FALSE(Value("True").toBool());
  EXPECT_FALSE(Value("1").toBool());
  EXPECT_FALSE(Value(1e-17).toBool());
  // 2^-52 is the double epsilon and already counts as true, while the smaller 1e-17 counts as
  // zero.
  EXPECT_TRUE(Value(0x1p-52).toBool());
  EXPECT_FALSE(Value(std::numeric_limits<double>::quiet_NaN()).toBool());
  EXPECT_TRUE(Value(int32_t{-3}).toBool());
  EXPECT_FALSE(Value::boolean(false).toBool());
  EXPECT_EQ(Value::boolean(true).toString(), "1");
  EXPECT_EQ(Value::boolean(true).toDouble(), 1.0);
  EXPECT_EQ(Value::boolean(false).toDouble(), 0.0);
}

TEST(Value, ComparesWithinItsKind) {
  EXPECT_FALSE(Value(int32_t{1}) == Value(1.0));
  // The two sides differ by about 5.6e-17, so doubles compare with a tolerance, one narrower than
  // the 1e-15 below.
  EXPECT_TRUE(Value(0.1 + 0.2) == Value(0.3));
  EXPECT_FALSE(Value(1.0) == Value(1.0 + 1e-15));
  EXPECT_FALSE(Value(std::numeric_limits<double>::quiet_NaN()) == Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(Value("a") == Value("a"));
  EXPECT_FALSE(Value("a") == Value("A"));
  EXPECT_TRUE(Value::boolean(true) == Value::boolean(true));
  // Differing kinds give false without an exception; only two unspecified values throw.
  EXPECT_FALSE(Value() == Value(int32_t{0}));
  EXPECT_EQ(testing::messageOf<ValueException>([] { (void)(Value() == Value()); }),
            "unspecified value type detected in comparison");
}

TEST(Value, UnspecifiedRefusesEveryConversion) {
  EXPECT_EQ(Value().type(), ValueType::Unspecified);
  EXPECT_EQ(testing::messageOf<ValueException>([] { Value().toString(); }),
            "unspecified value type detected in toString conversion");
  EXPECT_EQ(testing::messageOf<ValueException>([] { Value().toDouble(); }),
            "unspecified value type detected in toDouble conversion");
  EXPECT_EQ(testing::messageOf<ValueException>([] { Value().toInt(); }),
            "unspecified value type detected in toInt conversion");
  EXPECT_EQ(testing::messageOf<ValueException>([] { Value().toBool(); }),
            "unspecified value type detected in toBool conversion");
  EXPECT_STREQ(ValueException("").what(), "Value Exception");
}

}  // namespace
}  // namespace oxmira
