/*
 * Collects reports into a list and renders single entries for display. The error, warning and info
 * reporters turn a negative line into the current one before they call compilerMessage, which the
 * parser path calls directly; that shared step trims the text and filters repeats, so filtering
 * works on the resolved line.
 */
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"

#include <functional>

#include "logging/log_record.h"

namespace oxmira {

std::string CompilerMessage::str(bool omitLine) const {
  std::string out;
  switch (type) {
    case error:
      out = "Compiler Error";
      break;
    case warning:
      out = "Warning";
      break;
    case info:
      out = "Info";
      break;
    default:
      logging::detail::LogRecord(logging::Severity::debug)
          << "Unknown CompilerMessage::CompilerMessageType with code "
          << static_cast<int32_t>(type) << ".";
      break;
  }
  if (!omitLine && line > 0) {
    out += " (line: " + std::to_string(line) + "): ";
  } else {
    out += ": ";
  }
  return out + text;
}

std::size_t CompilerMessageCollection::SeenHash::operator()(
    const std::pair<int32_t, std::string>& key) const noexcept {
  // The multiplication spreads small line numbers over the high bits, so equal text on
  // neighbouring lines gets different hashes.
  return std::hash<std::string>()(key.second) ^ (std::hash<int32_t>()(key.first) * 0x9e3779b97f4a7c15ULL);
}

void CompilerMessageCollection::compilerMessage(CompilerMessage::CompilerMessageType type, int line,
                                                const std::string& text) {
  std::string copy = text;
  if (!copy.empty() && copy.back() == '\n') {
    copy.pop_back();
  }
  // The type is not part of the key, so a warning that repeats an error's line and text is
  // dropped. The set takes a copy because the text is moved into the list next.
  if (seen_.emplace(line, copy).second) {
    messages.push_back({type, line, std::move(copy)});
  }
}

void CompilerMessageCollection::errorMessage(const std::string& text, int line) {
  compilerMessage(CompilerMessage::error, line < 0 ? currentLine : line, text);
  ++errorCount_;
}

void CompilerMessageCollection::warningMessage(const std::string& text, int line) {
  compilerMessage(CompilerMessage::warning, line < 0 ? currentLine : line, text);
}

void CompilerMessageCollection::infoMessage(const std::string& text, int line) {
  compilerMessage(CompilerMessage::info, line < 0 ? currentLine : line, text);
}

void CompilerMessageCollection::parserMessage(int line, const std::string& text) {
  compilerMessage(CompilerMessage::error, line, text);
}

void CompilerMessageCollection::reset() {
  messages.clear();
  // Must go together with the messages: keys left behind would suppress the same message in the
  // next compilation.
  seen_.clear();
  errorCount_ = 0;
}

}  // namespace oxmira
