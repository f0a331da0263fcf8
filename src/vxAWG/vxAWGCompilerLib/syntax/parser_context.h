#pragma once
// The state that a scanner, its parser and the parser's node-building operations share during one parse:
// which kind of comment is open, whether a syntax error occurred, the current line and the receiver of
// every message. The compiler owns one context, installs its callback once and resets the context before
// each parse; the scanner opens and closes comments and counts lines, the parser sets the syntax-error
// flag (through tarv_error), and each node takes the current line when it is built.
//
// `ParserContext` holds the behaviour; the Tarv parser's context and the assembler's context are both
// made of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"

namespace oxmira {

struct Expression;

class ParserContext {
 public:
  using ErrorCallback = std::function<void(int line, const std::string& message)>;

  // Clears the comment and syntax-error flags and starts again at line 1; the callback stays.
  void reset();
  void setErrorCallback(ErrorCallback callback) { errorCallback_ = std::move(callback); }
  // Hands the message with the current line (or `line`, when positive) to the callback or, without one, to
  // the log as a warning ("Line <n>: Warning not tracked: <message>"); while muted it only notes that there
  // was one.
  void raiseError(const std::string& message, int line = -1) const;
  // A muted context holds its messages back: a parse that may be repeated raises them only the second
  // time. reset() leaves the setting and clears the note.
  void setMuted(bool muted) noexcept { muted_ = muted; }
  bool heldBackMessage() const noexcept { return heldBack_; }

  bool isComment() const noexcept { return inComment_; }
  bool isLineComment() const noexcept { return inLineComment_; }
  // Each acts only while the other kind of comment is closed: "//" inside a block comment and "/*" or
  // "*/" inside a line comment change nothing, and block comments do not nest.
  void startLineComment();
  void endLineComment() noexcept {
    if (!inBlockComment_) inComment_ = inLineComment_ = false;
  }
  void startBlockComment();
  void endBlockComment();

  void incrementLineNumber(int32_t lines = 1) noexcept { lineNumber_ += lines; }
  int currentLineNumber() const noexcept { return lineNumber_; }

  void setSyntaxError() noexcept { syntaxError_ = true; }
  bool hadSyntaxError() const noexcept { return syntaxError_; }

  // The last token the scanner gave its parser (the end of the input aside), at the current line: its text
  // and line, by which a syntax error names it and places an unexpected end.
  void noteToken(const char* text, std::size_t length) {
    lastTokenText_.assign(text, length);
    lastTokenLine_ = lineNumber_;
  }
  const std::string& lastTokenText() const noexcept { return lastTokenText_; }
  // The current line before any token.
  int lastTokenLine() const noexcept { return lastTokenLine_ > 0 ? lastTokenLine_ : lineNumber_; }

 private:
  bool inComment_ = false;
  bool inLineComment_ = false;
  bool inBlockComment_ = false;
  bool syntaxError_ = false;
  bool muted_ = false;
  mutable bool heldBack_ = false;
  int32_t lineNumber_ = 1;
  int32_t lastTokenLine_ = 0;
  std::string lastTokenText_;
  ErrorCallback errorCallback_;
};

class TarvParserContext : public ParserContext {
 public:
  // Counted by the scanner for every token it is asked for; null: a parse is never stopped.
  void setCancelPoll(CancelPoll* poll) noexcept { cancelPoll_ = poll; }
  // Counts a token: true once the compilation is cancelled (the scanner then ends the parse).
  bool stopRequested() noexcept { return cancelPoll_ != nullptr && cancelPoll_->stepStopped(); }
  // The poll the tokens are counted by; null when none.
  CancelPoll* cancelPoll() const noexcept { return cancelPoll_; }
  // Whether a token counted so far saw the compilation cancelled.
  bool cancelled() const noexcept { return cancelPoll_ != nullptr && cancelPoll_->interruption() != nullptr; }

 private:
  CancelPoll* cancelPoll_ = nullptr;
};

}  // namespace oxmira

// The Tarv parser's error report: raises the message (at the current line, or `line` when positive) and
// sets the syntax-error flag. This is the only place that sets the flag; `result` and `scanner` are not
// used.
void tarv_error(oxmira::TarvParserContext* context, oxmira::Expression** result, void* scanner,
                const char* message, int line = -1);
