/*
 * Compares the results and exact messages of the timeline JSON parser and of the helpers that
 * attach a JSON pointer to an error. Parsing is bounded in length and in nesting, and a syntax or
 * depth refusal names a line and column. readAt wraps a reading step, so that an error thrown
 * inside it leaves as a VXIOException carrying the pointer of the place.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>
#include <string>

#include "support/exception_message.h"
#include "timeline/timeline/json_reading.h"

namespace oxmira::timelinelib {
namespace {

using oxmira::testing::messageOf;

TEST(JsonReadingTest, ParsesWithinItsBounds) {
  EXPECT_EQ(boost::json::serialize(parseTimelineJson(R"({"a": [1, 2.5, "x"]})")), R"({"a":[1,2.5E0,"x"]})");
  // Positions count from 1 and name the character that could not be accepted: in the first row the
  // second of the two commas is the 13th character. In the last row 32 brackets fit and the 33rd
  // is too deep.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"{\"a\": [1, 2,, 3]}", "Invalid timeline JSON: syntax error at line 1, column 13."},
      {"{\n  \"a\": 1\n  \"b\": 2}", "Invalid timeline JSON: syntax error at line 3, column 3."},
      {"{\"a\": 1} x", "Invalid timeline JSON: extra data at line 1, column 10."},
      {"", "Invalid timeline JSON: incomplete JSON at line 1, column 1."},
      {"[\"\xff\"]", "Invalid timeline JSON: syntax error at line 1, column 3."},
      {std::string(33, '[') + std::string(33, ']'), "Invalid timeline JSON: too deep at line 1, column 33."},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)parseTimelineJson(row.text); }), row.message) << row.text;
  }
  EXPECT_NO_THROW((void)parseTimelineJson(std::string(32, '[') + std::string(32, ']')));
}

TEST(JsonReadingTest, RefusesTextAboveTheLimitBeforeParsing) {
  // The text is all blanks, which a parser would call incomplete; the size message shows that the
  // length is compared first.
  const std::string text(kMaxTimelineJsonBytes + 1, ' ');
  EXPECT_EQ(messageOf<VXIOException>([&] { (void)parseTimelineJson(text); }),
            "Timeline JSON of 67108865 bytes is longer than the limit of 67108864 bytes.");
}

TEST(JsonReadingTest, LocatesReaderErrorsOnceAtTheInnermostValue) {
  std::string pointer;
  appendPointerToken(pointer, "a/b~c");
  appendPointerToken(pointer, "0");
  EXPECT_EQ(pointer, "/a~1b~0c/0");

  const boost::json::value number = 5;
  // The JSON library's error leaves as the system's, with the library's text.
  const auto located = [&] {
    // The error passes through both calls on its way out: the inner one sets the pointer, and the
    // outer one must leave it alone.
    readAt("/outer", [&] { readAt("/outer/inner", [&] { (void)number.as_object(); }); });
  };
  EXPECT_EQ(messageOf<VXIOException>(located), "not an object\n  @ /outer/inner");
  try {
    located();
  } catch (const VXIOException& error) {
    ASSERT_NE(readErrorPointer(error), nullptr);
    EXPECT_EQ(*readErrorPointer(error), "/outer/inner");
  }
  EXPECT_EQ(messageOf<VXIOException>([] { readAt("", [] { (void)boost::json::value("x").to_number<double>(); }); }),
            "not a number\n  @ ");
  EXPECT_EQ(messageOf<VXIOException>([] { throwAt("/x", "Refused."); }), "Refused.\n  @ /x");
  EXPECT_EQ(readAt("/x", [] { return 7; }), 7);
}

}  // namespace
}  // namespace oxmira::timelinelib
