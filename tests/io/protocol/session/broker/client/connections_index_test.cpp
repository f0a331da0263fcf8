// The connections index and the connection manager over scripted kernel connections.

#include <gtest/gtest.h>

#include "device/types/device_serial.h"
#include "io/protocol/session/broker/client/connections_index.h"
#include "io/protocol/session/broker/client/broker_connection_manager.h"
#include "io/protocol/session/broker/client/broker_fakes.h"
#include "logging/log_capture.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::endable;
using testing::FakeConnectionsProvider;
using testing::Kernel;
using testing::uidOf;

// Drives the connections index, and through the derived fixture the connection manager, with
// scripted kernels, so that a test decides when a connection ends or a held attempt is fulfilled.
// Everything runs on one thread-local KJ context: await() runs the loop until a result is there,
// and turn() lets the effects of an ended connection, such as its removal from the index, take
// place before they are checked. Connections are compared by address, and rules that show only in
// the log are checked on the captured text.
class BrokerIndexTest : public ::testing::Test {
 protected:
  ~BrokerIndexTest() noexcept override = default;

  // Runs the event loop once. KJ continuations run only while something waits on the loop, so
  // without this the checks after end() would still see the old state.
  void turn() { kj::evalLater([] {}).wait(context_->waitScope()); }
  // Consumes the work and hands back the ExceptionOr, so a test can inspect a failure as a value.
  template <class T>
  ExceptionOr<T> await(kj_asio::Hopefully<T>&& work) {
    return std::move(work).wait(context_->waitScope());
  }
  // Keeps the order of the map, so comparing the result with a list checks the order of the
  // connections too.
  std::vector<AsyncClientConnection*> pointers(const KernelMap& kernels) {
    std::vector<AsyncClientConnection*> result;
    for (auto& entry : kernels) result.push_back(&entry.second.get());
    return result;
  }

  // Declared in the base class, so it is released after everything derived fixtures hold, such as
  // the manager. KJ promises must not outlive their event loop.
  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  logging::testing::LogCapture log_;
};

// A uid identifies one connection in the index. Adding another under a taken uid returns the one
// already there, so callers have to go on with the returned reference and not with what they
// passed in.
TEST_F(BrokerIndexTest, ADuplicateUidKeepsTheFirstConnection) {
  ConnectionsIndex index;
  Kernel a, b;
  auto& first = index.addConnection(KernelConnection(uidOf(1), endable(a)));
  auto& second = index.addConnection(KernelConnection(uidOf(1), endable(b)));
  EXPECT_EQ(&first, a.connection);
  EXPECT_EQ(&second, a.connection);
  // The rejected connection was owned by the argument, so it is already gone when addConnection
  // has returned.
  EXPECT_TRUE(*b.destroyed);
  EXPECT_FALSE(*a.destroyed);
}

