// The broker client connection against the loopback test peer's orchestrator fronts: connect sequences,
// routed and fanned-out operations, streaming through the subscription groups, and the disconnected state.

#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/vx_event.h"
#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "io/protocol/session/broker/client/broker_connection.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client/session_config.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/log_capture.h"
#include "support/peer_process.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::PeerProcess;

// The server's number of the last connection accepted to the kernel of dev1234 ("" before one).
std::string lastKernelConnection(PeerProcess& peer) {
  // Each match overwrites the previous one, so the result is the last accept in log order, and a
  // log without a match returns the empty string that the callers assert against.
  std::string kernel;
  for (const auto& line : peer.log()) {
    // Both markers have to be in one line, so an accept at another port, such as the front, is
    // skipped. The match is on exact text, which ties it to the peer writing its JSON without
    // spaces.
    if (line.find("\"kind\":\"accept\"") == std::string::npos || line.find("\"port\":\"dev1234\"") == std::string::npos) continue;
    // 7 is the length of "conn": with its quotes and colon, so the value starts there and runs to
    // the next comma or closing brace: "conn":12,"port" gives 12.
    const auto at = line.find("\"conn\":") + 7;
    kernel = line.substr(at, line.find_first_of(",}", at) - at);
  }
  return kernel;
}

// Gives each test the thread's event loop, a log capture and helpers. The broker does its work on
// that loop, so it makes progress only while a helper such as await() or turnFor() waits on it.
class BrokerConnectionPeerTest : public ::testing::Test {
 protected:
  // Spelled out because kj::Own has a destructor that may throw: the implicit destructor would
  // then have a looser exception specification than the one of ::testing::Test, which does not
  // compile.
  ~BrokerConnectionPeerTest() noexcept override = default;

  // Returns a broker that is not connected yet. The default accepts a version mismatch, which
  // AnOlderServerGetsAVersionNote needs, as its connect has to succeed against an older server.
  std::unique_ptr<BrokerClientConnection> connection(
      OnKestroVersionMismatch mismatch = OnKestroVersionMismatch::accept) {
    return std::make_unique<BrokerClientConnection>(
        context_->network(), context_->timer(),
        SessionConfig(ReportStreamingError::report, mismatch, KvtVectorParsing::on));
  }
  template <class T>
  ExceptionOr<T> await(kj_asio::Hopefully<T>&& work) {
    // Consumes the promise and turns the loop until it resolves. A failure comes back as a value
    // in the ExceptionOr, so tests can compare its text or rethrow it.
    return std::move(work).wait(context_->waitScope());
  }
  template <class T>
  static std::string failureOf(const ExceptionOr<T>& result) {
    // Folds both outcomes into one string, so that a single EXPECT_EQ checks for success or for an
    // exact message and prints the real failure text when it does not match.
    return result.hasException() ? extractMessage(result.exception()) : "success";
  }
  ExceptionOr<void> connectTo(BrokerClientConnection& broker, PeerProcess& peer) {
    // The peer is asked for its front port by name, so several peers can run in one test, each
    // reached at its own port.
    return await(broker.connect("127.0.0.1", peer.port("front"), VX_API_LEVEL6));
  }
  // Turns the event loop until the peer has recorded an event that holds `needle`.
  void turnUntilLogged(PeerProcess& peer, const std::string& needle) {
    // 3000 rounds of 10 ms give the event about 30 seconds to appear. The log is read before each
    // wait, so an event already recorded returns at once.
    for (int round = 0; round < 3000; ++round) {
      for (const auto& line : peer.log()) {
        if (line.find(needle) != std::string::npos) return;
      }
      // Waits on the loop's timer, not with a thread sleep: the work that leads to the awaited log
      // line may run on this same loop and would stand still during a sleep.
      context_->timer().afterDelay(10 * kj::MILLISECONDS).wait(context_->waitScope());
    }
    // FAIL() returns from this helper only; the calling test goes on with its next line.
    FAIL() << "the peer never recorded " << needle;
  }
  void turnFor(std::chrono::milliseconds duration) {
    context_->timer().afterDelay(duration.count() * kj::MILLISECONDS).wait(context_->waitScope());
  }
  void subscribe(BrokerClientConnection& broker, SubscriptionGroupId group, const char* path) {
    EXPECT_EQ(failureOf(await(broker.subscribe(group, NodePath(path)))), "success") << path;
  }
  // `name` is the command name that the message carries, which can differ from the method called:
  // getIntegerData reports "getInt" and asyncGetValueAsPollData reports "asyncGetAsEvent".
  static std::string disconnectedText(const char* name) {
    return std::string("Cannot execute '") + name +
           "'. The client has been explicitly disconnected from the data-server with a 'disconnect()' call.";
  }

