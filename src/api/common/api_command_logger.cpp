/*
 * Decides per record whether it reaches the log, and turns those that do into flushed lines. `log`
 * runs the steps in a fixed order: filter, history, connection record, text, pending header, line,
 * event. The history therefore also holds records that never get a line of their own, and a slot
 * is called only after its line was handed to the stream.
 */
#include "api/common/api_command_logger.h"

#include <bit>
#include <boost/signals2/signal.hpp>
#include <ostream>

namespace oxmira {

struct ApiCommandLogger::Signal {
  boost::signals2::signal<void(const ApiLogEvent&)> signal;
};

namespace {

// The highest set bit of a flag, or 0.
uint32_t highestBit(uint32_t flag) {
  return std::bit_floor(flag);
}

}  // namespace

bool ApiCommandLogger::flagInWord(uint32_t flag, uint32_t word) noexcept {
  // Only the top bit counts: flag 6 (binary 110) passes a word holding 4, but not one holding only
  // 2. Flag 0 passes even an empty word.
  return flag == 0 || (highestBit(flag) & word) != 0;
}

ApiCommandLogger::ApiCommandLogger(std::ostream& stream, LogFlags flags)
    : stream_(stream), logFlags_(flags), history_(kHistorySize), signal_(std::make_unique<Signal>()) {
  updateStyle(LOG_STYLE_TELNET);
}

// Defined here because `Signal` is complete only in this file, and destroying its `unique_ptr`
// needs the full type.
ApiCommandLogger::~ApiCommandLogger() = default;

void ApiCommandLogger::updateStyle(LogStyle style) {
  formatter_ = makeApiCommandFormatter(style);
  // Must directly follow the replacement, which destroyed the formatter whose bare pointer the
  // history was given before.
  history_.setFormatter(formatter_.get());
  if (history_.ready()) emit(ApiLogEvent::StyleChanged);
}

bool ApiCommandLogger::loggingEnabled(std::variant<LogFlags, ModuleLogFlags> flag) const {
  if (suspendCount_ != 0 || stream_.bad()) return false;
  const auto [value, word] = std::visit(
      [this](auto f) -> std::pair<uint32_t, uint32_t> {
        if constexpr (std::is_same_v<decltype(f), LogFlags>) {
          return {f, logFlags_};
        } else {
          return {f, moduleLogFlags_};
        }
      },
      flag);
  return flagInWord(value, word);
}

bool ApiCommandLogger::interceptServerConnection(const ApiCommandInfo& record) {
  const auto* connection = record.get<ConnectServerInfo>();
  if (connection == nullptr) return false;
  serverConnection_ = *connection;
  return true;
}

void ApiCommandLogger::log(const ApiCommandInfo& record) {
  if (!loggingEnabled(record.flag())) return;
  history_.append(record);
  if (interceptServerConnection(record)) return;
  const auto text = formatter_->format(record);
  if (!text) return;
  lazyHeader();
  writeLine(*text);
  emit(history_.setReady() ? ApiLogEvent::NextLine : ApiLogEvent::FirstLine);
}

void ApiCommandLogger::lazyHeader() {
  // With only module flags set the header stays pending, so it can still come once `logFlags_` is
  // set.
  if (logFlags_ == LOG_NONE || !headerPending_) return;
  writeLine(formatter_->header());
  if (serverConnection_) {
    if (const auto line = formatter_->format(ApiCommandInfo(*serverConnection_))) writeLine(*line);
  }
  headerPending_ = false;
}

void ApiCommandLogger::writeLine(const std::string& text) {
  stream_ << text << stream_.widen('\n');
  stream_.flush();
  // A line that could not be written (the file is closed or failed) stops the log until it is opened again.
  if (!stream_.good()) stream_.setstate(std::ios::badbit);
}

void ApiCommandLogger::connectLogEvent(std::function<void(const ApiLogEvent&)> slot) {
  signal_->signal.connect(std::move(slot));
}

void ApiCommandLogger::emit(ApiLogEvent::Trigger trigger) {
  // The event is a temporary that refers to the live history, so a slot must copy what it wants to
  // keep.
  signal_->signal(ApiLogEvent(trigger, history_));
}

}  // namespace oxmira