// The uids are added as 9, 3, 2, so a result in the order 2, 3, 9 cannot come from the order of
// insertion.
TEST_F(BrokerIndexTest, RoutesByFirstTokenAndWildcards) {
  ConnectionsIndex index;
  Kernel vx, d1, d2;
  index.addConnection(KernelConnection(uidOf(9), endable(vx)));
  index.addConnection(KernelConnection(uidOf(3), endable(d1)));
  index.addConnection(KernelConnection(uidOf(2), endable(d2)));
  index.addRouting(PathTokenView("vx"), uidOf(9));
  // Given in upper case but looked up in lower case below: the case of a serial does not matter
  // for routing.
  index.addRouting(DeviceSerial("DEV1234"), uidOf(3));
  index.addRouting(DeviceSerial("dev5678"), uidOf(2));
  index.addRouting(PathTokenView("//"), uidOf(2));  // no token: nothing routed
  // No connection has uid 77, which is 4d in the hexadecimal id of the message. The routing is
  // logged and dropped, so /dev42/x finds nothing below.
  index.addRouting(PathTokenView("dev42"), uidOf(77));
  EXPECT_NE(log_.text().find("Cannot route requests for dev42 to 00000000-0000-0000-0000-00000000004d. "
                             "There's no kernel with such id."),
            std::string::npos);

  using List = std::vector<AsyncClientConnection*>;
  // Only the first token picks the connection; the rest of the path plays no part.
  EXPECT_EQ(pointers(index.find(NodePath("/dev1234/demods/0/sample"))), List{d1.connection});
  EXPECT_EQ(pointers(index.find(NodePath("/vx/about/version"))), List{vx.connection});
  EXPECT_EQ(pointers(index.find(NodePath("/dev9999/x"))), List{});
  EXPECT_EQ(pointers(index.find(NodePath("/dev42/x"))), List{});
  // Kernel-uid order, never the vx kernel for dev*.
  EXPECT_EQ(pointers(index.find(NodePath("/dev*/demods"))), (List{d2.connection, d1.connection}));
  EXPECT_EQ(pointers(index.find(NodePath("/*"))), (List{d2.connection, d1.connection, vx.connection}));
  // The root path has no first token to match and gives the same result as a wildcard for
  // everything.
  EXPECT_EQ(pointers(index.find(NodePath("/"))), (List{d2.connection, d1.connection, vx.connection}));
  EXPECT_EQ(index.find(DeviceSerial("dev1234")), d1.connection);
  // A serial without the dev prefix is equal to the one with it.
  EXPECT_EQ(index.find(DeviceSerial("5678")), d2.connection);
  // Serials match as a whole: dev1 is only the beginning of the routed dev1234.
  EXPECT_EQ(index.find(DeviceSerial("dev1")), nullptr);
}

// An ended connection takes along just the routes that still point to it. Here dev5678 goes with
// uid 1, while dev1234 has moved to uid 2 before and stays.
TEST_F(BrokerIndexTest, AnEndedKernelLeavesWithItsRoutesOnly) {
  ConnectionsIndex index;
  Kernel a, b;
  index.addConnection(KernelConnection(uidOf(1), endable(a)));
  index.addConnection(KernelConnection(uidOf(2), endable(b)));
  index.addRouting(DeviceSerial("dev1234"), uidOf(1));
  index.addRouting(DeviceSerial("dev5678"), uidOf(1));
  index.addRouting(DeviceSerial("dev1234"), uidOf(2));  // the last routing wins
  EXPECT_EQ(index.find(DeviceSerial("dev1234")), b.connection);

  // Ending with an exception removes the connection just like a normal end; the exception only
  // shows up in the log.
  a.end(std::make_exception_ptr(Exception("socket closed")));
  turn();
  EXPECT_TRUE(*a.destroyed);
  EXPECT_EQ(index.find(uidOf(1)), nullptr);
  EXPECT_EQ(index.find(DeviceSerial("dev5678")), nullptr);
  EXPECT_EQ(index.find(DeviceSerial("dev1234")), b.connection);
  // Counted because the loop body would check nothing if the range were empty.
  int count = 0;
  for (auto& connection : index.all()) {
    EXPECT_EQ(&connection, b.connection);
    ++count;
  }
  EXPECT_EQ(count, 1);
  const std::string text = log_.text();
  const auto closing = text.find("Closing connection to data server 00000000-0000-0000-0000-000000000001");
  ASSERT_NE(closing, std::string::npos);
  // The search starts at the closing message, so the exception has to be logged after it.
  EXPECT_NE(text.find("disconnection completed with an exception. Will assume the data-server disconnected "
                      "anyway. The exception was: socket closed",
                      closing),
            std::string::npos);

  // A normal end, without exception. The route that was moved to this connection now goes too.
  b.end();
  turn();
  EXPECT_TRUE(*b.destroyed);
  EXPECT_EQ(index.find(DeviceSerial("dev1234")), nullptr);
}

// The index owns its connections, so they die with it. The closing message belongs to a connection
// that ends by itself and must not appear on this way out.
TEST_F(BrokerIndexTest, DestroyingTheIndexDropsConnectionsSilently) {
  // Lives outside the inner scope so that its flag can be read after the index is gone.
  Kernel a;
  {
    ConnectionsIndex index;
    index.addConnection(KernelConnection(uidOf(1), endable(a)));
  }
  EXPECT_TRUE(*a.destroyed);
  EXPECT_EQ(log_.text().find("Closing connection"), std::string::npos);
}

