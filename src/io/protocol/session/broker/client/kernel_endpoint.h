#pragma once
// What reaching a kernel through an HTTP protocol upgrade yields: the upgraded stream itself, or the
// descriptor of the kernel to connect to, together with the kernel's uid.

#include <kj/async-io.h>

#include <variant>

#include "io/protocol/session/broker/client/kernel_descriptor.h"

namespace oxmira {

struct KernelStream {
  // The connection the server switched over; it now speaks `protocol`.
  kj::Own<kj::AsyncIoStream> stream;
  ClientWireProtocol protocol;
  VersionTriple version;
};

struct KernelEndpoint {
  KernelUid uid;
  std::variant<KernelStream, KernelDescriptor> target;
};

}  // namespace oxmira
