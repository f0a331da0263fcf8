// The orchestrator and HTTP connection providers against the loopback test peer's orchestrator fronts.

#include <gtest/gtest.h>

#include "api/common/vx_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "errors/result_codes.h"
#include "io/protocol/session/broker/client/capnp_connections_provider.h"
#include "io/protocol/session/broker/client/http_connections_provider.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client-async/async_client_connection_factory.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "io/protocol/session/client/session_config.h"
#include "support/peer_process.h"
#include "utils/kj/async.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::PeerProcess;

// Each test starts a peer process, builds a provider on its front port, asks it for a kernel
// connection and compares the uid or a node value with what the peer reports. Requests return
// promises, and the fixture's helpers settle them by running the thread's own event loop, so
// everything here happens on one thread. Peer commands such as node values and faults have to be
// sent before the request they are meant to affect. The Cap'n Proto provider takes over a stream
// that has already been through the handshake, while the HTTP provider is given only a host and a
// port.
class ProvidersPeerTest : public ::testing::Test {
 protected:
  ~ProvidersPeerTest() noexcept override = default;

  std::unique_ptr<AsyncClientConnectionFactory> factory() {
    return std::make_unique<MainAsyncClientConnectionFactory>(context_->network(), context_->timer(), groups_);
  }
  // Works only with a peer started with the orch-capnp front, because the handshake is told to
  // expect an orchestrator. The raw stream is moved into the handshake, so the provider has to be
  // given the stream that comes back in the hello. Both steps unwrap, so a failed connect throws
  // here and no provider is built.
  std::unique_ptr<CapnpConnectionsProvider> capnpProvider(PeerProcess& peer) {
    auto stream = kj_asio::connect(context_->network(), "127.0.0.1", peer.port("front"))
                      .wait(context_->waitScope())
                      .unwrap();
    auto hello = PreCapnpHandshake::doClientSideHandshake(kj::mv(stream), PreCapnpHandshake::ServerType::orchestrator,
                                                          OnKestroVersionMismatch::accept)
                     .wait(context_->waitScope())
                     .unwrap();
    return std::make_unique<CapnpConnectionsProvider>("127.0.0.1", kj::mv(hello.stream), factory());
  }
  // Keeps a failure inside the result instead of throwing, so that refusal tests can look at its
  // code and text.
  ExceptionOr<KernelConnection> ask(BrokerConnectionsProvider& provider, const DestinationParams& destination) {
    return provider.newConnectionFor(destination).wait(context_->waitScope());
  }
  static DestinationParams device(const char* serial, std::string interface = "", bool autoLaunch = false) {
    return DestinationParams::deviceConnection(
        DeviceSerial(serial),
        orchestrator::DeviceConnectionSettings{std::move(interface), orchestrator::AutoLaunch(autoLaunch),
                                               VX_API_LEVEL6});
  }
  // The kernel answers a get on its own node tree.
  double frequencyOf(KernelConnection& kernel, const char* path) {
    // Unwraps the answer, so a path the kernel does not know ends the test with an exception.
    return kernel.connection->getDoubleData(NodePath(path)).wait(context_->waitScope()).unwrap();
  }

  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  // Declared after the context because it is built from the context's timer; members are destroyed
  // in reverse order, so it also goes first. The providers are locals of the test bodies and are
  // gone before either.
  SubscriptionGroupManager groups_{context_->timer(), VX_API_LEVEL6, SubscriptionGroupManager::defaultByteCap,
                                   ReportStreamingError::report};
};

TEST_F(ProvidersPeerTest, TheOrchestratorNamesEachKernel) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234,dev5678"});
  // Only dev5678 is given this value, so reading 2500 back below shows that the connection leads
  // to that device's kernel.
  peer.ok("set /dev5678/oscs/0/freq 2500");
  auto provider = capnpProvider(peer);
  auto vx = ask(*provider, DestinationParams::vxConnection(VX_API_LEVEL6));
  ASSERT_FALSE(vx.hasException()) << extractMessage(vx.exception());
  EXPECT_EQ(toString(vx.unwrap().uid), peer.uid("vx"));

  // The descriptor is not remote: the kernel is reached at the provider's host, not at 127.0.0.2.
  auto dev = ask(*provider, device("dev5678", "1GbE", true));
  ASSERT_FALSE(dev.hasException()) << extractMessage(dev.exception());
  EXPECT_EQ(toString(dev.unwrap().uid), peer.uid("dev5678"));
  EXPECT_EQ(frequencyOf(dev.unwrap(), "/dev5678/oscs/0/freq"), 2500);
}

