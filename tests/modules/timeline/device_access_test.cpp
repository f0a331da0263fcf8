// The timeline module's device access on the loopback peer: paths relative to the selected device, each
// operation one session call, and the check of the serial.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "modules/common/module_session.h"
#include "modules/timeline/device_access.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"

namespace oxmira::device_access_test {
namespace {

using testing::messageOf;

class DeviceAccessPeer : public ::testing::Test {
 protected:
  testing::PeerProcess peer{{"--front", "binmsg"}};
  ClientModuleSession moduleSession{makeModuleSession("127.0.0.1", peer.port("front"), VX_API_LEVEL6)};
  ClientSession* session = moduleSession.clientSession();
  DeviceAccess access{moduleSession};
};

TEST_F(DeviceAccessPeer, RelativePathsWithOrWithoutSlashNameTheSelectedDevicesNode) {
  access.setDevice("DEV1234");
  EXPECT_EQ(access.device(), "DEV1234");
  access.set("test/flag", 1LL);
  EXPECT_EQ(session->getInt(NodePath("/dev1234/test/flag")), 1);
  access.set("/test/flag", 0LL);
  EXPECT_EQ(access.get("test/flag"), 0);
  access.set("test/string", std::string("timeline"));
  EXPECT_EQ(access.getString("/test/string"), "timeline");
  const std::vector<unsigned char> bytes{'{', '}', 0x7f};
  access.set("test/bytes", bytes);
  EXPECT_EQ(access.getByte("test/bytes"), bytes);
}

TEST_F(DeviceAccessPeer, SixteenBitWordsTravelAsAVectorOfTheirElementType) {
  access.setDevice("dev1234");
  access.set("test/vector", std::vector<unsigned short>{1, 2, 0xffff});
  EXPECT_EQ(peer.command("blob /dev1234/test/vector"), "OK blob 1 6 01000200ffff");
}

TEST_F(DeviceAccessPeer, AnIllFormedSerialIsRefusedAndTheDeviceStays) {
  access.setDevice("dev1234");
  for (const std::string serial : {"dev", "dev12a", "", "/dev1234", "dev1234/demods"}) {
    EXPECT_EQ(messageOf<VXInternalException>([&] { access.setDevice(serial); }),
              "Ill-formed device serial: " + serial);
    EXPECT_EQ(access.device(), "dev1234");
  }
}

TEST_F(DeviceAccessPeer, ErrorsOfTheSessionComeBackUnchanged) {
  access.setDevice("dev1234");
  EXPECT_THROW(access.get("raw/awgs/0/sequencer/status"), ApiNotFoundException);
}

}  // namespace
}  // namespace oxmira::device_access_test