// Adds a manager on a scripted provider. The provider is moved into the manager, so the tests keep
// shared pointers to its scripts, the destinations asked for and the held attempts, and through
// them can still steer and observe it after launch().
class BrokerManagerTest : public BrokerIndexTest {
 protected:
  // A provider with the vx kernel (uid 9) and dev1234 (uid 3); the manager launched on it.
  void launch() {
    // The scripts have to be in place first, since launching asks for the server's kernel at once.
    // The provider is given away below, so a test calls launch() a single time.
    auto& scripts = *provider_->scripts;
    scripts["vx"] = {9, [this] { return endable(vx_); }};
    scripts["dev1234"] = {3, [this] { return endable(dev_); }};
    auto launched = await(BrokerConnectionManager::launch(std::move(provider_), VX_API_LEVEL6));
    ASSERT_FALSE(launched.hasException()) << extractMessage(launched.exception());
    manager_ = std::move(launched).unwrap();
  }
  // The entries here are plain references without a uid. This overload hides the one for KernelMap
  // in the base class.
  std::vector<AsyncClientConnection*> pointers(const ConnectionList& list) {
    std::vector<AsyncClientConnection*> result;
    for (auto& entry : list) result.push_back(&entry.get());
    return result;
  }

  // Has to be declared before the three pointers below, which are initialised from it.
  std::unique_ptr<FakeConnectionsProvider> provider_ = std::make_unique<FakeConnectionsProvider>();
  std::shared_ptr<std::map<std::string, FakeConnectionsProvider::Script>> scripts_ = provider_->scripts;
  std::shared_ptr<std::vector<DestinationParams>> asked_ = provider_->destinations;
  std::shared_ptr<std::vector<kj::Own<kj::PromiseFulfiller<ExceptionOr<KernelConnection>>>>> held_ = provider_->held;
  std::unique_ptr<BrokerConnectionManager> manager_;
  Kernel vx_, dev_, other_;
};

// Launching connects the server's kernel and nothing else. If that fails, the caller gets the
// provider's exception in place of a manager.
TEST_F(BrokerManagerTest, LaunchRoutesTheServerKernelOrFails) {
  launch();
  ASSERT_EQ(asked_->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<VxPathConnectionParams>(asked_->front()));
  auto found = await(manager_->getServersForPath(NodePath("/vx/about")));
  EXPECT_EQ(pointers(found.unwrap()), std::vector<AsyncClientConnection*>{vx_.connection});

  // Needs a provider of its own, as the fixture's one already belongs to the first manager.
  auto failing = std::make_unique<FakeConnectionsProvider>();
  (*failing->scripts)["vx"].failure = std::make_exception_ptr(Exception("refused"));
  auto failed = await(BrokerConnectionManager::launch(std::move(failing), VX_API_LEVEL6));
  ASSERT_TRUE(failed.hasException());
  EXPECT_EQ(extractMessage(failed.exception()), "refused");
}

