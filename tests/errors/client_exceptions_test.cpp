/*
 * Pins the text, code and class name that client exceptions expose, and how the message format
 * changes that text. The format is a static setting on ClientException, applied when an exception
 * is built. No test here puts it back: the first two expect the initial class-name format, so
 * within one process they must run before the tests that call setMessageFormat().
 */
#include "errors/client_exceptions.h"

#include <gtest/gtest.h>

#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using Format = ClientException::MessageFormat;

TEST(ClientException, DefaultFormatIsClassNameWithStatus) {
  EXPECT_STREQ(ApiNotFoundException().what(),
               "VXAPINotFoundException with status code: 16387 - Value or node not found");
  // An empty message falls back to the description of the code, here 0x8021, printed in decimal as
  // 32801.
  EXPECT_STREQ(ApiSampleLossException("").what(),
               "VXAPISampleLossException with status code: 32801 - Unknown error code");
  EXPECT_STREQ(ApiTimeoutException().what(),
               "VXAPITimeoutException with status code: 32781 - Command timed out");
}

TEST(ClientException, CodesAndClassNames) {
  const struct {
    // Held by value as the base class, so the derived part is sliced off. The class name can still
    // be checked because the text was composed during construction.
    ClientException e;
    uint32_t code;
    const char* name;
  } cases[] = {
      {ApiNotFoundException(), 0x4003, "VXAPINotFoundException"},
      {ApiInvalidKeywordException("k"), 0x4005, "VXAPIInvalidKeywordException"},
      {ApiTypeMismatchException("t"), 0x801C, "VXAPITypeMismatchException"},
      {ApiTimeoutException(), 0x800D, "VXAPITimeoutException"},
      {ApiInternalException(), 0x800F, "VXAPIInternalException"},
      {ApiLengthException(), 0x8010, "VXAPILengthException"},
      {ApiServerException(VX_ERROR_DEVICE_IN_USE, std::nullopt), 0x8015, "VXAPIServerException"},
      {ApiConnectionException(), 0x800C, "VXAPIConnectionException"},
      {ApiLevelException(), 0x800C, "VXAPILevelException"},
      {ApiVersionMismatchException("v"), 0x800C, "VXAPIVersionMismatchException"},
      {ApiCommandException(), 0x800E, "VXAPICommandException"},
      {ApiSampleLossException("s"), 0x8021, "VXAPISampleLossException"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code().value(), static_cast<int>(c.code)) << c.name;
    // Three rows share 0x800C, so the name prefix is what tells those classes apart.
    EXPECT_TRUE(std::string(c.e.what()).starts_with(std::string(c.name) + " with status code: "))
        << c.e.what();
    EXPECT_EQ(special::toApiCode(c.e), c.code);
  }
}

TEST(ClientException, FormatsOneAndZero) {
  ClientException::setMessageFormat(Format::descriptionWithCode);
  EXPECT_STREQ(ApiNotFoundException::defaultMessage(NodePath("/dev1234/demods/0/rate")).what(),
               "Could not find any node that matches path \"/dev1234/demods/0/rate\" [vx:api:16387]");
  EXPECT_STREQ(ApiTimeoutException().what(), "Command timed out [vx:api:32781]");
  // Built while descriptionWithCode is active, so its text must keep the code suffix, 0x800C as
  // 32780, after the switch below.
  const ApiLevelException builtInFormatOne;
  ClientException::setMessageFormat(Format::messageOnly);
  EXPECT_STREQ(ApiLevelException().what(), "Connection invalid");
  EXPECT_STREQ(ApiInternalException("exactly this").what(), "exactly this");
  EXPECT_STREQ(ApiInvalidKeywordException::defaultMessage("foo").what(),
               "Keyword \"foo\" could not be resolved");
  EXPECT_STREQ(ApiTypeMismatchException::defaultMessage(NodePath("/a")).what(),
               "Path \"/a\" does not support values of the given type");
  // Built earlier, keeps its text.
  EXPECT_STREQ(builtInFormatOne.what(), "Connection invalid [vx:api:32780]");
}

TEST(ClientException, ExplicitFormatOverridesDefault) {
  // This default differs from both formats passed to the constructors below, so a result that
  // ignored the argument would fail.
  ClientException::setMessageFormat(Format::descriptionWithCode);
  EXPECT_STREQ(ApiServerException(VX_ERROR_SERVER_INTERNAL, Format::messageOnly).what(),
               "Command failed on the server");
  EXPECT_STREQ(ApiServerException(VX_ERROR_SERVER_INTERNAL, "boom", Format::classNameWithStatus).what(),
               "VXAPIServerException with status code: 32783 - boom");
  // A format value outside 0 to 2 composes as format 2.
  EXPECT_EQ(ClientException::formatMessage("N", make_error_code(VX_ERROR_FILE), "", static_cast<Format>(9)),
            "N with status code: 32785 - Unable to open file or read from it");
}

TEST(ClientException, CaughtAsApiAndRootException) {
  // The argument is a temporary of the derived type; both base classes must still catch it once
  // thrown.
  EXPECT_THROW(throwWithLocation(ApiConnectionException("lost")), VXAPIException);
  EXPECT_THROW(throwWithLocation(ApiConnectionException("lost")), Exception);
}

}  // namespace
}  // namespace oxmira
