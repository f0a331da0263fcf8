/*
 * Writes intermediate commands and variable durations as Tarv statements. The shared state is in
 * the Writer: the running variable number, the open frames, and the separate places for
 * definitions, loop initialisers, body instructions and increments. A command is sorted first by
 * its kind and then, where it has a value, by whether that is fixed or stepped; a stepped one also
 * ties a counter to the loop around it. Sample counts and the oscillators of a phase reset are
 * range-checked before anything is written from them.
 */
#include "timeline/timeline/timeline2/tarv/command_writer.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/tarv/expressions/statements.h"

namespace oxmira::timelinelib::tarv {

namespace {

using Op = BinaryExpression::Operation;

// The width of the mask built in oscillatorMask, one bit per oscillator, so 31 is the highest
// index.
constexpr uint32_t kOscillators = 32;

// A sample count as a Tarv integer constant.
int32_t tarvInteger(uint64_t samples, const char* what) {
  // Compared in 64 bits, before the cast could change the value: 2147483647 passes and 2147483648
  // throws.
  if (samples > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    throwWithLocation(VXIOException(fmt::format(
        "The {} of {} samples exceeds 2147483647, the largest integer of a Tarv program.", what, samples)));
  }
  return static_cast<int32_t>(samples);
}

std::string counterName(Writer& writer) {
  return fmt::format("i{}", writer.nextVariableIndex());
}

// Defines a loop counter, reset to 0 ahead of the innermost loop.
std::string addLoopCounter(Writer& writer) {
  // The increment is left to the caller, who adds it once the statements that read the counter are
  // written.
  const std::string counter = counterName(writer);
  writer.addDefinition(IntegerDefinition().setVariable(counter).setValue(0));
  // Without this reset, an inner loop of 3 repetitions would start its second pass with the
  // counter at 3, and the start value would not be set again.
  writer.addLoopInitializer(counter, 0);
  return counter;
}

// The configuration holds start and step and stands ahead of the loop, while the body passes just
// the counter. With a start of 1000 and a step of 100, the third repetition has the counter at 2
// and so the frequency 1200.
void writeFrequencySweep(Writer& writer, uint32_t oscillator, const ir::IncrementalDouble& value) {
  const std::string counter = counterName(writer);
  writer.addDefinition(IntegerDefinition().setVariable(counter).setValue(0));
  writer.addLoopPreamble(
      ConfigFreqSweepExpression().setOscillatorIndex(oscillator).setStartFrequency(value.start).setStepSize(
          value.step));
  writer.addLoopInitializer(counter, 0);
  writer.addInstruction(SetFreqSweepStepExpression().setOscillatorIndex(oscillator).setVariable(counter));
  writer.addLoopIncrement(counter);
}

// Oscillators 0 and 3 give 1 | 8 = 9. A duplicate sets the same bit again and changes nothing, and
// an empty list gives 0.
uint32_t oscillatorMask(const std::vector<uint32_t>& oscillators) {
  uint32_t mask = 0;
  for (const uint32_t oscillator : oscillators) {
    // Has to precede the shift, which is undefined for a 32-bit value from 32 on.
    if (oscillator >= kOscillators) {
      throwWithLocation(VXIOException(
          fmt::format("Unexpected oscillator index: {}, only {} are supported.", oscillator, kOscillators)));
    }
    mask |= uint32_t{1} << oscillator;
  }
  return mask;
}

// Writes `fixed(value)` for a fixed value, `stepped(start, step)` for a stepped one.
template <class Fixed, class Stepped>
void writeValue(const ir::DoubleValue& value, Fixed&& fixed, Stepped&& stepped) {
  std::visit(
      [&](const auto& held) {
        // A stepped value is handed over whole, since its callback needs both start and step; the
        // other kind is unwrapped to its number.
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, ir::IncrementalDouble>) {
          stepped(held);
        } else {
          fixed(held.value());
        }
      },
      value);
}

}  // namespace

// With a start of 0.1 and a step of 0.2, the repetitions set 0.1, then add 0.2 twice, which gives
// 0.3 and 0.5. `first` must therefore set an absolute value and `increment` a relative one.
void addIncrementalSweep(Writer& writer, const Expression& first, const Expression& increment) {
  const std::string counter = addLoopCounter(writer);
  writer.beginIf(BinaryExpression().setLhs(counter).setOperation(Op::equal).setRhs("0"));
  writer.addInstruction(first);
  writer.beginElse();
  writer.addInstruction(increment);
  writer.endIf();
  writer.addLoopIncrement(counter);
}

