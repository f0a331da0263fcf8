#pragma once
// The statements of a generated Tarv program as small values. Program generation never assembles Tarv text by
// hand: it builds an expression, fills its operands through setters that chain, and hands it to the writer
// (tarv_writer.h), which asks it for its text. An expression renders one statement or definition, ending with
// ";", without indentation or line break.
//
//   writer.addInstruction(SetOscillatorFrequencyExpression().setOscillatorIndex(1).setFrequency(1e6));
//   // setOscFreq(1, 1000000);
//
// Numbers print as fmt's defaults: integers and sample counts in decimal, doubles in the shortest form that
// reads back as the same double (1.0 as 1). Strings are inserted as they are, unchecked: an empty name or a
// zero length is left to the sequencer compiler to report. Expressions own their values and copy deeply.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/trigger_sink.h"
#include "utils/typed_value.h"

namespace oxmira::timelinelib::tarv {

using ir::Samples;

class Expression {
 public:
  virtual ~Expression() = default;
  // An independent deep copy.
  virtual std::unique_ptr<Expression> clone() const = 0;
  // The statement's text; does not change the expression.
  virtual std::string code() const = 0;
};

// Implements `clone` for a concrete expression by copying it.
template <class Derived>
class CloneableExpression : public Expression {
 public:
  std::unique_ptr<Expression> clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// The operands of expressions, one mixin per operand: a setter that returns the expression, so that calls
// chain, and an accessor of the operand's name. A new expression holds empty strings and zeros.
#define OXMIRA_TARV_OPERAND(Mixin, setter, accessor, Type)                  \
  template <class Derived>                                                  \
  class Mixin {                                                             \
   public:                                                                  \
    Derived& setter(Type value) {                                           \
      accessor##_ = std::move(value);                                       \
      return static_cast<Derived&>(*this);                                  \
    }                                                                       \
    const Type& accessor() const noexcept { return accessor##_; }           \
                                                                            \
   private:                                                                 \
    Type accessor##_{};                                                     \
  }

OXMIRA_TARV_OPERAND(VariableOperand, setVariable, variable, std::string);
OXMIRA_TARV_OPERAND(NumSamplesOperand, setNumberSamples, numSamples, Samples);
OXMIRA_TARV_OPERAND(AmplitudeOperand, setAmplitude, amplitude, double);
OXMIRA_TARV_OPERAND(PositionOperand, setPosition, position, double);
OXMIRA_TARV_OPERAND(WidthOperand, setWidth, width, double);
OXMIRA_TARV_OPERAND(PhaseOffsetOperand, setPhaseOffset, phaseOffset, double);
OXMIRA_TARV_OPERAND(NumPeriodsOperand, setNumPeriods, numPeriods, double);
OXMIRA_TARV_OPERAND(StartLevelOperand, setStartLevel, startLevel, double);
OXMIRA_TARV_OPERAND(StopLevelOperand, setStopLevel, stopLevel, double);
OXMIRA_TARV_OPERAND(AlphaOperand, setAlpha, alpha, double);
OXMIRA_TARV_OPERAND(MeanOperand, setMean, mean, double);
OXMIRA_TARV_OPERAND(StddevOperand, setStddev, stddev, double);
OXMIRA_TARV_OPERAND(StartFrequencyOperand, setStartFrequency, startFrequency, double);
OXMIRA_TARV_OPERAND(StopFrequencyOperand, setStopFrequency, stopFrequency, double);
OXMIRA_TARV_OPERAND(PhaseOperand, setPhase, phase, double);
OXMIRA_TARV_OPERAND(SourceOperand, setSource, source, std::string);
OXMIRA_TARV_OPERAND(FromOperand, setFrom, from, Samples);
OXMIRA_TARV_OPERAND(ToOperand, setTo, to, Samples);
OXMIRA_TARV_OPERAND(MarkerBitsOperand, setMarkerBits, markerBits, uint64_t);
OXMIRA_TARV_OPERAND(BitOperand, setBit, bit, uint64_t);
OXMIRA_TARV_OPERAND(LhsOperand, setLhs, lhs, std::string);
OXMIRA_TARV_OPERAND(RhsOperand, setRhs, rhs, std::string);
OXMIRA_TARV_OPERAND(OscillatorIndexOperand, setOscillatorIndex, oscillatorIndex, uint32_t);
OXMIRA_TARV_OPERAND(FrequencyOperand, setFrequency, frequency, double);
OXMIRA_TARV_OPERAND(StepSizeOperand, setStepSize, stepSize, double);
OXMIRA_TARV_OPERAND(GainOperand, setGain, gain, double);
OXMIRA_TARV_OPERAND(OscillatorMaskOperand, setMask, mask, uint32_t);
OXMIRA_TARV_OPERAND(TriggerMaskOperand, setMask, mask, TriggerSink);
OXMIRA_TARV_OPERAND(SineGenIndexOperand, setSineGenIndex, sineGenIndex, uint32_t);
OXMIRA_TARV_OPERAND(RealWaveformOperand, setRealWaveform, realWaveform, std::string);
OXMIRA_TARV_OPERAND(ComplexWaveformOperand, setComplexWaveform, complexWaveform, std::string);
OXMIRA_TARV_OPERAND(WaveIndexOperand, setIndex, index, uint32_t);
OXMIRA_TARV_OPERAND(NameOperand, setName, name, std::string);
OXMIRA_TARV_OPERAND(IntegerValueOperand, setValue, value, int32_t);

#undef OXMIRA_TARV_OPERAND

// A concrete expression made of its operands: `class X final : public ExpressionOf<X, VariableOperand, ...>`.
template <class Derived, template <class> class... Operands>
class ExpressionOf : public CloneableExpression<Derived>, public Operands<Derived>... {};

}  // namespace oxmira::timelinelib::tarv
