// Routing, fan-out, polling and the device, sync and node operations of the broker, over scripted kernels.

#include <gtest/gtest.h>

#include "api/common/event_allocator.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "errors/exception_utils.h"
#include "errors/result_codes.h"
#include "io/protocol/session/broker/client/broker.h"
#include "io/protocol/session/broker/client/broker_fakes.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/session_config.h"
#include "logging/log_capture.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::endable;
using testing::FakeAsyncConnection;
using testing::FakeConnectionsProvider;
using testing::Kernel;
using testing::uidOf;
using Script = FakeConnectionsProvider::Script;

template <class T>
kj_asio::Hopefully<T> failure(const std::string& text, VXResult_enum code = VX_ERROR_GENERAL) {
  // The failure is already resolved when it is returned, so a handler using this fails its call
  // without any wait. The code matters to callers that treat some codes, such as
  // VX_ERROR_DEVICE_NOT_FOUND, differently.
  return ExceptionOr<T>(std::make_exception_ptr(Exception(code, text)));
}

// Runs a real Broker with real subscription groups over fake kernels. Tests steer it by editing
// the scripts, which decide how a destination is answered, and the on_... handlers of the
// connections that were made.
class BrokerTest : public ::testing::Test {
 protected:
  ~BrokerTest() noexcept override = default;

  // The vx kernel (uid 9) serves "/vx/devices/connected" with `devices`; devN kernels are made on demand.
  void SetUp() override {
    (*scripts_)["vx"] = {9, [this] {
                           auto connection = endable(vx_);
                           connection->on_getBinaryData = [this](const NodePath& path) {
                             // Recorded so that tests can tell how often the device list was read,
                             // and whether it was read at all.
                             asked_.push_back(path.string());
                             // Reads devices_ at the time of the call, so a test can set another
                             // list after SetUp has run.
                             return kj_asio::Hopefully<std::vector<uint8_t>>(
                                 std::vector<uint8_t>(devices_.begin(), devices_.end()));
                           };
                           return connection;
                         }};
    // The uids fix the order in which joined results are expected: dev1234 (3), dev5678 (5), then
    // the vx kernel (9).
    addDevice("dev1234", 3, dev1_);
    addDevice("dev5678", 5, dev2_);
  }
  // The script keeps a reference to `kernel`, so the Kernel has to live as long as the script can
  // be called; the fixture's members do.
  void addDevice(const std::string& name, uint8_t uid, Kernel& kernel) {
    (*scripts_)[name] = {uid, [&kernel] { return endable(kernel); }};
  }
  // Builds the broker on the first call and returns the same one afterwards. Launching connects
  // the vx kernel, so vx_.connection is set from then on; some tests call this just for that
  // effect.
  Broker& broker() {
    if (!broker_) {
      // provider_ is empty after this move. Scripts and destinations stay reachable through the
      // shared pointers the fixture took from it.
      auto manager = BrokerConnectionManager::launch(std::move(provider_), VX_API_LEVEL6)
                         .wait(context_->waitScope())
                         .unwrap();
      auto groups = std::make_unique<SubscriptionGroupManager>(context_->timer(), VX_API_LEVEL6,
                                                               SubscriptionGroupManager::defaultByteCap,
                                                               ReportStreamingError::report);
      // The broker owns the groups; this plain pointer is kept so that tests can push into a sink,
      // and it is valid only while broker_ lives.
      groups_ = groups.get();
      broker_ = std::make_unique<Broker>(std::move(groups), std::move(manager));
    }
    return *broker_;
  }
  template <class T>
  ExceptionOr<T> await(kj_asio::Hopefully<T>&& work) {
    return std::move(work).wait(context_->waitScope());
  }
  template <class T>
  static std::string failureOf(const ExceptionOr<T>& result) {
    return result.hasException() ? extractMessage(result.exception()) : "success";
  }
  // Connects the two device kernels.
  void connectDevices() {
    // Naming both devices outright connects them without reading the device list. Only after this
    // are dev1_.connection and dev2_.connection set, so it has to come before handlers are put on
    // them.
    ASSERT_FALSE(await(broker().getServersForPaths(NodePaths("/dev1234/a,/dev5678/a"), SkipEmptyPaths(true)))
                     .hasException());
  }

  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  logging::testing::LogCapture log_;
  std::unique_ptr<FakeConnectionsProvider> provider_ = std::make_unique<FakeConnectionsProvider>();
  // Initialised from provider_, so this member and the next have to be declared after it.
  std::shared_ptr<std::map<std::string, Script>> scripts_ = provider_->scripts;
  std::shared_ptr<std::vector<DestinationParams>> destinations_ = provider_->destinations;
  std::unique_ptr<Broker> broker_;
  SubscriptionGroupManager* groups_ = nullptr;
  // Declared after broker_ and so destroyed before it. The connections still owned by the broker
  // reach their kernel's state through shared pointers, which keeps that state alive until they
  // are gone.
  Kernel vx_, dev1_, dev2_;
  std::string devices_ = "dev1234,dev5678";
  std::vector<std::string> asked_;
};