  // Brokers and promises are locals of the test bodies, so they are gone before this member is
  // released and the loop outlives what runs on it.
  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  // Captures what the client side logs; what the server saw is read from peer.log() instead.
  logging::testing::LogCapture log_;
};

// Runs the same sequence through both fronts, each with a fresh peer and broker, so the results
// may not depend on which front answered the connect.
TEST_F(BrokerConnectionPeerTest, ConnectsThroughEitherFrontAndRoutesEveryKernel) {
  for (const char* front : {"orch-capnp", "orch-http"}) {
    SCOPED_TRACE(front);
    PeerProcess peer({"--front", front, "--devices", "dev1234,dev5678"});
    // The two devices get different values, so a get routed to the wrong kernel shows up as a
    // wrong number, such as 5678 where 1234 is expected.
    peer.ok("set /dev1234/oscs/0/freq 1234");
    peer.ok("set /dev5678/oscs/0/freq 5678");
    auto broker = connection();
    EXPECT_FALSE(broker->isConnected());
    ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
    EXPECT_TRUE(broker->isConnected());
    EXPECT_NE(log_.text().find("Broker successfully connected to Orchestrator at 127.0.0.1:" +
                               std::to_string(peer.port("front"))),
              std::string::npos);
    EXPECT_EQ(await(broker->getDoubleData(NodePath("/dev1234/oscs/0/freq"))).unwrap(), 1234);
    EXPECT_EQ(await(broker->getDoubleData(NodePath("/dev5678/oscs/0/freq"))).unwrap(), 5678);
    auto set = await(broker->setDoubleData(NodePath("/dev5678/oscs/0/freq"), 42, SetValueMode::synchronous));
    ASSERT_EQ(failureOf(set), "success");
    EXPECT_EQ(await(broker->getDoubleData(NodePath("/dev5678/oscs/0/freq"))).unwrap(), 42);
    // A get returns one value, while a wildcard in the first token can stand for several devices,
    // so the path is refused. The next path has a plain first token that no kernel serves, which
    // is a different failure.
    EXPECT_EQ(failureOf(await(broker->getDoubleData(NodePath("/dev*/oscs/0/freq")))),
              "'/dev*/oscs/0/freq' is not a valid path for command 'getDouble'. 'getDouble' does not accept a path "
              "with a wildcard in the first token.");
    EXPECT_EQ(failureOf(await(broker->getIntegerData(NodePath("/foo/bar")))),
              "No ClientConnection found for path /foo/bar");

    // The entries go into a set because only the devices matter here: both kernels have to
    // contribute, in whatever order and with whatever timestamps.
    auto synced = await(broker->sync());
    ASSERT_EQ(failureOf(synced), "success");
    std::set<std::string> devices;
    for (const auto& entry : synced.unwrap()) devices.insert(entry.device.toStringLowerCase());
    EXPECT_EQ(devices, (std::set<std::string>{"dev1234", "dev5678"}));
    // One wildcard path fans out to both kernels and their answers are joined. The listed names
    // come back without a leading slash.
    auto listed = await(broker->listNodes(NodePaths("/dev*/oscs/0/freq"), 0));
    ASSERT_EQ(failureOf(listed), "success");
    const std::set<std::string> nodes(listed.unwrap().begin(), listed.unwrap().end());
    EXPECT_EQ(nodes, (std::set<std::string>{"dev1234/oscs/0/freq", "dev5678/oscs/0/freq"}));
    // Every kernel lists its own first token: the root's listing names each once.
    auto root = await(broker->listNodes(NodePaths("/"), 0));
    ASSERT_EQ(failureOf(root), "success");
    // A multiset keeps duplicates, so a token listed by two kernels would fail here, where a set
    // would hide it.
    EXPECT_EQ(std::multiset<std::string>(root.unwrap().begin(), root.unwrap().end()),
              (std::multiset<std::string>{"dev1234", "dev5678", "vx"}));
    EXPECT_FALSE(await(broker->isNx4Server()).unwrap());
    broker->disconnect();
    EXPECT_FALSE(broker->isConnected());
  }
}

