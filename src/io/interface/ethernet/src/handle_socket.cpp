#include "io/interface/ethernet/handle_socket.h"

#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include "errors/exception.h"
#include "io/interface/ethernet/do_try_and_log.h"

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

void HandleTcp::connect(const boost::asio::ip::tcp::endpoint& endpoint) {
  auto& tcp = socket();
  tcp.open(endpoint.address().is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
  tcp.set_option(boost::asio::ip::tcp::no_delay(true));
  tcp.set_option(boost::asio::socket_base::reuse_address(true));
  try {
    tcp.connect(endpoint);
  } catch (const boost::system::system_error& e) {
    OXMIRA_THROW(VXSocketException(e.code().message()));
  } catch (const boost::exception&) {
    OXMIRA_THROW(VXSocketException("Unknown error occurred during TCP connection"));
  }
}

}  // namespace oxmira::ethernet
