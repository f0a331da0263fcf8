#pragma once
// What the program generator's tests share: a writer that records every call it receives, so that a step
// writer can be checked call by call beside the text the real writer makes of the same calls.

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/tarv/tarv_writer.h"

namespace oxmira::timelinelib::tarv::testing {

// Records each call as one line ("instruction playZero(64);", "repeat 2", "endLoop") and forwards it to a
// real writer, whose text and errors therefore follow the same calls.
class RecordingWriter final : public Writer {
 public:
  std::vector<std::string> calls;
  TarvWriter text;

  uint32_t nextVariableIndex() override { return text.nextVariableIndex(); }
  uint32_t nextWaveformIndex() override { return text.nextWaveformIndex(); }
  void addDefinition(const Expression& expression) override {
    calls.push_back("definition " + expression.code());
    text.addDefinition(expression);
  }
  void addInstruction(const Expression& expression) override {
    calls.push_back("instruction " + expression.code());
    text.addInstruction(expression);
  }
  void beginProcedure(std::string_view name) override {
    calls.push_back(fmt::format("procedure {}", name));
    text.beginProcedure(name);
  }
  void endProcedure() override {
    calls.emplace_back("endProcedure");
    text.endProcedure();
  }
  void beginRepeatLoop(std::variant<uint32_t, std::string_view> count) override {
    calls.push_back(std::visit([](const auto& value) { return fmt::format("repeat {}", value); }, count));
    text.beginRepeatLoop(count);
  }
  void beginWhileLoop(const Expression& condition) override {
    calls.push_back("while " + condition.code());
    text.beginWhileLoop(condition);
  }
  void endLoop() override {
    calls.emplace_back("endLoop");
    text.endLoop();
  }
  void addLoopInitializer(std::string_view variable, int32_t value) override {
    calls.push_back(fmt::format("initializer {} {}", variable, value));
    text.addLoopInitializer(variable, value);
  }
  void addLoopIncrement(std::string_view variable) override {
    calls.push_back(fmt::format("increment {}", variable));
    text.addLoopIncrement(variable);
  }
  void addLoopPreamble(const Expression& expression) override {
    calls.push_back("preamble " + expression.code());
    text.addLoopPreamble(expression);
  }
  void beginIf(const Expression& condition) override {
    calls.push_back("if " + condition.code());
    text.beginIf(condition);
  }
  void beginElse() override {
    calls.emplace_back("else");
    text.beginElse();
  }
  void endIf() override {
    calls.emplace_back("endIf");
    text.endIf();
  }
  std::string code() const override { return text.code(); }
  bool hasOpenFrame() const override { return text.hasOpenFrame(); }
};

// The program text of definitions and main-program lines, as the writer joins them.
inline std::string program(const std::vector<std::string>& definitions, const std::vector<std::string>& main) {
  return fmt::format("{}\n{}\n", fmt::join(definitions, "\n"), fmt::join(main, "\n"));
}

}  // namespace oxmira::timelinelib::tarv::testing
