// The Cap'n Proto kernel connection against the loopback test peer: connect through the kernel's hello,
// node operations at current and old schema versions, sync, poll data and the refused operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <memory>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/capnp_connection.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/log_capture.h"
#include "support/peer_process.h"
#include "utils/kj/hopefully.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::failureOf;
using ::testing::HasSubstr;
using testing::PeerProcess;

struct RecordingSink final : Sink<oxmira_capnp::AnnotatedValue::Reader> {
  void push(oxmira_capnp::AnnotatedValue::Reader value) override {
    paths.emplace_back(value.getMetadata().getPath());
  }
  std::vector<std::string> paths;
};

struct RecordingSinks final : SinkManager<oxmira_capnp::AnnotatedValue::Reader> {
  Sink<oxmira_capnp::AnnotatedValue::Reader>& getSink(SubscriptionGroupId group) override {
    if (group.value() != 1) {
      throw VXAPIException("Subscription group with id " + std::to_string(group.value()) + " was not found");
    }
    return sink;
  }
  RecordingSink sink;
};

class CapnpConnectionPeer : public ::testing::Test {
 protected:
  explicit CapnpConnectionPeer(std::vector<std::string> args = {"--front", "orch-capnp", "--devices",
                                                                "dev1234", "--clock-paused", "--strict"})
      : peer(std::move(args)) {}

  std::unique_ptr<CapnProtoConnection> make() {
    return std::make_unique<CapnProtoConnection>(io->provider->getNetwork(), io->provider->getTimer(), sinks);
  }
  std::unique_ptr<CapnProtoConnection> connected(const char* kernel = "dev1234") {
    auto connection = make();
    wait(connection->connect("127.0.0.1", peer.port(kernel), VX_API_LEVEL1)).unwrap();
    return connection;
  }
  template <class T>
  ExceptionOr<T> wait(kj_asio::Hopefully<T>&& result) {
    return std::move(result).wait(io->waitScope);
  }
  // Events of the peer's log that hold every needle.
  std::vector<std::string> events(std::initializer_list<std::string> needles) {
    std::vector<std::string> found;
    for (const auto& line : peer.log()) {
      bool all = true;
      for (const auto& needle : needles) all = all && line.find(needle) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  PeerProcess peer;
  std::unique_ptr<kj::AsyncIoContext> io = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  RecordingSinks sinks;
};

TEST_F(CapnpConnectionPeer, ConnectsToAKernelAndLogsBothEnds) {
  logging::testing::LogCapture log;
  const auto port = peer.port("dev1234");
  auto connection = connected();
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(connection->connectionApiLevel(), VX_API_LEVEL6);
  connection->disconnect();
  EXPECT_FALSE(connection->isConnected());
  const auto text = log.text();
  EXPECT_THAT(text, HasSubstr("Successfully connected to Kernel at 127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(text, HasSubstr("Disconnecting from Kernel at 127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(connection->clone()->isConnected());
}

TEST_F(CapnpConnectionPeer, AnOrchestratorIsNoKernel) {
  auto connection = make();
  EXPECT_TRUE(wait(connection->connect("127.0.0.1", peer.port("front"), VX_API_LEVEL6)).hasException());
  EXPECT_FALSE(connection->isConnected());
}

TEST_F(CapnpConnectionPeer, UnconnectedOperationsThrowFromTheCall) {
  auto connection = make();
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { connection->getDoubleData(NodePath("/dev1234/demods/0/rate")); },
           [&] {
             connection->setIntegerData(NodePath("/dev1234/sigouts/0/on"), 1, SetValueMode::synchronous);
           },
           [&] { connection->sync(); },
           [&] { connection->listNodes(NodePaths("/dev1234"), 0); },
       }) {
    EXPECT_THAT(
        call, ::testing::ThrowsMessage<ApiConnectionException>(HasSubstr("Not connected to a data server.")));
  }
  EXPECT_FALSE(wait(connection->isNx4Server()).unwrap());
  EXPECT_TRUE(wait(connection->updateDevices()).hasValue());
  EXPECT_TRUE(wait(connection->connectDevice(DeviceSerial("dev1234"), UnparsedDeviceInterface("1GbE"), ""))
                  .hasValue());
}

TEST_F(CapnpConnectionPeer, GetsSetsAndListingsOnACurrentKernel) {
  auto connection = connected();
  peer.ok("set /dev1234/oscs/0/freq 1000000");
  EXPECT_EQ(wait(connection->getDoubleData(NodePath("/dev1234/oscs/0/freq"))).unwrap(), 1e6);
  EXPECT_EQ(wait(connection->setDoubleData(NodePath("/dev1234/oscs/0/freq"), 2e6, SetValueMode::synchronous))
                .unwrap(),
            2e6);
  EXPECT_EQ(
      wait(connection->setIntegerData(NodePath("/dev1234/sigouts/0/on"), 1, SetValueMode::asap)).unwrap(), 1);
  EXPECT_EQ(wait(connection->getIntegerData(NodePath("/dev1234/sigouts/0/on"))).unwrap(), 1);
  const auto missing =
      failureOf<ApiNotFoundException>(wait(connection->getDoubleData(NodePath("/dev1234/nothing"))));
  EXPECT_EQ(missing.code().value(), 0x4003);
  const auto paths =
      wait(connection->listNodes(NodePaths("/dev1234/demods/*/rate"), VX_LIST_NODES_ABSOLUTE)).unwrap();
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_FALSE(
      wait(connection->listNodesJson(NodePaths("/dev1234/demods/0/rate"), 0)).unwrap().string().empty());

  auto events = wait(connection->getNodes(NodePaths("/dev1234/demods/*/rate"), 0)).unwrap();
  EXPECT_EQ(events.size(), 2u);
  auto allocator = DynamicVxEventAllocator::create();
  for (auto& event : events) {
    EXPECT_EQ(event->populate(*allocator).rawEvent().valueType, VX_VALUE_TYPE_DOUBLE_DATA_TS);
  }
  // The bulk get adds recursive, absolute, leaves only, gettable only and no streaming nodes.
  EXPECT_FALSE(events.empty());
  const auto gets = this->events({"\"method\":\"getValue\"", "\"lookupMode\":\"withExpansion\""});
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_THAT(gets[0], HasSubstr("\"flags\":1048711"));
}

TEST_F(CapnpConnectionPeer, AnOldKernelIsServedWithTheDeprecatedMethods) {
  peer.ok("kernel dev1234 schema=1.4.0");
  auto connection = connected();
  peer.ok("set /dev1234/oscs/0/freq 1000000");
  EXPECT_EQ(wait(connection->getDoubleData(NodePath("/dev1234/oscs/0/freq"))).unwrap(), 1e6);
  EXPECT_EQ(wait(connection->setDoubleData(NodePath("/dev1234/oscs/0/freq"), 3e6, SetValueMode::synchronous))
                .unwrap(),
            3e6);
  EXPECT_EQ(wait(connection->getNodes(NodePaths("/dev1234/demods/*/rate"), 0)).unwrap().size(), 2u);
  EXPECT_TRUE(events({"violation"}).empty());
  EXPECT_FALSE(events({"\"method\":\"deprecatedSetValue2\""}).empty());
}

TEST_F(CapnpConnectionPeer, SyncReadsTheDeviceClockAfterTheOutstandingSets) {
  auto connection = connected();
  EXPECT_TRUE(wait(connection->setDoubleData(NodePath("/dev1234/oscs/0/freq"), 5, SetValueMode::asynchronous))
                  .hasValue());
  const auto stamps = wait(connection->sync()).unwrap();
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].device, DeviceSerial("dev1234"));
  EXPECT_GE(stamps[0].timestamp, 1000000000u);
  EXPECT_TRUE(wait(connection->echoDevice(DeviceSerial("dev1234"))).hasValue());
}

