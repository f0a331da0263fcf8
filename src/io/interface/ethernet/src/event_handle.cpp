/*
 * Records the start, outcome and time-out of one transfer; a completion leaves the timed-out flag
 * alone, so a transfer that ends late reads as both done and timed out.
 */
#include "io/interface/ethernet/event_handle.h"

#include "logging/log_record.h"

namespace oxmira::ethernet {

void EventHandle::startTransfer() {
  m_done = false;
  m_bytesTransferred = 0;
  m_error = {};
  m_timedOut = false;
}

void EventHandle::handleTransfer(const boost::system::error_code& error, uint64_t bytesTransferred) {
  m_done = true;
  m_error = error;
  m_bytesTransferred = bytesTransferred;
}

void EventHandle::handleTimeout() {
  m_timedOut = true;
  if (!m_done) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Timeout is over but transfer is not marked as finished!";
  }
}

}  // namespace oxmira::ethernet
