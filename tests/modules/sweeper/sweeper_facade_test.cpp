// The sweeper module before and at its binding to an implementation: the device-less listing and refusals,
// and which devices, grid nodes and subscriptions bind it to what.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "modules/sweeper/null_sweeper.h"
#include "support/exception_message.h"
#include "sweeper_test_support.h"

namespace oxmira {
namespace {

using testing::messageOf;
using testing::SweeperHarness;

constexpr const char* kDeviceNotSet =
    "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper module "
    "to work.";

// Four simulated devices of different families on one peer.
class SweeperBinding : public ::testing::Test {
 protected:
  SweeperBinding()
      : harness({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN,dev5678:KVT,dev4242:ZELM,dev777:HWMOCK"}) {}

  static bool bound(const Sweeper& sweeper) {
    return std::dynamic_pointer_cast<detail::NullSweeper>(sweeper.impl()) == nullptr;
  }

  SweeperHarness harness;
};

TEST_F(SweeperBinding, AnUnboundSweeperListsItsParametersAndRefusesTheRest) {
  auto sweeper = harness.makeSweeper();
  const auto nodes = sweeper->listNodes("*", 1);
  EXPECT_EQ(nodes.size(), 36u);
  EXPECT_EQ(nodes.front(), "/averaging/sample");
  EXPECT_EQ(nodes.back(), "/xmapping");
  const std::string json = sweeper->listNodesJson("/remainingtime", 0);
  EXPECT_NE(json.find("\"Read\""), std::string::npos) << json;
  const std::string mapping = sweeper->listNodesJson("/xmapping", 0);
  EXPECT_NE(mapping.find("linear"), std::string::npos) << mapping;
  EXPECT_NE(sweeper->listNodesJson("/start", 0).find("Read, Write"), std::string::npos);

  const std::function<void()> refused[] = {
      [&] { sweeper->getDouble("start"); },  [&] { sweeper->execute(); },
      [&] { sweeper->finished(); },          [&] { sweeper->progress(); },
      [&] { sweeper->set("start", 5.0); },   [&] { sweeper->set("gridnode", std::string("oscs/0/freq")); },
      [&] { sweeper->set("order", int64_t{2}); },
  };
  for (const auto& call : refused) EXPECT_EQ(messageOf<VXAPIException>(call), kDeviceNotSet);
  EXPECT_FALSE(bound(*sweeper));
  // The facade's own thread has ended; it reports for its implementation.
  EXPECT_FALSE(sweeper->isRunning());
}

TEST_F(SweeperBinding, TheFirstDeviceChoosesTheImplementation) {
  struct Case {
    std::string parameter;
    std::string value;
    // empty: binds the general sweeper
    std::string refusal;
  };
  const Case cases[] = {
      {"device", "dev1234", ""},
      {"/sweep/device", "dev1234", ""},
      {"gridnode", "/dev1234/oscs/1/freq", ""},
      {"device", "dev1234,dev5678", "The sweep cannot sweep simultaneously a set of {RMD,KVT} devices."},
      {"device", "dev4242", "The sweep cannot sweep ZELM devices."},
      {"device", "dev777", "The sweep cannot sweep HWMOCK devices."},
      {"device", "", "One or more device serials in device list '' is ill-formed"},
      {"gridnode", "oscs/0/freq", kDeviceNotSet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter + "=" + c.value);
    auto sweeper = harness.makeSweeper();
    const std::string message = messageOf<VXAPIException>([&] { sweeper->set(c.parameter, c.value); });
    if (!c.refusal.empty()) {
      EXPECT_EQ(message, c.refusal);
      EXPECT_FALSE(bound(*sweeper));
      continue;
    }
    EXPECT_EQ(message, "<no exception>");
    ASSERT_TRUE(SweeperHarness::general(*sweeper));
    EXPECT_TRUE(sweeper->isRunning());
    EXPECT_EQ(sweeper->getString("device"), "dev1234");
    // Defaults of a freshly bound sweeper.
    EXPECT_EQ(sweeper->getInt("samplecount"), 100);
    EXPECT_EQ(sweeper->getDouble("settling/inaccuracy"), 0.01);
    EXPECT_EQ(sweeper->getDouble("maxbandwidth"), 1250000.0);
    EXPECT_TRUE(std::isnan(sweeper->getDouble("remainingtime")));
  }
}

TEST_F(SweeperBinding, SubscriptionsBindAndTheImplementationStays) {
  auto sweeper = harness.makeSweeper();
  EXPECT_EQ(messageOf<VXAPIException>([&] { sweeper->subscribe("/oscs/0/freq"); }), "Ill-formed path: /oscs/0/freq.");
  EXPECT_FALSE(bound(*sweeper));
  sweeper->subscribe("/dev1234/demods/0/sample");
  const auto general = SweeperHarness::general(*sweeper);
  ASSERT_TRUE(general);
  EXPECT_EQ(sweeper->getString("device"), "dev1234");

  // A device of another family later: the implementation stays and refuses the change.
  sweeper->set("device", std::string("dev5678"));
  EXPECT_EQ(messageOf<VXAPIException>([&] { sweeper->getString("device"); }),
            "The sweep does not support changing the set of device families from {RMD} to {KVT}. A new sweep must "
            "be instantiated.");
  EXPECT_EQ(sweeper->impl(), general);
}

// The implementation's thread, started anew by an execute after it ended (or by a reconnect), leaves the facade's
// tree with that stop: the facade's stop still ends it, at once.
TEST_F(SweeperBinding, TheFacadesStopEndsAnImplementationStartedAnew) {
  auto sweeper = harness.makeSweeper();
  sweeper->subscribe("/dev1234/demods/0/sample");
  const auto general = SweeperHarness::general(*sweeper);
  ASSERT_TRUE(general);
  general->requestStop();
  for (int i = 0; i < 6000 && general->isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(general->isRunning());
  sweeper->execute();
  ASSERT_TRUE(general->isRunning());
  EXPECT_EQ(messageOf<Exception>([&] { sweeper->stop(); }), "<no exception>");
  EXPECT_FALSE(general->isRunning());
}

// A server that lists a channel no device has: the index is refused before any record grows to it.
TEST(GeneralSweeperChannels, IndicesBeyondAnyDeviceAreRefused) {
  testing::FakeSweeper sweeper([](testing::FakeClientConnection& fake) {
    fake.listings["/dev1/demods/99999999999/sample"] = {"/dev1/demods/99999999999/sample"};
  });
  EXPECT_EQ(messageOf<VXAPIException>([&] { sweeper.module->subscribe("/dev1/demods/99999999999/sample"); }),
            "Channel index 99999999999 of /dev1/demods/99999999999/sample is out of range.");
}

}  // namespace
}  // namespace oxmira