TEST_F(ProvidersPeerTest, DeviceSettingsAsTheOrchestratorReadsThem) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  auto provider = capnpProvider(peer);
  struct Case {
    const char* interface;
    bool autoLaunch;
    const char* expected;
  };
  // The interface name is trimmed and matched to a known kind: both " usb " and "EoUSB" become
  // usb, a name without a match becomes unknown and an empty one none. The auto launch flag
  // arrives inverted, so true is logged as disableKernelAutoLaunch false.
  const Case cases[] = {
      {" usb ", true, R"("interface":"usb","disableKernelAutoLaunch":false)"},
      {"EoUSB", false, R"("interface":"usb","disableKernelAutoLaunch":true)"},
      {"1GbE", false, R"("interface":"eth1g")"},
      {"wifi", false, R"("interface":"unknown")"},
      {"", false, R"("interface":"none")"},
  };
  for (const auto& c : cases) {
    // An unknown or empty interface must still give a connection, so only the logged request can
    // tell the cases apart.
    ASSERT_FALSE(ask(*provider, device("dev1234", c.interface, c.autoLaunch)).hasException());
    bool found = false;
    // The whole log is searched, not just its last line. That works because the expected texts all
    // differ, so a request from an earlier case cannot match a later one.
    for (const auto& line : peer.log()) {
      if (line.find("getKernelInfo") != std::string::npos && line.find(c.expected) != std::string::npos &&
          line.find("\"apiLevel\":6") != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.interface;
  }
}

TEST_F(ProvidersPeerTest, OrchestratorRefusalsBecomeTheirResultCodes) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  auto provider = capnpProvider(peer);
  struct Case {
    const char* fault;
    VXResult_enum code;
    const char* text;
  };
  // Only deviceInUse keeps a code of its own here; the other two err= cases fall back to the
  // general error, and all three keep the orchestrator's text. The last two cases are answers the
  // client itself rejects, so they carry the client's text and the internal server code.
  const Case cases[] = {
      {"replace=err=deviceInUse", VX_ERROR_DEVICE_IN_USE, "test-peer orchestrator error"},
      // A refusal that carries the success code must still read as a failure.
      {"replace=err=ok", VX_ERROR_GENERAL, "test-peer orchestrator error"},
      {"replace=err=12", VX_ERROR_GENERAL, "test-peer orchestrator error"},
      {"replace=null", VX_ERROR_SERVER_INTERNAL, "Received non-conformant response from orchestrator."},
      {"replace=uid15", VX_ERROR_SERVER_INTERNAL, "Failed to parse message from the server: "},
  };
  for (const auto& c : cases) {
    const std::string id = peer.ok(std::string("fault front request=getKernelInfo ") + c.fault);
    auto refused = ask(*provider, device("dev1234"));
    // The next line takes the exception out of the result, so the test must stop here if there is
    // none.
    ASSERT_TRUE(refused.hasException()) << c.fault;
    const Exception failure = toException(refused.exception());
    EXPECT_EQ(failure.code(), make_error_code(c.code)) << c.fault << ": " << failure.what();
    EXPECT_NE(std::string(failure.what()).find(c.text), std::string::npos) << c.fault << ": " << failure.what();
    // Without this the fault of one case would still be set when the next case adds its own for
    // the same request.
    peer.ok("unfault all");
  }
  // Here the front closes instead of answering, which counts as a connection error and not as a
  // refusal. It comes after the table because the provider was given a single stream, which this
  // fault ends.
  peer.ok("fault front request=getKernelInfo close");
  auto broken = ask(*provider, device("dev1234"));
  ASSERT_TRUE(broken.hasException());
  EXPECT_EQ(toException(broken.exception()).code(), make_error_code(VX_ERROR_CONNECTION));
}

TEST_F(ProvidersPeerTest, UpgradesSwitchOrRedirect) {
  PeerProcess peer({"--front", "orch-http", "--devices", "dev1234,dev5678"});
  peer.ok("set /dev1234/oscs/0/freq 1234");
  // With an ordinary 200 answer in place of a protocol switch, dev5678 takes the redirect path,
  // while dev1234 keeps the peer's default behaviour.
  peer.ok("http dev5678=200");
  HttpConnectionsProvider provider("127.0.0.1", peer.port("front"), context_->network(), context_->timer(), factory(),
                                   OnKestroVersionMismatch::accept, KvtVectorParsing::on, 10000ms);
  auto vx = ask(provider, DestinationParams::vxConnection(VX_API_LEVEL6));
  ASSERT_FALSE(vx.hasException()) << extractMessage(vx.exception());
  EXPECT_EQ(toString(vx.unwrap().uid), peer.uid("vx"));
  auto switched = ask(provider, device("dev1234"));
  ASSERT_FALSE(switched.hasException()) << extractMessage(switched.exception());
  EXPECT_EQ(frequencyOf(switched.unwrap(), "/dev1234/oscs/0/freq"), 1234);
  auto redirected = ask(provider, device("dev5678"));
  ASSERT_FALSE(redirected.hasException()) << extractMessage(redirected.exception());
  EXPECT_EQ(toString(redirected.unwrap().uid), peer.uid("dev5678"));

  // The same provider has already reached dev1234 above, so the refusal must come from the new
  // answer and not from a provider that never worked. Only the failure is checked, not its code.
  peer.ok("http dev1234=404:err=deviceInUse");
  auto refused = ask(provider, device("dev1234"));
  EXPECT_TRUE(refused.hasException());
}

}  // namespace
}  // namespace oxmira
