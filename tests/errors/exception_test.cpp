/*
 * Pins the text, code and kind of the base Exception and its VX family, how they are caught by
 * base class, what location a throw records and which API code special::toApiCode() yields. What a
 * constructor call leaves out is filled in: a missing text by the class name or the code's
 * description, a missing code by the default of the class.
 */
#include "errors/exception.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/system/errc.hpp>

namespace oxmira {
namespace {

template <class E>
void expectException(const E& e, const char* message, uint32_t code) {
  EXPECT_STREQ(e.what(), message);
  EXPECT_EQ(e.code().value(), static_cast<int>(code));
  // The number alone is not enough, as another category could use the same value; this ties it to
  // the API category.
  EXPECT_TRUE(isApiError(e.code()));
}

TEST(Exception, Constructors) {
  expectException(Exception(), "VXException", 0x8000);
  expectException(Exception(""), "Error (general)", 0x8000);
  expectException(Exception("boom"), "boom", 0x8000);
  expectException(Exception(VX_ERROR_SAMPLE_LOSS, ""), "Unknown error code", 0x8021);
  expectException(Exception(VX_ERROR_TIMEOUT), "VXException with status code: vx:api:32781", 0x800D);
  // An ErrorDescription is taken as it is: its empty text stays empty, while in the code-and-text
  // form above it is replaced by the code's description.
  const Exception fromDescription(ErrorDescription{make_error_code(VX_ERROR_FILE), ""});
  EXPECT_STREQ(fromDescription.what(), "");
  EXPECT_EQ(fromDescription.description().code.value(), 0x8011);
}

TEST(Exception, FamilyDefaultsAndCodes) {
  expectException(VXReadOnlyException(""), "Attempt to set a read-only node", 0x8013);
  expectException(VXWriteOnlyException("w"), "w", 0x8020);
  expectException(VXInvalidKeywordException(""), "Keyword could not be resolved", 0x4005);
  expectException(VXInternalException(), "VXInternalException", 0x800F);
  expectException(VXTimeoutException(), "VXTimeoutException", 0x8000);
  expectException(VXIOTimeoutException(), "VXIOTimeoutException", 0x800D);
  // The uint64_t selects a numeric constructor. The 7 appears in the text, under the VXIOException
  // name, while the code is the general 0x8000 and not 0x800D.
  expectException(VXIOTimeoutException(uint64_t{7}), "VXIOException with status code: 7", 0x8000);
  expectException(VXIOTimeoutException("late"), "late", 0x800D);
  expectException(VXBitstreamException("bad header"), "Illegal bitstream. bad header", 0x8000);
  expectException(VXDeviceFWException(), "VXDeviceFWException", 0x8019);
  expectException(VXDeviceNotFoundException(""), "Device not found", 0x801B);
  expectException(VXIOException("x", VX_ERROR_FILE), "x", 0x8011);
  expectException(VXAPIException("y", make_error_code(VX_ERROR_CONNECTION)), "y", 0x800C);
  expectException(VXDeviceConnectionRefusedException(), "VXDeviceConnectionRefusedException", 0x8000);
  EXPECT_EQ(getKind(VXInternalException()), ErrorKind::internal);
  EXPECT_EQ(getKind(VXTimeoutException()), ErrorKind::unknown);
}

TEST(Exception, HierarchyCatches) {
  EXPECT_THROW(throwWithLocation(VXIOConnectionResetException()), VXIOException);
  EXPECT_THROW(throwWithLocation(VXIOConnectionResetException()), Exception);
  EXPECT_THROW(throwWithLocation(VXDeviceConnectionRefusedException()), VXDeviceException);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_FALSE((std::is_base_of_v<VXIOException, VXDeviceConnectionRefusedException>));
}

TEST(Exception, ThrowRecordsLocationAndSurvivesExceptionPointer) {
  std::exception_ptr captured;
  // Keep throwError() exactly two lines below, as the recorded line is compared with this sum.
  const int line = __LINE__ + 2;
  try {
    throwError(VX_ERROR_LENGTH, "too long: {}", 42);
  } catch (...) {
    captured = std::current_exception();
  }
  try {
    std::rethrow_exception(captured);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "too long: 42");
    EXPECT_EQ(e.code().value(), 0x8010);
    // An assertion that stops the test on null, because the next line dereferences the same
    // lookup.
    ASSERT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<boost::throw_line>(e), line);
    const std::string file = *boost::get_error_info<boost::throw_file>(e);
    EXPECT_NE(file.find("exception_test.cpp"), std::string::npos);
  }
}

TEST(Exception, SpecialToApiCode) {
  EXPECT_EQ(special::toApiCode(Exception(VX_ERROR_SAMPLE_LOSS, "")), 0x8021u);
  EXPECT_EQ(special::toApiCode(VXTimeoutException()), 0x8000u);
  EXPECT_EQ(special::toApiCode(VXIOTimeoutException()), 0x800Du);
  // Codes outside the API category are mapped, not passed through: value 5 of this category gives
  // 0x801F, 9 gives 0x800D, and connection_refused falls to the general 0x8000.
  EXPECT_EQ(special::toApiCode(Exception(boost::system::error_code(5, singleErrorKindCategory), "")),
            0x801Fu);
  EXPECT_EQ(special::toApiCode(Exception(make_error_code(boost::system::errc::connection_refused), "")),
            0x8000u);
  EXPECT_EQ(special::toApiCode(boost::system::error_code(9, singleErrorKindCategory)), 0x800Du);
}

}  // namespace
}  // namespace oxmira
