#include "timeline/timeline/timeline2/tarv/tarv_writer.h"

#include <fmt/format.h>

#include <iterator>

#include "errors/exception.h"

namespace oxmira::timelinelib::tarv {

namespace {

template <class F>
constexpr std::string_view frameKindName() {
  if constexpr (std::is_same_v<F, TarvWriter::Procedure>) {
    return "a procedure";
  } else if constexpr (std::is_same_v<F, TarvWriter::Loop>) {
    return "a loop";
  } else {
    return "a conditional";
  }
}

[[noreturn]] void throwWrongFrameKind(std::string_view expected, const std::vector<TarvWriter::Frame>& frames) {
  const std::string_view found =
      frames.empty() ? "no frame is open"
                     : std::visit([](const auto& frame) { return frameKindName<std::decay_t<decltype(frame)>>(); },
                                  frames.back());
  throwWithLocation(VXIOException(
      fmt::format("The innermost frame of the Tarv program is not {} ({}).", expected, found)));
}

template <class F>
F& innermost(std::vector<TarvWriter::Frame>& frames) {
  F* frame = frames.empty() ? nullptr : std::get_if<F>(&frames.back());
  if (frame == nullptr) {
    throwWrongFrameKind(frameKindName<F>(), frames);
  }
  return *frame;
}

// The condition of an `if` or `while`: the statement's text without one trailing ";".
std::string conditionText(const Expression& condition) {
  std::string text = condition.code();
  if (!text.empty() && text.back() == ';') {
    text.pop_back();
  }
  return text;
}

// Moves the lines of a closed frame into the block.
void append(TarvWriter::Lines& block, TarvWriter::Lines& lines) {
  block.insert(block.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

}  // namespace

void checkInstrumentConstants(const InstrumentConstants& constants) {
  if (constants.maxNumSamplesPlayZero <= constants.minNumSamples) {
    throwWithLocation(VXIOException(fmt::format(
        "The longest playZero ({} samples) must exceed the shortest play ({} samples) of the instrument.",
        constants.maxNumSamplesPlayZero, constants.minNumSamples)));
  }
}

TarvWriter::Lines& TarvWriter::peek() {
  if (frames_.empty()) {
    return instructions_;
  }
  return std::visit(
      [](auto& frame) -> Lines& {
        using F = std::decay_t<decltype(frame)>;
        if constexpr (std::is_same_v<F, Conditional>) {
          return frame.elseBody ? *frame.elseBody : frame.thenBody;
        } else {
          return frame.body;
        }
      },
      frames_.back());
}

template <class F>
F TarvWriter::popFrame() {
  F frame = std::move(innermost<F>(frames_));
  frames_.pop_back();
  return frame;
}

TarvWriter::Procedure& TarvWriter::peekProcedure() {
  return innermost<Procedure>(frames_);
}

TarvWriter::Loop& TarvWriter::peekLoop() {
  return innermost<Loop>(frames_);
}

TarvWriter::Conditional& TarvWriter::peekConditional() {
  return innermost<Conditional>(frames_);
}

void TarvWriter::addDefinition(const Expression& expression) {
  definitions_.push_back(expression.code());
}

void TarvWriter::addInstruction(const Expression& expression) {
  peek().push_back(expression.code());
}

void TarvWriter::beginProcedure(std::string_view name) {
  frames_.emplace_back(Procedure{std::string(name), {}});
}

void TarvWriter::endProcedure() {
  Procedure procedure = popFrame<Procedure>();
  definitions_.push_back(fmt::format("void {}()", procedure.name));
  definitions_.emplace_back("{");
  append(definitions_, procedure.body);
  definitions_.emplace_back("}");
}

void TarvWriter::beginRepeatLoop(std::variant<uint32_t, std::string_view> count) {
  Loop loop;
  loop.header = std::visit([](const auto& value) { return fmt::format("repeat({})", value); }, count);
  frames_.emplace_back(std::move(loop));
}

void TarvWriter::beginWhileLoop(const Expression& condition) {
  Loop loop;
  loop.header = fmt::format("while({})", conditionText(condition));
  frames_.emplace_back(std::move(loop));
}

void TarvWriter::endLoop() {
  Loop loop = popFrame<Loop>();
  Lines& block = peek();
  append(block, loop.preamble);
  block.push_back(std::move(loop.header));
  block.emplace_back("{");
  append(block, loop.body);
  append(block, loop.increments);
  block.emplace_back("}");
}

void TarvWriter::addLoopInitializer(std::string_view variable, int32_t value) {
  peekLoop().preamble.push_back(fmt::format("{} = {};", variable, value));
}

void TarvWriter::addLoopIncrement(std::string_view variable) {
  peekLoop().increments.push_back(fmt::format("++{};", variable));
}

void TarvWriter::addLoopPreamble(const Expression& expression) {
  peekLoop().preamble.push_back(expression.code());
}

void TarvWriter::beginIf(const Expression& condition) {
  Conditional conditional;
  conditional.header = fmt::format("if({})", conditionText(condition));
  frames_.emplace_back(std::move(conditional));
}

void TarvWriter::beginElse() {
  peekConditional().elseBody.emplace();
}

void TarvWriter::endIf() {
  Conditional conditional = popFrame<Conditional>();
  Lines& block = peek();
  block.push_back(std::move(conditional.header));
  block.emplace_back("{");
  append(block, conditional.thenBody);
  block.emplace_back("}");
  if (conditional.elseBody) {
    block.emplace_back("else");
    block.emplace_back("{");
    append(block, *conditional.elseBody);
    block.emplace_back("}");
  }
}

std::string TarvWriter::code() const {
  // The definitions, a line break, the instructions, a line break; the text is sized once, since a program
  // of many blocks runs to megabytes.
  size_t size = 2;
  for (const Lines* lines : {&definitions_, &instructions_}) {
    for (const std::string& line : *lines) size += line.size() + 1;
  }
  std::string text;
  text.reserve(size);
  for (const Lines* lines : {&definitions_, &instructions_}) {
    for (size_t k = 0; k < lines->size(); ++k) {
      if (k != 0) text.push_back('\n');
      text.append((*lines)[k]);
    }
    text.push_back('\n');
  }
  return text;
}

}  // namespace oxmira::timelinelib::tarv
