/*
 * Composes the text of client exceptions while they are constructed and hands it, with the error
 * code, to the base exception. The constructors taking a result code turn it into an error code
 * and delegate to the one that calls formatMessage. That function reads one process-wide atomic
 * format when the caller gives none, so a later change of the format leaves existing exceptions as
 * they are. The static factories only build the sentence for a path or keyword.
 */
#include "errors/client_exceptions.h"

#include <fmt/format.h>

namespace oxmira {

std::atomic<ClientException::MessageFormat> ClientException::defaultFormat{
    MessageFormat::classNameWithStatus};

ClientException::ClientException(const std::string& name, VXResult_enum code,
                                 std::optional<MessageFormat> format)
    : ClientException(name, make_error_code(code), std::string(), format) {}

ClientException::ClientException(const std::string& name, VXResult_enum code, const std::string& message,
                                 std::optional<MessageFormat> format)
    : ClientException(name, make_error_code(code), message, format) {}

ClientException::ClientException(const std::string& name, const boost::system::error_code& code,
                                 const std::string& message, std::optional<MessageFormat> format)
    : VXAPIException(code, formatMessage(name, code, message, format)),
      descriptionText_(message.empty() ? code.message() : message) {}

std::string ClientException::formatMessage(const std::string& name, const boost::system::error_code& code,
                                           const std::string& message, std::optional<MessageFormat> format) {
  const MessageFormat chosen = format ? *format : defaultFormat.load(std::memory_order_seq_cst);
  // An empty message is returned empty here; the base constructor then replaces it with the code's
  // own text, so what() still shows a description.
  if (chosen == MessageFormat::messageOnly) return message;
  const std::string description = message.empty() ? code.message() : message;
  if (chosen == MessageFormat::descriptionWithCode)
    return fmt::format("{} [{}]", description, code.to_string());
  // The value is printed in decimal: 0x8000 appears as 32768.
  return fmt::format("{} with status code: {} - {}", name, code.value(), description);
}

void ClientException::setMessageFormat(MessageFormat format) noexcept {
  defaultFormat.exchange(format, std::memory_order_seq_cst);
}

ClientException::MessageFormat ClientException::messageFormat() noexcept {
  return defaultFormat.load();
}

// The base is initialized first, so its text is formatted from `answer` before the member
// initializer moves the string away.
ApiNotADataServerException::ApiNotADataServerException(std::string answer)
    : ApiConnectionException(fmt::format("The peer answered '{}' instead of a data server's hello.", answer)),
      answer_(std::move(answer)) {}

ApiNotFoundException ApiNotFoundException::defaultMessage(const TypedValue<std::string, PathTag>& path) {
  return ApiNotFoundException(fmt::format("Could not find any node that matches path \"{}\"", path));
}

ApiInvalidKeywordException ApiInvalidKeywordException::defaultMessage(const std::string& keyword) {
  return ApiInvalidKeywordException(fmt::format("Keyword \"{}\" could not be resolved", keyword));
}

ApiTypeMismatchException ApiTypeMismatchException::defaultMessage(
    const TypedValue<std::string, PathTag>& path) {
  return ApiTypeMismatchException(fmt::format("Path \"{}\" does not support values of the given type", path));
}

}  // namespace oxmira
