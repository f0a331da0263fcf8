#pragma once
// Reaching a kernel of a data server through an HTTP protocol upgrade.
//
// One attempt opens a TCP connection to the data server (or takes one the caller opened), reads the server's
// 256-byte hello, sends one GET request for the destination asking to switch the connection to a session
// protocol, and reads the answer:
//   - 101: the same stream now belongs to the kernel and speaks the protocol the server chose;
//   - 200: the server names another kernel in a Cap'n Proto body, to which the caller connects itself;
//   - anything else: the attempt fails (with the orchestrator's error when the body carries one).
//
//   auto endpoint = co_await HttpProtocolUpgrade::attemptUpgrade(network, timer, host, port,
//       DestinationParams::vxConnection(VX_API_LEVEL6), HandshakeBehavior::unchecked, 10000ms,
//       {ClientWireProtocol::capnp, ClientWireProtocol::binmsg}, KvtVectorParsing::off,
//       OnKestroVersionMismatch::accept, nullptr);
//
// The whole attempt, the connection and the hello included, runs under one time-out; when it expires the
// stream is closed and the attempt fails with a VXTimeoutException that says what did not come. Everything runs
// on the event-loop thread that owns the network and the timer; the promise settles with the endpoint or a
// failure and never rejects. Response heads are read up to 64 KiB and bodies up to 16 MiB; larger ones fail the
// attempt.

#include <kj/async-io.h>
#include <kj/string.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/client_exceptions.h"
#include "io/protocol/session/broker/client/kernel_endpoint.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "utils/kj/hopefully.h"

namespace oxmira {

class ConnectProgress;

// How the hello before the request is read.
enum class HandshakeBehavior : uint8_t {
  // Read and dropped unchecked.
  unchecked = 0,
  // Checked as the hello of an orchestrator.
  checkOrchestrator = 1,
};

// The failures of one upgrade, each an ApiConnectionException with one fixed text.
class HttpError {
 public:
  static ApiConnectionException unexpectedKjException(const kj::Exception& exception);
  static ApiConnectionException cantParseUidHeader(const std::string& text);
  static ApiConnectionException invalidKernelVersion(const std::string& text);
  static ApiConnectionException uidHeaderMissing();
  static ApiConnectionException missingKernelVersion();
  static ApiConnectionException missingUpgradeHeader();
  static ApiConnectionException unsupportedUpgradeProtocol(const std::string& text);
  static ApiConnectionException unsupportedContentType(const std::string& text);
  static ApiConnectionException missingContentType();
  static ApiConnectionException cantParseBody(const std::string& description);
  static ApiConnectionException missingPort();
  static ApiConnectionException httpErrorStatus(unsigned status);
};

class HttpProtocolUpgrade {
 public:
  // `stream`, when given, is connected to the data server with its hello not yet read. The attempt names what it
  // waits for in `progress` (one of its own when none is given), and its time-out says what did not come: "No
  // answer to the HTTP upgrade request for /api/v1/kernel/vx?apiLevel=6 from 127.0.0.1 port 8004 within 10 s".
  static kj_asio::Hopefully<KernelEndpoint> attemptUpgrade(
      kj::Network& network, kj::Timer& timer, const kj::String& host, unsigned short port,
      DestinationParams destination, HandshakeBehavior handshakeBehavior, std::chrono::milliseconds timeout,
      std::vector<ClientWireProtocol> protocols, KvtVectorParsing kvtVectorParsing,
      OnKestroVersionMismatch onMismatch, kj::Own<kj::AsyncIoStream> stream,
      std::shared_ptr<ConnectProgress> progress = nullptr);

  // The request target of a destination: /api/v1/kernel/devid/<serial>?interface=..&autolaunch=..&api=.. or
  // /api/v1/kernel/vx?apiLevel=..
  static std::string requestTarget(const DestinationParams& destination);
  // The status as the upgrade reads it: a code of the known table stays, any other becomes 0.
  static unsigned knownStatus(unsigned code) noexcept;
};

}  // namespace oxmira
