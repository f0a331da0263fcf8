#pragma once
// The completion record of one asynchronous transfer on a socket handle.

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace oxmira::ethernet {

// Cycles done -> startTransfer() -> not done -> handleTransfer() -> done; the
// timed-out flag is set by the transfer timer at any point and cleared by the
// next startTransfer(). Used by the one thread that drives the handle; no lock.
class EventHandle {
 public:
  void startTransfer();
  // Completion handler of the transfer.
  void handleTransfer(const boost::system::error_code& error, uint64_t bytesTransferred);
  // Handler of the transfer timer; warns when the transfer is still running.
  void handleTimeout();

  const boost::system::error_code& transferError() const { return m_error; }
  bool done() const { return m_done; }
  uint64_t bytesTransferred() const { return m_bytesTransferred; }
  bool timedOut() const { return m_timedOut; }

 private:
  bool m_done = true;
  uint64_t m_bytesTransferred = 0;
  boost::system::error_code m_error;
  bool m_timedOut = false;
};

}  // namespace oxmira::ethernet
