#include "io/protocol/session/client-async/pre_capnp_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/protocol/session/client-async/loopback.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

using Type = PreCapnpHandshake::ServerType;
using testing::paddedHello;

constexpr const char* kExample = R"({"kind":"orchestrator","protocol":"capnp","schema":"1.17.0","k7Ver":"26.07.2"})";
constexpr const char* kNotRecognised = "The server cannot be recognized as a Oxmira Server.";
constexpr const char* kNotSupported = "The server is not supported.";

struct HelloCase {
  std::string name;
  std::string bytes;
  Type expected;
  OnKestroVersionMismatch policy;
  // Empty for success, else a part of the failure's message.
  std::string failure;
  oxmira_capnp::HelloMsg::Protocol protocol = oxmira_capnp::HelloMsg::Protocol::CAPNP;
  SemVer schema{1, 17, 0};
  CalVer version{26, 7, 2};
};

std::string withTail(const std::string& json, const std::string& tail) {
  std::string bytes = json;
  bytes.push_back('\0');
  bytes += tail;
  bytes.resize(255, 'x');
  bytes.push_back('\0');
  return bytes;
}

class HandshakeTest : public ::testing::Test {
 protected:
  ~HandshakeTest() noexcept override = default;
  ExceptionOr<PreCapnpHandshake::HandshakeResult> run(const std::string& bytes, Type expected,
                                                      OnKestroVersionMismatch policy, bool checked = true) {
    auto [client, server] = testing::socketPair(*context_);
    server->write(bytes.data(), bytes.size()).wait(context_->waitScope());
    server->shutdownWrite();
    auto handshake = checked ? PreCapnpHandshake::doClientSideHandshake(kj::mv(client), expected, policy)
                             : PreCapnpHandshake::doClientSideHandshakeNoCheck(kj::mv(client));
    return std::move(handshake).wait(context_->waitScope());
  }

  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
};

