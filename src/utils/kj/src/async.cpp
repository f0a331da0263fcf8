/*
 * Opens TCP connections for a kj event loop and translates between kj's socket addresses and
 * Boost.Asio's endpoints. A connect runs the name lookup on another thread, takes the endpoint
 * back on the loop, converts it for kj, connects and then switches on keep-alive. Reads and writes
 * turn a kj exception into an error value. The functions share no state, but their promises refer
 * to the caller's network, stream and buffer, which must stay alive until the promises settle.
 */
#include "utils/kj/async.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
#include <thread>

#include "errors/exception.h"
#include "io/interface/ethernet/keep_alive.h"
#include "logging/log_record.h"

namespace oxmira::kj_asio {

namespace {

std::string description(const kj::Exception& exception) {
  return exception.getDescription().cStr();
}

// Whatever type the kj exception has, the caller gets a connection reset; only the description
// survives.
ExceptionOr<void> connectivityIssues(const kj::Exception& exception) {
  return wrapException(
      VXIOConnectionResetException("Issues connecting to the server: " + description(exception)));
}

// A link cut while the connection is open must end it within seconds, not the system's hours.
void switchOnKeepAlive(kj::AsyncIoStream& stream, const std::string& target) {
  // A stream without a descriptor is passed over silently. A refused option is only logged, since
  // the connection works without it.
  KJ_IF_MAYBE (fd, stream.getFd()) {
    if (const std::error_code error = ethernet::enableKeepAlive(*fd)) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "TCP keep-alive could not be switched on for the connection to " << target << ": " << error.message();
    }
  }
}

}  // namespace

// Fills the socket address in network byte order: htons turns port 8004 (0x1F44) into the bytes 1F
// 44, while to_bytes already yields that order and is copied as it stands. The memset keeps the
// fields not set here at zero.
kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, const boost::asio::ip::address& address,
                                           uint16_t port) {
  if (address.is_v6()) {
    sockaddr_in6 socketAddress;
    std::memset(&socketAddress, 0, sizeof(socketAddress));
    socketAddress.sin6_family = AF_INET6;
    socketAddress.sin6_port = htons(port);
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(socketAddress.sin6_addr.s6_addr, bytes.data(), bytes.size());
    return network.getSockaddr(&socketAddress, sizeof(socketAddress));
  }
  sockaddr_in socketAddress;
  std::memset(&socketAddress, 0, sizeof(socketAddress));
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  const auto bytes = address.to_v4().to_bytes();
  std::memcpy(&socketAddress.sin_addr.s_addr, bytes.data(), bytes.size());
  return network.getSockaddr(&socketAddress, sizeof(socketAddress));
}

kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network,
                                           const boost::asio::ip::tcp::endpoint& endpoint) {
  return convertAddress(network, endpoint.address(), endpoint.port());
}

boost::asio::ip::tcp::endpoint convertAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    return {boost::asio::ip::address_v6(bytes), ntohs(in6->sin6_port)};
  }
  if (address->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    // Asio takes an IPv4 address as a number in host order, hence ntohl: the bytes 7F 00 00 01
    // become 0x7F000001, which is 127.0.0.1.
    return {boost::asio::ip::address_v4(ntohl(in4->sin_addr.s_addr)), ntohs(in4->sin_port)};
  }
  OXMIRA_THROW(Exception("Unsupported address family"));
}

boost::asio::ip::tcp::endpoint getBindEndpoint(kj::ConnectionReceiver& receiver) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  // On entry the length is the room offered; sockaddr_in6 is the larger of the two families
  // convertAddress accepts. A socket of another family ends in its exception.
  uint length = sizeof(sockaddr_in6);
  receiver.getsockname(reinterpret_cast<sockaddr*>(&storage), &length);
  return convertAddress(reinterpret_cast<const sockaddr*>(&storage));
}

boost::asio::ip::tcp::endpoint getPeerEndpoint(kj::AsyncIoStream& stream) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  uint length = sizeof(sockaddr_in6);
  stream.getpeername(reinterpret_cast<sockaddr*>(&storage), &length);
  return convertAddress(reinterpret_cast<const sockaddr*>(&storage));
}