void write(Writer& writer, const ir::Command::Params& command) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ir::ResetOscPhase>) {
          writer.addInstruction(ResetOscPhaseExpression().setMask(oscillatorMask(kind.oscillators)));
        } else if constexpr (std::is_same_v<Kind, ir::SetOscillatorFrequency>) {
          writeValue(
              kind.value,
              [&](double value) {
                writer.addInstruction(
                    SetOscillatorFrequencyExpression().setOscillatorIndex(kind.oscillator).setFrequency(value));
              },
              [&](const ir::IncrementalDouble& value) { writeFrequencySweep(writer, kind.oscillator, value); });
        } else if constexpr (std::is_same_v<Kind, ir::SetWaveGain>) {
          writeValue(
              kind.value, [&](double value) { writer.addInstruction(SetWaveGainExpression().setGain(value)); },
              [&](const ir::IncrementalDouble& value) {
                addIncrementalSweep(writer, SetWaveGainExpression().setGain(value.start),
                                    IncrementWaveGainExpression().setStepSize(value.step));
              });
        } else {
          // Ties the last branch to the one kind left, so a new command kind stops the build until
          // it has a branch.
          static_assert(std::is_same_v<Kind, ir::SetSinePhase>, "every command kind is written");
          writeValue(
              kind.value,
              [&](double value) {
                writer.addInstruction(SetSinePhaseExpression().setSineGenIndex(kind.sineGenerator).setPhase(value));
              },
              [&](const ir::IncrementalDouble& value) {
                addIncrementalSweep(writer,
                                    SetSinePhaseExpression().setSineGenIndex(kind.sineGenerator).setPhase(value.start),
                                    IncrementSinePhaseExpression().setSineGenIndex(kind.sineGenerator).setStepSize(
                                        value.step));
              });
        }
      },
      command.command);
}

void write(Writer& writer, const ir::VariableDuration& duration, const InstrumentConstants& constants) {
  // All checks and conversions come before the first call on the writer, so a refused duration
  // leaves no half-written procedure behind.
  if (!duration.params) {
    throwWithLocation(VXIOException("A variable duration of the sequence has no parameters."));
  }
  checkInstrumentConstants(constants);
  const int32_t start = tarvInteger(duration.params->start.value(), "start of a variable duration");
  const int32_t step = tarvInteger(duration.params->step.value(), "step of a variable duration");
  const int32_t longest = tarvInteger(constants.maxNumSamplesPlayZero, "longest playZero");
  // Taking off the shortest play keeps the remainder playable. With a longest play of 1000 and a
  // shortest of 32, a chunk is 968, and a duration of 1001 leaves 33 and not 1.
  const int32_t chunk = longest - static_cast<int32_t>(constants.minNumSamples);

  // Drawn once and used in all three names, so the variables and their procedure belong together
  // by number.
  const uint32_t number = writer.nextVariableIndex();
  const std::string delay = fmt::format("delay{}", number);
  const std::string count = fmt::format("loop_count_delay{}", number);
  const std::string procedure = fmt::format("variable_delay{}", number);
  // These two are definitions outside the procedure because they must keep their values from one
  // call to the next.
  writer.addDefinition(IntegerDefinition().setVariable(delay).setValue(start));
  writer.addDefinition(IntegerDefinition().setVariable(count).setValue(0));
  writer.beginProcedure(procedure);
  writer.addInstruction(IntegerDefinition().setVariable("MAX_PZ").setValue(longest).makeConstant());
  writer.addInstruction(IntegerDefinition().setVariable("LOOP_PZ").setValue(chunk).makeConstant());
  writer.addInstruction(IntegerDefinition().setVariable("incr").setValue(step).makeConstant());
  // Strictly greater, so a duration of exactly the longest play is played in one piece.
  writer.beginWhileLoop(BinaryExpression().setLhs(delay).setOperation(Op::greater).setRhs("MAX_PZ"));
  writer.addInstruction(BinaryExpression().setLhs(delay).setOperation(Op::subtractAssign).setRhs("LOOP_PZ"));
  // The innermost open loop is the while loop here, so the count rises by one for each chunk taken
  // off.
  writer.addLoopIncrement(count);
  writer.endLoop();
  writer.addInstruction(PlayZero().setNumberSamples(delay));
  writer.beginRepeatLoop(std::string_view(count));
  writer.addInstruction(PlayZero().setNumberSamples(std::string("LOOP_PZ")));
  writer.endLoop();
  // The remainder and count stay reduced between calls. With a chunk of 968, a duration of 2500
  // becomes 564 and 2 chunks; a step of 600 makes 1164, which the next call cuts to 196 and 3
  // chunks, together 3100.
  writer.addInstruction(BinaryExpression().setLhs(delay).setOperation(Op::addAssign).setRhs("incr"));
  writer.endProcedure();
  // Asked after the procedure is closed, so the initialisers go to the loop around the call and
  // not to a frame of the procedure.
  if (writer.hasOpenFrame()) {
    writer.addLoopInitializer(delay, start);
    writer.addLoopInitializer(count, 0);
  }
  writer.addInstruction(ProcedureCall().setName(procedure));
}

}  // namespace oxmira::timelinelib::tarv
