#pragma once
// The errors, warnings and notes of one compilation, each with the source line it belongs to. The
// collection also knows the line of the construct being evaluated, so that code which reports a problem
// need not know it (a negative line stands for it), and remembers whether an error was reported. A message
// whose line and text equal an earlier one is dropped, so a construct evaluated many times (an unrolled
// loop) reports once per line.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace oxmira {

struct CompilerMessage {
  enum CompilerMessageType : int32_t { error = 0, warning = 1, info = 2 };

  CompilerMessageType type;
  int32_t line;
  // Without a trailing line feed.
  std::string text;

  // "Compiler Error (line: 12): text", "Warning: text" (no line part for a line of 0 or less, nor when
  // `omitLine` is set). A type outside the three prints no name and logs the unknown type at debug level.
  std::string str(bool omitLine = false) const;
};

class CompilerMessageCollection {
 public:
  // Records the message unless one with the same line and text exists; drops one trailing line feed.
  void compilerMessage(CompilerMessage::CompilerMessageType type, int line, const std::string& text);
  // Records an error (at the current line when `line` is negative) and sets the had-error flag, also when
  // the message repeats an earlier one.
  void errorMessage(const std::string& text, int line);
  void warningMessage(const std::string& text, int line);
  void infoMessage(const std::string& text, int line);
  // A scanner or parser error: recorded at `line` as it is; the had-error flag stays (the parse itself
  // fails).
  void parserMessage(int line, const std::string& text);

  void setLineNr(int line) noexcept { currentLine = line; }
  int getLineNr() const noexcept { return currentLine; }
  bool hadCompilerError() const noexcept { return errorCount_ != 0; }
  // The errors recorded so far, repeats included: a construct compares the counts before and after one of
  // its parts to learn whether that part failed.
  std::size_t errorCount() const noexcept { return errorCount_; }
  // Clears the messages and the error count; the current line stays.
  void reset();

  // In the order recorded.
  std::vector<CompilerMessage> messages;
  int32_t currentLine = 0;

 private:
  struct SeenHash {
    std::size_t operator()(const std::pair<int32_t, std::string>& key) const noexcept;
  };
  // (line, text) of every recorded message, so that a long program's repeats are found at once.
  std::unordered_set<std::pair<int32_t, std::string>, SeenHash> seen_;
  std::size_t errorCount_ = 0;
};

}  // namespace oxmira