TEST_F(BrokerConnectionPeerTest, ARefusedHelloOrProtocolLeavesItUnconnected) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  // The changed hello serves one connect: the later connect in this test succeeds without a
  // command that undoes it.
  peer.ok("hello front protocol=unknown");
  auto broker = connection();
  auto refused = connectTo(*broker, peer);
  ASSERT_TRUE(refused.hasException());
  // ExceptionOr holds an exception pointer, so the type can be checked only by rethrowing it; the
  // message is compared separately below.
  EXPECT_THROW(std::rethrow_exception(refused.exception()), VXIOInternalException);
  EXPECT_EQ(extractMessage(refused.exception()),
            "The server uses a protocol unrecognized by this client (\"unknown\"). This usually indicates a outdated "
            "client. Please update the client to the latest Kestro release.");
  // The log line differs from the message given to the caller: it also names the protocol that the
  // client expected.
  EXPECT_NE(log_.text().find("Connection to server failed. Unsupported protocol '\"unknown\"'. Expected: capnp."),
            std::string::npos);
  EXPECT_FALSE(broker->isConnected());

  // A later good connect works; a failed one after it keeps the broker.
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  // Another hello that the client rejects, this time while a working broker is in place.
  peer.ok("hello front kind=drn");
  EXPECT_TRUE(connectTo(*broker, peer).hasException());
  EXPECT_TRUE(broker->isConnected());
  // A real get shows that the kept broker still carries operations, which isConnected() alone
  // would not prove.
  EXPECT_EQ(failureOf(await(broker->getDoubleData(NodePath("/dev1234/oscs/0/freq")))), "success");
}

TEST_F(BrokerConnectionPeerTest, AnOlderServerGetsAVersionNote) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  // The server reports 25.01.0 and the note below prints 25.1.0, so the version is compared as
  // numbers and not echoed as text.
  peer.ok("hello front k7ver=25.01.0");
  auto broker = connection();
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  // The connect can return before the note has reached the server, so the loop has to turn until
  // the peer has recorded it.
  turnUntilLogged(peer, "writedebuglog");
  bool noted = false;
  for (const auto& line : peer.log()) {
    // Both texts have to be in the same log line. The expected note contains the client's own
    // version, 26.7.2, so this string has to follow when that version changes.
    noted = noted || (line.find("writedebuglog") != std::string::npos &&
                      line.find("Version mismatch detected. A client on version 26.7.2 attempted to connect to this "
                                "data-server (version 25.1.0).") != std::string::npos);
  }
  EXPECT_TRUE(noted);

  // The counterpart: a peer whose hello is left as it is must not receive any note.
  PeerProcess same({"--front", "orch-capnp", "--devices", "dev1234"});
  auto other = connection();
  ASSERT_EQ(failureOf(connectTo(*other, same)), "success");
  for (const auto& line : same.log()) EXPECT_EQ(line.find("writedebuglog"), std::string::npos);
}

