#pragma once
// Sockets of the blocking network clients, each with its own I/O context.
//
// The blocking clients do not share an event loop: a handle carries its own
// Boost.Asio I/O context and transfer timer, and the thread that uses the
// socket drives that context itself (updateEvent() polls one ready handler,
// runOne() blocks for one, runOneSlice() for one within an interruptible
// slice). A handle belongs to one thread at a time.

#include <kj/io.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "io/interface/ethernet/transfer_buffers.h"

namespace oxmira::ethernet::detail {

template <class Socket>
class HandleSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // An unopened socket on a fresh I/O context.
  HandleSocket() : m_socket(m_context), m_timer(m_context) {}
  // Takes over an open IPv4 socket descriptor.
  explicit HandleSocket(kj::AutoCloseFd descriptor);
  HandleSocket(const HandleSocket&) = delete;
  HandleSocket& operator=(const HandleSocket&) = delete;
  // Closes under a guard; failures are logged at debug ("HandleSocket dtor").
  ~HandleSocket();

  // Runs at most one ready handler without blocking.
  void updateEvent();
  // Blocks until one handler has run (or the context has no work left).
  void runOne();
  // runOne() for at most `most` and at most a slice, then asks the thread's interruption check, which may end
  // the caller's wait with VXInterruptException (threading/interruption.h).
  void runOneSlice(Clock::duration most = Clock::duration::max());
  // Runs every handler that is ready, cancelled ones among them, so that nothing of an ended operation is left
  // on the loop.
  void drain();
  Clock::time_point lastEventLoopExecution() const { return m_lastEventLoopExecution; }

  // Cancels the timer and shuts the socket down in both directions; the
  // descriptor stays until destruction. Bad-descriptor error when not open.
  boost::system::error_code close();
  // The native descriptor as decimal text, for time-out messages.
  std::string name() const;

  Socket& socket() { return m_socket; }
  boost::asio::io_context& ioContext() { return m_context; }
  boost::asio::steady_timer& timer() { return m_timer; }

 private:
  boost::asio::io_context m_context;
  Socket m_socket;
  boost::asio::steady_timer m_timer;
  Clock::time_point m_lastEventLoopExecution{};
};

extern template class HandleSocket<boost::asio::ip::tcp::socket>;
extern template class HandleSocket<boost::asio::ip::udp::socket>;

}  // namespace oxmira::ethernet::detail

namespace oxmira::ethernet {

using HandleUdp = detail::HandleSocket<boost::asio::ip::udp::socket>;

// The TCP handle of the binary-message client.
class HandleTcp : public detail::HandleSocket<boost::asio::ip::tcp::socket> {
 public:
  HandleTcp() = default;
  // Adopts a data-server connection accepted elsewhere.
  explicit HandleTcp(kj::AutoCloseFd descriptor);

  // Opens the socket (TCP_NODELAY, SO_REUSEADDR) and connects within `timeout`.
  // The wait asks the thread's interruption check every slice and ends with its
  // VXInterruptException. A refusal or another failure of the system becomes a
  // VXSocketException with the system's text; no connection by the deadline, a
  // VXSocketException "No connection to <address>:<port> within <timeout>."; an
  // interrupt() (before or during the wait) ApiConnectionException with its reason.
  // Whatever ends the attempt without a connection closes the socket.
  void connect(const boost::asio::ip::tcp::endpoint& endpoint,
               std::chrono::milliseconds timeout = defaultConnectTimeout);

  // The one operation another thread may call while the owner uses the handle (the caller keeps the handle
  // alive meanwhile): a connect under way ends at once, the socket is shut down in both directions so that
  // any wait on it wakes, and every transfer that fails from then on raises ApiConnectionException with
  // `reason` (a text of static storage duration) instead of the system's error.
  void interrupt(const char* reason) noexcept;
  // The reason given to interrupt(); null while it has not been called.
  const char* interruptReason() const noexcept { return interruptReason_.load(std::memory_order_acquire); }

 private:
  // The open descriptor that interrupt() shuts down, -1 while none is open; the owner sets it after opening
  // and clears it before closing, so another thread never shuts down a descriptor that was closed and reused.
  void publishDescriptor(int descriptor);

  std::atomic<const char*> interruptReason_{nullptr};
  std::mutex descriptorLock_;
  int descriptor_ = -1;
};

}  // namespace oxmira::ethernet
