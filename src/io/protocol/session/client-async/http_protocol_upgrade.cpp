// GCC 12 at -O2 reports the members of kj's holder of a settled ExceptionOr as maybe uninitialised in its
// destructor, which destroys only what it holds; the pragma must come before the standard headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "io/protocol/session/client-async/http_protocol_upgrade.h"

#include <capnp/serialize-async.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/compat/http.h>
#include <kj/compat/url.h>

#include <boost/uuid/string_generator.hpp>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "io/protocol/session/broker/client/kernel_descriptor_capnp.h"
#include "io/protocol/session/capnp/client/orchestrator.h"
#include "io/protocol/session/client-async/connect_progress.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"
#include "io/protocol/session/client-async/precise_timeout.h"
#include "logging/log_record.h"
#include "utils/kj/async.h"
#include "utils/kj/http_header.h"

namespace oxmira {

namespace {

constexpr std::size_t kMaxResponseHead = 64 * 1024;
// The blank line that ends a response head.
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;
// What the attempt's time-out names.
constexpr const char* kUpgradeOperation = "connection to the data-server";
constexpr const char* kVersionAdvice =
    "This usually means that the data-server version is newer than the client version. Please make sure client "
    "and server are on the same Kestro version.";

struct CapnpTag {};
struct BinmsgTag {};
struct UnsupportedTag {};
struct UnspecifiedTag {};
using CapnpValue = TypedValue<std::monostate, CapnpTag>;
using BinmsgValue = TypedValue<std::monostate, BinmsgTag>;
using Unsupported = TypedValue<std::string, UnsupportedTag>;
using Unspecified = TypedValue<std::monostate, UnspecifiedTag>;

// The four response headers that matter, parsed once.
struct ParsedHeaders {
  std::variant<CapnpValue, BinmsgValue, Unsupported, Unspecified> upgradeProtocol;
  std::variant<CapnpValue, Unsupported, Unspecified> contentType;
  std::optional<KernelUid> uid;
  std::optional<VersionTriple> kernelVersion;
};

// Absent and empty fields count as absent.
std::optional<std::string> upgradeHeader(const kj::HttpHeaders& headers, kj::HttpHeaderId id) {
  KJ_IF_MAYBE (value, headers.get(id)) {
    if (value->size() > 0) {
      return std::string(value->cStr(), value->size());
    }
  }
  return std::nullopt;
}

ParsedHeaders parseUpgradeHeaders(const kj::HttpHeaders& headers) {
  ParsedHeaders parsed{Unspecified(), Unspecified(), std::nullopt, std::nullopt};
  if (auto upgrade = upgradeHeader(headers, kj::HttpHeaderId::UPGRADE)) {
    if (*upgrade == "capnp") {
      parsed.upgradeProtocol = CapnpValue();
    } else if (*upgrade == "binmsg") {
      parsed.upgradeProtocol = BinmsgValue();
    } else {
      parsed.upgradeProtocol = Unsupported(*upgrade);
    }
  }
  if (auto type = upgradeHeader(headers, kj::HttpHeaderId::CONTENT_TYPE)) {
    if (type->find("application/capnp") != std::string::npos) {
      parsed.contentType = CapnpValue();
    } else {
      parsed.contentType = Unsupported(*type);
    }
  }
  if (auto uid = upgradeHeader(headers, kj_asio::HttpHeader::kernelUid())) {
    try {
      parsed.uid = KernelUid(boost::uuids::string_generator()(*uid));
    } catch (const std::exception&) {
      throw HttpError::cantParseUidHeader(*uid);
    }
  }
  if (auto version = upgradeHeader(headers, kj_asio::HttpHeader::kernelVersion())) {
    const VersionTriple triple = extractVersionTriple(*version);
    if (!isSet(triple)) {
      throw HttpError::invalidKernelVersion(*version);
    }
    parsed.kernelVersion = triple;
  }
  return parsed;
}

std::string upgradeProtocolName(ClientWireProtocol protocol) {
  switch (protocol) {
    case ClientWireProtocol::capnp:
      return "capnp";
    case ClientWireProtocol::binmsg:
      return "binmsg";
  }
  return "unknown";
}

// The content-type failures travel as plain exceptions with the code and text of the connection failure.
std::exception_ptr asPlainException(const ApiConnectionException& failure) {
  return std::make_exception_ptr(Exception(failure.code(), failure.description().message));
}

// One attempt: owns the stream and everything read from it, and lives as long as the attempt's promise.
class UpgradeAttempt {
 public:
  using Result = ExceptionOr<KernelEndpoint>;

