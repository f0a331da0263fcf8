#include "logging/severity.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxmira::logging {
namespace {

TEST(Severity, ParsesNumeralsAndNames) {
  struct Case {
    std::string text;
    Severity expected;
  };
  const Case cases[] = {{"0", Severity::trace},
                        {"3", Severity::status},
                        {"6", Severity::fatal},
                        {"warning", Severity::warning},
                        {"fatal", Severity::fatal}};
  for (const auto& c : cases) {
    EXPECT_EQ(toSeverityFromString(c.text), c.expected) << c.text;
  }
}

TEST(Severity, RejectsOutOfRangeAndUnknownTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {{"7", "Severity number is out of the valid range."},
                        {"9", "Severity number is out of the valid range."},
                        {"Warning", "Unknown severity name."},
                        {"10", "Unknown severity name."},
                        {"", "Unknown severity name."},
                        {"Info", "Unknown severity name."}};
  for (const auto& c : cases) {
    try {
      toSeverityFromString(c.text);
      ADD_FAILURE() << "no exception for '" << c.text << "'";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  EXPECT_THROW(toSeverityFromString("x"), std::invalid_argument);
}

TEST(Severity, StreamInputFailureKeepsPreviousValue) {
  Severity severity = Severity::error;
  std::istringstream in("bogus");
  in >> severity;
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(severity, Severity::error);

  std::istringstream good(" debug 5");
  good >> severity;
  EXPECT_EQ(severity, Severity::debug);
  good >> severity;
  EXPECT_EQ(severity, Severity::error);
}

TEST(Severity, NamesAndValidity) {
  EXPECT_EQ(toString(static_cast<Severity>(9)), "");
  EXPECT_EQ(toString(static_cast<Severity>(-1)), "");
  EXPECT_EQ(toString(Severity::status), "status");
  std::ostringstream out;
  out << Severity::warning << '|' << static_cast<Severity>(7) << '|';
  EXPECT_EQ(out.str(), "warning||");
  EXPECT_FALSE(isValidLogSeverity(-1));
  EXPECT_FALSE(isValidLogSeverity(7));
  EXPECT_TRUE(isValidLogSeverity(0));
  EXPECT_TRUE(isValidLogSeverity(6));
}

TEST(Severity, ForEachVisitsAllInOrder) {
  std::vector<std::string> names;
  int expectedValue = 0;
  forEachSeverity([&](Severity severity, std::string_view name) {
    EXPECT_EQ(static_cast<int>(severity), expectedValue++);
    names.emplace_back(name);
  });
  EXPECT_EQ(names,
            (std::vector<std::string>{"trace", "debug", "info", "status", "warning", "error", "fatal"}));
}

}  // namespace
}  // namespace oxmira::logging

namespace oxmira {
namespace {

TEST(Severity, FromStringGivesEmptyForOutOfRange) {
  using logging::Severity;
  EXPECT_EQ(fromString<Severity>("3"), Severity::status);
  EXPECT_EQ(fromString<Severity>("0"), Severity::trace);
  EXPECT_EQ(fromString<Severity>("warning"), Severity::warning);
  for (const char* text : {"7", "9", "Warning", "10", ""}) {
    EXPECT_EQ(fromString<Severity>(text), std::nullopt) << text;
  }
  EXPECT_THROW(fromString<Severity>("x"), std::invalid_argument);
}

}  // namespace
}  // namespace oxmira
