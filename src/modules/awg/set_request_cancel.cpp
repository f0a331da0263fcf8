#include "modules/awg/set_request_cancel.h"

#include <chrono>
#include <ctime>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira::detail {

namespace {
constexpr int64_t kLongSilence = 500000000;  // ns
}  // namespace

SetRequestCancelCallback::SetRequestCancelCallback(const std::atomic<bool>& setRequested, std::string name,
                                                   std::string interruption, std::string statusLog)
    : setRequested_(setRequested),
      name_(std::move(name)),
      interruption_(std::move(interruption)),
      statusLog_(std::move(statusLog)),
      previous_(now()) {}

int64_t SetRequestCancelCallback::now() {
#ifdef CLOCK_MONOTONIC_COARSE
  // The transfer asks at every chunk, 16,384 times for a 16 MiB program, and the callers only compare gaps of
  // a tenth of a second and more: the clock at its tick's resolution costs a fraction of the precise reading.
  timespec time{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &time) == 0) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
  }
#endif
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SetRequestCancelCallback::cancel() const {
  const int64_t time = now();
  const int64_t gap = time - previous_.exchange(time);
  if (gap > kLongSilence) {
    logging::detail::LogRecord(logging::Severity::debug) << name_ << " was not called for " << gap << "ns.";
  }
  if (setRequested_.load()) {
    if (!statusLog_.empty()) logging::detail::LogRecord(logging::Severity::status) << statusLog_;
    throwWithLocation(VXInterruptException(interruption_));
  }
  return false;
}

}  // namespace oxmira::detail