TEST_F(BrokerTest, ConnectionForRefusesPathsNoSingleKernelServes) {
  struct Case {
    const char* path;
    const char* failure;
  };
  // The first token decides: it has to name exactly one kernel. "/dev99999999999/x" looks like a
  // device, but its number does not convert to a serial, so it fails like "/foo/bar". A wildcard
  // after the first token, as in the last case, is fine.
  const Case cases[] = {
      {"/", "'/' is not a valid path for command 'subscribe'. 'subscribe' does not accept a single '/' or an empty "
            "path."},
      {"/dev*/demods/0/rate", "'/dev*/demods/0/rate' is not a valid path for command 'subscribe'. 'subscribe' does "
                              "not accept a path with a wildcard in the first token."},
      {"/*", "'/*' is not a valid path for command 'subscribe'. 'subscribe' does not accept a path with a wildcard "
             "in the first token."},
      {"/foo/bar", "No ClientConnection found for path /foo/bar"},
      {"/dev99999999999/x", "No ClientConnection found for path /dev99999999999/x"},
      {"/dev1234/demods/*/rate", "success"},
  };
  for (const auto& c : cases) {
    auto routed = await(broker().connectionFor(NodePath(c.path), "subscribe"));
    EXPECT_EQ(failureOf(routed), c.failure) << c.path;
  }
  // The refused paths did not get as far as the provider, so no connection was attempted for them.
  EXPECT_EQ(destinations_->size(), 2u);  // vx, then dev1234 only
  // The message carries the command's own name, here "getBinaryData", and not the one passed to
  // connectionFor above.
  auto binary = await(broker().getBinaryData(NodePath("/")));
  EXPECT_EQ(failureOf(binary),
            "'/' is not a valid path for command 'getBinaryData'. 'getBinaryData' does not accept a single '/' or an "
            "empty path.");
}

TEST_F(BrokerTest, ARootOrWildcardLookupConnectsEveryListedDevice) {
  // The list mixes spaces and a line break as separators, names dev1234 twice and holds two
  // entries that are no device serials.
  devices_ = "dev1234 foo 99999999999\ndev5678 dev1234";
  broker();
  // With SkipEmptyPaths(true) the path "/" is dropped, so nothing is left to look up and the
  // device list is not even read.
  auto skipped = await(broker().getServersForPaths(NodePaths("/"), SkipEmptyPaths(true)));
  EXPECT_TRUE(skipped.unwrap().empty());
  EXPECT_TRUE(asked_.empty());

  // One plain device path, one wildcard over devices and one over everything. dev1234 matches all
  // three and still appears once in the result.
  auto all = await(broker().getServersForPaths(NodePaths("/dev1234/a,/dev*/b,/*/c"), SkipEmptyPaths(false)));
  ASSERT_FALSE(all.hasException()) << failureOf(all);
  // Two of the paths need the device list, but one lookup reads it a single time.
  EXPECT_EQ(asked_, std::vector<std::string>{"/vx/devices/connected"});
  // In kernel-uid order; /*/c names the server kernel too.
  ASSERT_EQ(all.unwrap().size(), 3u);
  // Compares addresses: the result has to refer to the very connections that the index keeps, in
  // the order of uids 3, 5 and 9.
  EXPECT_EQ(&all.unwrap()[0].get(), dev1_.connection);
  EXPECT_EQ(&all.unwrap()[1].get(), dev2_.connection);
  EXPECT_EQ(&all.unwrap()[2].get(), vx_.connection);
  // Entries that do not convert are logged and left out; they do not fail the lookup.
  const std::string text = log_.text();
  EXPECT_NE(text.find("Failed to convert foo to device serial: "), std::string::npos);
  EXPECT_NE(text.find("Failed to convert 99999999999 to device serial: "), std::string::npos);
}