// On success the caller's stream is gone and the result owns the socket; on a null result the
// stream stays open with the caller.
kj::Maybe<kj::AutoCloseFd> duplicateFdAndCloseOriginal(kj::Own<kj::AsyncIoStream>&& stream) {
  KJ_IF_MAYBE (fd, stream->getFd()) {
    // Duplicating before closing keeps one descriptor open throughout, so the connection survives
    // the hand-over.
    const int duplicate = ::dup(*fd);
    if (duplicate < 0) {
      logging::detail::LogRecord(logging::Severity::warning) << "Creation of duplicated socket failed.";
      return nullptr;
    }
    kj::AutoCloseFd result(duplicate);
    stream = nullptr;  // closes the original descriptor
    return kj::mv(result);
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Fd cannot be duplicated. Stream is not backed by a file descriptor.";
  return nullptr;
}

// Ready once the buffer is full: kj treats an earlier end of the stream as an exception, which
// arrives here as the connection reset value.
Hopefully<void> read(kj::AsyncInputStream& stream, kj::ArrayPtr<uint8_t> buffer) {
  // evalNow: a stream may also fail at the call instead of through its promise.
  return Hopefully<void>(
      kj::evalNow([&] {
        return stream.read(buffer.begin(), buffer.size());
      }).then([]() { return ok(); }, [](kj::Exception&& e) { return connectivityIssues(e); }));
}

Hopefully<void> write(kj::AsyncOutputStream& stream, kj::ArrayPtr<const uint8_t> buffer) {
  return Hopefully<void>(
      kj::evalNow([&] {
        return stream.write(buffer.begin(), buffer.size());
      }).then([]() { return ok(); }, [](kj::Exception&& e) { return connectivityIssues(e); }));
}

// Blocks its thread until the system's resolver answers, and gives the first of possibly several
// IPv4 addresses. The context is never run, as the synchronous resolve needs no handlers.
ExceptionOr<boost::asio::ip::tcp::endpoint> detail::resolveIpv4(const std::string& host, uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  boost::system::error_code error;
  auto results = resolver.resolve(boost::asio::ip::tcp::v4(), host, std::to_string(port),
                                  boost::asio::ip::tcp::resolver::all_matching, error);
  if (error || results.empty()) {
    return wrapException(VXIOException("Unable to resolve server address '" + host + "'"));
  }
  return ExceptionOr<boost::asio::ip::tcp::endpoint>(results.begin()->endpoint());
}

Hopefully<kj::Own<kj::AsyncIoStream>> connect(kj::Network& network, kj::StringPtr host, uint16_t port,
                                              Resolver resolver) {
  using Stream = kj::Own<kj::AsyncIoStream>;
  using Endpoint = ExceptionOr<boost::asio::ip::tcp::endpoint>;
  // The lookup blocks for as long as the resolver takes: it runs on its own
  // thread and hands the result to this loop as a cross-thread event.
  auto lookup = kj::newPromiseAndCrossThreadFulfiller<Endpoint>();
  using Fulfiller = kj::Own<kj::CrossThreadPromiseFulfiller<Endpoint>>;
  // The detached thread may outlive the caller's host string and the returned promise, so it owns
  // everything it uses.
  std::thread([fulfiller = utils::DestructorCatcher<Fulfiller>(kj::mv(lookup.fulfiller)),
               resolver = std::move(resolver), name = std::string(host.cStr()), port]() mutable {
    (*fulfiller)->fulfill(resolver(name, port));
  }).detach();
  auto target = std::string(host.cStr()) + ":" + std::to_string(port);
  return Hopefully<Stream>(
      lookup.promise.then([&network, target](Endpoint&& resolved) -> kj::Promise<ExceptionOr<Stream>> {
        if (resolved.hasException()) {
          return ExceptionOr<Stream>(resolved.ignoreResult());
        }
        auto address = convertAddress(network, resolved.unwrap());
        auto attempt = address->connect();
        // The address object stays attached until the attempt ends, as the connect may still use
        // it.
        return attempt.attach(kj::mv(address))
            .then([target](Stream&& stream) {
                    switchOnKeepAlive(*stream, target);
                    return ExceptionOr<Stream>(kj::mv(stream));
                  },
                  [target](kj::Exception&& e) {
                    return ExceptionOr<Stream>(wrapException(VXIOConnectionResetException(
                        "Could not connect to " + target + ". Details: " + description(e))));
                  });
      }));
}

}  // namespace oxmira::kj_asio

namespace oxmira {

kj::Promise<void> preciseAfterDelay(kj::Timer& timer, std::chrono::milliseconds delay) {
  // The deadline counts from the clock's reading now. A kj timer's own now() moves only when the
  // loop polls, so with a reading 30 ms old, afterDelay of 100 ms would fire after about 70 ms.
  const auto deadline = kj::systemPreciseMonotonicClock().now() + delay.count() * kj::MILLISECONDS;
  return timer.atTime(deadline);
}

}  // namespace oxmira
