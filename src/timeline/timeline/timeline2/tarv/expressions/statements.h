#pragma once
// The Tarv statements of a generated program (expression.h): plays, waits, node-setting calls, assignments,
// conditions and integer definitions. Each comment shows the text the statement renders.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/tarv/expressions/expression.h"

namespace oxmira::timelinelib::tarv {

// "<lhs> <operator> <rhs>;": an assignment (i += 1;), or, once the writer drops the ";", the condition of an
// `if` or `while`.
class BinaryExpression final : public ExpressionOf<BinaryExpression, LhsOperand, RhsOperand> {
 public:
  enum class Operation : uint32_t {
    equal = 0,             // ==
    notEqual = 1,          // !=
    less = 2,              // <
    greater = 3,           // >
    lessOrEqual = 4,       // <=
    greaterOrEqual = 5,    // >=
    plus = 6,              // +
    minus = 7,             // -
    times = 8,             // *
    divide = 9,            // /
    addAssign = 10,        // +=
    subtractAssign = 11,   // -=
    multiplyAssign = 12,   // *=
    divideAssign = 13,     // /=
  };

  BinaryExpression& setOperation(Operation operation) {
    operation_ = operation;
    return *this;
  }
  Operation operation() const noexcept { return operation_; }
  // VXIOException "Unknown operation: <n>." for a value outside the fourteen.
  std::string code() const override;

 private:
  Operation operation_ = Operation::equal;
};

// "<name>(<arguments joined by ", ">);"
class ProcedureCall final : public ExpressionOf<ProcedureCall, NameOperand> {
 public:
  ProcedureCall& addArgument(std::string argument) {
    arguments_.push_back(std::move(argument));
    return *this;
  }
  const std::vector<std::string>& arguments() const noexcept { return arguments_; }
  std::string code() const override;

 private:
  std::vector<std::string> arguments_;
};

// "setInternalTrigger(<mask>);"
class MeasurementTrigger final : public ExpressionOf<MeasurementTrigger, TriggerMaskOperand> {
 public:
  std::string code() const override;
};

// "setOscFreq(<oscillator>, <frequency>);"
class SetOscillatorFrequencyExpression final
    : public ExpressionOf<SetOscillatorFrequencyExpression, OscillatorIndexOperand, FrequencyOperand> {
 public:
  std::string code() const override;
};

// "configFreqSweep(<oscillator>, <start frequency>, <step size>);"
class ConfigFreqSweepExpression final
    : public ExpressionOf<ConfigFreqSweepExpression, OscillatorIndexOperand, StartFrequencyOperand, StepSizeOperand> {
 public:
  std::string code() const override;
};

// "setSweepStep(<oscillator>, <variable>);"
class SetFreqSweepStepExpression final
    : public ExpressionOf<SetFreqSweepStepExpression, OscillatorIndexOperand, VariableOperand> {
 public:
  std::string code() const override;
};

// "setWaveGain(<gain>);"
class SetWaveGainExpression final : public ExpressionOf<SetWaveGainExpression, GainOperand> {
 public:
  std::string code() const override;
};

// "incrementWaveGain(<step size>);"
class IncrementWaveGainExpression final : public ExpressionOf<IncrementWaveGainExpression, StepSizeOperand> {
 public:
  std::string code() const override;
};

// "resetOscPhase(<mask>);", bit i for oscillator i.
class ResetOscPhaseExpression final : public ExpressionOf<ResetOscPhaseExpression, OscillatorMaskOperand> {
 public:
  std::string code() const override;
};

// "setSinePhase(<sine generator>, <phase>);"
class SetSinePhaseExpression final
    : public ExpressionOf<SetSinePhaseExpression, SineGenIndexOperand, PhaseOperand> {
 public:
  std::string code() const override;
};

// "incrementSinePhase(<sine generator>, <step size>);"
class IncrementSinePhaseExpression final
    : public ExpressionOf<IncrementSinePhaseExpression, SineGenIndexOperand, StepSizeOperand> {
 public:
  std::string code() const override;
};

// "playZero(<count or variable>);": either a sample count or the name of a variable that holds one.
class PlayZero final : public CloneableExpression<PlayZero> {
 public:
  using NumSamples = std::variant<Samples, std::string>;

  PlayZero& setNumberSamples(Samples count) {
    numSamples_ = count;
    return *this;
  }
  PlayZero& setNumberSamples(std::string variable) {
    numSamples_ = std::move(variable);
    return *this;
  }
  const NumSamples& numSamples() const noexcept { return numSamples_; }
  std::string code() const override;

 private:
  NumSamples numSamples_;
};

// "playWave(<real>, <complex>);"
class PlayWave final : public ExpressionOf<PlayWave, RealWaveformOperand, ComplexWaveformOperand> {
 public:
  std::string code() const override;
};

// "waitOnGrid();"
class WaitOnGrid final : public CloneableExpression<WaitOnGrid> {
 public:
  std::string code() const override;
};

// "assignWaveIndex(<real>, <complex>, <index>);"
class AssignWaveIndex final
    : public ExpressionOf<AssignWaveIndex, RealWaveformOperand, ComplexWaveformOperand, WaveIndexOperand> {
 public:
  std::string code() const override;
};

// "var <variable> = <value>;", or "const ..." once made constant.
class IntegerDefinition final : public ExpressionOf<IntegerDefinition, VariableOperand, IntegerValueOperand> {
 public:
  IntegerDefinition& makeConstant() {
    mutable_ = false;
    return *this;
  }
  bool isMutable() const noexcept { return mutable_; }
  std::string code() const override;

 private:
  bool mutable_ = true;
};

}  // namespace oxmira::timelinelib::tarv
