// GCC 12 at -O2 reports the members of kj's holder of a settled ExceptionOr as maybe uninitialised in its
// destructor, which destroys only what it holds; the pragma must come before the standard headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "io/protocol/session/client-async/async_client_connection_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/client-async/async_client_connection_launch.h"
#include "io/protocol/session/client-async/fake_async_connection.h"
#include "io/protocol/session/client-async/loopback.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "logging/log_capture.h"
#include "support/peer_process.h"
#include "utils/kj/async.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;

// Records what a launch by descriptor asks for.
class RecordingFactory final : public AsyncClientConnectionFactory {
 public:
  using AsyncClientConnectionFactory::launchClientConnection;
  // Overriding this one overload would hide the base's others, so the using-declaration above
  // keeps the overload taking a descriptor callable; the tests go in through that one and it ends
  // up here. The answer is an already settled launch around a fake, so no socket is opened. Every
  // call overwrites the record, in the form host:port/protocol.
  Launch launchClientConnection(const std::string& host, uint16_t port, VXAPIVersion_enum,
                                ClientWireProtocol protocol) override {
    launched = host + ":" + std::to_string(port) + "/" + vxcom::toString(protocol);
    return Launch(ExceptionOr<std::unique_ptr<AsyncClientConnection>>(std::make_unique<testing::FakeAsyncConnection>()));
  }
  // Null is enough here, as the test that uses this factory launches by descriptor and never takes
  // a stream over.
  std::unique_ptr<AsyncClientConnection> makeClientConnection(kj::Own<kj::AsyncIoStream>, ClientWireProtocol,
                                                              VersionTriple, VXAPIVersion_enum) override {
    return nullptr;
  }
  std::string launched;
};

// The members are built in the order they are declared and destroyed in reverse: the sink manager
// takes the context's timer, and the factory takes the context's network and timer and the sink
// manager. Moving context_ or groups_ down would hand out references to members that do not exist
// yet.
class FactoryTest : public ::testing::Test {
 protected:
  // kj::Own has a destructor that may throw, which would make the implicit one here looser than
  // the base's and so ill-formed; noexcept is therefore spelled out.
  ~FactoryTest() noexcept override = default;
  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  SubscriptionGroupManager groups_{context_->timer(), VX_API_LEVEL6, 1000000, ReportStreamingError::report};
  MainAsyncClientConnectionFactory factory_{context_->network(), context_->timer(), groups_};
};

TEST_F(FactoryTest, ADescriptorPicksItsHostAndItsSmallestProtocol) {
  RecordingFactory factory;
  // The descriptor is not remote, so the host passed by the caller replaces kernelhost while port
  // 8004 is kept. Both protocols are offered, and binmsg must win although capnp is written first.
  KernelDescriptor descriptor{"kernelhost", 8004, {}, {ClientWireProtocol::capnp, ClientWireProtocol::binmsg}, false, {}};
  (void)factory.launchClientConnection(descriptor, VX_API_LEVEL6, "serverhost");
  EXPECT_EQ(factory.launched, "serverhost:8004/binmsg");
  // A remote descriptor keeps its own host, and the caller's serverhost is ignored.
  descriptor.isRemote = true;
  descriptor.protocols = {ClientWireProtocol::capnp};
  (void)factory.launchClientConnection(descriptor, VX_API_LEVEL6, "serverhost");
  EXPECT_EQ(factory.launched, "kernelhost:8004/capnp");

  descriptor.protocols.clear();
  // Cleared so that the previous launch's text cannot hide whether the overload taking a host is
  // reached again.
  factory.launched.clear();
  // With no protocol to choose from, the failure comes as the result of the launch, not as a throw
  // from the call: wait returns normally and unwrap throws.
  auto none = factory.launchClientConnection(descriptor, VX_API_LEVEL6, "serverhost").wait(context_->waitScope());
  EXPECT_THROW(none.unwrap(), ApiConnectionException);
  EXPECT_TRUE(factory.launched.empty());
}

TEST_F(FactoryTest, TakeoversRefuseWhatTheyCannotUse) {
  auto [mine, theirs] = testing::socketPair(*context_);
  try {
    // The version is a usable one, so that only the protocol code can be the reason for the
    // refusal. The throw comes straight from the call, with no promise to wait for.
    factory_.makeClientConnection(kj::mv(mine), static_cast<ClientWireProtocol>(2), {1, 0, 0}, VX_API_LEVEL6);
    FAIL();
  } catch (const ApiConnectionException& e) {
    EXPECT_NE(std::string(e.what()).find("The data-server reported an unknown ClientWireProtocol with code 2."),
              std::string::npos);
  }
  auto [a, b] = testing::socketPair(*context_);
  try {
    // Here the protocol is known and the version is all zeros, which counts as not reported.
    factory_.makeClientConnection(kj::mv(a), ClientWireProtocol::capnp, {0, 0, 0}, VX_API_LEVEL6);
    FAIL();
  } catch (const ApiConnectionException& e) {
    EXPECT_NE(std::string(e.what()).find("The server did not report its version."), std::string::npos);
  }
  // A stream without a descriptor of its own cannot be handed to the blocking connection.
  auto pipe = kj::newTwoWayPipe();
  try {
    // Protocol and version are both filled in, which leaves the stream as the thing to refuse: a
    // two-way pipe lives in memory and has no socket to duplicate.
    factory_.makeClientConnection(kj::mv(pipe.ends[0]), ClientWireProtocol::binmsg, {26, 7, 2}, VX_API_LEVEL6);
    FAIL();
  } catch (const ApiConnectionException& e) {
    EXPECT_NE(std::string(e.what()).find("Socket duplication failed."), std::string::npos);
  }
}

