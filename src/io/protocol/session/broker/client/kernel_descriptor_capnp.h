#pragma once
// The Cap'n Proto form of a kernel descriptor, as the orchestrator and an HTTP redirect send it.

#include "io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "io/protocol/session/broker/client/kernel_descriptor.h"
#include "io/protocol/session/capnp/client/fwd.h"

namespace oxmira {

template <>
struct CapnpTrait<KernelDescriptor, oxmira_capnp::KernelDescriptor> {
  using CapnpType = oxmira_capnp::KernelDescriptor;
  // Writes the smallest protocol (Exception "Unknown client wire protocol" for another value) and the
  // version as "major.minor.patch"; the deprecated session protocol version is 0.
  static void toCapnp(const KernelDescriptor& descriptor, oxmira_capnp::KernelDescriptor::Builder builder);
  // Replaces every field; the uid must be 16 bytes (Exception 0x801F) and the protocol 0 or 1 (Exception). A
  // version text that is not one reads as 0.0.0.
  static void fromCapnp(const oxmira_capnp::KernelDescriptor::Reader& reader, KernelDescriptor& descriptor);
};

}  // namespace oxmira
