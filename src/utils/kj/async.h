#pragma once
// Stream and connection utilities for the connection layers on an event loop.
//
// Their common rule: I/O failures come back as error values carrying the
// system's exceptions (VXIOConnectionResetException, VXIOException) inside a
// Hopefully, never as broken promises. Everything except HttpHeader runs on
// the event-loop thread that owns the streams and the network.

#include <netinet/in.h>
#include <sys/socket.h>

#include <kj/async-io.h>
#include <kj/io.h>
#include <kj/timer.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "utils/kj/hopefully.h"

namespace oxmira::kj_asio {

kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, const boost::asio::ip::address& address,
                                           uint16_t port);
kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network,
                                           const boost::asio::ip::tcp::endpoint& endpoint);
// Throws Exception "Unsupported address family" for anything but IPv4 and IPv6.
boost::asio::ip::tcp::endpoint convertAddress(const sockaddr* address);

// The local endpoint of a listening socket.
boost::asio::ip::tcp::endpoint getBindEndpoint(kj::ConnectionReceiver& receiver);
// The remote endpoint of a connected stream.
boost::asio::ip::tcp::endpoint getPeerEndpoint(kj::AsyncIoStream& stream);

// A duplicate of the stream's descriptor; the stream is destroyed on success.
// A stream without descriptor, or a failed dup, leaves the stream with the caller.
kj::Maybe<kj::AutoCloseFd> duplicateFdAndCloseOriginal(kj::Own<kj::AsyncIoStream>&& stream);

// Reads exactly the buffer's size; an early end is a connection reset.
Hopefully<void> read(kj::AsyncInputStream& stream, kj::ArrayPtr<uint8_t> buffer);
// Writes the whole buffer.
Hopefully<void> write(kj::AsyncOutputStream& stream, kj::ArrayPtr<const uint8_t> buffer);

namespace detail {
// The blocking lookup behind connect(): the first IPv4 endpoint, or VXIOException.
ExceptionOr<boost::asio::ip::tcp::endpoint> resolveIpv4(const std::string& host, uint16_t port);
}  // namespace detail

// A blocking name lookup; connect() runs it on a helper thread.
using Resolver = std::function<ExceptionOr<boost::asio::ip::tcp::endpoint>(const std::string&, uint16_t)>;

// Resolves `host` (IPv4 only) and connects to the first address. The name is
// resolved on a helper thread, so the event loop keeps turning (and callers'
// time-outs keep firing) while a resolver is slow. No time-out of its own.
Hopefully<kj::Own<kj::AsyncIoStream>> connect(kj::Network& network, kj::StringPtr host, uint16_t port,
                                              Resolver resolver = detail::resolveIpv4);

}  // namespace oxmira::kj_asio

namespace oxmira {

// A timer promise whose deadline is taken from the precise monotonic clock.
kj::Promise<void> preciseAfterDelay(kj::Timer& timer, std::chrono::milliseconds delay);

}  // namespace oxmira
