#include "io/protocol/session/capnp/client/orchestrator.h"

#include <array>
#include <string>

#include "errors/client_exceptions.h"
#include "errors/exception_utils.h"
#include "io/protocol/session/capnp/client/server_error.h"

namespace oxmira::orchestrator {

namespace {
using Code = oxmira_capnp::Orchestrator::ErrorCode;

// Result codes of the error codes, indexed by their numbers.
constexpr std::array<VXResult_enum, 12> kApiCodes = {
    VX_SUCCESS,
    VX_ERROR_GENERAL,
    VX_ERROR_DEVICE_NOT_FOUND,
    VX_ERROR_INVALID_ARGUMENT,
    VX_ERROR_DEVICE_NOT_VISIBLE,
    VX_ERROR_COMMAND,
    VX_ERROR_DEVICE_NEEDS_FW_UPGRADE,
    VX_ERROR_DEVICE_INTERFACE,
    VX_ERROR_DEVICE_DIFFERENT_INTERFACE,
    VX_ERROR_DEVICE_IN_USE,
    VX_ERROR_NOT_SUPPORTED,
    VX_ERROR_INVALID_ARGUMENT,
};
}  // namespace

VXResult_enum getVxApiError(Code code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kApiCodes.size() ? kApiCodes[index] : VX_ERROR_GENERAL;
}

Code getCapnpError(VXResult_enum code) noexcept {
  switch (code) {
    case VX_SUCCESS:
      return Code::OK;
    case VX_ERROR_GENERAL:
      return Code::UNKNOWN;
    case VX_ERROR_DEVICE_NOT_VISIBLE:
      return Code::DEVICE_NOT_VISIBLE;
    case VX_ERROR_DEVICE_IN_USE:
      return Code::DEVICE_IN_USE;
    case VX_ERROR_DEVICE_INTERFACE:
      return Code::INTERFACE_MISMATCH;
    case VX_ERROR_DEVICE_DIFFERENT_INTERFACE:
      return Code::DIFFERENT_INTERFACE_IN_USE;
    case VX_ERROR_DEVICE_NEEDS_FW_UPGRADE:
      return Code::FIRMWARE_UPDATE_REQUIRED;
    case VX_ERROR_DEVICE_NOT_FOUND:
      return Code::KERNEL_NOT_FOUND;
    case VX_ERROR_INVALID_ARGUMENT:
      return Code::ILLEGAL_DEVICE_IDENTIFIER;
    default:
      return Code::KERNEL_LAUNCH_FAILURE;
  }
}

}  // namespace oxmira::orchestrator

namespace oxmira::detail {

std::exception_ptr kernelQueryFailure(KernelQueryResult::Reader reader) {
  switch (reader.which()) {
    case KernelQueryResult::OK:
      return nullptr;
    case KernelQueryResult::ERR:
      break;
    default:
      return std::make_exception_ptr(Exception("Result::Reader contains an unknown union alternative"));
  }
  if (!reader.hasErr()) {
    return std::make_exception_ptr(emptyResponseException());
  }
  const auto error = reader.getErr();
  const VXResult_enum code = orchestrator::getVxApiError(error.getCode());
  // A failure that carries the success code would read as success further up.
  return std::make_exception_ptr(ApiServerException(code == VX_SUCCESS ? VX_ERROR_GENERAL : code,
                                                    std::string(error.getMessage()), std::nullopt));
}

std::exception_ptr descriptorReadFailure(std::exception_ptr caught) {
  return std::make_exception_ptr(
      ApiInternalException("Failed to parse message from the server: " + extractMessage(caught)));
}

}  // namespace oxmira::detail