TEST_F(FactoryTest, AnUnknownProtocolIsLaunchedAsBinaryMessages) {
  testing::PeerProcess peer({"--front", "binmsg"});
  // The capture has to exist before the launch, since the message is logged while the launch runs.
  logging::testing::LogCapture capture;
  // A launch is more lenient than a takeover: code 7 is logged and treated as binary messages,
  // whereas makeClientConnection throws on an unknown code.
  auto launched = factory_
                      .launchClientConnection("127.0.0.1", peer.port("front"), VX_API_LEVEL6,
                                              static_cast<ClientWireProtocol>(7))
                      .wait(context_->waitScope());
  ASSERT_FALSE(launched.hasException()) << extractMessage(launched.exception());
  auto connection = std::move(launched).unwrap();
  EXPECT_TRUE(connection->isConnected());
  // Direct polling tells the two kinds apart: the binary connection needs it, the Cap'n Proto
  // connection in the last test does not.
  EXPECT_TRUE(connection->needsDirectPolling());
  EXPECT_NE(capture.text().find("Received an unknown ClientWireProtocol with code 7."), std::string::npos);
  connection->disconnect();
}

TEST_F(FactoryTest, AFailedLaunchLeavesNothingBehind) {
  auto launched = AsyncClientConnection::launch<testing::FakeAsyncConnection>("host", 1, VX_API_LEVEL6);
  // The fake refuses every connect it was not scripted for: the launch fails and the connection is gone.
  auto result = std::move(launched).wait(context_->waitScope());
  // The fake's refusal travels inside the result, so wait does not throw and the text can be read
  // from the held exception.
  EXPECT_TRUE(result.hasException());
  EXPECT_NE(extractMessage(result.exception()).find("connect is not scripted"), std::string::npos);
}

// Both roads to a Cap'n Proto kernel give a connection whose streamed values reach the factory's sink manager.
TEST_F(FactoryTest, CapnpKernelsAreLaunchedOrTakenOver) {
  testing::PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234", "--clock-paused"});
  // With the clock paused and the rates at 0, the exact queue size checked below does not depend
  // on how long the test takes.
  peer.ok("rate /dev1234/* 0");
  logging::testing::LogCapture capture;
  auto& ws = context_->waitScope();
  auto launched =
      factory_.launchClientConnection("127.0.0.1", peer.port("dev1234"), VX_API_LEVEL6, ClientWireProtocol::capnp)
          .wait(ws);
  ASSERT_FALSE(launched.hasException()) << extractMessage(launched.exception());
  auto connection = std::move(launched).unwrap();
  EXPECT_TRUE(connection->isConnected());
  EXPECT_FALSE(connection->needsDirectPolling());
  const std::string pid = "/dev1234/pids/0/stream/value";
  // The subscription must be confirmed before the peer emits, or the emitted values could precede
  // it.
  ASSERT_TRUE(connection->subscribe(SubscriptionGroupId(1), NodePath(pid)).wait(ws).hasValue());
  EXPECT_EQ(peer.ok("emit " + pid + " 2"), "emit 1");
  connection->sync().wait(ws).unwrap();  // answered after the values streamed before it
  // The queue is looked up by group and then by path in the fixture's own manager, not through the
  // connection, which proves that the factory wired the two together.
  EXPECT_EQ(groups_.getQueue(SubscriptionGroupId(1)).getQueue(pid).size(), 2u);
  EXPECT_NE(capture.text().find("Will create a new async capnp connection"), std::string::npos);

  // A stream past the kernel's hello, at the schema version the kernel announced.
  auto stream = kj_asio::connect(context_->network(), "127.0.0.1", peer.port("dev1234")).wait(ws).unwrap();
  // The handshake consumes the raw stream and hands it back as hello.stream, now positioned behind
  // the hello; the takeover must get that one.
  auto hello = PreCapnpHandshake::doClientSideHandshake(kj::mv(stream), PreCapnpHandshake::ServerType::drn,
                                                        OnKestroVersionMismatch::accept)
                   .wait(ws)
                   .unwrap();
  auto taken = factory_.makeClientConnection(kj::mv(hello.stream), ClientWireProtocol::capnp, {1, 17, 0},
                                             VX_API_LEVEL6);
  // No wait lies between the takeover and this check: the connection counts as connected as soon
  // as the call returns.
  ASSERT_TRUE(taken->isConnected());
  peer.ok("set /dev1234/oscs/0/freq 5");
  EXPECT_EQ(taken->getDoubleData(NodePath("/dev1234/oscs/0/freq")).wait(ws).unwrap(), 5.0);
  // The launch's message is only the beginning of this one, so the longer text can come from the
  // takeover alone.
  EXPECT_NE(capture.text().find("Will create a new async capnp connection on top of an existing connection"),
            std::string::npos);
}

}  // namespace
}  // namespace oxmira
