#include "io/protocol/session/capnp/client/server_error.h"

#include <string>

#include "errors/client_exceptions.h"
#include "logging/log_record.h"

namespace oxmira {

namespace {
constexpr const char* kNonConformantAnswer = "Received non-conformant response from server.";
}  // namespace

void rethrowServerError(oxmira_capnp::Error::Reader error) {
  const uint32_t code = error.getCode();
  std::string message = error.getMessage();
  if (code == VX_WARNING_NOTFOUND) {
    throwWithLocation(ApiNotFoundException(message));
  }
  const auto reported = code == 0 ? VX_ERROR_GENERAL : static_cast<VXResult_enum>(code);
  throwWithLocation(ApiServerException(reported, message, std::nullopt));
}

ApiInternalException emptyResponseException() {
  logging::detail::LogRecord(logging::Severity::warning)
      << "Server returned an empty response, which is not allowed";
  return ApiInternalException(kNonConformantAnswer);
}

void throwEmptyResponse() {
  throwWithLocation(emptyResponseException());
}

namespace detail {
void throwMalformedAnswer(const kj::Exception& failure) {
  throwWithLocation(
      ApiInternalException(std::string(kNonConformantAnswer) + " " + failure.getDescription().cStr()));
}
}  // namespace detail

}  // namespace oxmira
