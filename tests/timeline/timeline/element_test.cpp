/*
 * Checks the helpers that elements and flows are built on, from unit conversion and required
 * fields to generated names, grid warnings and the joining of code. Two of them keep state between
 * calls, the name counter and the frame name for warnings, so the tests set or reset it first
 * instead of relying on what an earlier test left.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "support/exception_message.h"
#include "logging/log_capture.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/elements/delay/delay.h"
#include "timeline/timeline/flow.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using oxmira::testing::messageOf;
using std::chrono::nanoseconds;

TEST(ElementTest, SecondsToNanoseconds) {
  // The limits 1e-9 and 86400 are themselves accepted. 0.3 has no exact binary form, yet has to
  // come out as exactly 300000000.
  const struct {
    double seconds;
    int64_t nanoseconds;
  } accepted[] = {{1e-9, 1}, {1e-6, 1000}, {86400, 86400000000000}, {0.3, 300000000}, {2, 2000000000}};
  for (const auto& row : accepted) {
    EXPECT_EQ(secToNanoSec(row.seconds), nanoseconds(row.nanoseconds)) << row.seconds;
  }
  const std::string below = "Please provide a duration > 1e-09 seconds.";
  const std::string above = "Please provide a duration < 86400 seconds.";
  // NaN compares false with every number, so the lower check has to be one that NaN fails.
  // Infinity and 1e300 must be turned away before the conversion, as casting them to an integer is
  // undefined.
  const struct {
    double seconds;
    std::string message;
  } refused[] = {{0.99e-9, below},
                 {0, below},
                 {-1, below},
                 {NAN, below},
                 {-INFINITY, below},
                 {86400.001, above},
                 {INFINITY, above},
                 {1e300, above},
                 {1.5e-9, "Please provide a duration without sub-nanosecond precision."}};
  for (const auto& row : refused) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)secToNanoSec(row.seconds); }), row.message) << row.seconds;
  }
}

TEST(ElementTest, RequiredValuesInListOrder) {
  const auto empty = boost::json::parse("{}").as_object();
  EXPECT_EQ(messageOf<VXIOException>([&] { checkRequiredValues({"start", "stepSize"}, empty, "Variable Delay"); }),
            "Variable Delay element has no 'start' value.");
  // The start key holds null and still counts as present; only a missing key is refused.
  const auto partial = boost::json::parse(R"({"start": null})").as_object();
  EXPECT_EQ(messageOf<VXIOException>([&] { checkRequiredValues({"start", "stepSize"}, partial, "Variable Delay"); }),
            "Variable Delay element has no 'stepSize' value.");
  EXPECT_NO_THROW(checkRequiredValues({"start"}, partial, "Variable Delay"));
}

TEST(ElementTest, GeneratedNamesShareOneCounter) {
  VariableGenerator::reset();
  EXPECT_EQ(VariableGenerator::get("delay"), "delay0");
  // The number counts on across prefixes, so delay0 is followed by i1 and not by i0.
  EXPECT_EQ(VariableGenerator::get("i"), "i1");
  VariableGenerator::reset();
  EXPECT_EQ(VariableGenerator::get("w"), "w0");
}

TEST(ElementTest, CommensurabilityWarnings) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  WarningInfo::setFrameName("loop");
  EXPECT_TRUE(isCommensurable(nanoseconds(100), Divider(nanoseconds(20))));
  warnIfNotCommensurable(nanoseconds(100), Divider(nanoseconds(20)), "all elements");
  EXPECT_EQ(capture.text(), "");
  // 96 is 4 * 20 + 16, whereas the 100 above is 5 * 20.
  warnIfNotCommensurable(nanoseconds(96), Divider(nanoseconds(20)), "all elements");
  EXPECT_NE(capture.text().find("Make sure that the total duration of all elements in frame 'loop' is a multiple of 20 "
                                "nanoseconds"),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(WarningInfo::getFrameName(), "loop");
}

TEST(ElementTest, LengthsOfManyPassesWrapInsteadOfOverflowing) {
  const testing::FakeTiming timing;
  const Delay day(nanoseconds(86400000000000), timing);
  EXPECT_EQ(day.getDuration(3), nanoseconds(259200000000000));
  // 2^31 days do not fit 63 bits: the product wraps around, as the jitter warnings only compare it.
  EXPECT_EQ(day.getDuration(uint64_t{1} << 31),
            nanoseconds(static_cast<int64_t>((uint64_t{1} << 31) * uint64_t{86400000000000})));
}

TEST(ElementTest, EmptyCodeAddsNoLine) {
  std::string block;
  // Without this rule an element that has no text would leave a blank line in the program.
  Flow::appendCode(block, "");
  Flow::appendCode(block, "playZero(32);");
  Flow::appendCode(block, "");
  EXPECT_EQ(block, "playZero(32);\n");
}

}  // namespace
}  // namespace oxmira::timelinelib
