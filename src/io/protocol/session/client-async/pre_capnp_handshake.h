#pragma once
// The hello that a newer data server sends first on every connection, and the client's side of reading it.
//
// The hello is exactly 256 bytes: the compact JSON text of a `HelloMsg` (kind of server, the protocol that
// follows on the stream, session schema version, product version), a line feed, spaces, and a NUL in the
// last byte. The client never sends one; it reads it, checks it and hands the stream on, positioned right
// after the hello:
//
//   auto result = co_await PreCapnpHandshake::doClientSideHandshake(
//       std::move(stream), PreCapnpHandshake::ServerType::orchestrator, OnKestroVersionMismatch::accept);
//   // result.stream, result.schemaVersion, result.protocol, result.version
//
// Every failure (a short read, a hello that does not parse, a server of another kind or schema generation,
// a product version refused by the policy) settles the promise with the exception; it never rejects.

#include <cstdint>
#include <string>

#include <capnp/message.h>
#include <kj/array.h>
#include <kj/async-io.h>

#include "io/protocol/capnp/common/hello_msg.capnp.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "utils/kj/hopefully.h"
#include "version/version.h"

namespace oxmira {

// Builds, prints and parses hellos; keeps no state.
class HelloMessage {
 public:
  // Bytes of a hello on the stream.
  static constexpr std::size_t fixedLength = 256;

  // The 256-byte hello of a sender of the given kind, schema and protocol, with the product version set.
  static std::string make(oxmira_capnp::HelloMsg::Kind kind, const std::string& schema,
                          oxmira_capnp::HelloMsg::Protocol protocol);
  // JSON text, line feed, spaces up to byte 254, NUL in byte 255. A JSON text of more than 255 bytes does not
  // fit: VXInternalException.
  static std::string toString(oxmira_capnp::HelloMsg::Reader hello);
  // Decodes the text up to the first NUL (surrounding whitespace allowed) into a hello that owns its storage.
  // The JSON codec's exception passes for a text that is no hello.
  static kj::Own<oxmira_capnp::HelloMsg::Reader> fromRawBuffer(kj::ArrayPtr<const kj::byte> bytes);
};

// "unknown", "capnp" or "http"; VXInternalException for another value.
std::string toString(oxmira_capnp::HelloMsg::Protocol protocol);

class PreCapnpHandshake {
 public:
  // The kind of server a caller expects; the numbers of the hello's kinds.
  enum class ServerType : uint16_t { unknown = 0, orchestrator = 1, drn = 2 };

  struct HandshakeResult {
    // Positioned right after the hello.
    kj::Own<kj::AsyncIoStream> stream;
    // 1.0.0 when the hello names none (0.0.0 from the unchecked variant).
    SemVer schemaVersion;
    oxmira_capnp::HelloMsg::Protocol protocol;
    // Unset when the hello names none.
    CalVer version;
  };

  // Reads, parses and checks the hello: schema generation, server kind, product version under `onMismatch`.
  static kj_asio::Hopefully<HandshakeResult> doClientSideHandshake(kj::Own<kj::AsyncIoStream> stream,
                                                                   ServerType expectedType,
                                                                   OnKestroVersionMismatch onMismatch);
  // Reads the 256 bytes and checks nothing: schema 0.0.0, protocol unknown, no product version.
  static kj_asio::Hopefully<HandshakeResult> doClientSideHandshakeNoCheck(kj::Own<kj::AsyncIoStream> stream);

  // VXIOInternalException "The server cannot be recognized as a Oxmira Server. ..." for bytes that are no
  // hello (the last byte not NUL, or text the JSON codec refuses).
  static kj::Own<oxmira_capnp::HelloMsg::Reader> parseHelloMessage(kj::ArrayPtr<const kj::byte> bytes);
  // The schema's major number, the kind and the product version; throws on the first that does not fit.
  static void checkServerHelloMessage(oxmira_capnp::HelloMsg::Reader hello, ServerType expectedType,
                                      OnKestroVersionMismatch onMismatch);
  static kj::Own<oxmira_capnp::HelloMsg::Reader> parseAndCheckHelloMessage(kj::ArrayPtr<const kj::byte> bytes,
                                                                           ServerType expectedType,
                                                                           OnKestroVersionMismatch onMismatch);
  // The session schema version this client is built for.
  static const SemVer& clientVersion();
  // The product version this client reports in its messages.
  static const CalVer& clientKestroVersion();
};

}  // namespace oxmira
