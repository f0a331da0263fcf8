/*
 * Writes command records to a file through logger_, which is built on stream_. Work on the logger,
 * the stream or enabled_ is done under mutex_; the node flag query goes without the lock and reads
 * an atomic copy of the logger's word. Enabling, disabling and withLogger store that copy again
 * before they release the lock.
 */
#include "api/common/api_command_log_file_stream_impl.h"

#include <filesystem>

#include "errors/exception.h"

namespace oxmira::detail {

ApiCommandLogFileStreamImpl::ApiCommandLogFileStreamImpl() : logger_(stream_, LOG_NONE) {}

ApiCommandLogFileStreamImpl::~ApiCommandLogFileStreamImpl() = default;

template <typename Flags>
void ApiCommandLogFileStreamImpl::doEnableLogging(Flags flags, const std::string& fileName) {
  const std::lock_guard lock(mutex_);
  // While logging is enabled, a further call ignores fileName and only updates the flags; opening
  // again would truncate the file.
  if (!enabled_) {
    stream_.open(std::filesystem::path(fileName), std::ios::out | std::ios::trunc);
    if (stream_.is_open()) stream_.clear();
    // Throwing here leaves enabled_ false and the flags untouched, so a later call tries to open
    // again.
    if (!stream_.is_open() || !stream_.good()) OXMIRA_THROW(Exception("Cannot open log file."));
    enabled_ = true;
  }
  logger_.updateFlags(flags);
  publishNodeFlags();
}

void ApiCommandLogFileStreamImpl::enableLogging(LogFlags flags, const std::string& fileName) {
  doEnableLogging(flags, fileName);
}

void ApiCommandLogFileStreamImpl::enableLogging(ModuleLogFlags flags, const std::string& fileName) {
  doEnableLogging(flags, fileName);
}

void ApiCommandLogFileStreamImpl::disableLogging() noexcept {
  const std::lock_guard lock(mutex_);
  if (stream_.is_open()) {
    stream_.flush();
    stream_.close();
  } else {
    // With failbit set, output to the unopened stream is dropped.
    stream_.setstate(std::ios::failbit);
  }
  // Both flag words get every bit set, not zero, so closing the file does not narrow what they
  // select.
  logger_.updateFlags(LOG_ALL);
  logger_.updateFlags(static_cast<ModuleLogFlags>(0xFFFFFFFFu));
  enabled_ = false;
  publishNodeFlags();
}

void ApiCommandLogFileStreamImpl::changeLogFormat(LogStyle style) {
  const std::lock_guard lock(mutex_);
  logger_.updateStyle(style);
}

void ApiCommandLogFileStreamImpl::suspendApiLogging() {
  const std::lock_guard lock(mutex_);
  logger_.suspend();
}

void ApiCommandLogFileStreamImpl::resumeApiLogging() {
  const std::lock_guard lock(mutex_);
  logger_.resume();
}

void ApiCommandLogFileStreamImpl::push(const ApiCommandInfo& record) {
  const std::lock_guard lock(mutex_);
  logger_.log(record);
}

bool ApiCommandLogFileStreamImpl::mayTakeNodeRecord(uint32_t flag) const noexcept {
  // The answer may be out of date by the time push takes the lock.
  return ApiCommandLogger::flagInWord(flag, nodeFlags_.load(std::memory_order_acquire));
}

void ApiCommandLogFileStreamImpl::publishNodeFlags() noexcept {
  nodeFlags_.store(logger_.logFlags(), std::memory_order_release);
}

bool ApiCommandLogFileStreamImpl::loggingIsEnabled() const {
  const std::lock_guard lock(mutex_);
  return enabled_;
}

void ApiCommandLogFileStreamImpl::withLogger(const std::function<void(ApiCommandLogger&)>& action) {
  const std::lock_guard lock(mutex_);
  // The action may change the flag words, and may throw.
  struct Publish {
    ApiCommandLogFileStreamImpl& sink;
    // Declared after the lock, publish is destroyed before it, so the store runs with mutex_ still
    // held, even when the action throws.
    ~Publish() { sink.publishNodeFlags(); }
  } publish{*this};
  action(logger_);
}

}  // namespace oxmira::detail
