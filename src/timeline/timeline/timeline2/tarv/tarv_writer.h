#pragma once
// The writer through which every generated Tarv program is assembled. Program generation talks to the
// abstract `Writer`; `TarvWriter` keeps the program as lines: the definitions that head the program (waves,
// variables, constants and procedures, in the order added), the main program, and a stack of open frames
// (procedures, loops, conditionals) whose lines land in the enclosing block when the frame is closed.
//
//   TarvWriter writer;
//   writer.addInstruction(WaitOnGrid());
//   writer.beginRepeatLoop(4u);
//   writer.addInstruction(PlayZero().setNumberSamples(Samples(64)));
//   writer.endLoop();
//   writer.code();  // "\nwaitOnGrid();\nrepeat(4)\n{\nplayZero(64);\n}\n"
//
// No line is indented and no blank line inserted: each statement, header and brace is a line of its own. A
// loop's preamble (initialisers and set-up statements) stands just ahead of its header, its increments at the
// end of its body. Frame operations on a frame of another kind, or with no frame open, throw VXIOException
// and leave the frames as they were.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/tarv/expressions/expression.h"

namespace oxmira::timelinelib::tarv {

// The two instrument limits every step writer receives, in samples: the shortest play command and the
// longest single playZero.
struct InstrumentConstants {
  uint64_t minNumSamples = 0;
  uint64_t maxNumSamplesPlayZero = 0;
};

// VXIOException unless the longest playZero exceeds the shortest play: silences are cut into parts of the
// longest playZero, and a remainder borrows the shortest play from one of them.
void checkInstrumentConstants(const InstrumentConstants& constants);

class Writer {
 public:
  // Numbers for naming new variables and new waveforms; each counter starts at 0 and counts on its own.
  virtual uint32_t nextVariableIndex() = 0;
  virtual uint32_t nextWaveformIndex() = 0;
  // A line of the definitions that head the program, whatever frames are open.
  virtual void addDefinition(const Expression& expression) = 0;
  // A line of the current block: the innermost open frame's, or the main program's.
  virtual void addInstruction(const Expression& expression) = 0;
  // "void <name>()" with its body, placed among the definitions when it ends.
  virtual void beginProcedure(std::string_view name) = 0;
  virtual void endProcedure() = 0;
  // "repeat(<count>)" with a number or the text of a variable or expression.
  virtual void beginRepeatLoop(std::variant<uint32_t, std::string_view> count) = 0;
  // "while(<condition>)", one trailing ";" of the condition's text dropped.
  virtual void beginWhileLoop(const Expression& condition) = 0;
  virtual void endLoop() = 0;
  // "<variable> = <value>;" ahead of the innermost loop's header.
  virtual void addLoopInitializer(std::string_view variable, int32_t value) = 0;
  // "++<variable>;" at the end of the innermost loop's body.
  virtual void addLoopIncrement(std::string_view variable) = 0;
  // A statement ahead of the innermost loop's header, after the preamble already there.
  virtual void addLoopPreamble(const Expression& expression) = 0;
  // "if(<condition>)", one trailing ";" of the condition's text dropped; then an optional else branch.
  virtual void beginIf(const Expression& condition) = 0;
  virtual void beginElse() = 0;
  virtual void endIf() = 0;
  // The definitions, a newline, the main program, a newline; open frames add nothing.
  virtual std::string code() const = 0;
  // Whether any frame is open: statements written without one run once, at the top of the program.
  virtual bool hasOpenFrame() const = 0;

 protected:
  // Writers are used by reference only.
  ~Writer() = default;
};

class TarvWriter final : public Writer {
 public:
  using Lines = std::vector<std::string>;

  struct Procedure {
    std::string name;
    Lines body;
  };
  struct Loop {
    Lines preamble;
    Lines body;
    Lines increments;
    std::string header;
  };
  struct Conditional {
    Lines thenBody;
    std::optional<Lines> elseBody;
    std::string header;
  };
  using Frame = std::variant<Procedure, Loop, Conditional>;

  uint32_t nextVariableIndex() override { return variableCounter_++; }
  uint32_t nextWaveformIndex() override { return waveformCounter_++; }
  void addDefinition(const Expression& expression) override;
  void addInstruction(const Expression& expression) override;
  void beginProcedure(std::string_view name) override;
  void endProcedure() override;
  void beginRepeatLoop(std::variant<uint32_t, std::string_view> count) override;
  void beginWhileLoop(const Expression& condition) override;
  void endLoop() override;
  void addLoopInitializer(std::string_view variable, int32_t value) override;
  void addLoopIncrement(std::string_view variable) override;
  void addLoopPreamble(const Expression& expression) override;
  void beginIf(const Expression& condition) override;
  void beginElse() override;
  void endIf() override;
  std::string code() const override;
  bool hasOpenFrame() const override { return !frames_.empty(); }

  // The innermost frame as a frame of that kind; VXIOException when it is of another kind or none is open.
  Procedure& peekProcedure();
  Loop& peekLoop();
  Conditional& peekConditional();

  const Lines& definitions() const noexcept { return definitions_; }
  const Lines& instructions() const noexcept { return instructions_; }

 private:
  // Where instructions go now: the innermost frame's body (a conditional's else branch once begun), or the
  // main program.
  Lines& peek();
  // Takes the innermost frame, which must be of kind F.
  template <class F>
  F popFrame();

  uint32_t variableCounter_ = 0;
  uint32_t waveformCounter_ = 0;
  Lines definitions_;
  Lines instructions_;
  std::vector<Frame> frames_;
};

}  // namespace oxmira::timelinelib::tarv
