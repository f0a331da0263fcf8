// Destinations and kernel descriptors: API levels, printing and the Cap'n Proto form both ways.

#include <gtest/gtest.h>

#include <capnp/message.h>

#include <sstream>

#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "errors/result_codes.h"
#include "io/protocol/session/broker/client/kernel_descriptor.h"
#include "io/protocol/session/broker/client/kernel_descriptor_capnp.h"

namespace oxmira {
namespace {

using DescriptorTrait = CapnpTrait<KernelDescriptor, oxmira_capnp::KernelDescriptor>;

// Covers the values that say which kernel to reach and how. Destinations of either kind report the
// API level they were made with, descriptors print as text, and DescriptorTrait carries them to
// and from Cap'n Proto messages. The conversion tests fill a message by hand, read it, and for the
// way back write the result and read it again.
TEST(KernelDescriptor, DestinationsReportTheirApiLevel) {
  EXPECT_EQ(DestinationParams::vxConnection(VX_API_LEVEL6).apiLevel(), VX_API_LEVEL6);
  const auto device = DestinationParams::deviceConnection(
      DeviceSerial("dev1234"),
      orchestrator::DeviceConnectionSettings{"USB", orchestrator::AutoLaunch(true), static_cast<VXAPIVersion_enum>(5)});
  EXPECT_EQ(device.apiLevel(), static_cast<VXAPIVersion_enum>(5));
}

TEST(KernelDescriptor, PrintsAsHostAndPort) {
  KernelDescriptor descriptor;
  descriptor.host = "localhost";
  descriptor.port = 8004;
  EXPECT_EQ(fmt::format("{}", descriptor), "localhost:8004");
  // The width applies to the whole text, not to the host alone: 14 characters are padded to 20.
  EXPECT_EQ(fmt::format("[{:<20}]", descriptor), "[localhost:8004      ]");
  std::ostringstream out;
  // A separator follows each element, the last one included, so one protocol prints as "[capnp, ]"
  // and an empty set as "[]".
  out << descriptor << " " << std::set<ClientWireProtocol>{ClientWireProtocol::capnp} << " "
      << std::set<ClientWireProtocol>{};
  EXPECT_EQ(out.str(), "localhost:8004 [capnp, ] []");
}

TEST(KernelDescriptor, ReadsAndWritesTheCapnpForm) {
  capnp::MallocMessageBuilder message;
  auto wire = message.initRoot<oxmira_capnp::KernelDescriptor>();
  wire.setHost("10.0.0.7");
  wire.setPort(8004);
  wire.setProtocol(oxmira_capnp::ClientWireProtocol::CAPNP);
  wire.initUid(16)[15] = 7;
  wire.setVersion("25.1");
  KernelDescriptor read;
  DescriptorTrait::fromCapnp(wire.asReader(), read);
  EXPECT_EQ(read.protocols, std::set<ClientWireProtocol>{ClientWireProtocol::capnp});
  // The missing third part of "25.1" is read as 0.
  EXPECT_EQ(read.version, (VersionTriple{25, 1, 0}));
  EXPECT_FALSE(read.isRemote);
  EXPECT_EQ(read.uid.data[15], 7);

  // An unreadable version does not throw. It overwrites the 25.1.0 left in the reused descriptor
  // with zeros.
  wire.setVersion("abc");
  DescriptorTrait::fromCapnp(wire.asReader(), read);
  EXPECT_EQ(read.version, (VersionTriple{0, 0, 0}));

  read.isRemote = true;
  read.version = {24, 10, 3};
  capnp::MallocMessageBuilder again;
  auto written = again.initRoot<oxmira_capnp::KernelDescriptor>();
  // A fresh message holds 0 here anyway, so the 9 is needed to show that toCapnp resets the field.
  written.setDeprecatedSessionProtocolVersion(9);
  DescriptorTrait::toCapnp(read, written);
  EXPECT_EQ(written.getDeprecatedSessionProtocolVersion(), 0);
  EXPECT_EQ(std::string(written.getVersion().cStr()), "24.10.3");
  KernelDescriptor back;
  DescriptorTrait::fromCapnp(written.asReader(), back);
  EXPECT_EQ(back, read);

  // A descriptor without protocol is refused, never read past its end.
  read.protocols.clear();
  EXPECT_THROW(DescriptorTrait::toCapnp(read, written), Exception);
}

TEST(KernelDescriptor, RefusesAUidOfAnotherSizeAndAnUnknownProtocol) {
  capnp::MallocMessageBuilder message;
  auto wire = message.initRoot<oxmira_capnp::KernelDescriptor>();
  wire.initUid(15);
  KernelDescriptor read;
  // Caught by hand because the code and the message are checked, not just the type.
  try {
    DescriptorTrait::fromCapnp(wire.asReader(), read);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), make_error_code(VX_ERROR_INVALID_ARGUMENT));
    EXPECT_STREQ(e.what(), "Cannot deserialize UUID from capnp. The capnp data is 15 bytes instead of 16");
  }
  // The uid now has its 16 bytes, so the exception has to come from the protocol. A Cap'n Proto
  // enum can carry numbers the schema does not list, so the reader has to handle them.
  wire.initUid(16);
  wire.setProtocol(static_cast<oxmira_capnp::ClientWireProtocol>(7));
  EXPECT_THROW(DescriptorTrait::fromCapnp(wire.asReader(), read),
               Exception);
}

}  // namespace
}  // namespace oxmira
