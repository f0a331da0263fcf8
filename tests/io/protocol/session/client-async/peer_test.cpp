// The hello, the HTTP upgrade and the connection factory against the loopback test peer's orchestrator
// fronts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/protocol/session/client-async/async_client_connection_factory.h"
#include "io/protocol/session/client-async/http_protocol_upgrade.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "support/peer_process.h"
#include "utils/kj/async.h"
#include "utils/kj/executors/thread_local_executor.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::PeerProcess;
using Type = PreCapnpHandshake::ServerType;

class PeerTest : public ::testing::Test {
 protected:
  ~PeerTest() noexcept override = default;

  kj::Own<kj::AsyncIoStream> connectTo(uint16_t port) {
    return kj_asio::connect(context_->network(), "127.0.0.1", port).wait(context_->waitScope()).unwrap();
  }
  ExceptionOr<PreCapnpHandshake::HandshakeResult> handshake(PeerProcess& peer, Type expected) {
    return PreCapnpHandshake::doClientSideHandshake(connectTo(peer.port("front")), expected,
                                                    OnKestroVersionMismatch::raise)
        .wait(context_->waitScope());
  }
  ExceptionOr<KernelEndpoint> upgrade(PeerProcess& peer, DestinationParams destination,
                                      std::chrono::milliseconds timeout = 10000ms) {
    return HttpProtocolUpgrade::attemptUpgrade(context_->network(), context_->timer(), host_, peer.port("front"),
                                               std::move(destination), HandshakeBehavior::checkOrchestrator, timeout,
                                               {ClientWireProtocol::capnp, ClientWireProtocol::binmsg},
                                               KvtVectorParsing::on, OnKestroVersionMismatch::accept,
                                               kj::Own<kj::AsyncIoStream>())
        .wait(context_->waitScope());
  }
  static DestinationParams device(const char* serial) {
    return DestinationParams::deviceConnection(
        DeviceSerial(serial),
        orchestrator::DeviceConnectionSettings{"1GbE", TypedValue<bool, orchestrator::AutoLaunchTag>(true),
                                               VX_API_LEVEL6});
  }

  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  kj::String host_ = kj::str("127.0.0.1");
};

TEST_F(PeerTest, TheOrchestratorsHelloAndItsVariants) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  auto good = handshake(peer, Type::orchestrator);
  ASSERT_FALSE(good.hasException()) << extractMessage(good.exception());
  EXPECT_EQ(good.unwrap().protocol, oxmira_capnp::HelloMsg::Protocol::CAPNP);
  EXPECT_EQ(good.unwrap().schemaVersion, SemVer(1, 17, 0));

  struct Variant {
    std::string option;
    Type expected;
    std::string failure;
  };
  const std::vector<Variant> variants = {
      {"kind=drn", Type::orchestrator, "The server is not supported."},
      {"nonul", Type::orchestrator, "The server cannot be recognized as a Oxmira Server."},
      {"kindnum", Type::orchestrator, "The server cannot be recognized as a Oxmira Server."},
      {"extra=x", Type::orchestrator, "The server cannot be recognized as a Oxmira Server."},
      {"unknownkey", Type::orchestrator, ""},
      {"schema=2.0.0", Type::orchestrator, "Incompatible server version."},
      {"k7ver=25.01.0", Type::orchestrator, "Version mismatch detected."},
      {"k7ver=26.07.2.x", Type::orchestrator, "The server cannot be recognized as a Oxmira Server."},
      {"short=100", Type::orchestrator, "Issues connecting to the server: "},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.option);
    peer.ok("hello front " + v.option);
    auto result = handshake(peer, v.expected);
    if (v.failure.empty()) {
      EXPECT_FALSE(result.hasException()) << extractMessage(result.exception());
    } else {
      ASSERT_TRUE(result.hasException());
      EXPECT_NE(extractMessage(result.exception()).find(v.failure), std::string::npos)
          << extractMessage(result.exception());
    }
  }
}

