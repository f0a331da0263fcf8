#include "io/protocol/session/client-async/http_protocol_upgrade.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "io/protocol/session/broker/client/kernel_descriptor_capnp.h"
#include "io/protocol/session/capnp/client/orchestrator.h"
#include "io/protocol/session/client-async/loopback.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

constexpr const char* kUid = "01234567-89ab-cdef-0123-456789abcdef";

std::string descriptorBody(uint16_t port, bool truncated = false) {
  capnp::MallocMessageBuilder message;
  auto result = message.initRoot<KernelQueryResult>();
  auto descriptor = result.initOk();
  descriptor.setHost("kernelhost");
  descriptor.setPort(port);
  descriptor.setProtocol(oxmira_capnp::ClientWireProtocol::CAPNP);
  descriptor.initUid(16);
  descriptor.setVersion("25.1");
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  std::string text(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
  return truncated ? text.substr(0, text.size() - 9) : text;
}

std::string orchestratorErrorBody() {
  capnp::MallocMessageBuilder message;
  auto error = message.initRoot<KernelQueryResult>().initErr();
  error.setCode(oxmira_capnp::Orchestrator::ErrorCode::DEVICE_IN_USE);
  error.setMessage("device dev1234 is in use");
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

std::string response(const std::string& statusLine, const std::vector<std::string>& headers,
                     const std::string& body = "", bool contentLength = true) {
  std::string text = "HTTP/1.1 " + statusLine + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  if (contentLength && !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

class HttpUpgradeTest : public ::testing::Test {
 protected:
  ~HttpUpgradeTest() noexcept override = default;
  ExceptionOr<KernelEndpoint> attempt(ScriptedServer& server, DestinationParams destination,
                                      std::chrono::milliseconds timeout = 5000ms,
                                      KvtVectorParsing kvt = KvtVectorParsing::off,
                                      kj::Own<kj::AsyncIoStream> stream = kj::Own<kj::AsyncIoStream>()) {
    return HttpProtocolUpgrade::attemptUpgrade(context_->network(), context_->timer(), host_, server.port(),
                                               std::move(destination), HandshakeBehavior::checkOrchestrator,
                                               timeout, {ClientWireProtocol::capnp, ClientWireProtocol::binmsg},
                                               kvt, OnKestroVersionMismatch::accept, kj::mv(stream))
        .wait(context_->waitScope());
  }
  ExceptionOr<KernelEndpoint> answer(const std::string& text) {
    ScriptedServer server(*context_, testing::orchestratorHello(), text);
    return attempt(server, DestinationParams::vxConnection(VX_API_LEVEL6));
  }

  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  kj::String host_ = kj::str("127.0.0.1");
};

TEST_F(HttpUpgradeTest, TheRequestNamesTheDestinationAndTheOfferedProtocols) {
  ScriptedServer server(*context_, testing::orchestratorHello(), "");
  orchestrator::DeviceConnectionSettings settings{"1GbE", TypedValue<bool, orchestrator::AutoLaunchTag>(false),
                                                  VX_API_LEVEL6};
  auto result = attempt(server, DestinationParams::deviceConnection(DeviceSerial("DEV1234"), settings), 200ms,
                        KvtVectorParsing::on);
  EXPECT_TRUE(result.hasException());
  const auto& request = server.request();
  EXPECT_EQ(request.substr(0, request.find("\r\n")),
            "GET /api/v1/kernel/devid/dev1234?interface=1GbE&autolaunch=0&api=6 HTTP/1.1");
  for (const char* header : {"Connection: Upgrade", "Upgrade: capnp,binmsg", "Accept: application/capnp",
                             "Oxmira.Client.WantsCntAndTriggersAsVectors: true",
                             "Oxmira.Client.WantsKvtVectors: true"}) {
    EXPECT_NE(request.find(std::string(header) + "\r\n"), std::string::npos) << header << " in " << request;
  }
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_EQ(request.find("Content-Length"), std::string::npos);

  EXPECT_EQ(HttpProtocolUpgrade::requestTarget(DestinationParams::vxConnection(VX_API_LEVEL6)),
            "/api/v1/kernel/vx?apiLevel=6");
  settings.interface = "";
  settings.autoLaunch = TypedValue<bool, orchestrator::AutoLaunchTag>(true);
  EXPECT_EQ(HttpProtocolUpgrade::requestTarget(DestinationParams::deviceConnection(DeviceSerial("dev7"), settings)),
            "/api/v1/kernel/devid/dev7?interface=&autolaunch=1&api=6");
  settings.interface = "a b&c=d";
  EXPECT_NE(HttpProtocolUpgrade::requestTarget(DestinationParams::deviceConnection(DeviceSerial("dev7"), settings))
                .find("interface=a+b%26c%3Dd&"),
            std::string::npos);
}

TEST_F(HttpUpgradeTest, SwitchingProtocolsYieldsTheStreamWithTheBytesAfterTheHead) {
  auto result = answer(response("101 Switching Protocols",
                                {"Upgrade: binmsg", std::string("Oxmira-Kernel-Uid: ") + kUid,
                                 "Oxmira-Kernel-Version: 1.2.3"}) +
                       "FIRST");
  ASSERT_FALSE(result.hasException()) << extractMessage(result.exception());
  auto endpoint = std::move(result).unwrap();
  auto& stream = std::get<KernelStream>(endpoint.target);
  EXPECT_EQ(stream.protocol, ClientWireProtocol::binmsg);
  EXPECT_EQ(stream.version, (VersionTriple{1, 2, 3}));
  char first[5];
  stream.stream->read(first, 5).wait(context_->waitScope());
  EXPECT_EQ(std::string(first, 5), "FIRST");
}

TEST_F(HttpUpgradeTest, EveryAnswerOfTheServer) {
  const std::string uid = std::string("Oxmira-Kernel-Uid: ") + kUid;
  const std::string capnpType = "Content-Type: application/capnp; charset=binary";
  struct Case {
    std::string name;
    std::string answer;
    std::string failure;  // empty: a descriptor of port 8004 is expected
  };
  const std::vector<Case> cases = {
      {"101 capnp", response("101 Switching Protocols", {"Upgrade: capnp", uid, "Oxmira-Kernel-Version: 1.17.0"}),
       "(stream)"},
      {"101 upper-case protocol", response("101 X", {"Upgrade: Capnp", uid, "Oxmira-Kernel-Version: 1.2.3"}),
       "Server requires upgrade to unsupported protocol Capnp. This usually means"},
      {"101 two protocols", response("101 X", {"Upgrade: capnp,binmsg", uid, "Oxmira-Kernel-Version: 1.2.3"}),
       "unsupported protocol capnp,binmsg."},
      {"101 no uid, no version", response("101 X", {"Upgrade: capnp"}), "Server response does not have a UUID header"},
      {"101 no version", response("101 X", {"Upgrade: capnp", uid}), "Server did not provide its version"},
      {"101 no upgrade", response("101 X", {uid, "Oxmira-Kernel-Version: 1.2.3"}),
       "Server HTTP response does not contain an 'Upgrade' header."},
      {"version 0.0.0", response("101 X", {"Upgrade: capnp", uid, "Oxmira-Kernel-Version: 0.0.0"}),
       "Server version '0.0.0' cannot be parsed"},
      {"200 redirect", response("200 OK", {uid, capnpType}, descriptorBody(8004)), ""},
      {"200 redirect framed, no length", response("200 OK", {uid, "Content-Type: x-application/capnp"},
                                                   descriptorBody(8004), false),
       ""},
      {"200 port 0", response("200 OK", {uid, capnpType}, descriptorBody(0)),
       "The client does not support protocol upgrade."},
      {"200 truncated", response("200 OK", {uid, capnpType}, descriptorBody(8004, true)),
       "Could not parse data-server HTTP response: "},
      {"200 no uid", response("200 OK", {capnpType}, descriptorBody(8004)),
       "Server response does not have a UUID header"},
      {"404 descriptor", response("404 Not Found", {capnpType}, descriptorBody(8004)),
       "The server reported HTTP status code 404"},
      {"404 orchestrator error", response("404 Not Found", {capnpType}, orchestratorErrorBody()),
       "device dev1234 is in use"},
      {"404 text", response("404 Not Found", {"Content-Type: text/plain"}, "nope"),
       "The server returned a response with the unsupported content type 'text/plain'."},
      {"404 no content type", response("404 Not Found", {}, "nope"),
       "Server response does not specify the content type."},
      {"404 truncated", response("404 Not Found", {capnpType}, descriptorBody(8004, true)),
       "The server reported HTTP status code 404"},
      {"404 malformed uid", response("404 Not Found", {"Oxmira-Kernel-Uid: not-a-uuid", capnpType}, "x"),
       "Server UUID 'not-a-uuid' cannot be parsed"},
      {"299", response("299 Odd", {capnpType}, descriptorBody(8004)), "The server reported HTTP status code 0"},
      {"huge length", response("200 OK", {uid, capnpType, "Content-Length: 99999999999"}, "", false),
       "Could not parse data-server HTTP response: "},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = answer(c.answer);
    if (c.failure == "(stream)") {
      ASSERT_FALSE(result.hasException()) << extractMessage(result.exception());
      EXPECT_TRUE(std::holds_alternative<KernelStream>(std::move(result).unwrap().target));
    } else if (c.name == "not HTTP") {
      EXPECT_TRUE(result.hasException());
    } else if (c.failure.empty()) {
      ASSERT_FALSE(result.hasException()) << extractMessage(result.exception());
      auto endpoint = std::move(result).unwrap();
      const auto& descriptor = std::get<KernelDescriptor>(endpoint.target);
      EXPECT_EQ(descriptor.port, 8004);
      EXPECT_EQ(descriptor.host, "kernelhost");
      EXPECT_EQ(descriptor.version, (VersionTriple{25, 1, 0}));
    } else {
      ASSERT_TRUE(result.hasException());
      EXPECT_NE(extractMessage(result.exception()).find(c.failure), std::string::npos)
          << extractMessage(result.exception());
    }
  }
}

TEST_F(HttpUpgradeTest, ContentTypeFailuresArePlainExceptionsTheOthersConnectionExceptions) {
  auto plain = answer(response("404 Not Found", {}, "x"));
  try {
    plain.unwrap();
  } catch (const ApiConnectionException&) {
    FAIL() << "a plain exception was expected";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), VX_ERROR_CONNECTION);
  }
  auto status = answer(response("404 Not Found", {"Content-Type: application/capnp"}, descriptorBody(1)));
  EXPECT_THROW(status.unwrap(), ApiConnectionException);
}

// The time-out says what did not come: the hello, or the answer to the request.
TEST_F(HttpUpgradeTest, SilenceEndsInTheTimeOutWhichSaysWhatDidNotCome) {
  for (const auto& [greeting, missing] : {std::pair{testing::orchestratorHello(), std::string("answer to the HTTP "
                                                    "upgrade request for /api/v1/kernel/vx?apiLevel=6 from ")},
                                          std::pair{std::string(), std::string("data server's hello from ")}}) {
    ScriptedServer server(*context_, greeting, "");
    auto result = attempt(server, DestinationParams::vxConnection(VX_API_LEVEL6), 150ms);
    ASSERT_TRUE(result.hasException());
    EXPECT_EQ(extractMessage(result.exception()),
              "Execution of connection to the data-server took longer than 150ms. No " + missing + "127.0.0.1 port " +
                  std::to_string(server.port()) + " within 0.15 s.");
  }
}

TEST_F(HttpUpgradeTest, ASuppliedStreamIsUsedAsItIs) {
  ScriptedServer server(*context_, testing::orchestratorHello(),
                        response("101 Switching Protocols", {"Upgrade: capnp", std::string("Oxmira-Kernel-Uid: ") + kUid,
                                                             "Oxmira-Kernel-Version: 1.17.0"}));
  auto address = context_->network().parseAddress("127.0.0.1", server.port()).wait(context_->waitScope());
  auto stream = address->connect().wait(context_->waitScope());
  auto result = HttpProtocolUpgrade::attemptUpgrade(
                    context_->network(), context_->timer(), host_, 1, DestinationParams::vxConnection(VX_API_LEVEL6),
                    HandshakeBehavior::unchecked, 5000ms, {ClientWireProtocol::capnp}, KvtVectorParsing::off,
                    OnKestroVersionMismatch::accept, kj::mv(stream))
                    .wait(context_->waitScope());
  ASSERT_FALSE(result.hasException()) << extractMessage(result.exception());
  EXPECT_NE(server.request().find("Upgrade: capnp\r\n"), std::string::npos);
}

TEST(HttpUpgradeStatus, KnownCodesStayOthersBecomeZero) {
  for (unsigned code : {100u, 103u, 200u, 208u, 226u, 305u, 307u, 308u, 418u, 421u, 426u, 429u, 431u, 451u, 508u,
                        510u, 511u}) {
    EXPECT_EQ(HttpProtocolUpgrade::knownStatus(code), code) << code;
  }
  for (unsigned code : {0u, 99u, 104u, 209u, 299u, 306u, 419u, 420u, 427u, 430u, 509u, 599u, 999u}) {
    EXPECT_EQ(HttpProtocolUpgrade::knownStatus(code), 0u) << code;
  }
}

}  // namespace
}  // namespace oxmira
