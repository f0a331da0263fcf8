/*
 * Captured exceptions are examined here by rethrowing them and letting ordered catch clauses pick
 * the type, and the result is text, an `Exception` or a copy that other threads may hold. Clause
 * order carries meaning, because one exception can match several clauses and the first match wins.
 * The kj category maps kj type numbers to error kinds, and toException uses it so that a kj
 * failure keeps its type as a code.
 */
#include "errors/exception_utils.h"

#include <memory>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <string_view>

#include "logging/log_record.h"
#include "utils/build_folders.h"
#include "utils/file_names.h"

namespace kj {
// Type 2, for example, gives a code whose message is "Disconnected" and whose default condition is
// ErrorKind::unavailable.
boost::system::error_code make_error_code(kj::Exception::Type type) noexcept {
  return {static_cast<int>(type), oxmira::singleKjErrorCategory};
}
}  // namespace kj

namespace oxmira {
namespace {

// Nested exceptions are followed at most this many steps when describing an exception.
constexpr int kMaxNestingSteps = 512;

// Only a leading root is cut: with root "/a/b/", "/a/b/c/d.cpp" becomes "c/d.cpp", while a file
// outside the root keeps its whole canonical path.
std::string sourceBelowRoot(const char* file) {
  std::string canonical = makeCanonicalSourceFileName(file);
  const std::string_view root = sourceRootFolder();
  if (canonical.starts_with(root)) canonical.erase(0, root.size());
  return canonical;
}

// The two overloads let the templates below take a std or a boost pointer, since nested exceptions
// are stored as boost::exception_ptr.
[[noreturn]] void rethrowAny(const std::exception_ptr& p) {
  std::rethrow_exception(p);
}
[[noreturn]] void rethrowAny(const boost::exception_ptr& p) {
  boost::rethrow_exception(p);
}

template <class Ptr>
std::string describeOne(const Ptr& exception) {
  try {
    rethrowAny(exception);
  } catch (const Exception& e) {
    std::string text = std::string("Exception: ") + e.what();
    const char* const* file = boost::get_error_info<boost::throw_file>(e);
    const int* line = boost::get_error_info<boost::throw_line>(e);
    if (file != nullptr && *file != nullptr && line != nullptr && *line != -1) {
      text += "\nSource: " + sourceBelowRoot(*file) + ":" + std::to_string(*line);
    }
    return text;
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: <unknown exception type>";
  }
}

// Recurses to the innermost nested exception and describes that one alone: if A nests B and B
// nests C, only C's text is returned. The depth limit ends the walk on very long chains, where the
// exception reached last is described.
template <class Ptr>
std::string describeNested(const Ptr& exception, int depth) {
  try {
    rethrowAny(exception);
  } catch (const boost::exception& e) {
    const auto* nested = boost::get_error_info<boost::errinfo_nested_exception>(e);
    if (nested != nullptr && *nested != boost::exception_ptr() && depth < kMaxNestingSteps)
      return describeNested(*nested, depth + 1);
  } catch (...) {
  }
  return describeOne(exception);
}

}  // namespace

// Constant initialisation has the category ready before any static initialiser runs, so codes can
// be made that early.
constinit const KjErrorCategory singleKjErrorCategory;

const char* KjErrorCategory::name() const noexcept {
  return "kj";
}

boost::system::error_condition KjErrorCategory::default_error_condition(int value) const noexcept {
  switch (value) {
    case 0:
      return make_error_condition(ErrorKind::internal);
    case 1:
      return make_error_condition(ErrorKind::overwhelmed);
    case 2:
      return make_error_condition(ErrorKind::unavailable);
    case 3:
      return make_error_condition(ErrorKind::unimplemented);
    default:
      return make_error_condition(ErrorKind::unknown);
  }
}

std::string KjErrorCategory::message(int value) const {
  switch (value) {
    case 0:
      return "Failed";
    case 1:
      return "Overloaded";
    case 2:
      return "Disconnected";
    case 3:
      return "Unimplemented";
    default:
      return "Unknown";
  }
}

// The text is built here because what() is noexcept and hands out a pointer, which must stay valid
// as long as the exception does.
ThreadNeutralKjException::ThreadNeutralKjException(const kj::Exception& original)
    : kj::Exception(original), m_what(kj::str(original).cStr()) {}

std::exception_ptr threadNeutral(std::exception_ptr exception) noexcept {
  if (!exception) return exception;
  try {
    std::rethrow_exception(exception);
  } catch (const ThreadNeutralKjException&) {
    return exception;
  } catch (const kj::Exception& e) {
    try {
      return std::make_exception_ptr(ThreadNeutralKjException(e));
    } catch (...) {
      return exception;  // no memory for the copy: the original is all there is
    }
  } catch (...) {
    return exception;
  }
}

// Rethrowing the clone throws a further copy, and the current exception inside that inner handler
// is this new one, not `exception`. The clone itself is freed on return.
std::exception_ptr ownCopy(const std::exception_ptr& exception) noexcept {
  if (!exception) return exception;
  try {
    std::rethrow_exception(exception);
  } catch (const boost::exception_detail::clone_base& original) {
    std::unique_ptr<const boost::exception_detail::clone_base> copy;
    try {
      copy.reset(original.clone());
    } catch (...) {
      return exception;
    }
    try {
      copy->rethrow();
    } catch (...) {
      return std::current_exception();
    }
  } catch (...) {
  }
  // Reached when the exception has no clone_base part and so cannot be cloned.
  return threadNeutral(exception);
}

ExceptionOr<void> wrapCurrentException() {
  // An empty pointer must not reach ExceptionOr, whose exception constructor requires a non-null
  // one.
  if (auto current = std::current_exception()) return ExceptionOr<void>(std::move(current));
  return wrapException(Exception("Attempting to capture an exception, but no exception is active."));
}

Exception toException(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    return e;
  } catch (const kj::Exception& e) {
    return Exception(kj::make_error_code(e.getType()),
                     std::string("Unexpected exception occurred: ") + e.getDescription().cStr());
  } catch (const std::exception& e) {
    return Exception(std::string("std::exception occurred: ") + e.what());
  } catch (...) {
    return Exception("Unexpected exception occurred.");
  }
}