  UpgradeAttempt(kj::Network& network, const kj::String& host, unsigned short port, DestinationParams destination,
                 HandshakeBehavior handshakeBehavior, std::vector<ClientWireProtocol> protocols,
                 KvtVectorParsing kvtVectorParsing, OnKestroVersionMismatch onMismatch,
                 kj::Own<kj::AsyncIoStream> stream, std::shared_ptr<ConnectProgress> progress)
      : progress_(std::move(progress)),
        network_(network),
        host_(kj::str(host)),
        port_(port),
        destination_(std::move(destination)),
        stream_(kj::mv(stream)),
        handshakeBehavior_(handshakeBehavior),
        protocols_(std::move(protocols)),
        kvtVectorParsing_(kvtVectorParsing),
        onMismatch_(onMismatch) {}

  kj::Promise<Result> doProtocolUpgrade() {
    return connect()
        .then([this](ExceptionOr<void>&& connected) -> kj::Promise<ExceptionOr<void>> {
          if (connected.hasException()) return kj::mv(connected);
          return readHello();
        })
        .then([this](ExceptionOr<void>&& greeted) -> kj::Promise<Result> {
          if (greeted.hasException()) return Result(greeted.exception());
          return sendRequestAndReadHead().then([this](ExceptionOr<void>&& head) -> kj::Promise<Result> {
            if (head.hasException()) return Result(head.exception());
            return parseResponse();
          });
        });
  }

 private:
  kj::Promise<ExceptionOr<void>> connect() {
    progress_->awaiting("data server's hello from " + server());
    if (stream_.get() != nullptr) {
      return ExceptionOr<void>();
    }
    return kj_asio::connect(network_, host_, port_)
        .then([this](kj::Own<kj::AsyncIoStream>&& stream) { stream_ = kj::mv(stream); })
        .release();
  }

  kj::Promise<ExceptionOr<void>> readHello() {
    auto handshake = handshakeBehavior_ == HandshakeBehavior::checkOrchestrator
                         ? PreCapnpHandshake::doClientSideHandshake(
                               kj::mv(stream_), PreCapnpHandshake::ServerType::orchestrator, onMismatch_)
                         : PreCapnpHandshake::doClientSideHandshakeNoCheck(kj::mv(stream_));
    return std::move(handshake)
        .then([this](PreCapnpHandshake::HandshakeResult&& result) { stream_ = kj::mv(result.stream); })
        .release();
  }

  kj::HttpHeaders prepareHeaders() const {
    auto headers = kj_asio::HttpHeader::make();
    headers.set(kj_asio::HttpHeader::accept(), "application/capnp");
    headers.set(kj::HttpHeaderId::HOST, kj::str(host_, ":", port_));
    headers.add("Oxmira.Client.WantsCntAndTriggersAsVectors", "true");
    if (kvtVectorParsing_ == KvtVectorParsing::on) {
      headers.add("Oxmira.Client.WantsKvtVectors", "true");
    }
    return headers;
  }

  std::string upgradeValue() const {
    std::string value;
    for (auto protocol : protocols_) {
      if (!value.empty()) value += ",";
      value += upgradeProtocolName(protocol);
    }
    return value;
  }

  // Writes the request (Connection and Upgrade as connection headers, which header sets refuse) and reads the
  // response head up to its blank line.
  kj::Promise<ExceptionOr<void>> sendRequestAndReadHead() {
    const std::string target = HttpProtocolUpgrade::requestTarget(destination_);
    progress_->awaiting("answer to the HTTP upgrade request for " + target + " from " + server());
    return kj::evalNow([this, target]() -> kj::Promise<void> {
             const auto headers = prepareHeaders();
             const auto upgrade = kj::str(upgradeValue());
             kj::StringPtr connectionHeaders[kj::HttpHeaders::CONNECTION_HEADERS_COUNT];
             connectionHeaders[kj::HttpHeaders::BuiltinIndices::CONNECTION] = "Upgrade";
             connectionHeaders[kj::HttpHeaders::BuiltinIndices::UPGRADE] = upgrade;
             request_ = headers.serializeRequest(kj::HttpMethod::GET, target.c_str(), connectionHeaders);
             return stream_->write(request_.begin(), request_.size()).then([this] { return readHead(); });
           })
        .then([]() { return ExceptionOr<void>(); },
              [](kj::Exception&& e) {
                return ExceptionOr<void>(std::make_exception_ptr(HttpError::unexpectedKjException(e)));
              });
  }