TEST_F(BrokerTest, AFailingDeviceListFailsTheLookup) {
  broker();
  // Replaces the handler from SetUp. This needs the launched broker above, as vx_.connection is
  // null before it.
  vx_.connection->on_getBinaryData = [](const NodePath&) { return failure<std::vector<uint8_t>>("unreadable"); };
  auto listed = await(broker().listNodes(NodePaths("/"), 0));
  EXPECT_EQ(failureOf(listed), "unreadable");
  // Only the vx kernel was asked for: without a device list no device connection is tried.
  EXPECT_EQ(destinations_->size(), 1u);
}

TEST_F(BrokerTest, FanOutKeepsTheFirstFailureAndLogsTheOthers) {
  connectDevices();
  // The walk over all kernels follows the index's own order: learn it from a fan-out that records it.
  std::vector<FakeAsyncConnection*> order;
  for (auto* kernel : {vx_.connection, dev1_.connection, dev2_.connection}) {
    // Each handler notes its own kernel, so `order` ends up holding the sequence in which the
    // broker visited them.
    kernel->on_setCancelCallback = [&order, kernel](std::weak_ptr<CancelCallback>) {
      order.push_back(kernel);
      return kj_asio::Hopefully<void>(ok());
    };
  }
  EXPECT_FALSE(await(broker().setCancelCallback({})).hasException());
  // Asserted before the three entries are read by index.
  ASSERT_EQ(order.size(), 3u);
  auto* first = order[0];
  auto* second = order[1];
  auto* third = order[2];
  // The roles are given by visiting order, so "one" is known to be the first failure and "three"
  // the later one, with a success between them.
  first->on_updateDevices = [] { return failure<void>("one"); };
  second->on_updateDevices = [] { return kj_asio::Hopefully<void>(ok()); };
  third->on_updateDevices = [] { return failure<void>("three"); };
  EXPECT_EQ(failureOf(await(broker().updateDevices())), "one");
  // The 2 counts the failures and not the three results. The kept "one" is returned to the caller,
  // so only "three" is listed as dropped.
  EXPECT_NE(log_.text().find("Collapsing 2 ExceptionOr<void> objects into one. The dropped exceptions are:\nthree"),
            std::string::npos);

  for (auto* kernel : {first, second, third}) {
    kernel->on_isNx4Server = [] { return kj_asio::Hopefully<bool>(ExceptionOr<bool>(true)); };
    kernel->on_hasTransactionSupport = [] { return kj_asio::Hopefully<bool>(ExceptionOr<bool>(true)); };
  }
  EXPECT_TRUE(await(broker().isNx4Server()).unwrap());
  EXPECT_TRUE(await(broker().hasTransactionSupport()).unwrap());
  // One dissenting kernel is enough to change both answers, but differently: mixed answers to
  // isNx4Server are an error, while hasTransactionSupport becomes false, as it needs all kernels
  // to agree.
  second->on_isNx4Server = [] { return kj_asio::Hopefully<bool>(ExceptionOr<bool>(false)); };
  second->on_hasTransactionSupport = [] { return kj_asio::Hopefully<bool>(ExceptionOr<bool>(false)); };
  EXPECT_EQ(failureOf(await(broker().isNx4Server())),
            "The Broker is connected to a mix of NX4 and newer data servers. This is not supported");
  EXPECT_FALSE(await(broker().hasTransactionSupport()).unwrap());
}

