#pragma once
// What the assembler-text parser carries from one line to the next: the comment state, the line and
// program counters, the labels defined so far, the optimisation switch of the last accepted line and the
// words the scanner handed to the parser. One context lives as long as its assembler.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"

namespace oxmira {

struct AsmExpression;

class AsmParserContext : public ParserContext {
 public:
  // A label and the address it names; labels are equal by name.
  struct Label {
    int32_t address = 0;
    std::string name;
    bool operator==(const Label& other) const { return name == other.name; }
  };

  // Starts a text: line 1, no comment, no syntax error; the optimisation switch, the program counter,
  // the labels and the tracked words stay.
  void clearSyntaxError() { reset(); }
  // Starts a new text: its labels and program counter start afresh, so that a second text assembled by
  // the same assembler neither shifts its addresses nor redefines the first one's labels.
  void startText() {
    pc_ = 0;
    labels_.clear();
  }

  bool doOpt() const noexcept { return optimize_; }
  void enableOpt() noexcept { optimize_ = true; }
  void disableOpt() noexcept { optimize_ = false; }

  int32_t programCounter() const noexcept { return pc_; }
  void incrementProgramCounter() noexcept { ++pc_; }

  // A copy of a scanned word that lives until cleanStringCopies().
  const std::string* trackedStringCopy(std::string_view text) { return &trackedStrings_.emplace_back(text); }
  void cleanStringCopies() { trackedStrings_.clear(); }

  void addLabel(const std::string& name) { labels_.insert(name); }
  bool hasLabel(const std::string& name) const { return labels_.contains(name); }

 private:
  bool optimize_ = false;
  int32_t pc_ = 0;
  std::deque<std::string> trackedStrings_;
  std::unordered_set<std::string> labels_;
};

}  // namespace oxmira

// The parser's error report: raises the message and sets the syntax-error flag.
int asmerror(oxmira::AsmParserContext* context, oxmira::AsmExpression** result, void* scanner,
             const char* message);
