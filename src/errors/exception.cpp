/*
 * Builds the code and message pair that an Exception holds, and reduces an error code to the
 * result code for outside callers. Constructors taking a message pass it on to messageOrDefault,
 * while the one taking an ErrorDescription stores it unchanged.
 */
#include "errors/exception.h"

namespace oxmira {
namespace {

std::string messageOrDefault(const boost::system::error_code& code, std::string message) {
  if (message.empty()) return ErrorCodeTraits<boost::system::error_code>::defaultMessage(code);
  return message;
}

}  // namespace

Exception::Exception() : description_{make_error_code(VX_ERROR_GENERAL), "VXException"} {}

Exception::Exception(std::string message)
    : Exception(make_error_code(VX_ERROR_GENERAL), std::move(message)) {}

Exception::Exception(const boost::system::error_code& code)
    : description_{code, "VXException with status code: " + code.to_string()} {}

Exception::Exception(const boost::system::error_code& code, std::string message)
    : description_{code, messageOrDefault(code, std::move(message))} {}

Exception::Exception(ErrorDescription description) : description_(std::move(description)) {}

Exception::~Exception() = default;

// The pointer refers to the stored string, so it must not be used after this exception is
// destroyed or assigned to.
const char* Exception::what() const noexcept {
  return description_.message.c_str();
}

// The status appears only in the text; code() stays the general one.
VXIOException::VXIOException(uint64_t status)
    : Exception(VX_ERROR_GENERAL, "VXIOException with status code: " + std::to_string(status)) {}

ErrorKind getKind(const Exception& exception) noexcept {
  return getKind(exception.code());
}

namespace special {

VXResult_enum toApiCode(const boost::system::error_code& code) noexcept {
  // Returned directly, because going through the error kind would merge distinct API codes.
  if (isApiError(code)) return static_cast<VXResult_enum>(static_cast<uint32_t>(code.value()));
  return oxmira::toApiCode(getKind(code));
}

VXResult_enum toApiCode(const Exception& exception) noexcept {
  return toApiCode(exception.code());
}

}  // namespace special
}  // namespace oxmira