  // Reads the head and not a byte past its blank line: what follows belongs to the body or to the protocol
  // the connection switches to (a server may send its first message in the same write as the head), and
  // whoever takes the socket over must find it there. Each read asks for no more bytes than could complete
  // the blank line.
  kj::Promise<void> readHead() {
    if (head_.size() >= kMaxResponseHead) {
      return KJ_EXCEPTION(FAILED, "The HTTP response head is too large.");
    }
    const size_t wanted = kHeadEnd.size() - partOfHeadEndRead();
    const size_t before = head_.size();
    head_.resize(before + wanted);
    return stream_->tryRead(head_.data() + before, 1, wanted).then([this, before](size_t n) -> kj::Promise<void> {
      head_.resize(before + n);
      if (n == 0) {
        return KJ_EXCEPTION(DISCONNECTED, "The connection closed before the HTTP response head was complete.");
      }
      if (!std::string_view(head_.data(), head_.size()).ends_with(kHeadEnd)) {
        return readHead();
      }
      head_.resize(head_.size() - 2);
      return kj::READY_NOW;
    });
  }

  // How many bytes of the blank line the head read so far ends with (0 to 3).
  size_t partOfHeadEndRead() const {
    const std::string_view text(head_.data(), head_.size());
    for (size_t k = kHeadEnd.size() - 1; k > 0; --k) {
      if (text.ends_with(kHeadEnd.substr(0, k))) return k;
    }
    return 0;
  }

  // Failures thrown while reading the head travel as the attempt's failure, with their own class.
  kj::Promise<Result> parseResponse() {
    try {
      return readResponse();
    } catch (...) {
      return Result(std::current_exception());
    }
  }

  kj::Promise<Result> readResponse() {
    {
      headers_ = kj::heap<kj::HttpHeaders>(kj_asio::HttpHeader::defaultTable());
      auto parsed = headers_->tryParseResponse(kj::ArrayPtr<char>(head_.data(), head_.size()));
      if (parsed.is<kj::HttpHeaders::ProtocolError>()) {
        auto& error = parsed.get<kj::HttpHeaders::ProtocolError>();
        throw HttpError::unexpectedKjException(KJ_EXCEPTION(FAILED, error.description));
      }
      const unsigned status = HttpProtocolUpgrade::knownStatus(parsed.get<kj::HttpHeaders::Response>().statusCode);
      const ParsedHeaders headers = parseUpgradeHeaders(*headers_);
      auto contentLength = upgradeHeader(*headers_, kj::HttpHeaderId::CONTENT_LENGTH);
      body_ = kj::mv(stream_);
      if (status == 101) {
        return switchingProtocolsResponse(headers);
      }
      if (status == 200) {
        if (!headers.uid) {
          throw HttpError::uidHeaderMissing();
        }
        return tryParseResponseBody(status, headers.contentType, contentLength)
            .then([uid = *headers.uid](ExceptionOr<KernelDescriptor>&& body) -> Result {
              if (body.hasException()) return Result(body.exception());
              auto descriptor = std::move(body).unwrap();
              logging::detail::LogRecord(logging::Severity::debug)
                  << "Protocol upgrade to " << descriptor << " rejected by the server.";
              if (descriptor.port == 0) {
                return Result(std::make_exception_ptr(HttpError::missingPort()));
              }
              return Result(KernelEndpoint{uid, std::move(descriptor)});
            });
      }
      return tryParseResponseBody(status, headers.contentType, contentLength)
          .then([status](ExceptionOr<KernelDescriptor>&& body) -> Result {
            if (body.hasException()) return Result(body.exception());
            return Result(std::make_exception_ptr(HttpError::httpErrorStatus(status)));
          });
    }
  }

  Result switchingProtocolsResponse(const ParsedHeaders& headers) {
    if (!headers.uid) {
      throw HttpError::uidHeaderMissing();
    }
    if (!headers.kernelVersion) {
      throw HttpError::missingKernelVersion();
    }
    if (const auto* unsupported = std::get_if<Unsupported>(&headers.upgradeProtocol)) {
      throw HttpError::unsupportedUpgradeProtocol(unsupported->value());
    }
    if (std::holds_alternative<Unspecified>(headers.upgradeProtocol)) {
      throw HttpError::missingUpgradeHeader();
    }
    const auto protocol = std::holds_alternative<CapnpValue>(headers.upgradeProtocol) ? ClientWireProtocol::capnp
                                                                                      : ClientWireProtocol::binmsg;
    return Result(KernelEndpoint{*headers.uid, KernelStream{kj::mv(body_), protocol, *headers.kernelVersion}});
  }

