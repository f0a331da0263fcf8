/*
 * Exercises small client-side value types and helpers: session settings, the version check between
 * client and server, JSON text that is merged as plain text, and a blocking sleep. None of them
 * needs a server. The version tests build the server's version from the client's own, so they do
 * not depend on a fixed release number.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "errors/client_exceptions.h"
#include "io/protocol/session/client/execution_flow.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "version/version.h"

namespace oxmira {
namespace {

TEST(SessionConfig, CarriesTheDefaultCallTimeoutWhateverItsFlags) {
  const SessionConfig config(ReportStreamingError::drop, OnKestroVersionMismatch::raise, KvtVectorParsing::on);
  EXPECT_EQ(config.callTimeout, std::chrono::milliseconds(20000));
  EXPECT_EQ(config.reportStreamingError, ReportStreamingError::drop);
  const SessionConfig copy = config;
  EXPECT_EQ(copy.onKestroVersionMismatch, OnKestroVersionMismatch::raise);
}

TEST(KestroVersionCheck, ComparesYearAndMonthAndNamesTheSideToUpdate) {
  const CalVer client = getKestroVersion();
  // The patch number plays no part: any patch matches as long as year and month are equal.
  EXPECT_TRUE(versionMatches(CalVer(client.year(), client.month(), 9)));
  EXPECT_FALSE(versionMatches(CalVer(client.year(), client.month() + 1, 0)));
  EXPECT_FALSE(versionMatches(CalVer(client.year() - 1, client.month(), client.patch())));
  // With accept, even a version as far off as year 99 passes without an exception.
  EXPECT_NO_THROW(checkVersionMatch(CalVer(99, 1, 0), OnKestroVersionMismatch::accept));
  EXPECT_NO_THROW(checkVersionMatch(CalVer(client.year(), client.month(), 0), OnKestroVersionMismatch::raise));

  struct Case {
    CalVer server;
    const char* hint;
  };
  // The older side is the one told to update. The second server has month 10 but lies a year back,
  // so the year decides before the month is looked at.
  const Case cases[] = {
      {CalVer(client.year() + 1, 1, 0), "Please update the Kestro client to the newer version"},
      {CalVer(client.year() - 1, 10, 0), "Please update the Kestro data-server to the newer version"},
  };
  for (const auto& c : cases) {
    try {
      checkVersionMatch(c.server, static_cast<OnKestroVersionMismatch>(7));
      FAIL() << "a mismatch with a non-zero mode raises";
    } catch (const ApiVersionMismatchException& e) {
      const std::string text = e.what();
      EXPECT_EQ(e.code().value(), 0x800C);
      // Searched with find, so the exception may put more text around this sentence.
      EXPECT_NE(text.find("Version mismatch detected. The server is at Kestro version '" + toString(c.server) +
                          "' but the client is at Kestro version '" + toString(client) + "'. " + c.hint),
                std::string::npos)
          << text;
    }
  }
}

TEST(JsonString, MergesObjectsWithoutParsingThem) {
  EXPECT_EQ(JsonString().string(), "{\n}\n");
  // A null pointer is taken as the empty object, the same value as the default one.
  EXPECT_EQ(JsonString(nullptr), JsonString());
  const JsonString a(R"({"/a":{"Node":"/A"}})");
  const JsonString b(R"({"/b":{"Node":"/B"}})");
  JsonString empty;
  empty += a;
  EXPECT_EQ(empty, a) << "merging into the empty value gives the other text";
  JsonString both = a;
  both += b;
  // The closing brace of the left text and the opening brace of the right one give way to a single
  // comma; the rest is copied as it stands.
  EXPECT_EQ(both.string(), R"({"/a":{"Node":"/A"},"/b":{"Node":"/B"}})");
  JsonString noBrace = a;
  // The right text has no opening brace, so nothing is cut from its front and its first character
  // survives: the x entry follows the comma in full.
  noBrace += JsonString(R"("x":1})");
  EXPECT_EQ(noBrace.string(), R"({"/a":{"Node":"/A"},"x":1})");
  JsonString single(R"({"x":1})");
  single += b;
  EXPECT_EQ(single, b);
}

TEST(BlockingExecutionFlow, SleepsForTheDuration) {
  const BlockingExecutionFlow flow;
  const auto start = std::chrono::steady_clock::now();
  flow.suspendFor(std::chrono::milliseconds(20));
  // Only a lower bound is checked, since the system may wake the thread late. The steady clock
  // keeps clock changes out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace oxmira
