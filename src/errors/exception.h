#pragma once
// The exception tree of the system. `Exception` carries a Boost.System error code (as a rule a
// result code of the "vx:api" category) and a message; thrown through `OXMIRA_THROW` or
// `throwWithLocation` it also records function, file, line and column of the throw and can be
// captured into an exception pointer and rethrown on another thread with its dynamic type.

#include <fmt/format.h>

#include <boost/exception/exception.hpp>
#include <boost/system/error_code.hpp>
#include <boost/throw_exception.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "errors/result_codes.h"

namespace oxmira {

// An error code together with a message.
template <class ErrorCode>
struct GenericErrorDescription {
  ErrorCode code;
  std::string message;
};

using ErrorDescription = GenericErrorDescription<boost::system::error_code>;

// Root of the system's own exceptions.
class Exception : public std::exception, public boost::exception {
 public:
  // Code 0x8000, message "VXException".
  Exception();
  // Code 0x8000; an empty message becomes the code's message.
  explicit Exception(std::string message);
  // The code; the message is "VXException with status code: <category>:<value>".
  explicit Exception(const boost::system::error_code& code);
  // The code; an empty message becomes the code's own message.
  Exception(const boost::system::error_code& code, std::string message);
  template <class E>
  requires boost::system::is_error_code_enum<E>::value Exception(E code, std::string message)
      : Exception(make_error_code(code), std::move(message)) {}
  // Code and message exactly as given; the message may stay empty.
  explicit Exception(ErrorDescription description);

  ~Exception() override;
  Exception(const Exception&) = default;
  Exception(Exception&&) = default;
  Exception& operator=(const Exception&) = default;
  Exception& operator=(Exception&&) = default;

  const char* what() const noexcept override;
  boost::system::error_code code() const noexcept { return description_.code; }
  const ErrorDescription& description() const noexcept { return description_; }

 private:
  ErrorDescription description_;
};

// Traits of the error-code type that the exception constructors rely on.
template <class ErrorCode>
struct ErrorCodeTraits;

template <>
struct ErrorCodeTraits<boost::system::error_code> {
  static boost::system::error_code successCode() noexcept { return {}; }
  static std::string defaultMessage(const boost::system::error_code& code) { return code.message(); }
  static Exception asException(ErrorDescription description) { return Exception(std::move(description)); }
};

namespace detail {
// The place of a call, captured through a default argument (works where <source_location>
// is missing, e.g. clang with older standard libraries).
struct SourceLocation {
  const char* file;
  const char* function;
  unsigned line;
  unsigned column;

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(
      std::source_location where = std::source_location::current()) noexcept {
    return {where.file_name(), where.function_name(), where.line(), where.column()};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return {file, function, line, column};
  }
#endif
  boost::source_location toBoost() const noexcept {
    return boost::source_location(file, line, function, column);
  }
};
}  // namespace detail

// Throws `exception` through Boost's throw with the caller's source location, so the
// throw site is recorded and the exception can travel in an exception pointer.
template <class E>
[[noreturn]] void throwWithLocation(
    E&& exception, const detail::SourceLocation& location = detail::SourceLocation::current()) {
  boost::throw_exception(std::forward<E>(exception), location.toBoost());
}

namespace detail {
// A format string that also captures the source location of the call it is written in.
template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> format;
  SourceLocation location;

  template <class S>
  consteval FormatWithLocation(const S& text, SourceLocation where = SourceLocation::current())
      : format(text), location(where) {}
};
}  // namespace detail

// Throws an `Exception` with `code` and a message formatted from `format` and `args`,
// recording the caller's source location.
template <class... Args>
[[noreturn]] void throwError(VXResult_enum code,
                             detail::FormatWithLocation<std::type_identity_t<Args>...> format,
                             Args&&... args) {
  throwWithLocation(Exception(code, fmt::format(format.format, std::forward<Args>(args)...)),
                    format.location);
}

// The error kind of an exception's code.
ErrorKind getKind(const Exception& exception) noexcept;

namespace special {
// The result code reported to outside callers: the exact code for a "vx:api" code,
// otherwise the code of its error kind (0, 0x801F, 0x800D or 0x8000).
VXResult_enum toApiCode(const boost::system::error_code& code) noexcept;
VXResult_enum toApiCode(const Exception& exception) noexcept;
}  // namespace special

}  // namespace oxmira

