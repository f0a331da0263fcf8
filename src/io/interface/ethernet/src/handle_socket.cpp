#include "io/interface/ethernet/handle_socket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/interface/ethernet/do_try_and_log.h"
#include "io/interface/ethernet/keep_alive.h"
#include "logging/log_record.h"
#include "threading/interruption.h"
#include "utils/time.h"

namespace oxmira::ethernet::detail {

template <class Socket>
HandleSocket<Socket>::HandleSocket(kj::AutoCloseFd descriptor) : m_socket(m_context), m_timer(m_context) {
  m_socket.assign(Socket::protocol_type::v4(), descriptor.release());
}

template <class Socket>
HandleSocket<Socket>::~HandleSocket() {
  oxmira::detail::doTryAndLog([this] { close(); }, "HandleSocket dtor", false, logging::Severity::debug);
}

template <class Socket>
void HandleSocket<Socket>::updateEvent() {
  m_context.restart();
  m_context.poll_one();
  m_lastEventLoopExecution = Clock::now();
}

template <class Socket>
void HandleSocket<Socket>::runOne() {
  m_context.restart();
  m_context.run_one();
  m_lastEventLoopExecution = Clock::now();
}

template <class Socket>
void HandleSocket<Socket>::runOneSlice(Clock::duration most) {
  m_context.restart();
  m_context.run_one_for(std::min<Clock::duration>(threading::kInterruptionSlice, most));
  m_lastEventLoopExecution = Clock::now();
  threading::interruptionPoint();
}

template <class Socket>
void HandleSocket<Socket>::drain() {
  m_context.restart();
  m_context.poll();
}

template <class Socket>
boost::system::error_code HandleSocket<Socket>::close() {
  m_timer.cancel();
  if (!m_socket.is_open()) {
    return boost::asio::error::bad_descriptor;
  }
  boost::system::error_code error;
  m_socket.shutdown(boost::asio::socket_base::shutdown_both, error);
  return error;
}

template <class Socket>
std::string HandleSocket<Socket>::name() const {
  return std::to_string(const_cast<Socket&>(m_socket).native_handle());
}

template class HandleSocket<boost::asio::ip::tcp::socket>;
template class HandleSocket<boost::asio::ip::udp::socket>;

}  // namespace oxmira::ethernet::detail

namespace oxmira::ethernet {

namespace {

// The state of a connect attempt, kept alive by its handler.
struct ConnectAttempt {
  bool done = false;
  boost::system::error_code error;
};

}  // namespace

HandleTcp::HandleTcp(kj::AutoCloseFd descriptor) : HandleSocket(std::move(descriptor)) {
  publishDescriptor(socket().native_handle());
}

void HandleTcp::publishDescriptor(int descriptor) {
  const std::lock_guard lock(descriptorLock_);
  descriptor_ = descriptor;
}

void HandleTcp::interrupt(const char* reason) noexcept {
  interruptReason_.store(reason, std::memory_order_release);
  {
    const std::lock_guard lock(descriptorLock_);
    if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
  }
  // A wait of the loop (the connect's) wakes at once and finds the reason.
  try {
    boost::asio::post(ioContext(), [] {});
  } catch (...) {
    // Without memory for the handler the wait ends at its next slice.
  }
}

void HandleTcp::connect(const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout) {
  auto& tcp = socket();
  tcp.open(endpoint.address().is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
  publishDescriptor(tcp.native_handle());
  const auto endAttempt = [&](bool failed) {
    if (failed) {
      publishDescriptor(-1);
      boost::system::error_code ignored;
      tcp.close(ignored);
    }
    drain();
  };
  const auto raiseIfInterrupted = [&] {
    if (const char* reason = interruptReason()) {
      endAttempt(true);
      OXMIRA_THROW(ApiConnectionException(reason));
    }
  };
  raiseIfInterrupted();
  tcp.set_option(boost::asio::ip::tcp::no_delay(true));
  tcp.set_option(boost::asio::socket_base::reuse_address(true));
  // A link cut while the connection is open must end it within seconds, not the system's hours.
  if (const std::error_code error = enableKeepAlive(tcp.native_handle())) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "TCP keep-alive could not be switched on for the connection to " << endpoint.address().to_string() << ":"
        << endpoint.port() << ": " << error.message();
  }
  // Towards a host that does not answer, a blocking connect waits for the system's own time-out (minutes on
  // Linux) and cannot be interrupted: the attempt waits in slices instead, up to its deadline.
  auto attempt = std::make_shared<ConnectAttempt>();
  tcp.async_connect(endpoint, [attempt](const boost::system::error_code& error) {
    attempt->done = true;
    attempt->error = error;
  });
  const auto deadline = Clock::now() + timeout;
  try {
    for (auto now = Clock::now(); !attempt->done && now < deadline && interruptReason() == nullptr;
         now = Clock::now()) {
      runOneSlice(deadline - now);
    }
  } catch (...) {
    endAttempt(true);
    throw;
  }
  raiseIfInterrupted();
  // What the attempt came to, before ending it runs its handler with a cancellation.
  const ConnectAttempt outcome = *attempt;
  endAttempt(!outcome.done || outcome.error);
  if (!outcome.done) {
    OXMIRA_THROW(
        VXSocketException(fmt::format("No connection to {}:{} within {}.", endpoint.address().to_string(),
                                      endpoint.port(), toString(toHigherRep(timeout)))));
  }
  if (outcome.error) {
    OXMIRA_THROW(VXSocketException(outcome.error.message()));
  }
}

}  // namespace oxmira::ethernet