  kj::Promise<ExceptionOr<KernelDescriptor>> tryParseResponseBody(
      unsigned status, const std::variant<CapnpValue, Unsupported, Unspecified>& contentType,
      const std::optional<std::string>& contentLength) {
    using Body = ExceptionOr<KernelDescriptor>;
    if (const auto* unsupported = std::get_if<Unsupported>(&contentType)) {
      return Body(asPlainException(HttpError::unsupportedContentType(unsupported->value())));
    }
    if (std::holds_alternative<Unspecified>(contentType)) {
      return Body(asPlainException(HttpError::missingContentType()));
    }
    return readCapnpBody(contentLength)
        .then([](kj::Own<capnp::MessageReader>&& message) -> Body {
          Body descriptor(std::make_exception_ptr(Exception("No descriptor was read.")));
          CapnpTrait<ExceptionOr<KernelDescriptor>, KernelQueryResult>::fromCapnp(
              message->getRoot<KernelQueryResult>(), descriptor);
          return descriptor;
        })
        .catch_([status](kj::Exception&& e) -> Body {
          if (status == 200) {
            return Body(std::make_exception_ptr(HttpError::cantParseBody(e.getDescription().cStr())));
          }
          return Body(std::make_exception_ptr(HttpError::httpErrorStatus(status)));
        });
  }

  // One Cap'n Proto message: exactly Content-Length bytes when the server gives it, else one framed message.
  kj::Promise<kj::Own<capnp::MessageReader>> readCapnpBody(const std::optional<std::string>& contentLength) {
    if (!contentLength) {
      return capnp::readMessage(*body_);
    }
    size_t length = 0;
    const auto* end = contentLength->data() + contentLength->size();
    if (std::from_chars(contentLength->data(), end, length).ptr != end || length > kMaxResponseBody) {
      return KJ_EXCEPTION(FAILED, "The response body has an unusable Content-Length.");
    }
    words_ = kj::heapArray<capnp::word>((length + sizeof(capnp::word) - 1) / sizeof(capnp::word));
    return body_->read(words_.begin(), length).then([this, length]() -> kj::Own<capnp::MessageReader> {
      return kj::heap<capnp::FlatArrayMessageReader>(words_.asPtr().slice(0, length / sizeof(capnp::word)));
    });
  }

  std::string server() const { return ConnectProgress::serverText(host_.cStr(), port_); }