TEST_F(BrokerTest, NodeListsJoinInKernelOrderWithTheWholePathList) {
  connectDevices();
  std::vector<std::string> seen;
  // Scripts one kernel's listings. `answer` and `json` are captured by value because the handlers
  // run after this lambda has returned; `seen` is shared, so both kernels record into one list.
  auto script = [&seen](Kernel& kernel, std::vector<std::string> answer, const char* json) {
    kernel.connection->on_listNodes = [&seen, answer](const NodePaths& paths, uint32_t flags) {
      seen.push_back(paths.string() + "|" + std::to_string(flags));
      return kj_asio::Hopefully<std::vector<std::string>>(answer);
    };
    kernel.connection->on_listNodesJson = [json](const NodePaths&, uint32_t) {
      return kj_asio::Hopefully<JsonString>(JsonString(json));
    };
  };
  script(dev1_, {"/dev1234/a", "/same"}, "{\"a\":1}");
  script(dev2_, {"/same"}, "{\"b\":2}");
  // The paths name dev5678 first, yet the answers are joined by uid, so those of dev1234 come
  // first.
  auto listed = await(broker().listNodes(NodePaths("/dev5678/x,/dev1234/y"), 7));
  // Joining does not remove duplicates: "/same" comes from both kernels and stays in twice.
  EXPECT_EQ(listed.unwrap(), (std::vector<std::string>{"/dev1234/a", "/same", "/same"}));
  // Each kernel gets the whole path list, including the other device's path, and the flags
  // unchanged.
  EXPECT_EQ(seen, (std::vector<std::string>{"/dev5678/x,/dev1234/y|7", "/dev5678/x,/dev1234/y|7"}));
  // With a single kernel involved, its JSON comes back as it was given.
  auto json = await(broker().listNodesJson(NodePaths("/dev1234/y"), 0));
  EXPECT_EQ(json.unwrap().string(), "{\"a\":1}");

  // An empty path list is no error: it gives an empty listing, and the JSON form gives a default
  // JsonString.
  EXPECT_TRUE(await(broker().listNodes(NodePaths(std::vector<NodePath>{}), 0)).unwrap().empty());
  EXPECT_EQ(await(broker().listNodesJson(NodePaths(std::vector<NodePath>{}), 0)).unwrap().string(),
            JsonString().string());
  // getNodes finds nothing at "/", while listNodes goes to the device list for the same path, as
  // AFailingDeviceListFailsTheLookup shows.
  EXPECT_TRUE(await(broker().getNodes(NodePaths("/"), 0)).unwrap().empty());
}

TEST_F(BrokerTest, SyncJoinsInUidOrderWhateverTheAnswerOrder) {
  connectDevices();
  // Holds back the answer of dev1234 until the test fulfils it.
  auto answer1 = kj::newPromiseAndFulfiller<ExceptionOr<std::vector<SyncTimestamp>>>();
  // The promise is moved out on the first call, so this handler can answer once only; it is
  // replaced further down before the test goes on.
  dev1_.connection->on_sync = [&answer1] { return kj_asio::Hopefully<std::vector<SyncTimestamp>>(kj::mv(answer1.promise)); };
  dev2_.connection->on_sync = [] {
    return kj_asio::Hopefully<std::vector<SyncTimestamp>>(
        std::vector<SyncTimestamp>{{DeviceSerial("dev2"), 20}, {DeviceSerial("dev3"), 30}});
  };
  auto pending = broker().sync();
  // Turns the loop once, so that dev5678's answer, which is ready at once, can come in before that
  // of dev1234.
  kj::evalLater([] {}).wait(context_->waitScope());
  answer1.fulfiller->fulfill(std::vector<SyncTimestamp>{{DeviceSerial("dev1"), 10}});
  auto synced = await(std::move(pending)).unwrap();
  // One entry from dev1234 and two from dev5678. In uid order the timestamps are 10, 20, 30,
  // although the 10 arrived last.
  ASSERT_EQ(synced.size(), 3u);
  EXPECT_EQ(synced[0].device.toStringLowerCase(), "dev1");
  EXPECT_EQ(synced[2].timestamp, 30u);
  dev1_.connection->on_sync = [] { return kj_asio::Hopefully<std::vector<SyncTimestamp>>(std::vector<SyncTimestamp>{}); };
  // No script exists for dev777, so the provider would refuse a connection to it; the echo still
  // has to succeed.
  EXPECT_FALSE(await(broker().echoDevice(DeviceSerial("dev777"))).hasException());
}