TEST_F(BrokerManagerTest, DevicePathsLaunchTheirKernelOnce) {
  launch();
  struct Case {
    const char* path;
    size_t connections;
  };
  // Not routed and no device (also a serial beyond 32 bits): empty, and the provider is not asked.
  for (const auto& [path, size] : {Case{"/foo/bar", 0}, Case{"/dev99999999999/x", 0}, Case{"/", 2}}) {
    auto found = await(manager_->getServersForPath(NodePath(path)));
    ASSERT_FALSE(found.hasException()) << path << ": " << extractMessage(found.exception());
    // Only the server's kernel is connected so far, so the root path finds one connection.
    EXPECT_EQ(found.unwrap().size(), size == 2 ? 1u : 0u) << path;
  }
  // The one request is from launch(); the three lookups added none.
  EXPECT_EQ(asked_->size(), 1u);

  // The first round connects the device's kernel and routes it, the second finds the route. That
  // makes two requests in all, with the one from launch().
  for (int round = 0; round < 2; ++round) {
    auto found = await(manager_->getServersForPath(NodePath("/dev1234/demods/0/sample")));
    EXPECT_EQ(pointers(found.unwrap()), std::vector<AsyncClientConnection*>{dev_.connection});
  }
  ASSERT_EQ(asked_->size(), 2u);
  const auto& device = std::get<DeviceConnectionParams>(asked_->back());
  EXPECT_EQ(device.serial.toStringLowerCase(), "dev1234");
  // A path says nothing about an interface, so it stays empty, and a mere lookup does not ask for
  // autolaunch. The API level is the one the manager was launched with.
  EXPECT_EQ(device.settings.interface, "");
  EXPECT_FALSE(device.settings.autoLaunch.value());
  EXPECT_EQ(device.settings.apiLevel, VX_API_LEVEL6);

  // With skipping on, the root path contributes nothing, whereas the same path matched a
  // connection in the loop above.
  auto skipped = await(manager_->getServersForPaths(NodePaths("/"), SkipEmptyPaths(true)));
  EXPECT_TRUE(skipped.unwrap().empty());
}

// Unlike a path lookup, an explicit connect goes to the provider even if the device is routed
// already: one request from launch() and one per round make three.
TEST_F(BrokerManagerTest, ConnectDeviceAlwaysAsksWithAutolaunch) {
  launch();
  for (int round = 0; round < 2; ++round) {
    auto connected = await(manager_->connectDevice(DeviceSerial("dev1234"), UnparsedDeviceInterface("1GbE")));
    ASSERT_FALSE(connected.hasException());
    EXPECT_EQ(&connected.unwrap().get(), dev_.connection);
  }
  ASSERT_EQ(asked_->size(), 3u);
  const auto& device = std::get<DeviceConnectionParams>(asked_->back());
  EXPECT_EQ(device.settings.interface, "1GbE");
  EXPECT_TRUE(device.settings.autoLaunch.value());
}

// Results for several paths are merged by kernel, so the two dev1234 paths yield one connection
// and /foo none. Uid 3 comes before uid 9 although the vx path is named first.
TEST_F(BrokerManagerTest, SeveralPathsJoinInUidOrderAndCollapseFailures) {
  launch();
  auto joined = await(manager_->getServersForPaths(
      NodePaths("/vx/a,/dev1234/x,/dev1234/y,/foo"), SkipEmptyPaths(false)));
  EXPECT_EQ(pointers(joined.unwrap()), (std::vector<AsyncClientConnection*>{dev_.connection, vx_.connection}));

  (*scripts_)["dev1"].failure = std::make_exception_ptr(Exception("first"));
  (*scripts_)["dev2"].failure = std::make_exception_ptr(Exception("second"));
  // One failing path fails the whole call, even though /vx/a has a connection. The exception for
  // /dev1/x is returned and the one for /dev2/x is only logged.
  auto failed = await(manager_->getServersForPaths(NodePaths("/dev1/x,/vx/a,/dev2/x"), SkipEmptyPaths(false)));
  ASSERT_TRUE(failed.hasException());
  EXPECT_EQ(extractMessage(failed.exception()), "first");
  EXPECT_NE(log_.text().find("Collapsing 2 ExceptionOr<void> objects into one. The dropped exceptions are:\n"
                             "second"),
            std::string::npos)
      << log_.text();

  // An empty list of paths is no error and gives an empty result.
  auto none = await(manager_->getServersForPaths(NodePaths(std::vector<NodePath>{}), SkipEmptyPaths(false)));
  EXPECT_TRUE(none.unwrap().empty());
}

// The provider answers for dev5678 with uid 9, which the server's kernel already holds. The new
// connection is dropped as a duplicate, and the caller gets the existing one.
TEST_F(BrokerManagerTest, ADeviceOnTheServerKernelSharesItsConnection) {
  launch();
  (*scripts_)["dev5678"] = {9, [this] { return endable(other_); }};
  auto found = await(manager_->getServerFor(DeviceSerial("dev5678")));
  EXPECT_EQ(&found.unwrap().get(), vx_.connection);
  EXPECT_TRUE(*other_.destroyed);
}