// Throws an exception object with the source location of this line.
#define OXMIRA_THROW(exception) ::boost::throw_exception((exception), BOOST_CURRENT_LOCATION)

namespace oxmira {

// Declares a member of the exception family with a fixed default message and result code.
// `Base` is the parent class; the constructor from a message keeps a non-empty text and falls
// back to the code's own message for an empty one.
#define OXMIRA_DECLARE_EXCEPTION(Name, Base, code)                                          \
  class Name : public Base {                                                                \
   public:                                                                                  \
    Name() : Base(ErrorDescription{make_error_code(code), #Name}) {}                        \
    explicit Name(std::string message) : Base(make_error_code(code), std::move(message)) {} \
  };

// Declares a family member that is only built from a message.
#define OXMIRA_DECLARE_MESSAGE_EXCEPTION(Name, Base, code)                                  \
  class Name : public Base {                                                                \
   public:                                                                                  \
    explicit Name(std::string message) : Base(make_error_code(code), std::move(message)) {} \
  };

// The base of the API and client exceptions.
class VXAPIException : public Exception {
 public:
  VXAPIException() : Exception(ErrorDescription{make_error_code(VX_ERROR_GENERAL), "VXAPIException"}) {}
  explicit VXAPIException(std::string message) : Exception(VX_ERROR_GENERAL, std::move(message)) {}
  VXAPIException(std::string message, const boost::system::error_code& code)
      : Exception(code, std::move(message)) {}

 protected:
  explicit VXAPIException(ErrorDescription description) : Exception(std::move(description)) {}
  VXAPIException(const boost::system::error_code& code, std::string message)
      : Exception(code, std::move(message)) {}
};

// Failures of input and output; also built from a status number of the failing layer.
class VXIOException : public Exception {
 public:
  VXIOException() : Exception(ErrorDescription{make_error_code(VX_ERROR_GENERAL), "VXIOException"}) {}
  explicit VXIOException(std::string message) : Exception(VX_ERROR_GENERAL, std::move(message)) {}
  VXIOException(std::string message, VXResult_enum code) : Exception(code, std::move(message)) {}
  // Message "VXIOException with status code: <status>", code 0x8000.
  explicit VXIOException(uint64_t status);

 protected:
  explicit VXIOException(ErrorDescription description) : Exception(std::move(description)) {}
  VXIOException(const boost::system::error_code& code, std::string message)
      : Exception(code, std::move(message)) {}
};

// Subclasses of VXIOException also take the status number of VXIOException.
#define OXMIRA_DECLARE_IO_EXCEPTION(Name, code)                                                      \
  class Name : public VXIOException {                                                                \
   public:                                                                                           \
    Name() : VXIOException(ErrorDescription{make_error_code(code), #Name}) {}                        \
    explicit Name(std::string message) : VXIOException(make_error_code(code), std::move(message)) {} \
    explicit Name(uint64_t status) : VXIOException(status) {}                                        \
  };

class VXDeviceException : public Exception {
 public:
  VXDeviceException() : Exception(ErrorDescription{make_error_code(VX_ERROR_GENERAL), "VXDeviceException"}) {}
  explicit VXDeviceException(std::string message) : Exception(VX_ERROR_GENERAL, std::move(message)) {}

 protected:
  explicit VXDeviceException(ErrorDescription description) : Exception(std::move(description)) {}
  VXDeviceException(const boost::system::error_code& code, std::string message)
      : Exception(code, std::move(message)) {}
};

OXMIRA_DECLARE_EXCEPTION(VXSocketException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_EXCEPTION(VXOverflowException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_EXCEPTION(VXUnderrunException, Exception, VX_ERROR_GENERAL)
// Carries the general code 0x8000, not the timeout code (VXIOTimeoutException does).
OXMIRA_DECLARE_EXCEPTION(VXTimeoutException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_MESSAGE_EXCEPTION(VXReadOnlyException, Exception, VX_ERROR_READONLY)
OXMIRA_DECLARE_MESSAGE_EXCEPTION(VXWriteOnlyException, Exception, VX_ERROR_WRITEONLY)
OXMIRA_DECLARE_EXCEPTION(VXNotFoundException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_MESSAGE_EXCEPTION(VXInvalidKeywordException, Exception, VX_WARNING_INVALID_KEYWORD)
OXMIRA_DECLARE_EXCEPTION(VXTypeMismatchException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_EXCEPTION(VXOutOfRangeException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_EXCEPTION(VXInterruptException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_EXCEPTION(VXInternalException, Exception, VX_ERROR_SERVER_INTERNAL)
OXMIRA_DECLARE_EXCEPTION(VXDeviceNotVisibleException, Exception, VX_ERROR_DEVICE_NOT_VISIBLE)
OXMIRA_DECLARE_EXCEPTION(VXDeviceNotFoundException, Exception, VX_ERROR_DEVICE_NOT_FOUND)
OXMIRA_DECLARE_EXCEPTION(VXDeviceInUseException, Exception, VX_ERROR_DEVICE_IN_USE)
OXMIRA_DECLARE_EXCEPTION(VXDeviceInterfaceException, Exception, VX_ERROR_DEVICE_INTERFACE)
OXMIRA_DECLARE_EXCEPTION(VXDeviceConnectionTimeoutException, Exception, VX_ERROR_DEVICE_CONNECTION_TIMEOUT)
OXMIRA_DECLARE_EXCEPTION(VXDeviceDifferentInterfaceException, Exception, VX_ERROR_DEVICE_DIFFERENT_INTERFACE)
OXMIRA_DECLARE_EXCEPTION(VXDeviceFWException, Exception, VX_ERROR_DEVICE_NEEDS_FW_UPGRADE)
OXMIRA_DECLARE_EXCEPTION(VXAWGCompilerException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_EXCEPTION(VXAWGOptimizerException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_EXCEPTION(VXVersionException, Exception, VX_ERROR_GENERAL)
OXMIRA_DECLARE_EXCEPTION(VXIllegalPathException, Exception, VX_ERROR_GENERAL)

OXMIRA_DECLARE_IO_EXCEPTION(VXIOInternalException, VX_ERROR_GENERAL)
OXMIRA_DECLARE_IO_EXCEPTION(VXIOTimeoutException, VX_ERROR_TIMEOUT)
OXMIRA_DECLARE_IO_EXCEPTION(VXIOSizeException, VX_ERROR_GENERAL)
OXMIRA_DECLARE_IO_EXCEPTION(VXIOProgramFailedException, VX_ERROR_GENERAL)
OXMIRA_DECLARE_IO_EXCEPTION(VXIOFileException, VX_ERROR_GENERAL)
OXMIRA_DECLARE_IO_EXCEPTION(VXIOConnectionResetException, VX_ERROR_GENERAL)

// A call on a connection that the client itself closed with 'disconnect()': a connection failure to its callers
// (the Python layer raises it as a ConnectionError, as it does the binary-message connection's refusal), though
// it carries the general code 0x8000.
OXMIRA_DECLARE_MESSAGE_EXCEPTION(VXAPIDisconnectedException, VXAPIException, VX_ERROR_GENERAL)

// A malformed bitstream; the message is "Illegal bitstream. " followed by the given text.
class VXBitstreamException : public VXIOException {
 public:
  VXBitstreamException()
      : VXIOException(ErrorDescription{make_error_code(VX_ERROR_GENERAL), "VXBitstreamException"}) {}
  explicit VXBitstreamException(const std::string& message)
      : VXIOException(make_error_code(VX_ERROR_GENERAL), "Illegal bitstream. " + message) {}
  explicit VXBitstreamException(uint64_t status) : VXIOException(status) {}
};

// Derives from VXDeviceException, not from VXIOException.
class VXDeviceConnectionRefusedException : public VXDeviceException {
 public:
  VXDeviceConnectionRefusedException()
      : VXDeviceException(
            ErrorDescription{make_error_code(VX_ERROR_GENERAL), "VXDeviceConnectionRefusedException"}) {}
  explicit VXDeviceConnectionRefusedException(std::string message)
      : VXDeviceException(make_error_code(VX_ERROR_GENERAL), std::move(message)) {}
};

#undef OXMIRA_DECLARE_EXCEPTION
#undef OXMIRA_DECLARE_MESSAGE_EXCEPTION
#undef OXMIRA_DECLARE_IO_EXCEPTION

}  // namespace oxmira