TEST_F(CapnpConnectionPeer, PollDataGoesToTheGroupsSink) {
  auto connection = connected();
  EXPECT_TRUE(wait(connection->getValueAsPollData(NodePath("/dev1234/demods/*/rate"), SubscriptionGroupId(1)))
                  .hasValue());
  EXPECT_EQ(sinks.sink.paths.size(), 2u);
  EXPECT_TRUE(failureOf<ApiNotFoundException>(
                  wait(connection->getValueAsPollData(NodePath("/dev1234/nothing"), SubscriptionGroupId(1))))
                  .code()
                  .value() == 0x4003);
  EXPECT_FALSE(
      wait(connection->asyncGetValueAsPollData(NodePath("/dev1234/demods/0/rate"), 7, SubscriptionGroupId(1)))
          .unwrap());
}

TEST_F(CapnpConnectionPeer, WhatAKernelConnectionRefuses) {
  auto connection = connected();
  char buffer[64];
  EXPECT_THAT(
      failureOf(wait(connection->getSample(NodePath("/dev1234/demods/0/sample"), buffer, sizeof buffer, 3)))
          .what(),
      HasSubstr("Device DEV1234 does not support the 'getSample' function. To obtain samples, it is "
                "recommended to subscribe to the path '/dev1234/demods/0/sample' and then call 'poll'."));
  EXPECT_THAT(
      failureOf(wait(connection->getSample(NodePath("/vx/about/version"), buffer, sizeof buffer, 3))).what(),
      HasSubstr("Function 'getSample' cannot be called with path /vx/about/version"));
  auto allocator = DynamicVxEventAllocator::create();
  EXPECT_THAT(
      failureOf(wait(connection->poll(SubscriptionGroupId(1), *allocator, std::chrono::milliseconds(0))))
          .what(),
      HasSubstr("Cannot call 'poll' directly on a capnp connection."));
  EXPECT_THROW(connection->createSubscriptionGroup(), Exception);
}

}  // namespace
}  // namespace oxmira