  std::shared_ptr<ConnectProgress> progress_;
  kj::Network& network_;
  kj::String host_;
  unsigned short port_;
  DestinationParams destination_;
  kj::Own<kj::AsyncIoStream> stream_;
  HandshakeBehavior handshakeBehavior_;
  std::vector<ClientWireProtocol> protocols_;
  KvtVectorParsing kvtVectorParsing_;
  OnKestroVersionMismatch onMismatch_;
  kj::String request_;
  std::vector<char> head_;
  kj::Own<kj::HttpHeaders> headers_;
  kj::Own<kj::AsyncIoStream> body_;
  kj::Array<capnp::word> words_;
};

}  // namespace

// ---- HttpError

ApiConnectionException HttpError::unexpectedKjException(const kj::Exception& exception) {
  return ApiConnectionException(std::string(exception.getDescription().cStr()));
}
ApiConnectionException HttpError::cantParseUidHeader(const std::string& text) {
  return ApiConnectionException(fmt::format("Server UUID '{}' cannot be parsed", text));
}
ApiConnectionException HttpError::invalidKernelVersion(const std::string& text) {
  return ApiConnectionException(fmt::format("Server version '{}' cannot be parsed", text));
}
ApiConnectionException HttpError::uidHeaderMissing() {
  return ApiConnectionException("Server response does not have a UUID header");
}
ApiConnectionException HttpError::missingKernelVersion() {
  return ApiConnectionException("Server did not provide its version");
}
ApiConnectionException HttpError::missingUpgradeHeader() {
  return ApiConnectionException("Server HTTP response does not contain an 'Upgrade' header.");
}
ApiConnectionException HttpError::unsupportedUpgradeProtocol(const std::string& text) {
  return ApiConnectionException(
      fmt::format("Server requires upgrade to unsupported protocol {}. {}", text, kVersionAdvice));
}
ApiConnectionException HttpError::unsupportedContentType(const std::string& text) {
  return ApiConnectionException(
      fmt::format("The server returned a response with the unsupported content type '{}'. {}", text, kVersionAdvice));
}
ApiConnectionException HttpError::missingContentType() {
  return ApiConnectionException("Server response does not specify the content type.");
}
ApiConnectionException HttpError::cantParseBody(const std::string& description) {
  return ApiConnectionException("Could not parse data-server HTTP response: " + description);
}
ApiConnectionException HttpError::missingPort() {
  return ApiConnectionException(std::string("The client does not support protocol upgrade. ") + kVersionAdvice);
}
ApiConnectionException HttpError::httpErrorStatus(unsigned status) {
  return ApiConnectionException(fmt::format("The server reported HTTP status code {}", status));
}

// ---- HttpProtocolUpgrade

unsigned HttpProtocolUpgrade::knownStatus(unsigned code) noexcept {
  static constexpr std::array<std::pair<unsigned, unsigned>, 13> kKnown = {{{100, 103},
                                                                            {200, 208},
                                                                            {226, 226},
                                                                            {300, 305},
                                                                            {307, 308},
                                                                            {400, 418},
                                                                            {421, 426},
                                                                            {428, 429},
                                                                            {431, 431},
                                                                            {451, 451},
                                                                            {500, 508},
                                                                            {510, 511},
                                                                            {0, 0}}};
  for (const auto& [low, high] : kKnown) {
    if (code >= low && code <= high && high != 0) {
      return code;
    }
  }
  return 0;
}

std::string HttpProtocolUpgrade::requestTarget(const DestinationParams& destination) {
  kj::Url url;
  url.options.percentDecode = true;
  for (const char* segment : {"api", "v1", "kernel"}) {
    url.path.add(kj::str(segment));
  }
  if (const auto* device = std::get_if<DeviceConnectionParams>(&destination)) {
    url.path.add(kj::str("devid"));
    url.path.add(kj::str(device->serial.toStringLowerCase()));
    const auto& settings = device->settings;
    url.query.add(kj::Url::QueryParam{kj::str("interface"), kj::heapString(settings.interface)});
    url.query.add(kj::Url::QueryParam{kj::str("autolaunch"), kj::str(settings.autoLaunch.value() ? "1" : "0")});
    url.query.add(kj::Url::QueryParam{kj::str("api"), kj::str(static_cast<uint32_t>(settings.apiLevel))});
  } else {
    url.path.add(kj::str("vx"));
    url.query.add(kj::Url::QueryParam{kj::str("apiLevel"), kj::str(static_cast<uint32_t>(destination.apiLevel()))});
  }
  return std::string(url.toString(kj::Url::HTTP_REQUEST).cStr());
}

kj_asio::Hopefully<KernelEndpoint> HttpProtocolUpgrade::attemptUpgrade(
    kj::Network& network, kj::Timer& timer, const kj::String& host, unsigned short port,
    DestinationParams destination, HandshakeBehavior handshakeBehavior, std::chrono::milliseconds timeout,
    std::vector<ClientWireProtocol> protocols, KvtVectorParsing kvtVectorParsing,
    OnKestroVersionMismatch onMismatch, kj::Own<kj::AsyncIoStream> stream, std::shared_ptr<ConnectProgress> progress) {
  using Result = ExceptionOr<KernelEndpoint>;
  if (!progress) {
    progress = std::make_shared<ConnectProgress>(ConnectProgress::serverText(host.cStr(), port));
  }
  auto attempt = kj::heap<UpgradeAttempt>(network, host, port, std::move(destination), handshakeBehavior,
                                          std::move(protocols), kvtVectorParsing, onMismatch, kj::mv(stream), progress);
  auto& ref = *attempt;
  auto exchange = kj::evalNow([&ref] { return ref.doProtocolUpgrade(); })
                      .then([](Result&& result) { return kj::mv(result); },
                            [](kj::Exception&& e) { return Result(std::make_exception_ptr(HttpError::unexpectedKjException(e))); })
                      .attach(kj::mv(attempt));
  AtExpiry sayWhatDidNotCome = [progress, timeout] {
    return detail::operationTimedOut(kUpgradeOperation, timeout,
                                     ConnectProgress::noneWithin(progress->awaited(), timeout));
  };
  return preciseTimeoutAfter(timer, timeout, kj_asio::Hopefully<KernelEndpoint>(kj::mv(exchange)),
                             kUpgradeOperation, std::chrono::milliseconds(0), std::move(sayWhatDidNotCome));
}

}  // namespace oxmira
