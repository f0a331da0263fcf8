#include "io/protocol/session/client-async/pre_capnp_handshake.h"

#include <capnp/compat/json.h>
#include <fmt/format.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "logging/log_record.h"
#include "utils/kj/async.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira {

namespace {

using Kind = oxmira_capnp::HelloMsg::Kind;
using Protocol = oxmira_capnp::HelloMsg::Protocol;

constexpr const char* kNotRecognised =
    "The server cannot be recognized as a Oxmira Server. Please make sure host and port are correct.";
constexpr const char* kNotSupported =
    "The server is not supported. This usually indicates a outdated client. Please update the client to the "
    "latest Kestro release.";

// The enumerant name in double quotes, as the JSON codec writes it.
std::string helloKindJson(Kind kind) {
  capnp::JsonCodec codec;
  return std::string(codec.encode(kind).cStr());
}

[[noreturn]] void failedToParseJson(std::string_view error, kj::ArrayPtr<const kj::byte> bytes) {
  logging::detail::LogRecord(logging::Severity::debug)
      << "Failed to parse the hello message from the server. Error: " << error
      << ". Received bytes: " << std::string_view(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
  throwWithLocation(VXIOInternalException(kNotRecognised));
}

Kind serverTypeToKind(PreCapnpHandshake::ServerType type) {
  const auto code = static_cast<uint16_t>(type);
  if (code <= 2) {
    return static_cast<Kind>(code);
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Unrecognized PreCapnpHandshake::ServerType with code " << code << ".";
  return Kind::UNKNOWN;
}

std::string productVersionText(const CalVer& version) {
  return isSet(version) ? toString(version) : std::string("unknown");
}

// A product version that does not read as one ("26.07.2.x") makes the hello no hello of ours.
CalVer helloProductVersion(oxmira_capnp::HelloMsg::Reader hello) {
  const std::string text = hello.hasK7Ver() ? std::string(hello.getK7Ver().cStr()) : std::string();
  try {
    return CalVer(text);
  } catch (const std::bad_cast&) {  // the reader's answer to an unreadable build number
    logging::detail::LogRecord(logging::Severity::debug)
        << "The hello message names the unreadable product version '" << text << "'.";
    throwWithLocation(VXIOInternalException(kNotRecognised));
  }
}

SemVer helloSchemaVersion(oxmira_capnp::HelloMsg::Reader hello) {
  return hello.hasSchema() ? SemVer(std::string(hello.getSchema().cStr())) : SemVer(1, 0, 0);
}

void checkServerSchemaVersion(const SemVer& server, const CalVer& serverProduct) {
  const SemVer& client = PreCapnpHandshake::clientVersion();
  if (server.major() == client.major()) {
    return;
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Connection to server failed. Incompatible protocol version. The server schema version is '"
      << toString(server) << "' but the client is on version '" << toString(client) << "'.";
  const CalVer& clientProduct = PreCapnpHandshake::clientKestroVersion();
  if (isSet(serverProduct) && serverProduct == clientProduct) {
    throwWithLocation(ApiVersionMismatchException(
        "Incompatible server version. Please ensure the client and server run on the same Kestro version."));
  }
  if (server.major() < client.major()) {
    throwWithLocation(ApiVersionMismatchException(fmt::format(
        "The server version is too old. The server runs on version '{}' but the client runs on version '{}'. "
        "Please update the Kestro Software.",
        productVersionText(serverProduct), toString(clientProduct))));
  }
  throwWithLocation(ApiVersionMismatchException(fmt::format(
      "The client version is too old to connect to the data server. The client is on version {} while the "
      "server is on version {}",
      toString(clientProduct), productVersionText(serverProduct))));
}

void checkServerType(Kind received, PreCapnpHandshake::ServerType expectedType) {
  const Kind expected = serverTypeToKind(expectedType);
  if (received == expected) {
    return;
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Connection to server failed. Unkown server type " << helloKindJson(received)
      << "'. Expected: " << helloKindJson(expected);
  throwWithLocation(VXIOInternalException(kNotSupported));
}

// Reads the 256 bytes; the buffer travels with the promise.
kj::Promise<ExceptionOr<kj::Array<kj::byte>>> readHello(kj::AsyncIoStream& stream) {
  auto buffer = kj::heapArray<kj::byte>(HelloMessage::fixedLength);
  auto target = buffer.asPtr();
  return kj_asio::read(stream, target)
      .release()
      .then([buffer = kj::mv(buffer)](ExceptionOr<void>&& read) mutable -> ExceptionOr<kj::Array<kj::byte>> {
        if (read.hasException()) {
          return ExceptionOr<kj::Array<kj::byte>>(read.exception());
        }
        return ExceptionOr<kj::Array<kj::byte>>(kj::mv(buffer));
      });
}

template <class F>
kj_asio::Hopefully<PreCapnpHandshake::HandshakeResult> readAndThen(kj::Own<kj::AsyncIoStream> stream, F&& onHello) {
  using Result = ExceptionOr<PreCapnpHandshake::HandshakeResult>;
  auto& ref = *stream;
  return kj::evalNow([&] { return readHello(ref); })
      .then([stream = kj::mv(stream),
             onHello = std::forward<F>(onHello)](ExceptionOr<kj::Array<kj::byte>>&& bytes) mutable -> Result {
        if (bytes.hasException()) {
          return Result(bytes.exception());
        }
        return runCatchingExceptions([&] { return onHello(kj::mv(stream), bytes.unwrap().asPtr()); });
      },
            [](kj::Exception&& e) -> Result { return Result(std::make_exception_ptr(kj_asio::translate(e))); });
}

}  // namespace

// ---- HelloMessage

std::string HelloMessage::toString(oxmira_capnp::HelloMsg::Reader hello) {
  capnp::JsonCodec codec;
  const kj::String json = codec.encode(hello);
  if (json.size() >= fixedLength) {
    throwWithLocation(VXInternalException("The hello message does not fit into its fixed length."));
  }
  std::string text(json.cStr(), json.size());
  if (text.size() < fixedLength - 1) {
    text.push_back('\n');
  }
  text.resize(fixedLength - 1, ' ');
  text.push_back('\0');
  return text;
}

std::string HelloMessage::make(Kind kind, const std::string& schema, Protocol protocol) {
  capnp::MallocMessageBuilder message;
  auto hello = message.initRoot<oxmira_capnp::HelloMsg>();
  hello.setKind(kind);
  hello.setProtocol(protocol);
  hello.setSchema(schema);
  const CalVer& version = PreCapnpHandshake::clientKestroVersion();
  hello.setK7Ver(fmt::format("{}.{:02}.{}", version.year(), version.month(), version.patch()));
  return toString(hello.asReader());
}

kj::Own<oxmira_capnp::HelloMsg::Reader> HelloMessage::fromRawBuffer(kj::ArrayPtr<const kj::byte> bytes) {
  // The text ends at the first NUL; the JSON codec allows whitespace around the value.
  const auto* begin = reinterpret_cast<const char*>(bytes.begin());
  const auto* end = std::find(begin, begin + bytes.size(), '\0');
  auto message = kj::heap<capnp::MallocMessageBuilder>();
  auto hello = message->initRoot<oxmira_capnp::HelloMsg>();
  capnp::JsonCodec codec;
  codec.decode(kj::ArrayPtr<const char>(begin, end), hello);
  return kj::heap<oxmira_capnp::HelloMsg::Reader>(hello.asReader()).attach(kj::mv(message));
}

std::string toString(Protocol protocol) {
  switch (protocol) {
    case Protocol::UNKNOWN:
      return "unknown";
    case Protocol::CAPNP:
      return "capnp";
    case Protocol::HTTP:
      return "http";
  }
  throwWithLocation(VXInternalException("Unknown protocol in HelloMsg::Protocol"));
}

// ---- PreCapnpHandshake

const SemVer& PreCapnpHandshake::clientVersion() {
  static const SemVer version(std::string(oxmira_capnp::Session::CAPABILITY_VERSION.get().cStr()));
  return version;
}

const CalVer& PreCapnpHandshake::clientKestroVersion() {
  static const CalVer version = [] {
    const CalVer own = getKestroVersion();
    return CalVer(own.year(), own.month(), own.patch());
  }();
  return version;
}

kj::Own<oxmira_capnp::HelloMsg::Reader> PreCapnpHandshake::parseHelloMessage(kj::ArrayPtr<const kj::byte> bytes) {
  if (bytes.size() != HelloMessage::fixedLength || bytes[bytes.size() - 1] != 0) {
    failedToParseJson("The server sent a hello message without null termination. This is not accepted.", bytes);
  }
  try {
    return HelloMessage::fromRawBuffer(bytes);
  } catch (const kj::Exception& e) {
    failedToParseJson(std::string_view(e.getDescription().cStr(), e.getDescription().size()), bytes);
  }
}

void PreCapnpHandshake::checkServerHelloMessage(oxmira_capnp::HelloMsg::Reader hello, ServerType expectedType,
                                                OnKestroVersionMismatch onMismatch) {
  const SemVer schema = helloSchemaVersion(hello);
  const CalVer product = helloProductVersion(hello);
  checkServerSchemaVersion(schema, product);
  checkServerType(hello.getKind(), expectedType);
  checkVersionMatch(product, onMismatch);
}

kj::Own<oxmira_capnp::HelloMsg::Reader> PreCapnpHandshake::parseAndCheckHelloMessage(
    kj::ArrayPtr<const kj::byte> bytes, ServerType expectedType, OnKestroVersionMismatch onMismatch) {
  auto hello = parseHelloMessage(bytes);
  checkServerHelloMessage(*hello, expectedType, onMismatch);
  return hello;
}

kj_asio::Hopefully<PreCapnpHandshake::HandshakeResult> PreCapnpHandshake::doClientSideHandshake(
    kj::Own<kj::AsyncIoStream> stream, ServerType expectedType, OnKestroVersionMismatch onMismatch) {
  return readAndThen(kj::mv(stream), [expectedType, onMismatch](kj::Own<kj::AsyncIoStream> stream,
                                                                kj::ArrayPtr<const kj::byte> bytes) {
    auto hello = parseAndCheckHelloMessage(bytes, expectedType, onMismatch);
    return HandshakeResult{kj::mv(stream), helloSchemaVersion(*hello), hello->getProtocol(),
                           helloProductVersion(*hello)};
  });
}

kj_asio::Hopefully<PreCapnpHandshake::HandshakeResult> PreCapnpHandshake::doClientSideHandshakeNoCheck(
    kj::Own<kj::AsyncIoStream> stream) {
  return readAndThen(kj::mv(stream), [](kj::Own<kj::AsyncIoStream> stream, kj::ArrayPtr<const kj::byte>) {
    return HandshakeResult{kj::mv(stream), SemVer(), Protocol::UNKNOWN, CalVer()};
  });
}

}  // namespace oxmira
