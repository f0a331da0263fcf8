#pragma once
// Definitions of named Tarv waves (expression.h): "wave <variable> = <generator>(<operands>);". The shape
// definitions keep the operand order of the Tarv generator they call: the length in samples, the amplitude
// (or start level), then the position or phase-like operand, then width, number of periods, standard
// deviation or stop frequency, and the chirp's phase last.

#include <string>

#include "timeline/timeline/timeline2/tarv/expressions/expression.h"

namespace oxmira::timelinelib::tarv {

// "wave <variable> = zeros(<samples>);"
class WaveformZerosDefinition final
    : public ExpressionOf<WaveformZerosDefinition, VariableOperand, NumSamplesOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = ones(<samples>);"
class WaveformOnesDefinition final : public ExpressionOf<WaveformOnesDefinition, VariableOperand, NumSamplesOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = <rect|hamming|hann|randomUniform>(<samples>, <amplitude>);"
template <class Derived>
using AmplitudeShapeDefinition = ExpressionOf<Derived, VariableOperand, NumSamplesOperand, AmplitudeOperand>;

class WaveformRectDefinition final : public AmplitudeShapeDefinition<WaveformRectDefinition> {
 public:
  std::string code() const override;
};
class WaveformHammingDefinition final : public AmplitudeShapeDefinition<WaveformHammingDefinition> {
 public:
  std::string code() const override;
};
class WaveformHannDefinition final : public AmplitudeShapeDefinition<WaveformHannDefinition> {
 public:
  std::string code() const override;
};
class WaveformRandomUniformDefinition final : public AmplitudeShapeDefinition<WaveformRandomUniformDefinition> {
 public:
  std::string code() const override;
};

// "wave <variable> = <gauss|drag|sinc|rrc>(<samples>, <amplitude>, <position>, <width>);", position and width
// in samples.
template <class Derived>
using PeakShapeDefinition =
    ExpressionOf<Derived, VariableOperand, NumSamplesOperand, AmplitudeOperand, PositionOperand, WidthOperand>;

class WaveformGaussDefinition final : public PeakShapeDefinition<WaveformGaussDefinition> {
 public:
  std::string code() const override;
};
class WaveformDragDefinition final : public PeakShapeDefinition<WaveformDragDefinition> {
 public:
  std::string code() const override;
};
class WaveformSincDefinition final : public PeakShapeDefinition<WaveformSincDefinition> {
 public:
  std::string code() const override;
};
class WaveformRrcDefinition final : public PeakShapeDefinition<WaveformRrcDefinition> {
 public:
  std::string code() const override;
};

// "wave <variable> = <sine|cosine|sawtooth|triangle>(<samples>, <amplitude>, <phase offset>, <periods>);"
template <class Derived>
using PeriodicShapeDefinition = ExpressionOf<Derived, VariableOperand, NumSamplesOperand, AmplitudeOperand,
                                             PhaseOffsetOperand, NumPeriodsOperand>;

class WaveformSineDefinition final : public PeriodicShapeDefinition<WaveformSineDefinition> {
 public:
  std::string code() const override;
};
class WaveformCosineDefinition final : public PeriodicShapeDefinition<WaveformCosineDefinition> {
 public:
  std::string code() const override;
};
class WaveformSawtoothDefinition final : public PeriodicShapeDefinition<WaveformSawtoothDefinition> {
 public:
  std::string code() const override;
};
class WaveformTriangleDefinition final : public PeriodicShapeDefinition<WaveformTriangleDefinition> {
 public:
  std::string code() const override;
};

// "wave <variable> = ramp(<samples>, <start level>, <stop level>);"
class WaveformRampDefinition final
    : public ExpressionOf<WaveformRampDefinition, VariableOperand, NumSamplesOperand, StartLevelOperand,
                          StopLevelOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = blackman(<samples>, <amplitude>, <alpha>);"
class WaveformBlackmanDefinition final
    : public ExpressionOf<WaveformBlackmanDefinition, VariableOperand, NumSamplesOperand, AmplitudeOperand,
                          AlphaOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = randomGauss(<samples>, <amplitude>, <mean>, <standard deviation>);"
class WaveformRandomGaussDefinition final
    : public ExpressionOf<WaveformRandomGaussDefinition, VariableOperand, NumSamplesOperand, AmplitudeOperand,
                          MeanOperand, StddevOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = chirp(<samples>, <amplitude>, <start frequency>, <stop frequency>, <phase>);"
class WaveformChirpDefinition final
    : public ExpressionOf<WaveformChirpDefinition, VariableOperand, NumSamplesOperand, AmplitudeOperand,
                          StartFrequencyOperand, StopFrequencyOperand, PhaseOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = cut(<source>, <from>, <to>);": samples from to to of the source, both included.
class WaveformSliceDefinition final
    : public ExpressionOf<WaveformSliceDefinition, VariableOperand, SourceOperand, FromOperand, ToOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = placeholder(<samples>);" for a wave whose samples are uploaded beside the program; marker
// bit 0 adds the first marker (", true"), bit 1 the second (", false, true"), both ", true, true". Other
// values count as none.
class WaveformPlaceholderDefinition final
    : public ExpressionOf<WaveformPlaceholderDefinition, VariableOperand, NumSamplesOperand, MarkerBitsOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = marker(<samples>, <bit>);"
class WaveformMarkerDefinition final
    : public ExpressionOf<WaveformMarkerDefinition, VariableOperand, NumSamplesOperand, BitOperand> {
 public:
  std::string code() const override;
};

// "wave <variable> = <lhs> + <rhs>;"
class WaveformAddDefinition final
    : public ExpressionOf<WaveformAddDefinition, VariableOperand, LhsOperand, RhsOperand> {
 public:
  std::string code() const override;
};

}  // namespace oxmira::timelinelib::tarv