TEST_F(BrokerManagerTest, OnDisconnectFollowsTheServerKernel) {
  launch();
  auto pending = manager_->onDisconnect();
  vx_.end();
  EXPECT_FALSE(await(std::move(pending)).hasException());
  turn();
  EXPECT_TRUE(*vx_.destroyed);
  // Asked for after the loss, the promise is ready without another disconnect.
  auto promise = manager_->onDisconnect().release();
  EXPECT_TRUE(promise.poll(context_->waitScope()));
}

// Once the server's kernel is lost, the calls that need it while an attempt to connect it again is under way
// (lookups of its paths, device launches) share that attempt: one kernel connection is made and routed, and
// all of them get it. A failed attempt fails the lookups that waited for it, and the next call makes a new one.
TEST_F(BrokerManagerTest, CallsAfterTheServerKernelsLossShareOneAttemptToConnectIt) {
  launch();
  // Counts requests for the server's kernel alone, since the device launch below adds one of its
  // own to the same list.
  const auto serverKernelsAsked = [this] {
    return std::count_if(asked_->begin(), asked_->end(), [](const DestinationParams& destination) {
      return std::holds_alternative<VxPathConnectionParams>(destination);
    });
  };
  vx_.end();
  turn();
  (*scripts_)["vx"].hold = true;
  // The vx script holds its attempt open, so these three calls overlap. None is waited for yet.
  auto about = manager_->getServersForPath(NodePath("/vx/about")).release();
  auto device = manager_->getServersForPath(NodePath("/dev1234/demods/0/rate")).release();
  auto devices = manager_->getServersForPath(NodePath("/VX/devices")).release();
  turn();
  // One request from launch() and one shared by the three calls. The path in upper case joins the
  // same attempt.
  EXPECT_EQ(serverKernelsAsked(), 2);
  ASSERT_EQ(held_->size(), 1u);
  Kernel again;
  // The new connection has uid 10 instead of 9, so the lookups succeed only if vx is routed anew
  // to it.
  held_->back()->fulfill(ExceptionOr<KernelConnection>(KernelConnection(uidOf(10), endable(again))));
  for (auto* lookup : {&about, &devices}) {
    auto found = lookup->wait(context_->waitScope());
    ASSERT_FALSE(found.hasException()) << extractMessage(found.exception());
    EXPECT_EQ(pointers(found.unwrap()), std::vector<AsyncClientConnection*>{again.connection});
  }
  auto launched = device.wait(context_->waitScope());
  ASSERT_FALSE(launched.hasException()) << extractMessage(launched.exception());
  EXPECT_EQ(pointers(launched.unwrap()), std::vector<AsyncClientConnection*>{dev_.connection});
  EXPECT_EQ(serverKernelsAsked(), 2);

  again.end();
  turn();
  // Holding is still on, so both lookups wait for a second held attempt, the last entry of the
  // list.
  auto first = manager_->getServersForPath(NodePath("/vx/about")).release();
  auto second = manager_->getServersForPath(NodePath("/vx/about")).release();
  turn();
  ASSERT_EQ(held_->size(), 2u);
  held_->back()->fulfill(ExceptionOr<KernelConnection>(std::make_exception_ptr(Exception("refused"))));
  for (auto* lookup : {&first, &second}) {
    auto failed = lookup->wait(context_->waitScope());
    ASSERT_TRUE(failed.hasException());
    EXPECT_EQ(extractMessage(failed.exception()), "refused");
  }
  EXPECT_EQ(serverKernelsAsked(), 3);
  (*scripts_)["vx"].hold = false;
  // The failed attempt is not kept, so this call makes the fourth request and succeeds.
  auto later = await(manager_->getServersForPath(NodePath("/vx/about")));
  ASSERT_FALSE(later.hasException()) << extractMessage(later.exception());
  EXPECT_EQ(later.unwrap().size(), 1u);
  EXPECT_EQ(serverKernelsAsked(), 4);
}

}  // namespace
}  // namespace oxmira