std::string diagnosticInfo(const Exception& exception) noexcept {
  try {
    return describeNested(std::make_exception_ptr(exception), 0);
  } catch (...) {
    return {};
  }
}

// Only an `Exception` has its nested chain followed; the other types are described as they are.
// Null is answered first because rethrowing a null pointer is undefined.
std::string diagnosticInfo(const std::exception_ptr& exception) noexcept {
  if (!exception) return {};
  try {
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    return diagnosticInfo(e);
  } catch (const kj::Exception& e) {
    // Clauses beside a handler do not cover what the handler throws, so this inner try keeps a
    // failed allocation from leaving a noexcept function.
    try {
      return kj::str(e).cStr();
    } catch (...) {
      return {};
    }
  } catch (const boost::exception& e) {
    try {
      return boost::diagnostic_information(e, true);
    } catch (...) {
      return {};
    }
  } catch (const std::exception& e) {
    try {
      return boost::diagnostic_information(e, true);
    } catch (...) {
      return {};
    }
  } catch (...) {
    return {};
  }
}

// Outside a handler the current exception is null, which gives an empty string.
std::string currentExceptionDiagnosticInfo() noexcept {
  return diagnosticInfo(std::current_exception());
}

// Shorter than diagnosticInfo for two types: an `Exception` gives what() without its source line,
// and a kj exception gives only its description.
std::string extractMessage(const std::exception_ptr& exception) noexcept {
  if (!exception) return {};
  try {
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    return e.what();
  } catch (const kj::Exception& e) {
    try {
      return e.getDescription().cStr();
    } catch (...) {
      return {};
    }
  } catch (const boost::exception& e) {
    try {
      return boost::diagnostic_information(e, true);
    } catch (...) {
      return {};
    }
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

std::string extractCurrentExceptionMessage() noexcept {
  return extractMessage(std::current_exception());
}

namespace detail {
void logMessage(const std::string& text) {
  logging::detail::LogRecord(logging::Severity::debug) << text;
}
}  // namespace detail

}  // namespace oxmira