TEST_F(BrokerTest, DisconnectDeviceToleratesDeviceNotFound) {
  connectDevices();
  // "Not found" means there is nothing left to disconnect, so it counts as success. Here the code
  // comes from the kernel; for dev42 below it comes from the attempt to reach one.
  dev1_.connection->on_disconnectDevice = [](const DeviceSerial&) {
    return failure<void>("gone", VX_ERROR_DEVICE_NOT_FOUND);
  };
  EXPECT_FALSE(await(broker().disconnectDevice(DeviceSerial("dev1234"))).hasException());
  (*scripts_)["dev42"].failure = std::make_exception_ptr(Exception(VX_ERROR_DEVICE_NOT_FOUND, "unknown"));
  EXPECT_FALSE(await(broker().disconnectDevice(DeviceSerial("dev42"))).hasException());
  // A failure with any other code, here the general one, is passed on to the caller.
  dev2_.connection->on_disconnectDevice = [](const DeviceSerial&) { return failure<void>("busy"); };
  EXPECT_EQ(failureOf(await(broker().disconnectDevice(DeviceSerial("dev5678")))), "busy");
}

TEST_F(BrokerTest, ADeviceTheServerHasNoKernelForFailsWithTheServersAnswerListingsFindNothingThere) {
  broker();
  (*scripts_)["dev9999"].failure =
      std::make_exception_ptr(ApiServerException(VX_ERROR_DEVICE_NOT_FOUND,
                                                 "No kernel serves device dev9999."));
  (*scripts_)["dev4242"].failure = std::make_exception_ptr(Exception(VX_ERROR_DEVICE_IN_USE, "in use"));
  // Checks the code and the type: the exception has to arrive as the ApiServerException it was,
  // not wrapped in another one. ASSERT_TRUE leaves only this lambda, so the test carries on after
  // a miss.
  const auto expectServersAnswer = [](auto&& result) {
    ASSERT_TRUE(result.hasException());
    EXPECT_EQ(toException(result.exception()).code(), make_error_code(VX_ERROR_DEVICE_NOT_FOUND));
    EXPECT_THROW(std::rethrow_exception(result.exception()), ApiServerException);
  };
  // Routed calls and the unsubscribe of one path fail with the orchestrator's answer, its code and its text.
  auto routed = await(broker().connectionFor(NodePath("/dev9999/oscs/0/freq"), "getDouble"));
  expectServersAnswer(routed);
  EXPECT_NE(failureOf(routed).find("No kernel serves device dev9999."), std::string::npos);
  expectServersAnswer(await(broker().unsubscribe(SubscriptionGroupId(1), NodePath("/dev9999/oscs/0/freq"))));
  // The listings and gets of several paths find nothing there.
  EXPECT_TRUE(await(broker().listNodes(NodePaths("/dev9999/*"), 0)).unwrap().empty());
  EXPECT_TRUE(await(broker().getNodes(NodePaths("/dev9999/oscs/0/freq"), 0)).unwrap().empty());
  // Any other failure to reach a device's kernel, and the device operations, keep the server's answer.
  EXPECT_EQ(failureOf(await(broker().connectionFor(NodePath("/dev4242/x"), "getDouble"))), "in use");
  // The same answer from the server is an error when connecting the device but not when
  // disconnecting it, as the next check shows.
  expectServersAnswer(
      await(broker().connectDevice(DeviceSerial("dev9999"), UnparsedDeviceInterface(""), "")));
  EXPECT_FALSE(await(broker().disconnectDevice(DeviceSerial("dev9999"))).hasException());
}

