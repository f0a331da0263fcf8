#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"

#include "errors/exception.h"

namespace oxmira {

bool CancelPoll::stopped() noexcept {
  countdown_ = period_;
  if (interruption_) return true;
  try {
    const std::shared_ptr<CancelCallback> callback = callback_.lock();
    if (callback && callback->cancel()) OXMIRA_THROW(VXInterruptException("Compilation cancelled"));
  } catch (...) {
    interruption_ = std::current_exception();
  }
  return interruption_ != nullptr;
}

void CancelPoll::throwIfCancelled() {
  if (stopped()) std::rethrow_exception(interruption_);
}

}  // namespace oxmira