TEST_F(BrokerConnectionPeerTest, WithoutABrokerEveryOperationNamesItself) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  auto broker = connection();
  EXPECT_EQ(broker->connectionApiLevel(), VX_API_LEVEL6);
  // Round 0 runs on a broker that was never connected, round 1 on one that was connected and then
  // disconnected. Both have to give the same answers.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(failureOf(await(broker->getIntegerData(NodePath("/dev1234/x")))), disconnectedText("getInt"));
    EXPECT_EQ(failureOf(await(broker->asyncGetValueAsPollData(NodePath("/dev1234/x"), 1, SubscriptionGroupId(1)))),
              disconnectedText("asyncGetAsEvent"));
    EXPECT_EQ(failureOf(await(broker->isNx4Server())), disconnectedText("isNx4Server"));
    EXPECT_EQ(failureOf(await(broker->getBinaryData(NodePath("/dev1234/x")))), disconnectedText("getBinary"));
    EXPECT_EQ(failureOf(await(broker->onDisconnect())), disconnectedText("onDisconnect"));
    // A connection failure to its callers, with the broker's general code.
    const auto refused = await(broker->sync());
    ASSERT_TRUE(refused.hasException());
    EXPECT_THROW(std::rethrow_exception(refused.exception()), VXAPIDisconnectedException);
    EXPECT_EQ(toException(refused.exception()).code(), make_error_code(VX_ERROR_GENERAL));
    // This failure is thrown by the call itself, while the operations above deliver theirs through
    // the returned promise.
    EXPECT_THROW(broker->deleteSubscriptionGroup(SubscriptionGroupId(2)), VXAPIDisconnectedException);
    // No broker, no groups: an id that no group has is never handed out.
    EXPECT_THROW(broker->createSubscriptionGroup(), VXAPIException);
    // These three queries have fixed answers without a connection and do not fail like the
    // operations.
    EXPECT_TRUE(broker->hasNewGetSupport());
    EXPECT_FALSE(broker->isServerRevisionAvailable());
    EXPECT_TRUE(broker->needsDirectPolling());
    if (round == 0) {
      ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
      // The clone is taken from a connected broker and still starts unconnected: it has to be
      // connected on its own before it can be used.
      auto clone = broker->clone();
      EXPECT_FALSE(clone->isConnected());
      EXPECT_EQ(failureOf(await(clone->getIntegerData(NodePath("/dev1234/x")))), disconnectedText("getInt"));
      broker->disconnect();
      // Disconnecting a second time has to be harmless and leave the same state.
      broker->disconnect();
    }
  }
}

TEST_F(BrokerConnectionPeerTest, DisconnectCancelsPendingOperations) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  auto broker = connection();
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  // With count=always the stall stays armed, so it also holds back the second get further down,
  // after the reconnect.
  peer.ok("fault dev1234 request=getValue stall count=always");
  auto pending = broker->getDoubleData(NodePath("/dev1234/oscs/0/freq"));
  // The answer is held by the peer: the get stays pending however long the loop turns.
  turnFor(50ms);
  // The promise is still held by the test, so the disconnect has to resolve it with a failure;
  // otherwise the await below would wait forever.
  broker->disconnect();
  EXPECT_EQ(failureOf(await(std::move(pending))),
            "The operation was cancelled: the connection to the data server was dropped.");

  // The same object can connect again after a disconnect.
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  auto dropped = broker->getDoubleData(NodePath("/dev1234/oscs/0/freq"));
  turnFor(50ms);
  // Here the whole connection object is destroyed, with no disconnect() before it. The promise
  // outlives it and must still end with a failure.
  broker.reset();
  EXPECT_TRUE(await(std::move(dropped)).hasException());
}