TEST_F(BrokerTest, ConnectDevicePassesParamsToTheKernelOnly) {
  // Launched before the script is replaced, which works because the provider looks the script up
  // anew for each connection.
  broker();
  std::string seen;
  (*scripts_)["dev1234"] = {3, [&] {
                              auto connection = endable(dev1_);
                              // The handler is set while the connection is being made:
                              // connectDevice itself is what first connects this kernel, so there
                              // is no earlier moment to set it.
                              connection->on_connectDevice = [&seen](const DeviceSerial& serial,
                                                                     const UnparsedDeviceInterface& interface,
                                                                     const std::string& params) {
                                seen = serial.toStringLowerCase() + " " + interface.value() + " " + params;
                                return kj_asio::Hopefully<void>(ok());
                              };
                              return connection;
                            }};
  EXPECT_FALSE(await(broker().connectDevice(DeviceSerial("dev1234"), UnparsedDeviceInterface("USB"), "x=1"))
                   .hasException());
  EXPECT_EQ(seen, "dev1234 USB x=1");
}

TEST_F(BrokerTest, PollsServeQueuesDirectKernelsAndTheServersEnd) {
  connectDevices();
  auto allocator = DynamicVxEventAllocator::create();
  EXPECT_FALSE(await(broker().poll(SubscriptionGroupId(1), *allocator, 0ms)).unwrap().has_value());
  // An unknown group shows in two ways: with a time-out of 0 the call itself throws, with a longer
  // one the failure arrives through the promise.
  EXPECT_THROW(broker().poll(SubscriptionGroupId(7), *allocator, 0ms), VXAPIException);
  EXPECT_EQ(failureOf(await(broker().poll(SubscriptionGroupId(7), *allocator, 1000ms))),
            "Subscription group with id 7 was not found");

  std::vector<std::pair<uint64_t, int64_t>> polled;
  // From here on this kernel has to be polled itself, as its events do not come through the
  // group's queue.
  dev2_.connection->on_needsDirectPolling = [] { return true; };
  dev2_.connection->on_poll = [&polled](SubscriptionGroupId group, VxEventAllocator&, std::chrono::milliseconds t) {
    polled.emplace_back(group.value(), t.count());
    return kj_asio::Hopefully<std::optional<VxEventHolder>>(ExceptionOr<std::optional<VxEventHolder>>(std::nullopt));
  };
  EXPECT_FALSE(await(broker().poll(SubscriptionGroupId(1), *allocator, 0ms)).hasException());
  EXPECT_FALSE(await(broker().poll(SubscriptionGroupId(1), *allocator, 5000ms)).hasException());
  const auto group = broker().createSubscriptionGroup();
  EXPECT_NE(group.value(), 1u);
  // Only group 1 is forwarded to the direct kernel: this poll of a new group leaves no entry in
  // `polled`.
  EXPECT_FALSE(await(broker().poll(group, *allocator, 0ms)).unwrap().has_value());
  // A poll with a time-out asks the direct kernel without waiting first, and waits only when it has nothing.
  EXPECT_EQ(polled, (std::vector<std::pair<uint64_t, int64_t>>{{1, 0}, {1, 0}, {1, 5000}}));

  // Switched off again so that the next poll has no direct kernel to ask and really waits.
  dev2_.connection->on_needsDirectPolling = [] { return false; };
  auto waiting = broker().poll(SubscriptionGroupId(1), *allocator, 60000ms);
  // Ends the server kernel's connection without an error; even a clean end has to reach the
  // waiting poll as a lost connection.
  vx_.end();
  EXPECT_EQ(failureOf(await(std::move(waiting))),
            "Lost connection to the data server. This usually means that the dataserver was either stopped or exited "
            "due to an error.");
}

