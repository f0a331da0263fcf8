#pragma once
// The filter and writer of the command log. Per record it decides whether the record is logged (by the log
// flag words and a suspend count), keeps every logged record in its history, writes the record's text in the
// current style to its stream (the style's header and the stored server-connection line once, before the
// first line), flushes each line, and announces each written line and each style change through
// `ApiLogEvent`. It takes no lock: its owner, the command log's sink, serialises every call.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <variant>

#include "api/common/api_command_formatter.h"
#include "api/common/api_command_history.h"
#include "api/common/api_command_info.h"

namespace oxmira {

class ApiCommandLogger;

class ApiLogEvent {
 public:
  enum Trigger : uint32_t {
    // A command line was written, the first of this logger.
    FirstLine = 0,
    // The style changed after a line had been written.
    StyleChanged = 1,
    // A command line was written after earlier ones.
    NextLine = 2,
  };
  ApiLogEvent(Trigger trigger, const ApiCommandHistory& history) : trigger_(trigger), history_(history) {}
  Trigger trigger() const noexcept { return trigger_; }
  const ApiCommandHistory& history() const noexcept { return history_; }

 private:
  Trigger trigger_;
  const ApiCommandHistory& history_;
};

class ApiCommandLogger {
 public:
  static constexpr uint64_t kHistorySize = 10000;

  // Starts with the Telnet style, module log flags 0 and the header pending.
  ApiCommandLogger(std::ostream& stream, LogFlags flags);
  ~ApiCommandLogger();
  ApiCommandLogger(const ApiCommandLogger&) = delete;
  ApiCommandLogger& operator=(const ApiCommandLogger&) = delete;

  // Replace the word of that type; no bits are merged.
  void updateFlags(LogFlags flags) noexcept { logFlags_ = flags; }
  void updateFlags(ModuleLogFlags flags) noexcept { moduleLogFlags_ = flags; }
  // A new formatter of the style; lines already written keep theirs.
  void updateStyle(LogStyle style);
  // While the count is not 0 (also below 0) nothing is logged.
  void suspend() noexcept { ++suspendCount_; }
  void resume() noexcept { --suspendCount_; }
  void log(const ApiCommandInfo& record);

  // The filter: not suspended, stream not bad, and a flag of 0 or one whose highest bit is in the word of its
  // type.
  bool loggingEnabled(std::variant<LogFlags, ModuleLogFlags> flag) const;
  // The part of the filter that the flag words decide: a flag of 0, or one whose highest bit is in `word`.
  static bool flagInWord(uint32_t flag, uint32_t word) noexcept;
  // Stores a server-connection record for the header; false for any other record.
  bool interceptServerConnection(const ApiCommandInfo& record);
  // Once per logger, before the first command line: the header and the stored connection line.
  void lazyHeader();

  // Called on the thread that logs, for each event.
  void connectLogEvent(std::function<void(const ApiLogEvent&)> slot);
  const ApiCommandHistory& history() const noexcept { return history_; }
  LogStyle style() const { return formatter_->style(); }
  LogFlags logFlags() const noexcept { return logFlags_; }
  ModuleLogFlags moduleLogFlags() const noexcept { return moduleLogFlags_; }

 private:
  struct Signal;

  void writeLine(const std::string& text);
  void emit(ApiLogEvent::Trigger trigger);

  std::ostream& stream_;
  LogFlags logFlags_;
  ModuleLogFlags moduleLogFlags_ = LOG_MODULE_NONE;
  std::unique_ptr<ApiCommandFormatter> formatter_;
  bool headerPending_ = true;
  int32_t suspendCount_ = 0;
  std::optional<ConnectServerInfo> serverConnection_;
  ApiCommandHistory history_;
  std::unique_ptr<Signal> signal_;
};

}  // namespace oxmira
