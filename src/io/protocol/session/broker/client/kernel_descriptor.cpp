#include "io/protocol/session/broker/client/kernel_descriptor.h"

#include <ostream>

#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "io/protocol/session/broker/client/kernel_descriptor_capnp.h"
#include "io/protocol/session/capnp/client/capnp_traits.h"
#include "io/protocol/session/capnp/client/uuid.h"

namespace oxmira {

DestinationParams DestinationParams::vxConnection(VXAPIVersion_enum apiLevel) {
  return DestinationParams(VxPathConnectionParams{apiLevel});
}

DestinationParams DestinationParams::deviceConnection(DeviceSerial serial,
                                                      orchestrator::DeviceConnectionSettings settings) {
  return DestinationParams(DeviceConnectionParams{std::move(serial), std::move(settings)});
}

VXAPIVersion_enum DestinationParams::apiLevel() const {
  if (const auto* device = std::get_if<DeviceConnectionParams>(this)) {
    return device->settings.apiLevel;
  }
  return std::get<VxPathConnectionParams>(*this).apiLevel;
}

std::string format_as(const KernelDescriptor& descriptor) {
  return fmt::format("{}:{}", descriptor.host, descriptor.port);
}

std::ostream& operator<<(std::ostream& out, const KernelDescriptor& descriptor) {
  return out << fmt::format("{}", descriptor);
}

std::ostream& operator<<(std::ostream& out, const std::set<ClientWireProtocol>& protocols) {
  out << "[";
  for (auto protocol : protocols) {
    out << protocol << ", ";
  }
  return out << "]";
}

void CapnpTrait<KernelDescriptor, oxmira_capnp::KernelDescriptor>::toCapnp(
    const KernelDescriptor& descriptor, oxmira_capnp::KernelDescriptor::Builder builder) {
  builder.setHost(descriptor.host);
  builder.setPort(descriptor.port);
  CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(descriptor.uid, builder.initUid(16));
  if (descriptor.protocols.empty()) {
    throwWithLocation(Exception("Unknown client wire protocol"));
  }
  oxmira_capnp::ClientWireProtocol protocol{};
  CapnpTrait<ClientWireProtocol, oxmira_capnp::ClientWireProtocol>::toCapnp(*descriptor.protocols.begin(), protocol);
  builder.setProtocol(protocol);
  builder.setIsRemote(descriptor.isRemote);
  builder.setVersion(toString(descriptor.version));
  builder.setDeprecatedSessionProtocolVersion(0);
}

void CapnpTrait<KernelDescriptor, oxmira_capnp::KernelDescriptor>::fromCapnp(
    const oxmira_capnp::KernelDescriptor::Reader& reader, KernelDescriptor& descriptor) {
  descriptor.host = reader.getHost().cStr();
  descriptor.port = reader.getPort();
  CapnpTrait<boost::uuids::uuid, capnp::Data>::fromCapnp(reader.getUid(), descriptor.uid);
  ClientWireProtocol protocol{};
  CapnpTrait<ClientWireProtocol, oxmira_capnp::ClientWireProtocol>::fromCapnp(reader.getProtocol(), protocol);
  descriptor.protocols = {protocol};
  descriptor.version = extractVersionTriple(reader.getVersion().cStr());
  descriptor.isRemote = reader.getIsRemote();
}

}  // namespace oxmira
