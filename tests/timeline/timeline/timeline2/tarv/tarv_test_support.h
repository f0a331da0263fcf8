#pragma once
// What the program generator's tests share: a writer that records every call it receives, so that a step
// writer can be checked call by call beside the text the real writer makes of the same calls.

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/tarv/tarv_writer.h"
#include "timeline/timeline/timeline2/tarv/wave_player_steps_builder.h"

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

// "<length>" with " p<offset>+<count>" for a pulse part, " t<channel>" per open output and " c<duration>/<mask>"
// per command.
inline std::string describe(const WavePlayerStep& step) {
  std::string text = std::to_string(step.numSamples.value());
  if (step.pulse) {
    text += fmt::format(" p{}+{}", step.pulse->offset(), step.pulse->numSamples());
  }
  for (const uint32_t channel : step.triggerOutputs) text += fmt::format(" t{}", channel);
  for (const Command& command : step.commands) text += fmt::format(" c{}/{}", command.duration, static_cast<int32_t>(command.measurementMask));
  return text;
}

template <class Steps>
std::vector<std::string> describe(const Steps& steps) {
  std::vector<std::string> lines;
  for (const auto& step : steps) lines.push_back(describe(step));
  return lines;
}

}  // namespace oxmira::timelinelib::tarv::testing
