/*
 * Checks how errors travel as values: a caught exception is stored in ExceptionOr, converted
 * between result types, rethrown by unwrap() or turned into an Exception by toException(). The
 * tests follow its type, code and message through these steps, then cover ownCopy(), the kj error
 * category and the diagnostic text. Captures are made inside a handler, because
 * std::current_exception() sees an exception only while it is being handled.
 */
#include "errors/exception_or.h"

#include <gtest/gtest.h>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/client_exceptions.h"
#include "errors/exception_utils.h"
#include "utils/build_folders.h"

namespace oxmira {
namespace {

TEST(ExceptionOr, SuccessValues) {
  EXPECT_NO_THROW(ExceptionOr<void>().unwrap());
  EXPECT_NO_THROW(ok().unwrap());
  EXPECT_FALSE(ok().ignoreResult().hasException());
  ExceptionOr<std::string> text(std::string("abc"));
  // The first unwrap() must leave the value in place, since the second call on the same object, as
  // an rvalue, expects it again.
  EXPECT_EQ(text.unwrap(), "abc");
  EXPECT_EQ(std::move(text).unwrap(), "abc");
  EXPECT_FALSE(ExceptionOr<double>(1.5).ignoreResult().hasException());
  const ExceptionOr<void> copy = ok();
  EXPECT_TRUE(copy.hasValue());
}

TEST(ExceptionOr, WrapCurrentExceptionOutsideAHandler) {
  // No handler is active here, so there is nothing to capture; the result still holds an error,
  // with the general code 0x8000, rather than passing for success.
  const auto result = wrapCurrentException();
  ASSERT_TRUE(result.hasException());
  try {
    result.unwrap();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Attempting to capture an exception, but no exception is active.");
    EXPECT_EQ(e.code().value(), 0x8000);
  }
}

TEST(ExceptionOr, KeepsDynamicTypeAcrossConversions) {
  ExceptionOr<void> captured;
  try {
    throwWithLocation(VXIOTimeoutException("slow"));
  } catch (...) {
    captured = wrapCurrentException();
  }
  EXPECT_THROW(captured.unwrap(), VXIOException);
  // Converting between result types passes the stored exception on, so the derived type can still
  // be caught although the value type changed from void to a vector.
  const ExceptionOr<std::vector<std::string>> list(captured);
  EXPECT_THROW(list.unwrap(), VXIOTimeoutException);
  const ExceptionOr<double> number(captured.exception());
  EXPECT_EQ(number.ignoreResult().exception(), captured.exception());
  EXPECT_THROW(wrapException(ApiConnectionException("x")).unwrap(), ApiConnectionException);
  // A successful void result holds neither an exception to pass on nor an int to return, so this
  // conversion throws.
  EXPECT_THROW((void)ExceptionOr<int>{ok()}, std::bad_variant_access);
}

TEST(ExceptionOr, RunCatchingExceptions) {
  EXPECT_EQ(runCatchingExceptions([] { return 7; }).unwrap(), 7);
  EXPECT_TRUE(runCatchingExceptions([] {}).hasValue());
  // The lambda needs its explicit int return type because a body that only throws would deduce
  // void. The std::out_of_range comes back out of unwrap() unconverted.
  EXPECT_THROW(runCatchingExceptions([]() -> int { throw std::out_of_range("r"); }).unwrap(),
               std::out_of_range);
}

TEST(ToException, MapsEveryOrigin) {
  const auto of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return toException(std::current_exception());
    }
    // Reached only if the thrower returns normally; its text, "VXException", then fails the
    // message checks below.
    return Exception();
  };
  const Exception io = of([] { throwWithLocation(VXIOTimeoutException("late")); });
  EXPECT_STREQ(io.what(), "late");
  EXPECT_EQ(io.code().value(), 0x800D);

  const Exception kjEx =
      of([] { throw kj::Exception(kj::Exception::Type::DISCONNECTED, "f.c++", 1, kj::str("gone")); });
  EXPECT_STREQ(kjEx.what(), "Unexpected exception occurred: gone");
  EXPECT_STREQ(kjEx.code().category().name(), "kj");
  // The kj type number is kept as the code value: DISCONNECTED is 2, which maps to unavailable.
  EXPECT_EQ(kjEx.code().value(), 2);
  EXPECT_EQ(getKind(kjEx), ErrorKind::unavailable);
  const Exception kjEmpty = of([] { throw kj::Exception(kj::Exception::Type::FAILED, "f.c++", 1); });
  EXPECT_STREQ(kjEmpty.what(), "Unexpected exception occurred: ");

  // A variable named std does not hide the namespace, because lookup of a name before :: ignores
  // variables.
  const Exception std = of([] { throw std::runtime_error("boom"); });
  EXPECT_STREQ(std.what(), "std::exception occurred: boom");
  EXPECT_EQ(std.code().value(), 0x8000);
  const Exception other = of([] { throw 42; });
  EXPECT_STREQ(other.what(), "Unexpected exception occurred.");
}

