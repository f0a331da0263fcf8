#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"

#include "errors/exception.h"

namespace oxmira {
namespace {

// Throws the interruption once `callback` answers true (its own exception when it throws one).
void askCallback(const std::weak_ptr<CancelCallback>& weak) {
  const std::shared_ptr<CancelCallback> callback = weak.lock();
  if (callback && callback->cancel()) OXMIRA_THROW(VXInterruptException("Compilation cancelled"));
}

}  // namespace

bool CancelPoll::stopped() noexcept {
  countdown_ = period_;
  if (interruption_) return true;
  try {
    askCallback(callback_);
  } catch (...) {
    interruption_ = std::current_exception();
  }
  return interruption_ != nullptr;
}

void CancelPoll::throwIfCancelled() {
  if (stopped()) std::rethrow_exception(interruption_);
}

void SampleCancelCheck::throwIfCancelled() const {
  askCallback(callback_);
}

}  // namespace oxmira
