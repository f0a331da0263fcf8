#pragma once
// The command log's sink as the API session uses it: an output file and the command logger bound to it, with
// the switches that open, re-flag, re-style and close the log file. Every operation takes the sink's mutex,
// so client sessions on several threads may push while another thread switches the log.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "api/common/api_command_info_sink.h"
#include "api/common/api_command_logger.h"

namespace oxmira::detail {

class ApiCommandLogFileStreamImpl : public ApiCommandInfoSink {
 public:
  // Closed file, flags LOG_NONE, the Telnet style.
  ApiCommandLogFileStreamImpl();
  ~ApiCommandLogFileStreamImpl();
  ApiCommandLogFileStreamImpl(const ApiCommandLogFileStreamImpl&) = delete;
  ApiCommandLogFileStreamImpl& operator=(const ApiCommandLogFileStreamImpl&) = delete;

  // When disabled: opens (creates or truncates) the file, else Exception "Cannot open log file." with nothing
  // changed. Then the flag word of the argument's type is replaced; while enabled the file stays the one open.
  void enableLogging(LogFlags flags, const std::string& fileName);
  void enableLogging(ModuleLogFlags flags, const std::string& fileName);
  // Flushes and closes the file; both flag words become LOG_ALL. Raises nothing.
  void disableLogging() noexcept;
  void changeLogFormat(LogStyle style);

  void suspendApiLogging() override;
  void resumeApiLogging() override;
  void push(const ApiCommandInfo& record) override;
  bool mayTakeNodeRecord(uint32_t flag) const noexcept override;

  bool loggingIsEnabled() const;
  // Runs `action` on the logger under the sink's mutex (tests and listeners).
  void withLogger(const std::function<void(ApiCommandLogger&)>& action);

 private:
  template <typename Flags>
  void doEnableLogging(Flags flags, const std::string& fileName);
  // Copies the logger's node-level flag word for mayTakeNodeRecord; called under the mutex after each change.
  void publishNodeFlags() noexcept;

  mutable std::mutex mutex_;
  std::ofstream stream_;
  ApiCommandLogger logger_;
  bool enabled_ = false;
  // The logger's node-level flag word, read without the mutex by every node call of the sessions.
  std::atomic<uint32_t> nodeFlags_{LOG_NONE};
};

}  // namespace oxmira::detail
