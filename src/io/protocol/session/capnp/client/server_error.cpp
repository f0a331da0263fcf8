#include "io/protocol/session/capnp/client/server_error.h"

#include <string>

#include "errors/client_exceptions.h"
#include "logging/log_record.h"

namespace oxmira {

namespace {
constexpr const char* kNonConformantAnswer = "Received non-conformant response from server.";
}  // namespace

void rethrowServerError(oxmira_capnp::Error::Reader error) {
  if (error.getCode() == VX_WARNING_NOTFOUND) {
    if (error.getMessage().size() == 0) {
      throwWithLocation(UnnamedNotFoundException());
    }
    throwWithLocation(ApiNotFoundException(std::string(error.getMessage())));
  }
  throwWithLocation(serverException(error));
}

ApiServerException serverException(oxmira_capnp::Error::Reader error) {
  const uint32_t code = error.getCode();
  const auto reported = code == 0 ? VX_ERROR_GENERAL : static_cast<VXResult_enum>(code);
  return ApiServerException(reported, std::string(error.getMessage()), std::nullopt);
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
