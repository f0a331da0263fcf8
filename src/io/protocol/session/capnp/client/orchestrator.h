#pragma once
// The orchestrator's error codes and its answers to kernel queries.

#include <kj/exception.h>

#include <exception>
#include <utility>

#include "errors/exception.h"
#include "errors/exception_or.h"
#include "errors/result_codes.h"
#include "io/protocol/capnp/common/result.capnp.h"
#include "io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "io/protocol/session/capnp/client/fwd.h"

namespace oxmira::orchestrator {

// ok 0, unknown 0x8000, kernelNotFound 0x801B, illegalDeviceIdentifier 0x801F, deviceNotVisible 0x8014,
// kernelLaunchFailure 0x800E, firmwareUpdateRequired 0x8019, interfaceMismatch 0x8016,
// differentInterfaceInUse 0x8018, deviceInUse 0x8015, unsupportedApiLevel 0x801C, badRequest 0x801F; any
// higher number 0x8000.
VXResult_enum getVxApiError(oxmira_capnp::Orchestrator::ErrorCode code) noexcept;
// The way back, for the answering side: the codes above to their error codes, every other code to
// kernelLaunchFailure. 0x801F goes back as illegalDeviceIdentifier.
oxmira_capnp::Orchestrator::ErrorCode getCapnpError(VXResult_enum code) noexcept;

}  // namespace oxmira::orchestrator

namespace oxmira {

using KernelQueryResult =
    oxmira_capnp::Result<oxmira_capnp::KernelDescriptor, oxmira_capnp::Orchestrator::Error>;

namespace detail {
// The failure an orchestrator's answer reports (ApiServerException with the mapped code and the message; an
// `err` without its Error is a non-conformant answer; a discriminant beyond the schema is refused), or null
// when it holds a descriptor.
std::exception_ptr kernelQueryFailure(KernelQueryResult::Reader reader);
// ApiInternalException "Failed to parse message from the server. " and the description of what was caught.
std::exception_ptr descriptorReadFailure(std::exception_ptr caught);
}  // namespace detail

// An orchestrator's answer to a kernel query as a descriptor or as the failure it reports; nothing is thrown.
// `Descriptor` is read from the `KernelDescriptor` by its own `CapnpTrait<Descriptor, KernelDescriptor>`; a
// system or Cap'n Proto exception while reading it becomes the failure "Failed to parse message from the
// server. ...".
template <class Descriptor>
struct CapnpTrait<ExceptionOr<Descriptor>, KernelQueryResult> {
  using CapnpType = KernelQueryResult;

  static void fromCapnp(const KernelQueryResult::Reader& reader, ExceptionOr<Descriptor>& result) {
    std::exception_ptr failure;
    try {
      failure = detail::kernelQueryFailure(reader);
      if (!failure) {
        Descriptor descriptor{};
        CapnpTrait<Descriptor, oxmira_capnp::KernelDescriptor>::fromCapnp(reader.getOk(), descriptor);
        result = ExceptionOr<Descriptor>(std::move(descriptor));
        return;
      }
    } catch (const Exception&) {
      failure = detail::descriptorReadFailure(std::current_exception());
    } catch (const kj::Exception&) {
      failure = detail::descriptorReadFailure(std::current_exception());
    }
    result = ExceptionOr<Descriptor>(std::move(failure));
  }
};

}  // namespace oxmira