// The object an exception_ptr holds, to tell a copy from the original.
const void* heldObject(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    // Caught by reference, so this is the address of the exception and not of a local copy. The
    // caller must pass a non-null pointer to something derived from std::exception.
    return &e;
  }
}

TEST(OwnCopy, CopiesAThrownErrorOfItsClassAndKeepsWhatItCannotCopy) {
  std::exception_ptr thrown;
  try {
    throwWithLocation(VXIOConnectionResetException("reset"));
  } catch (...) {
    thrown = std::current_exception();
  }
  const std::exception_ptr made = sharedError(ApiConnectionException("gone"));
  for (const std::exception_ptr& original : {thrown, made}) {
    const std::exception_ptr copy = ownCopy(original);
    ASSERT_TRUE(copy);
    EXPECT_NE(heldObject(copy), heldObject(original)) << "a copy of its own";
    EXPECT_EQ(toException(copy).code(), toException(original).code());
    EXPECT_STREQ(toException(copy).what(), toException(original).what());
  }
  // Rethrowing shows that the copy has the concrete class, which the code and text compared above
  // would not reveal.
  EXPECT_THROW(std::rethrow_exception(ownCopy(thrown)), VXIOConnectionResetException);
  EXPECT_THROW(std::rethrow_exception(ownCopy(made)), ApiConnectionException);
  // One that cannot be copied is handed back as it is; none stays none.
  const std::exception_ptr plain = std::make_exception_ptr(std::runtime_error("plain"));
  EXPECT_EQ(heldObject(ownCopy(plain)), heldObject(plain));
  EXPECT_FALSE(ownCopy(nullptr));
}

TEST(KjErrorCategory, MessagesAndKinds) {
  EXPECT_EQ(singleKjErrorCategory.message(7), "Unknown");
  EXPECT_EQ(singleKjErrorCategory.message(1), "Overloaded");
  EXPECT_EQ(getKind(boost::system::error_code(9, singleKjErrorCategory)), ErrorKind::unknown);
  EXPECT_EQ(getKind(kj::make_error_code(kj::Exception::Type::OVERLOADED)), ErrorKind::overwhelmed);
  EXPECT_EQ(getKind(kj::make_error_code(kj::Exception::Type::UNIMPLEMENTED)), ErrorKind::unimplemented);
  EXPECT_EQ(getKind(kj::make_error_code(kj::Exception::Type::FAILED)), ErrorKind::internal);
}

TEST(DiagnosticInfo, DescribesExceptions) {
  EXPECT_EQ(diagnosticInfo(Exception("plain")), "Exception: plain");
  EXPECT_EQ(diagnosticInfo(std::exception_ptr()), "");
  EXPECT_EQ(extractMessage(std::exception_ptr()), "");
  std::exception_ptr thrown;
  // The throw must stay exactly two lines below this one, because the expected location is
  // computed from here.
  const int line = __LINE__ + 2;
  try {
    throwWithLocation(VXIOFileException("disk"));
  } catch (...) {
    thrown = std::current_exception();
  }
  // The source root of the build is stripped, whatever its length.
  EXPECT_EQ(diagnosticInfo(thrown),
            "Exception: disk\nSource: tests/errors/exception_or_test.cpp:" + std::to_string(line));
  EXPECT_EQ(extractMessage(thrown), "disk");
  // kj::Exception does not derive from std::exception, so its message is not found and the result
  // is empty.
  EXPECT_EQ(extractMessage(std::make_exception_ptr(kj::Exception(kj::Exception::Type::FAILED, "f", 1))), "");
  EXPECT_EQ(extractMessage(std::make_exception_ptr(std::logic_error("l"))), "l");
  EXPECT_EQ(diagnosticInfo(std::make_exception_ptr(3)), "");
}

TEST(DiagnosticInfo, StripsTheSourceRootOfAbsoluteNames) {
  Exception e("located");
  const std::string absolute = std::string(sourceRootFolder()) + "src/utils/x.cpp";
  // throw_file stores the char pointer, not a copy of the text, so absolute must outlive the
  // diagnosticInfo() call.
  e << boost::throw_file(absolute.c_str()) << boost::throw_line(12);
  EXPECT_EQ(diagnosticInfo(e), "Exception: located\nSource: src/utils/x.cpp:12");
  Exception elsewhere("other");
  elsewhere << boost::throw_file("/elsewhere/y.cpp") << boost::throw_line(3);
  EXPECT_EQ(diagnosticInfo(elsewhere), "Exception: other\nSource: /elsewhere/y.cpp:3");
}

TEST(DiagnosticInfo, FollowsNestedExceptions) {
  Exception outer("outer");
  // The nested exception takes over the report: the text of outer is dropped, and with no location
  // recorded there is no Source line.
  outer << boost::errinfo_nested_exception(boost::copy_exception(std::runtime_error("inner")));
  EXPECT_EQ(diagnosticInfo(outer), "Exception: inner");
}

}  // namespace
}  // namespace oxmira
