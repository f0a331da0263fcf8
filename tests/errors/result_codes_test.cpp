/*
 * Checks how result codes map to message text, base code and error kind, and how codes, kinds and
 * Boost error codes convert into each other. A table sends its codes both through the direct
 * look-ups and through a boost error_code, so the two routes must give the same text. Further
 * tests count the named codes, recognise remote errors by category, and compare codes built on
 * separate category objects. No test changes shared state, so their order does not matter.
 */
#include "errors/result_codes.h"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

#include "errors/remote_error_code.h"

namespace oxmira {
namespace {

struct CodeCase {
  uint32_t code;
  const char* message;
  uint32_t base;
  ErrorKind kind;
};

TEST(ResultCodes, MessageBaseAndKind) {
  // The rows sit at the edges of the ranges: 0x4005 still has base 0x4000, while 0x4006 has no
  // message and already counts to base 0x8000.
  const CodeCase cases[] = {
      {0x0000, "Success (no error)", 0x0000, ErrorKind::ok},
      {0x4000, "Warning (general)", 0x4000, ErrorKind::unknown},
      {0x4003, "Value or node not found", 0x4000, ErrorKind::notFound},
      {0x4004, "Unknown error code", 0x4000, ErrorKind::unknown},
      {0x4005, "Keyword could not be resolved", 0x4000, ErrorKind::badRequest},
      {0x4006, "Unknown error code", 0x8000, ErrorKind::unknown},
      {0x8002, "Memory allocation failed", 0x8000, ErrorKind::internal},
      {0x800D, "Command timed out", 0x8000, ErrorKind::timeout},
      {0x8013, "Attempt to set a read-only node", 0x8000, ErrorKind::badRequest},
      {0x801B, "Device not found", 0x8000, ErrorKind::unavailable},
      {0x801D,
       "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused sessions are closed",
       0x8000, ErrorKind::overwhelmed},
      {0x8020, "Attempt to get a write-only node", 0x8000, ErrorKind::badRequest},
      {0x8021, "Unknown error code", 0x8000, ErrorKind::unknown},
      {0x9017, "Upload has been canceled", 0x8000, ErrorKind::unknown},
      {0x9102, "Too many pending downstream blocks - should not result in error, please report", 0x8000,
       ErrorKind::unknown},
      {0x9104, "Unknown error code", 0x8000, ErrorKind::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto code = static_cast<VXResult_enum>(c.code);
    EXPECT_EQ(getApiErrorMessage(code), c.message);
    EXPECT_EQ(getApiErrorBase(code), c.base);
    const boost::system::error_code ec = code;
    EXPECT_EQ(ec.message(), c.message);
    EXPECT_STREQ(ec.category().name(), "vx:api");
    EXPECT_EQ(getKind(ec), c.kind);
    // Only 0 is not a failure: the warnings from 0x4000 on report failed() as well.
    EXPECT_EQ(ec.failed(), c.code != 0);
  }
}

TEST(ResultCodes, TableHasSixtySixEntries) {
  int known = 0;
  // A code counts as known by address, not by text: look-ups without an entry must return a
  // reference to the one unknownError object, or each of them would be counted.
  for (uint32_t code = 0; code <= 0x9200; ++code)
    if (&getApiErrorMessage(static_cast<VXResult_enum>(code)) != &unknownError) ++known;
  EXPECT_EQ(known, 66);
  EXPECT_EQ(getApiErrorMessage(VX_DEVICE_ERROR_UNSPECIFIED),
            getApiErrorMessage(VX_DEVICE_ERROR_UNSPECIFIED_2));
}

TEST(ResultCodes, RemoteCodes) {
  RemoteErrorCode code{"vx:api", 0x800D, "x", ErrorKind::timeout};
  EXPECT_TRUE(isApiError(code));
  // The unique string carries the code in decimal: 0x800D is 32781.
  EXPECT_EQ(toUniqueString(code), "vx:api:32781");
  // The category must match exactly; a change of case, a trailing blank or an empty name is
  // refused although the code stays the same.
  for (const char* other : {"VX:API", "vx:api ", "vx:kind", ""}) {
    code.category = other;
    EXPECT_FALSE(isApiError(code)) << other;
  }
}

TEST(ErrorKinds, CategoryMessagesAndConversions) {
  EXPECT_STREQ(singleErrorKindCategory.name(), "vx:kind");
  EXPECT_EQ(singleErrorKindCategory.message(65539), "Not Found");
  EXPECT_EQ(singleErrorKindCategory.message(10), "Unknown");
  EXPECT_EQ(singleErrorKindCategory.message(9), "Timeout");
  EXPECT_EQ(toApiCode(ErrorKind::ok), 0u);
  EXPECT_EQ(toApiCode(ErrorKind::cancelled), 0x8000u);
  EXPECT_EQ(toApiCode(ErrorKind::badRequest), 0x801Fu);
  EXPECT_EQ(toApiCode(ErrorKind::timeout), 0x800Du);
  // Numbers outside the enumeration get the general error 0x8000, or the unknown kind below,
  // instead of an exception.
  EXPECT_EQ(toApiCode(static_cast<ErrorKind>(77)), 0x8000u);
  EXPECT_EQ(toVxErrorKind(ErrorKind::unavailable), VX_ERROR_KIND_UNAVAILABLE);
  EXPECT_EQ(toVxErrorKind(static_cast<ErrorKind>(10)), VX_ERROR_KIND_UNKNOWN);
  EXPECT_EQ(fromVxErrorKind(static_cast<VXErrorKind_enum>(12)), ErrorKind::unknown);
  EXPECT_EQ(fromVxErrorKind(VX_ERROR_KIND_TIMEOUT), ErrorKind::timeout);
}

TEST(ErrorKinds, CodesOfOtherCategoriesAreUnknown) {
  // A default error_code has value 0 in Boost's system category, so its kind is unknown, whereas 0
  // in "vx:api" gives ok.
  EXPECT_EQ(getKind(boost::system::error_code{}), ErrorKind::unknown);
  EXPECT_EQ(getKind(make_error_code(boost::system::errc::connection_refused)), ErrorKind::unknown);
  const boost::system::error_code kindCode(5, singleErrorKindCategory);
  EXPECT_EQ(getKind(kindCode), ErrorKind::badRequest);
  // Comparison of a result code with a kind goes through the default condition.
  EXPECT_TRUE(boost::system::error_code(VX_ERROR_TIMEOUT) == ErrorKind::timeout);
}

// Each extension module that links the library holds copies of the category objects: a code made with one
// copy must be recognised by the functions of another.
TEST(ErrorKinds, CategoriesOfAnotherCopyAreTheSame) {
  // Boost compares categories by id if they have one, otherwise by address, so these second
  // objects are equal to the library's only through a fixed id.
  static const VxApiErrorCategory otherApi;
  static const ErrorKindCategory otherKind;
  const boost::system::error_code code(0x8014, otherApi);
  EXPECT_TRUE(isApiError(code));
  EXPECT_EQ(code, boost::system::error_code(VX_ERROR_DEVICE_NOT_VISIBLE));
  EXPECT_EQ(getKind(boost::system::error_code(5, otherKind)), ErrorKind::badRequest);
  EXPECT_TRUE(boost::system::error_code(0x800D, otherApi) == ErrorKind::timeout);
}

}  // namespace
}  // namespace oxmira
