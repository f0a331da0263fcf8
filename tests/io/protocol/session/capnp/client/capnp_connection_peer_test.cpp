// The Cap'n Proto kernel connection against the loopback test peer: connect through the kernel's hello,
// node operations at current and old schema versions, sync, poll data and the refused operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/lazy_node_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/capnp_connection.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/log_capture.h"
#include "support/peer_process.h"
#include "utils/kj/hopefully.h"
#include "utils/kj/kj_io_context_thread.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::failureOf;
using ::testing::HasSubstr;
using testing::PeerProcess;
using testing::RecordingSink;

// Runs a kernel connection against a spawned peer and checks both what the caller gets back and
// what the peer logged. The connection pushes streamed values into the sink of a subscription
// group. Most tests use the recording sinks, which know only group 1 and keep just the paths,
// while the streaming tests pass a real group manager and look into its queues. Promises are
// settled by running the fixture's event loop, except in the last test, which gives the connection
// a loop thread of its own. A sync serves as the barrier between values the peer emits and checks
// on the queues.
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

  // Without a manager the connection streams into the fixture's recording sinks. A manager passed
  // in has to outlive the connection, so tests declare it first.
  std::unique_ptr<CapnProtoConnection> make(
      CapnProtoConnection::AnnotatedValueSinkManager* groups = nullptr) {
    return std::make_unique<CapnProtoConnection>(io->provider->getNetwork(), io->provider->getTimer(),
                                                 groups ? *groups : sinks);
  }
  // Unwraps the connect, so a test that gets a connection from here can rely on it being
  // connected. Anything that should shape the connect itself, such as the schema version, has to
  // be set on the peer before this call.
  std::unique_ptr<CapnProtoConnection> connected(
      const char* kernel = "dev1234", CapnProtoConnection::AnnotatedValueSinkManager* groups = nullptr) {
    auto connection = make(groups);
    wait(connection->connect("127.0.0.1", peer.port(kernel), VX_API_LEVEL1)).unwrap();
    return connection;
  }
  template <class T>
  ExceptionOr<T> wait(kj_asio::Hopefully<T>&& result) {
    // Runs the fixture's event loop until the result is there, so it must be called on the thread
    // that set up `io`.
    return std::move(result).wait(io->waitScope);
  }
  // Events of the peer's log that hold every needle.
  std::vector<std::string> events(std::initializer_list<std::string> needles) {
    // All needles have to be on the same line, in any order. The log is read afresh on each call
    // and includes what earlier steps of the test caused.
    std::vector<std::string> found;
    for (const auto& line : peer.log()) {
      bool all = true;
      for (const auto& needle : needles) all = all && line.find(needle) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  PeerProcess peer;
  // The event loop belongs to the thread that creates it, here the test's thread. Connections are
  // locals of the test bodies, so they are destroyed while this loop still exists.
  std::unique_ptr<kj::AsyncIoContext> io = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  RecordingSinks sinks;
};

TEST_F(CapnpConnectionPeer, ConnectsToAKernelAndLogsBothEnds) {
  // The capture has to start before the connect, or the first of the two messages would be missed.
  logging::testing::LogCapture log;
  const auto port = peer.port("dev1234");
  auto connection = connected();
  EXPECT_TRUE(connection->isConnected());
  // The fixture asked for VX_API_LEVEL1, yet the connection reports level 6, so this is not simply
  // the requested level handed back.
  EXPECT_EQ(connection->connectionApiLevel(), VX_API_LEVEL6);
  connection->disconnect();
  EXPECT_FALSE(connection->isConnected());
  const auto text = log.text();
  EXPECT_THAT(text, HasSubstr("Successfully connected to Kernel at 127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(text, HasSubstr("Disconnecting from Kernel at 127.0.0.1:" + std::to_string(port)));
  // Cloning a disconnected connection gives another disconnected one; it does not connect by
  // itself.
  EXPECT_FALSE(connection->clone()->isConnected());
}

TEST_F(CapnpConnectionPeer, AnOrchestratorIsNoKernel) {
  auto connection = make();
  // The front listens and speaks Cap'n Proto, so the refusal comes from what answers and not from
  // a closed port. It arrives in the result, and the connection must stay unconnected.
  EXPECT_TRUE(wait(connection->connect("127.0.0.1", peer.port("front"), VX_API_LEVEL6)).hasException());
  EXPECT_FALSE(connection->isConnected());
}

TEST_F(CapnpConnectionPeer, UnconnectedOperationsThrowFromTheCall) {
  auto connection = make();
  // None of these calls is waited on: the exception has to leave the call itself and not sit in
  // the returned promise.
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
  // These calls need no server to answer them. Without a connection they report false or plain
  // success instead of throwing.
  EXPECT_FALSE(wait(connection->isNx4Server()).unwrap());
  EXPECT_TRUE(wait(connection->updateDevices()).hasValue());
  EXPECT_TRUE(wait(connection->connectDevice(DeviceSerial("dev1234"), UnparsedDeviceInterface("1GbE"), ""))
                  .hasValue());
}

TEST_F(CapnpConnectionPeer, GetsSetsAndListingsOnACurrentKernel) {
  auto connection = connected();
  // Set through the peer's control channel, so the first get reads a value that this connection
  // did not write.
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
  // The local `events` hides the fixture's method of that name, hence `this->`.
  const auto gets = this->events({"\"method\":\"getValue\"", "\"lookupMode\":\"withExpansion\""});
  // The wildcard matched two nodes, yet a single request may appear: the kernel expands the path,
  // and the connection does not send one get per node.
  ASSERT_EQ(gets.size(), 1u);
  // The caller passed 0, so all of these bits were added by the connection: 1048711 = 1048576 +
  // 128 + 4 + 2 + 1, one bit for each of the five options.
  EXPECT_THAT(gets[0], HasSubstr("\"flags\":1048711"));
}

TEST_F(CapnpConnectionPeer, VectorsOfEverySizeReachTheKernelAsSet) {
  auto connection = connected();
  auto allocator = DynamicVxEventAllocator::create();
  // Below and above the size from which the message references the connection's copy of the elements.
  for (const std::size_t count : {std::size_t{1000}, std::size_t{(1 << 17) + 3}}) {
    std::vector<double> elements(count);
    // Each element differs from the others and is exact in binary, from -7.0 in steps of 0.5, so
    // lost, shifted or swapped parts show up in the byte comparison.
    for (std::size_t i = 0; i < count; ++i) elements[i] = static_cast<double>(i) * 0.5 - 7.0;
    // The set is synchronous so that the get that follows reads the new vector and not the one
    // from the previous round.
    ASSERT_TRUE(wait(connection->setVector(NodePath("/dev1234/test/vector"), elements.data(),
                                           VX_VECTOR_ELEMENT_TYPE_DOUBLE, count, SetValueMode::synchronous))
                    .hasValue());
    auto events = wait(connection->getNodes(NodePaths("/dev1234/test/vector"), 0)).unwrap();
    ASSERT_EQ(events.size(), 1u);
    const auto event = events[0]->populate(*allocator);
    // The view is built over the raw event, so the event is kept in a variable for as long as the
    // view is read.
    const auto view = VxEventView<const VXVectorData>::createView(event.rawEvent());
    // Stops the test on a wrong size, because the comparison below reads that many bytes from both
    // buffers.
    ASSERT_EQ(view.dataSize, count * sizeof(double)) << count;
    EXPECT_EQ(std::memcmp(view.data, elements.data(), view.dataSize), 0) << count;
  }
}

TEST_F(CapnpConnectionPeer, AnOldKernelIsServedWithTheDeprecatedMethods) {
  // Has to come before the connect, so that the connection meets the old version from its first
  // exchange.
  peer.ok("kernel dev1234 schema=1.4.0");
  auto connection = connected();
  peer.ok("set /dev1234/oscs/0/freq 1000000");
  EXPECT_EQ(wait(connection->getDoubleData(NodePath("/dev1234/oscs/0/freq"))).unwrap(), 1e6);
  EXPECT_EQ(wait(connection->setDoubleData(NodePath("/dev1234/oscs/0/freq"), 3e6, SetValueMode::synchronous))
                .unwrap(),
            3e6);
  EXPECT_EQ(wait(connection->getNodes(NodePaths("/dev1234/demods/*/rate"), 0)).unwrap().size(), 2u);
  // The values above would look the same whichever methods were used. Only the log shows that the
  // old set method was called and that the peer found nothing to object to.
  EXPECT_TRUE(events({"violation"}).empty());
  EXPECT_FALSE(events({"\"method\":\"deprecatedSetValue2\""}).empty());
}

TEST_F(CapnpConnectionPeer, SyncReadsTheDeviceClockAfterTheOutstandingSets) {
  auto connection = connected();
  // An asynchronous set does not wait for the device, which leaves the sync below something
  // outstanding to wait for.
  EXPECT_TRUE(wait(connection->setDoubleData(NodePath("/dev1234/oscs/0/freq"), 5, SetValueMode::asynchronous))
                  .hasValue());
  const auto stamps = wait(connection->sync()).unwrap();
  // One entry per device, and the peer was started with a single one.
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].device, DeviceSerial("dev1234"));
  EXPECT_GE(stamps[0].timestamp, 1000000000u);
  EXPECT_TRUE(wait(connection->echoDevice(DeviceSerial("dev1234"))).hasValue());
}

TEST_F(CapnpConnectionPeer, PollDataGoesToTheGroupsSink) {
  auto connection = connected();
  // Group 1 is the only one the recording sinks accept; any other id makes them throw. Both
  // matching nodes must have been pushed by the time the result is there, since the count is
  // checked without a further wait.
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
  // The text depends on the path. One below a device names that device and points to subscribe and
  // poll, while a path below /vx has no device to name and is itself reported as unsuitable.
  EXPECT_THAT(
      failureOf(wait(connection->getSample(NodePath("/dev1234/demods/0/sample"), buffer, sizeof buffer, 3)))
          .what(),
      HasSubstr("Device dev1234 does not support the 'getSample' function. To obtain samples, it is "
                "recommended to subscribe to the path '/dev1234/demods/0/sample' and then call 'poll'."));
  EXPECT_THAT(
      failureOf(wait(connection->getSample(NodePath("/vx/about/version"), buffer, sizeof buffer, 3))).what(),
      HasSubstr("Function 'getSample' cannot be called with path /vx/about/version"));
  // Each sample getter names itself.
  EXPECT_THAT(failureOf(wait(connection->getSample(NodePath("/dev1234/dios/0/input"), buffer, sizeof buffer,
                                                   VX_VALUE_TYPE_DIO_SAMPLE)))
                  .what(),
              HasSubstr("Device dev1234 does not support the 'getDIO' function."));
  EXPECT_THAT(failureOf(wait(connection->getSample(NodePath("/vx/about/version"), buffer, sizeof buffer,
                                                   VX_VALUE_TYPE_AUXIN_SAMPLE)))
                  .what(),
              HasSubstr("Function 'getAuxInSample' cannot be called with path /vx/about/version"));
  auto allocator = DynamicVxEventAllocator::create();
  EXPECT_THAT(
      failureOf(wait(connection->poll(SubscriptionGroupId(1), *allocator, std::chrono::milliseconds(0))))
          .what(),
      HasSubstr("Cannot call 'poll' directly on a capnp connection."));
  // Unlike the refusals above, this one is thrown by the call itself and not returned in a result.
  EXPECT_THROW(connection->createSubscriptionGroup(), Exception);
}

// Subscriptions stream into the queue of their group. Each group is a subscriber of its own to the kernel:
// ending one group's subscription of a leaf drops what it queued and leaves another group's subscription of it
// streaming.
TEST_F(CapnpConnectionPeer, SubscriptionsStreamIntoTheirGroupsQueueUntilEnded) {
  // Stops the peer's own streaming, so that only the emit commands below add values and the queue
  // sizes can be compared exactly.
  peer.ok("rate /dev1234/* 0");
  // Declared before the connection, so that the connection, which streams into these queues, is
  // destroyed first.
  SubscriptionGroupManager groups(io->provider->getTimer(), VX_API_LEVEL6,
                                  SubscriptionGroupManager::defaultByteCap, ReportStreamingError::report);
  auto connection = connected("dev1234", &groups);
  const SubscriptionGroupId one(1);
  // Group 1 is used without being created here; this call adds a second group beside it.
  const auto two = groups.createSubscriptionGroup();
  const std::string pid = "/dev1234/pids/0/stream/value";
  const std::string counter = "/dev1234/cnts/0/sample";
  auto queued = [&](SubscriptionGroupId group, const std::string& path) {
    return groups.getQueue(group).getQueue(path).size();
  };
  // Anything the kernel answers comes after everything it streamed before.
  auto flush = [&] { wait(connection->sync()).unwrap(); };

  ASSERT_TRUE(wait(connection->subscribe(one, NodePath(pid))).hasValue());
  ASSERT_TRUE(wait(connection->subscribe(two, NodePath("/dev1234/pids/*/stream/value"))).hasValue());
  ASSERT_TRUE(wait(connection->subscribe(two, NodePath(counter))).hasValue());
  // The reply counts deliveries, not values: three values go out once to each of the two groups.
  // Group two is reached although it subscribed through a wildcard.
  EXPECT_EQ(peer.ok("emit " + pid + " 3"), "emit 2");
  flush();
  EXPECT_EQ(queued(one, pid), 3u);
  EXPECT_EQ(queued(two, pid), 3u);

  // The result lists the leaves whose subscription has ended.
  EXPECT_THAT(wait(connection->unsubscribe(two, NodePath(counter))).unwrap(),
              ::testing::ElementsAre(counter));
  // The group subscribed with a wildcard but can end the subscription by naming the single leaf,
  // so subscriptions are kept per leaf and not per requested pattern.
  EXPECT_THAT(wait(connection->unsubscribe(two, NodePath(pid))).unwrap(), ::testing::ElementsAre(pid));
  flush();
  // One delivery is left, to group one, whose queue grows from 3 to 3 + 2 = 5 values. The counter
  // below has no subscriber any more, hence its count of 0.
  EXPECT_EQ(peer.ok("emit " + pid + " 2"), "emit 1");
  EXPECT_EQ(peer.ok("emit " + counter + " 2"), "emit 0");
  flush();
  // The ended subscription's values go with it; the other group's stay and grow.
  EXPECT_EQ(queued(one, pid), 5u);
  EXPECT_EQ(queued(two, pid), 0u);
  // A wildcard that matches no node is reported as not found and not as a subscription to nothing.
  EXPECT_EQ(failureOf<ApiNotFoundException>(wait(connection->subscribe(one, NodePath("/dev1234/nothing/*"))))
                .code()
                .value(),
            0x4003);

  // In the background, group 1.
  EXPECT_FALSE(wait(connection->asyncSubscribe(NodePath(counter), true, 0)).unwrap());
  // Its request leaves only once its listing is answered: wait until the kernel has seen it.
  for (int i = 0; i < 500 && events({"\"method\":\"subscribe\"", counter}).size() < 2; ++i) flush();
  // The loop above waits for two requests because group two's earlier subscribe to the counter is
  // in the log as well. Emitting before the second one arrived would reach no subscriber, and the
  // reply would be "emit 0".
  EXPECT_EQ(peer.ok("emit " + counter + " 1"), "emit 1");
  flush();
  EXPECT_EQ(queued(one, counter), 1u);

  // Deleting a group tells the kernel with the group's subscriber and no paths.
  ASSERT_TRUE(wait(connection->deleteSubscriptionGroup(two)).hasValue());
  flush();
  const auto ends = events({"\"method\":\"unsubscribe\""});
  // Two come from the explicit unsubscribes and the third from deleting the group, which is why
  // the last entry is the one examined.
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_THAT(ends[2], HasSubstr("\"paths\":\"\""));
}

TEST_F(CapnpConnectionPeer, DemodulatorVectorsReachTheQueueAsRecordsWithTheirSamples) {
  const std::string demod = "/dev1234/demods/0/sample";
  peer.ok("rate " + demod + " 0");
  SubscriptionGroupManager groups(io->provider->getTimer(), VX_API_LEVEL6,
                                  SubscriptionGroupManager::defaultByteCap, ReportStreamingError::report);
  auto connection = connected("dev1234", &groups);
  ASSERT_TRUE(wait(connection->subscribe(SubscriptionGroupId(1), NodePath(demod))).hasValue());
  // Five samples in batches of three make two messages, one with 3 samples and one with 2.
  EXPECT_EQ(peer.ok("emit " + demod + " 5 batch=3"), "emit 2");
  wait(connection->sync()).unwrap();
  auto allocator = DynamicVxEventAllocator::create();
  std::vector<double> x;
  std::vector<double> y;
  // The loop ends when the queue has nothing left to hand out; an error would throw from the
  // unwrap instead.
  while (auto event = groups.getQueue(SubscriptionGroupId(1)).tryPopulate(*allocator).unwrap()) {
    // Checked before the view is created, because the view reads the event as a demodulator
    // record.
    ASSERT_TRUE(VxEventView<const VXDemodVector>::holdsRecord(event->rawEvent()));
    const auto view = VxEventView<const VXDemodVector>::createView(event->rawEvent());
    // Samples are joined across records, so the test depends on their order and completeness but
    // not on how they were divided.
    x.insert(x.end(), view.x.begin(), view.x.end());
    y.insert(y.end(), view.y.begin(), view.y.end());
  }
  // Sample k holds x = k and y = -k.
  EXPECT_EQ(x, (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(y, (std::vector<double>{0, -1, -2, -3, -4}));
}

// As the broker uses them: the connection and the group manager live on the event-loop thread, which streams
// into the queues, while callers' threads create groups. Run under ThreadSanitizer too.
TEST_F(CapnpConnectionPeer, GroupsAreCreatedOnCallersThreadsWhileTheLoopStreamsIntoThem) {
  peer.ok("rate /dev1234/* 0");
  const std::string pid = "/dev1234/pids/0/stream/value";
  // This thread has an event loop of its own, and the fixture's loop is not used in this test.
  // Work on the connection has to be sent over with executeSync, which blocks until the promise
  // returned by the function is done.
  auto thread = kj_asio::spawnKjThread("capnp_groups_test");
  // Held by pointer because both objects must be built and destroyed on the loop thread, while the
  // variables belong to the test's thread.
  std::unique_ptr<SubscriptionGroupManager> groups;
  std::unique_ptr<CapnProtoConnection> connection;
  const auto port = peer.port("dev1234");
  (*thread)->executeSync([&] {
    // The manager comes first because the connection is constructed with a reference to it.
    groups = std::make_unique<SubscriptionGroupManager>((*thread)->timer(), VX_API_LEVEL6,
                                                        SubscriptionGroupManager::defaultByteCap,
                                                        ReportStreamingError::report);
    connection = std::make_unique<CapnProtoConnection>((*thread)->network(), (*thread)->timer(), *groups);
    // The result is unwrapped on the loop thread so that a failed connect turns into an exception,
    // which executeSync passes on to the test. A failure left inside the result would go
    // unnoticed.
    return connection->connect("127.0.0.1", port, VX_API_LEVEL6).release().then([](ExceptionOr<void>&& r) {
      std::move(r).unwrap();
    });
  });
  std::atomic<bool> stop = false;
  // Only the creator thread touches this vector until it is joined, so it needs no lock.
  std::vector<uint64_t> created;
  std::thread creator([&] {
    while (!stop && created.size() < 20000) created.push_back(groups->createSubscriptionGroup().value());
  });
  // Each round subscribes the leaf in a new group and streams one value to every group subscribed so far.
  for (int round = 0; round < 20; ++round) {
    // Created on the test's thread while the creator thread does the same, so two callers compete
    // with each other and with the loop.
    const auto group = groups->createSubscriptionGroup();
    (*thread)->executeSync([&] {
      return connection->subscribe(group, NodePath(pid)).release().then([](ExceptionOr<void>&& r) {
        std::move(r).unwrap();
      });
    });
    // No group is unsubscribed between rounds, so the deliveries grow by one each time, from "emit
    // 1" in the first round to "emit 20" in the last. The newest group still holds exactly one
    // value, as it missed the earlier ones.
    EXPECT_EQ(peer.ok("emit " + pid + " 1"), "emit " + std::to_string(round + 1));
    (*thread)->executeSync(
        [&] { return connection->sync().release().then([](auto&& r) { std::move(r).unwrap(); }); });
    (*thread)->executeSync([&] { EXPECT_EQ(groups->getQueue(group).getQueue(pid).size(), 1u); });
  }
  // Has to be set before the join, or the creator would go on until it reaches its cap of 20000
  // groups.
  stop = true;
  creator.join();
  // A set drops duplicates, so equal sizes mean that no id was given out twice.
  EXPECT_EQ(std::set<uint64_t>(created.begin(), created.end()).size(), created.size());
  (*thread)->executeSync([&] {
    // The connection goes first because it streams into the manager's queues, and both go on the
    // loop thread where they were made.
    connection.reset();
    groups.reset();
  });
}

}  // namespace
}  // namespace oxmira