TEST_F(BrokerConnectionPeerTest, StreamsOfTwoKernelsMeetInOneGroup) {
  // With the clock paused and the rate at 0, the samples that arrive are those the emit command
  // below asks for, so their values can be compared exactly.
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234,dev5678", "--clock-paused"});
  peer.ok("rate /dev*/demods/0/sample 0");
  auto broker = connection();
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  const auto group = broker->createSubscriptionGroup();
  for (const char* path : {"/dev1234/demods/0/sample", "/dev5678/demods/0/sample"}) {
    subscribe(*broker, group, path);
  }
  peer.ok("emit /dev*/demods/0/sample 3");
  auto allocator = DynamicVxEventAllocator::create();
  std::set<std::string> paths;
  // At most 20 polls of 500 ms, about 10 seconds in all; the loop ends early once both kernels'
  // paths were seen. A poll that times out gives success without an event and just uses up a
  // round.
  for (int round = 0; round < 20 && paths.size() < 2; ++round) {
    auto event = await(broker->poll(group, *allocator, 500ms));
    ASSERT_EQ(failureOf(event), "success");
    if (!event.unwrap()) continue;
    // Node paths are case-insensitive: compare them in lower case.
    paths.insert(boost::algorithm::to_lower_copy(std::string(event.unwrap()->path())));
    // Each kernel's samples 0, 1 and 2 (x = k, y = -k) in one demodulator vector record.
    const VXEvent& raw = event.unwrap()->rawEvent();
    // The record type is asserted before the view is created, since the view reads the raw event
    // as demodulator vectors.
    ASSERT_TRUE(VxEventView<const VXDemodVector>::holdsRecord(raw));
    const auto view = VxEventView<const VXDemodVector>::createView(raw);
    EXPECT_EQ(std::vector<double>(view.x.begin(), view.x.end()), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(std::vector<double>(view.y.begin(), view.y.end()), (std::vector<double>{0, -1, -2}));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/dev1234/demods/0/sample", "/dev5678/demods/0/sample"}));
  // Ends one subscription and leaves the other in place, so the delete below has to cope with a
  // group that still holds one.
  auto ended = await(broker->unsubscribe(group, NodePath("/dev1234/demods/0/sample")));
  EXPECT_EQ(failureOf(ended), "success");
  EXPECT_EQ(failureOf(await(broker->deleteSubscriptionGroup(group))), "success");
}

TEST_F(BrokerConnectionPeerTest, GroupsAreCreatedOnOtherThreadsWhileTheLoopPollsAndPushes) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  auto broker = connection();
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  // Group 1 is there as soon as the broker is connected; it is used without being created.
  subscribe(*broker, SubscriptionGroupId(1), "/dev1234/demods/0/sample");
  peer.ok("rate /dev1234/demods/0/sample 2000");
  // Shared by the test thread and the creator thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::thread creator([&] {
    // The cap of 2000 bounds the number of groups if the creator runs far faster than the polls.
    while (!stop && created < 2000) {
      // Called straight from this second thread while the test thread runs the loop, so the group
      // table is changed and read at the same time.
      broker->createSubscriptionGroup();
      ++created;
    }
  });
  auto allocator = DynamicVxEventAllocator::create();
  int events = 0;
  // 50 polls of at most 20 ms keep the loop busy for up to about a second.
  for (int round = 0; round < 50; ++round) {
    auto event = await(broker->poll(SubscriptionGroupId(1), *allocator, 20ms));
    ASSERT_EQ(failureOf(event), "success");
    events += event.unwrap() ? 1 : 0;
  }
  // Set before the join, so that the creator leaves its loop without having to reach its cap.
  stop = true;
  creator.join();
  // Both counts have to be above zero; otherwise one side did nothing and the test proved nothing
  // about the two together.
  EXPECT_GT(created.load(), 0);
  EXPECT_GT(events, 0);
}

TEST_F(BrokerConnectionPeerTest, LosingTheServerEndsWaitingPolls) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  auto broker = connection();
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  auto allocator = DynamicVxEventAllocator::create();
  // The time-out of 60 seconds is far longer than the loss takes to be noticed. A time-out would
  // also end in success without an event, so the failure below can come only from the loss.
  auto waiting = broker->poll(SubscriptionGroupId(1), *allocator, 60000ms);
  peer.stop();
  EXPECT_EQ(failureOf(await(std::move(waiting))),
            "Lost connection to the data server. This usually means that the dataserver was either stopped or exited "
            "due to an error.");
  // isConnected() stays true after a loss; in these tests it is disconnect() that turns it false.
  EXPECT_TRUE(broker->isConnected());
}