TEST_F(PeerTest, UpgradesToCapnpAndBinaryKernelsAndFollowsTheirAnswers) {
  PeerProcess peer({"--front", "orch-http", "--devices", "dev1234"});
  auto vx = upgrade(peer, DestinationParams::vxConnection(VX_API_LEVEL6));
  ASSERT_FALSE(vx.hasException()) << extractMessage(vx.exception());
  const auto& stream = std::get<KernelStream>(vx.unwrap().target);
  EXPECT_EQ(stream.protocol, ClientWireProtocol::capnp);
  EXPECT_EQ(stream.version, (VersionTriple{1, 17, 0}));
  const auto request = peer.awaitLog("upgrade-request");
  EXPECT_NE(request.find("/api/v1/kernel/vx?apiLevel=6"), std::string::npos) << request;

  struct Answer {
    std::string script;
    std::string failure;  // "(descriptor)" for a redirect
  };
  const std::vector<Answer> answers = {
      {"200", "(descriptor)"},
      {"200:truncated", "Could not parse data-server HTTP response: "},
      {"404:err=deviceInUse", ""},
      {"404:desc", "The server reported HTTP status code 404"},
      {"404:text", "unsupported content type"},
      {"404:nocontenttype", "Server response does not specify the content type."},
      {"299", "Server response does not specify the content type."},
      {"101:capnp+upgrade=Capnp", "unsupported protocol Capnp."},
      {"101:capnp+-uid+-version", "Server response does not have a UUID header"},
      {"101:capnp+-version", "Server did not provide its version"},
      {"101:capnp+-upgrade", "does not contain an 'Upgrade' header."},
      {"101:capnp+uid=bad", "cannot be parsed"},
      {"silent", "Execution of connection to the data-server took longer than 300ms. No answer to the HTTP upgrade "
                 "request for /api/v1/kernel/devid/dev1234?interface="},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.script);
    peer.ok("http dev1234=" + a.script);
    auto result = upgrade(peer, device("DEV1234"), 300ms);
    if (a.failure == "(descriptor)") {
      ASSERT_FALSE(result.hasException()) << extractMessage(result.exception());
      EXPECT_NE(std::get<KernelDescriptor>(result.unwrap().target).port, 0);
    } else {
      ASSERT_TRUE(result.hasException());
      if (!a.failure.empty()) {
        EXPECT_NE(extractMessage(result.exception()).find(a.failure), std::string::npos)
            << extractMessage(result.exception());
      } else {
        EXPECT_THROW(result.unwrap(), ApiServerException);
      }
    }
  }
}

TEST_F(PeerTest, ABinaryKernelBehindTheUpgradeIsTakenOverAndAnswers) {
  PeerProcess peer({"--front", "orch-http", "--devices", "dev1234"});
  // The binary hello after the client's answer line, or already in the write of the 101 head.
  for (const char* answer : {"101:binmsg", "101:binmsg+hellofirst"}) {
    SCOPED_TRACE(answer);
    peer.ok(std::string("http vx=") + answer);
    auto endpoint = upgrade(peer, DestinationParams::vxConnection(VX_API_LEVEL6));
    ASSERT_FALSE(endpoint.hasException()) << extractMessage(endpoint.exception());
    auto& target = std::get<KernelStream>(endpoint.unwrap().target);
    ASSERT_EQ(target.protocol, ClientWireProtocol::binmsg);

    SubscriptionGroupManager groups(context_->timer(), VX_API_LEVEL6, 1000000, ReportStreamingError::report);
    MainAsyncClientConnectionFactory factory(context_->network(), context_->timer(), groups);
    auto connection =
        factory.makeClientConnection(kj::mv(target.stream), target.protocol, target.version, VX_API_LEVEL6);
    ASSERT_TRUE(connection->isConnected());
    // The server's kernel holds the nodes under /vx.
    auto listed = connection->listNodes(NodePaths("/vx/about"), 0).wait(context_->waitScope());
    ASSERT_FALSE(listed.hasException()) << extractMessage(listed.exception());
    EXPECT_FALSE(listed.unwrap().empty());
    connection->disconnect();
  }
}

}  // namespace
}  // namespace oxmira