TEST_F(HandshakeTest, EveryHelloVariant) {
  const auto accept = OnKestroVersionMismatch::accept;
  const auto raise = OnKestroVersionMismatch::raise;
  const std::vector<HelloCase> cases = {
      {"example", paddedHello(kExample), Type::orchestrator, raise, ""},
      {"no final NUL", paddedHello(kExample).substr(0, 255) + "x", Type::orchestrator, accept, kNotRecognised},
      {"bytes after the first NUL", withTail(kExample, "garbage"), Type::orchestrator, accept, ""},
      {"text before the NUL", paddedHello(std::string(kExample) + " x"), Type::orchestrator, accept, kNotRecognised},
      {"no protocol", paddedHello(R"({"kind":"drn","schema":"1.17.0","k7Ver":"26.07.2"})"), Type::drn, accept, ""},
      {"no schema", paddedHello(R"({"kind":"drn","protocol":"http","k7Ver":"26.07.2"})"), Type::drn, accept, "",
       oxmira_capnp::HelloMsg::Protocol::HTTP, SemVer(1, 0, 0)},
      {"no product version", paddedHello(R"({"kind":"drn","schema":"1.17.0"})"), Type::drn, accept, "",
       oxmira_capnp::HelloMsg::Protocol::CAPNP, SemVer(1, 17, 0), CalVer()},
      {"no product version, raised", paddedHello(R"({"kind":"drn","schema":"1.17.0"})"), Type::drn, raise,
       "Version mismatch detected."},
      {"no kind", paddedHello(R"({"schema":"1.17.0"})"), Type::orchestrator, accept, kNotSupported},
      {"no kind for a kernel", paddedHello(R"({"schema":"1.17.0"})"), Type::drn, accept, kNotSupported},
      {"newer minor schema", paddedHello(R"({"kind":"drn","schema":"1.99.0","k7Ver":"26.07.2"})"), Type::drn, accept,
       "", oxmira_capnp::HelloMsg::Protocol::CAPNP, SemVer(1, 99, 0)},
      {"newer major schema", paddedHello(R"({"kind":"drn","schema":"2.0.0","k7Ver":"27.01.0"})"), Type::drn, accept,
       "The client version is too old to connect to the data server. The client is on version 26.7.2 while the "
       "server is on version 27.1.0"},
      {"older major schema", paddedHello(R"({"kind":"drn","schema":"0.9.0"})"), Type::drn, accept,
       "The server version is too old. The server runs on version 'unknown' but the client runs on version "
       "'26.7.2'. Please update the Kestro Software."},
      {"same product, other schema", paddedHello(R"({"kind":"drn","schema":"2.0.0","k7Ver":"26.07.2"})"),
       Type::drn, accept, "Incompatible server version."},
      {"kernel where an orchestrator is expected", paddedHello(R"({"kind":"drn","schema":"1.17.0"})"),
       Type::orchestrator, accept, kNotSupported},
      {"orchestrator where a kernel is expected", paddedHello(kExample), Type::drn, accept, kNotSupported},
      {"a client", paddedHello(R"({"kind":"client","schema":"1.17.0"})"), Type::unknown, accept, kNotSupported},
      {"unknown keys", paddedHello(R"({"kind":"drn","extra":{"a":[1,2]},"schema":"1.17.0","k7Ver":"26.07.2"})"),
       Type::drn, accept, ""},
      {"unknown kind", paddedHello(R"({"kind":"router","schema":"1.17.0"})"), Type::drn, accept, kNotRecognised},
      {"kind as a number", paddedHello(R"({"kind":2,"schema":"1.17.0"})"), Type::drn, accept, kNotRecognised},
      {"not JSON", paddedHello("HTTP/1.1 200 OK"), Type::drn, accept, kNotRecognised},
      {"schema that is no version", paddedHello(R"({"kind":"drn","schema":"one"})"), Type::drn, accept,
       "Invalid version expression"},
      {"too short", std::string(100, ' '), Type::drn, accept, "Issues connecting to the server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.bytes, c.expected, c.policy);
    if (c.failure.empty()) {
      ASSERT_FALSE(result.hasException()) << extractMessage(result.exception());
      auto handshake = std::move(result).unwrap();
      EXPECT_EQ(handshake.protocol, c.protocol);
      EXPECT_EQ(handshake.schemaVersion, c.schema);
      EXPECT_EQ(handshake.version, c.version);
    } else {
      ASSERT_TRUE(result.hasException());
      EXPECT_NE(extractMessage(result.exception()).find(c.failure), std::string::npos)
          << extractMessage(result.exception());
    }
  }
}

TEST_F(HandshakeTest, FailuresHaveTheirClassesAndAreLogged) {
  logging::testing::LogCapture capture;
  auto bad = run(paddedHello("{"), Type::drn, OnKestroVersionMismatch::accept);
  EXPECT_THROW(bad.unwrap(), VXIOInternalException);
  EXPECT_NE(capture.text().find("Failed to parse the hello message from the server. Error: "), std::string::npos);
  auto kind = run(paddedHello(kExample), Type::drn, OnKestroVersionMismatch::accept);
  EXPECT_THROW(kind.unwrap(), VXIOInternalException);
  EXPECT_NE(capture.text().find(R"(Unkown server type "orchestrator"'. Expected: "drn")"), std::string::npos);
  auto schema = run(paddedHello(R"({"kind":"drn","schema":"3.0.0"})"), Type::drn, OnKestroVersionMismatch::accept);
  EXPECT_THROW(schema.unwrap(), ApiVersionMismatchException);
  auto shortRead = run("abc", Type::drn, OnKestroVersionMismatch::accept);
  EXPECT_THROW(shortRead.unwrap(), VXIOConnectionResetException);
}

TEST_F(HandshakeTest, TheStreamContinuesRightAfterTheHello) {
  auto [client, server] = testing::socketPair(*context_);
  const std::string bytes = paddedHello(kExample) + "NEXT";
  server->write(bytes.data(), bytes.size()).wait(context_->waitScope());
  auto result = PreCapnpHandshake::doClientSideHandshake(kj::mv(client), Type::orchestrator,
                                                         OnKestroVersionMismatch::accept)
                    .wait(context_->waitScope())
                    .unwrap();
  char next[4];
  result.stream->read(next, 4).wait(context_->waitScope());
  EXPECT_EQ(std::string(next, 4), "NEXT");
}

TEST_F(HandshakeTest, TheUncheckedVariantTakesAny256Bytes) {
  auto result = run(std::string(256, 'z'), Type::orchestrator, OnKestroVersionMismatch::raise, false).unwrap();
  EXPECT_EQ(result.protocol, oxmira_capnp::HelloMsg::Protocol::UNKNOWN);
  EXPECT_EQ(result.schemaVersion, SemVer());
  EXPECT_FALSE(isSet(result.version));
}

TEST(HelloMessage, MakesAndReadsTheFixedLengthText) {
  const auto text = HelloMessage::make(oxmira_capnp::HelloMsg::Kind::ORCHESTRATOR, "1.17.0",
                                       oxmira_capnp::HelloMsg::Protocol::HTTP);
  ASSERT_EQ(text.size(), 256u);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"kind":"orchestrator","protocol":"http","schema":"1.17.0","k7Ver":"26.07.2"})");
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(text[254], ' ');
  const auto hello = PreCapnpHandshake::parseAndCheckHelloMessage(
      kj::arrayPtr(reinterpret_cast<const kj::byte*>(text.data()), text.size()), Type::orchestrator,
      OnKestroVersionMismatch::raise);
  EXPECT_EQ(hello->getProtocol(), oxmira_capnp::HelloMsg::Protocol::HTTP);
  EXPECT_EQ(toString(oxmira_capnp::HelloMsg::Protocol::HTTP), "http");
  EXPECT_THROW(toString(static_cast<oxmira_capnp::HelloMsg::Protocol>(9)), VXInternalException);
  EXPECT_THROW(HelloMessage::make(oxmira_capnp::HelloMsg::Kind::DRN, std::string(300, '1'),
                                  oxmira_capnp::HelloMsg::Protocol::CAPNP),
               VXInternalException);
}

}  // namespace
}  // namespace oxmira