// Whatever the time-out, a poll takes what is ready without setting up its wait: a direct kernel that would
// hold the wait open is never asked to wait, so a poll that waited would fail the test, not hang it.
TEST_F(BrokerTest, APollWithATimeOutTakesWhatIsReadyWithoutWaiting) {
  connectDevices();
  auto allocator = DynamicVxEventAllocator::create();
  std::vector<int64_t> directTimeouts;
  bool directHasEvent = false;
  dev2_.connection->on_needsDirectPolling = [] { return true; };
  dev2_.connection->on_poll = [&](SubscriptionGroupId, VxEventAllocator& events, std::chrono::milliseconds t) {
    directTimeouts.push_back(t.count());
    // Any attempt to wait is answered with the failure "waited", which would turn up in the poll's
    // result.
    if (t.count() != 0) {
      return kj_asio::Hopefully<std::optional<VxEventHolder>>(failure<std::optional<VxEventHolder>>("waited"));
    }
    std::optional<VxEventHolder> event;
    if (directHasEvent) {
      event = allocateFromRawData(events, "/dev5678/direct", VX_VALUE_TYPE_DOUBLE_DATA, 1, std::vector<uint8_t>(8));
    }
    return kj_asio::Hopefully<std::optional<VxEventHolder>>(ExceptionOr<std::optional<VxEventHolder>>(
        std::move(event)));
  };

  testing::AnnotatedMessage queued("/dev1234/demods/0/sample", 7);
  queued.value().setDouble(1.5);
  // Puts the event straight into the queue of group 1, with no subscription or kernel involved.
  // groups_ is set because connectDevices() has built the broker.
  groups_->getSink(SubscriptionGroupId(1)).push(queued.reader());
  auto fromQueue = await(broker().poll(SubscriptionGroupId(1), *allocator, 60000ms));
  ASSERT_FALSE(fromQueue.hasException()) << failureOf(fromQueue);
  ASSERT_TRUE(fromQueue.unwrap().has_value());
  EXPECT_EQ(fromQueue.unwrap()->getPathLower(), "/dev1234/demods/0/sample");
  // The queue comes first: as it had an event, the direct kernel was not asked at all.
  EXPECT_TRUE(directTimeouts.empty());

  directHasEvent = true;
  // The queue is empty again after the poll above, so this one has to get its event from the
  // direct kernel.
  auto fromDirect = await(broker().poll(SubscriptionGroupId(1), *allocator, 60000ms));
  ASSERT_FALSE(fromDirect.hasException()) << failureOf(fromDirect);
  ASSERT_TRUE(fromDirect.unwrap().has_value());
  EXPECT_EQ(fromDirect.unwrap()->getPathLower(), "/dev5678/direct");
  // A single question with time-out 0 was enough; there was no second one with the 60000 ms.
  EXPECT_EQ(directTimeouts, std::vector<int64_t>{0});

}

TEST_F(BrokerTest, DroppingTheBrokerCancelsWhatItHandedOut) {
  connectDevices();
  auto answer = kj::newPromiseAndFulfiller<ExceptionOr<std::vector<std::string>>>();
  dev1_.connection->on_listNodes = [&answer](const NodePaths&, uint32_t) {
    return kj_asio::Hopefully<std::vector<std::string>>(kj::mv(answer.promise));
  };
  // guard() ties the promise to the broker's lifetime, so that it resolves with a failure when the
  // broker goes.
  auto pending = broker().guard(broker().listNodes(NodePaths("/dev1234/x"), 0));
  // Lets the listing start and reach the kernel's handler, so that it is truly pending when the
  // broker is dropped.
  kj::evalLater([] {}).wait(context_->waitScope());
  broker_.reset();
  // Read through the shared flag, because dev1_.connection points to an object that no longer
  // exists.
  EXPECT_TRUE(*dev1_.destroyed);
  // `answer` is not fulfilled by the test, so the cancellation is what ends this wait.
  EXPECT_EQ(failureOf(await(std::move(pending))),
            "The operation was cancelled: the connection to the data server was dropped.");
}

}  // namespace
}  // namespace oxmira
