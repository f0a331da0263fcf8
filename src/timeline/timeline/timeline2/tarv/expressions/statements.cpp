/*
 * Renders each statement from the operands its expression holds. Every code() reads only its own
 * object and returns a new string, so rendering twice gives the same text. Operands are inserted
 * without a check; only the operator of a binary expression is validated.
 */
#include "timeline/timeline/timeline2/tarv/expressions/statements.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "errors/exception.h"

namespace oxmira::timelinelib::tarv {

namespace {

// Indexed by the value of BinaryExpression::Operation, so the order must follow the enumerators:
// addAssign is 10, and entry 10 is "+=". Reordering one side alone would silently render wrong
// operators.
constexpr std::array<std::string_view, 14> kOperatorSymbols = {"==", "!=", "<", ">",  "<=", ">=", "+",
                                                               "-",  "*",  "/", "+=", "-=", "*=", "/="};

}  // namespace

std::string BinaryExpression::code() const {
  const auto index = static_cast<uint32_t>(operation_);
  // operator[] does not check its index, so a value cast from outside the enum must stop here. The
  // index is unsigned, so one bound is enough: 13 renders "/=", 14 throws.
  if (index >= kOperatorSymbols.size()) {
    throwWithLocation(VXIOException(fmt::format("Unknown operation: {}.", index)));
  }
  return fmt::format("{} {} {};", lhs(), kOperatorSymbols[index], rhs());
}

std::string ProcedureCall::code() const {
  return fmt::format("{}({});", name(), fmt::join(arguments_, ", "));
}

std::string MeasurementTrigger::code() const {
  return fmt::format("setInternalTrigger({});", static_cast<int32_t>(mask()));
}

std::string SetOscillatorFrequencyExpression::code() const {
  return fmt::format("setOscFreq({}, {});", oscillatorIndex(), frequency());
}

std::string ConfigFreqSweepExpression::code() const {
  return fmt::format("configFreqSweep({}, {}, {});", oscillatorIndex(), startFrequency(), stepSize());
}

std::string SetFreqSweepStepExpression::code() const {
  return fmt::format("setSweepStep({}, {});", oscillatorIndex(), variable());
}

std::string SetWaveGainExpression::code() const {
  return fmt::format("setWaveGain({});", gain());
}

std::string IncrementWaveGainExpression::code() const {
  return fmt::format("incrementWaveGain({});", stepSize());
}

std::string ResetOscPhaseExpression::code() const {
  // Resetting oscillators 0 and 2 takes mask 1 + 4 and renders "resetOscPhase(5);".
  return fmt::format("resetOscPhase({});", mask());
}

std::string SetSinePhaseExpression::code() const {
  return fmt::format("setSinePhase({}, {});", sineGenIndex(), phase());
}

std::string IncrementSinePhaseExpression::code() const {
  return fmt::format("incrementSinePhase({}, {});", sineGenIndex(), stepSize());
}

std::string PlayZero::code() const {
  // One generic lambda formats either alternative. A new PlayZero holds the sample count, zero,
  // not an empty name.
  return std::visit([](const auto& count) { return fmt::format("playZero({});", count); }, numSamples_);
}

std::string PlayWave::code() const {
  return fmt::format("playWave({}, {});", realWaveform(), complexWaveform());
}

std::string WaitOnGrid::code() const {
  return "waitOnGrid();";
}

std::string AssignWaveIndex::code() const {
  return fmt::format("assignWaveIndex({}, {}, {});", realWaveform(), complexWaveform(), index());
}

std::string IntegerDefinition::code() const {
  return fmt::format("{} {} = {};", mutable_ ? "var" : "const", variable(), value());
}

}  // namespace oxmira::timelinelib::tarv