// Losing one device's kernel ends every poll waiting at that moment, at once, with the connection error that
// names the subscriptions lost with it; later calls go on (a get reaches the kernel through a new connection).
TEST_F(BrokerConnectionPeerTest, LosingAKernelEndsWaitingPollsAtOnce) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234", "--clock-paused"});
  peer.ok("rate /dev1234/demods/0/sample 0");
  // Gives the get at the end of the test a value to find once the kernel is reached again.
  peer.ok("set /dev1234/oscs/0/freq 42");
  auto broker = connection();
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  const SubscriptionGroupId first(1);
  const auto second = broker->createSubscriptionGroup();
  subscribe(*broker, first, "/dev1234/demods/0/sample");
  // Both groups subscribe to the same path, yet the error text below names that path once.
  subscribe(*broker, second, "/dev1234/demods/0/sample");
  // Read after the subscribes, so that it is the connection that carries them.
  const std::string kernel = lastKernelConnection(peer);
  ASSERT_FALSE(kernel.empty());

  auto allocator = DynamicVxEventAllocator::create();
  auto waitingFirst = broker->poll(first, *allocator, 60000ms);
  auto waitingSecond = broker->poll(second, *allocator, 60000ms);
  // Lets both polls get into their wait before the drop, because the error goes to the polls
  // waiting at that moment.
  turnFor(50ms);
  EXPECT_EQ(peer.ok("drop " + kernel), "dropped 1");
  const auto start = std::chrono::steady_clock::now();
  const std::string lost =
      "Lost connection to the data server. This usually means that the dataserver was either stopped or exited due "
      "to an error. The subscriptions to /dev1234/demods/0/sample were lost with it; the connection is made again at "
      "the next call that needs it, and a subscribe() then brings their values back.";
  EXPECT_EQ(failureOf(await(std::move(waitingFirst))), lost);
  EXPECT_EQ(failureOf(await(std::move(waitingSecond))), lost);
  // A limit of 10 seconds, well under the 60 second time-outs, shows that the loss ended the
  // polls.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The loss was reported to the two waiting polls and is not repeated: a new poll of the same
  // group succeeds.
  EXPECT_EQ(failureOf(await(broker->poll(first, *allocator, 20ms))), "success");
  EXPECT_EQ(await(broker->getDoubleData(NodePath("/dev1234/oscs/0/freq"))).unwrap(), 42);
}

// The loss of a kernel names the subscriptions it held: not one it refused, and still one whose unsubscribe
// failed.
TEST_F(BrokerConnectionPeerTest, ALossNamesOnlyTheSubscriptionsTheKernelHeld) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234", "--clock-paused"});
  peer.ok("rate /dev1234/demods/0/sample 0");
  auto broker = connection();
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  const SubscriptionGroupId group(1);
  subscribe(*broker, group, "/dev1234/demods/0/sample");
  // The last token is misspelt on purpose: the kernel refuses the path, so it must not turn up in
  // the loss text below.
  EXPECT_NE(failureOf(await(broker->subscribe(group, NodePath("/dev1234/demods/0/smaple")))), "success");
  // An unsubscribe asks the kernel what the group holds there first: that fails.
  peer.ok("fault dev1234 request=listNodes replace=fail=failed");
  // The failed unsubscribe leaves the subscription in place, so the loss text still has to name
  // it.
  EXPECT_NE(failureOf(await(broker->unsubscribe(group, NodePath("/dev1234/demods/0/sample")))), "success");
  const std::string kernel = lastKernelConnection(peer);
  ASSERT_FALSE(kernel.empty());
  auto allocator = DynamicVxEventAllocator::create();
  auto waiting = broker->poll(group, *allocator, 60000ms);
  turnFor(50ms);
  EXPECT_EQ(peer.ok("drop " + kernel), "dropped 1");
  EXPECT_EQ(failureOf(await(std::move(waiting))),
            "Lost connection to the data server. This usually means that the dataserver was either stopped or exited "
            "due to an error. The subscriptions to /dev1234/demods/0/sample were lost with it; the connection is made "
            "again at the next call that needs it, and a subscribe() then brings their values back.");
}

TEST_F(BrokerConnectionPeerTest, BinaryMessageKernelsArePolledDirectly) {
  // The kernel speaks binmsg here, while the front is the same capnp one as in the other tests.
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234", "--kernel-proto", "binmsg"});
  peer.ok("set /dev1234/oscs/0/freq 777");
  auto broker = connection();
  ASSERT_EQ(failureOf(connectTo(*broker, peer)), "success");
  EXPECT_EQ(await(broker->getDoubleData(NodePath("/dev1234/oscs/0/freq"))).unwrap(), 777);
  auto allocator = DynamicVxEventAllocator::create();
  // With a time-out of 0 the poll has to succeed at once, whether or not there is an event.
  EXPECT_EQ(failureOf(await(broker->poll(SubscriptionGroupId(1), *allocator, 0ms))), "success");
}

}  // namespace
}  // namespace oxmira
