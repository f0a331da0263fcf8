#pragma once
// Exceptions that the connection layers, the client session and the module framework throw
// towards the caller of the API. Each carries a fixed result code and a class name, and its
// message is composed in one of three process-wide formats (see ClientException::MessageFormat).

#include <atomic>
#include <optional>
#include <string>

#include "errors/exception.h"
#include "utils/typed_value.h"

namespace oxmira {

class ClientException : public VXAPIException {
 public:
  enum class MessageFormat : uint32_t {
    // The message alone.
    messageOnly = 0,
    // "<description> [<category>:<value>]".
    descriptionWithCode = 1,
    // "<class name> with status code: <value> - <description>".
    classNameWithStatus = 2,
  };

  ClientException(const std::string& name, VXResult_enum code, std::optional<MessageFormat> format);
  ClientException(const std::string& name, VXResult_enum code, const std::string& message,
                  std::optional<MessageFormat> format);
  ClientException(const std::string& name, const boost::system::error_code& code, const std::string& message,
                  std::optional<MessageFormat> format);

  // The composed message; the description is `message`, or the code's message when it is empty.
  static std::string formatMessage(const std::string& name, const boost::system::error_code& code,
                                   const std::string& message, std::optional<MessageFormat> format);
  // The description alone, whatever the format: for a message that quotes this one within its own.
  const std::string& descriptionText() const noexcept { return descriptionText_; }
  // Format of exceptions built afterwards without a format of their own.
  static void setMessageFormat(MessageFormat format) noexcept;
  static MessageFormat messageFormat() noexcept;

 private:
  static std::atomic<MessageFormat> defaultFormat;
  std::string descriptionText_;
};

// Declares a client exception with its class name text and code.
#define OXMIRA_CLIENT_EXCEPTION_BODY(Name, text, code) \
 public:                                               \
  static constexpr const char* className = text;       \
  static constexpr VXResult_enum resultCode = code;    \
  explicit Name(const std::string& message) : ClientException(className, code, message, std::nullopt) {}

class ApiNotFoundException : public ClientException {
  OXMIRA_CLIENT_EXCEPTION_BODY(ApiNotFoundException, "VXAPINotFoundException", VX_WARNING_NOTFOUND)
  ApiNotFoundException() : ClientException(className, resultCode, std::nullopt) {}
  static ApiNotFoundException defaultMessage(const TypedValue<std::string, PathTag>& path);
};

class ApiInvalidKeywordException : public ClientException {
  OXMIRA_CLIENT_EXCEPTION_BODY(ApiInvalidKeywordException, "VXAPIInvalidKeywordException",
                               VX_WARNING_INVALID_KEYWORD)
  static ApiInvalidKeywordException defaultMessage(const std::string& keyword);
};

class ApiTypeMismatchException : public ClientException {
  OXMIRA_CLIENT_EXCEPTION_BODY(ApiTypeMismatchException, "VXAPITypeMismatchException", VX_ERROR_NOT_SUPPORTED)
  static ApiTypeMismatchException defaultMessage(const TypedValue<std::string, PathTag>& path);
};

class ApiTimeoutException : public ClientException {
 public:
  static constexpr const char* className = "VXAPITimeoutException";
  ApiTimeoutException() : ClientException(className, VX_ERROR_TIMEOUT, std::nullopt) {}
  // The code's text ("Command timed out") followed by `detail`.
  static ApiTimeoutException withDetail(const std::string& detail) {
    return ApiTimeoutException(make_error_code(VX_ERROR_TIMEOUT).message() + ". " + detail);
  }

 private:
  explicit ApiTimeoutException(const std::string& message)
      : ClientException(className, VX_ERROR_TIMEOUT, message, std::nullopt) {}
};

class ApiInternalException : public ClientException {
  OXMIRA_CLIENT_EXCEPTION_BODY(ApiInternalException, "VXAPIInternalException", VX_ERROR_SERVER_INTERNAL)
  ApiInternalException() : ClientException(className, resultCode, std::nullopt) {}
};

class ApiLengthException : public ClientException {
  OXMIRA_CLIENT_EXCEPTION_BODY(ApiLengthException, "VXAPILengthException", VX_ERROR_LENGTH)
  ApiLengthException() : ClientException(className, resultCode, std::nullopt) {}
};

// An error result reported by the server; any result code, and the caller's format.
class ApiServerException : public ClientException {
 public:
  static constexpr const char* className = "VXAPIServerException";
  explicit ApiServerException(VXResult_enum code, std::optional<MessageFormat> format = std::nullopt)
      : ClientException(className, code, format) {}
  ApiServerException(VXResult_enum code, const std::string& message,
                     std::optional<MessageFormat> format = std::nullopt)
      : ClientException(className, code, message, format) {}
};

class ApiConnectionException : public ClientException {
  OXMIRA_CLIENT_EXCEPTION_BODY(ApiConnectionException, "VXAPIConnectionException", VX_ERROR_CONNECTION)
  ApiConnectionException() : ClientException(className, resultCode, std::nullopt) {}
};

// A peer that answered the connect with something no data server sends first (an HTTP status line, an SSH
// banner): the port belongs to another service, so no other protocol is tried on it. A connection error like any
// other to its callers; `answer` is what came back, as text.
class ApiNotADataServerException : public ApiConnectionException {
 public:
  explicit ApiNotADataServerException(std::string answer);
  const std::string& answer() const noexcept { return answer_; }

 private:
  std::string answer_;
};

// A host name that no address was found for: no other protocol is tried on it. A connection error like any other
// to its callers.
class ApiUnknownHostException : public ApiConnectionException {
 public:
  explicit ApiUnknownHostException(const std::string& message) : ApiConnectionException(message) {}
};

class ApiLevelException : public ClientException {
 public:
  static constexpr const char* className = "VXAPILevelException";
  ApiLevelException() : ClientException(className, VX_ERROR_CONNECTION, std::nullopt) {}
};

class ApiVersionMismatchException : public ClientException {
  OXMIRA_CLIENT_EXCEPTION_BODY(ApiVersionMismatchException, "VXAPIVersionMismatchException",
                               VX_ERROR_CONNECTION)
};

class ApiCommandException : public ClientException {
 public:
  static constexpr const char* className = "VXAPICommandException";
  ApiCommandException() : ClientException(className, VX_ERROR_COMMAND, std::nullopt) {}
};

// Samples missing in streamed node data; 0x8021 has no message of its own.
class ApiSampleLossException : public ClientException {
  OXMIRA_CLIENT_EXCEPTION_BODY(ApiSampleLossException, "VXAPISampleLossException", VX_ERROR_SAMPLE_LOSS)
};

#undef OXMIRA_CLIENT_EXCEPTION_BODY

}  // namespace oxmira
