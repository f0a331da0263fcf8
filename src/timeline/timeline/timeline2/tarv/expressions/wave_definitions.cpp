/*
 * Renders the definitions of named waves. Most code() methods pass their generator's name and
 * operands, in call order, to one variadic helper that joins them; shapes with the same operand
 * list go through a small template first, so that their order is written once. The sum of two
 * waves is the exception, being an infix expression and not a call. Nothing is range-checked on
 * the way, and rendering leaves the definition unchanged.
 */
#include "timeline/timeline/timeline2/tarv/expressions/wave_definitions.h"

#include <fmt/format.h>

#include <string_view>

namespace oxmira::timelinelib::tarv {

namespace {

// "wave <variable> = <generator>(<operands joined by ", ">);"
template <class... Operands>
std::string waveDefinitionCode(const std::string& variable, std::string_view generator, const Operands&... operands) {
  // The operands keep the order they are passed in, which is their only link to the generator's
  // parameters: "w", "rect", 32 and 0.5 give "wave w = rect(32, 0.5);".
  std::string code = fmt::format("wave {} = {}(", variable, generator);
  // Empty for the first operand and ", " from then on. The fold over the comma operator runs left
  // to right, so each operand is appended before the separator changes.
  std::string_view separator;
  ((code += fmt::format("{}{}", separator, operands), separator = ", "), ...);
  return code + ");";
}

// A template because the operand mixins are instantiated per definition class: rect and hann share
// no base class that has numSamples() or amplitude().
template <class Definition>
std::string amplitudeShapeCode(const Definition& definition, std::string_view generator) {
  return waveDefinitionCode(definition.variable(), generator, definition.numSamples(), definition.amplitude());
}

template <class Definition>
std::string peakShapeCode(const Definition& definition, std::string_view generator) {
  // Position and width are both doubles, so swapping them would still compile and only change the
  // rendered wave.
  return waveDefinitionCode(definition.variable(), generator, definition.numSamples(), definition.amplitude(),
                            definition.position(), definition.width());
}

template <class Definition>
std::string periodicShapeCode(const Definition& definition, std::string_view generator) {
  // The phase offset comes before the number of periods; both are doubles, so the compiler would
  // not notice an exchange.
  return waveDefinitionCode(definition.variable(), generator, definition.numSamples(), definition.amplitude(),
                            definition.phaseOffset(), definition.numPeriods());
}

}  // namespace

std::string WaveformZerosDefinition::code() const {
  return waveDefinitionCode(variable(), "zeros", numSamples());
}

std::string WaveformOnesDefinition::code() const {
  return waveDefinitionCode(variable(), "ones", numSamples());
}

std::string WaveformRectDefinition::code() const {
  return amplitudeShapeCode(*this, "rect");
}

std::string WaveformHammingDefinition::code() const {
  return amplitudeShapeCode(*this, "hamming");
}

std::string WaveformHannDefinition::code() const {
  return amplitudeShapeCode(*this, "hann");
}

std::string WaveformRandomUniformDefinition::code() const {
  return amplitudeShapeCode(*this, "randomUniform");
}

std::string WaveformGaussDefinition::code() const {
  return peakShapeCode(*this, "gauss");
}

std::string WaveformDragDefinition::code() const {
  return peakShapeCode(*this, "drag");
}

std::string WaveformSincDefinition::code() const {
  return peakShapeCode(*this, "sinc");
}

std::string WaveformRrcDefinition::code() const {
  return peakShapeCode(*this, "rrc");
}

std::string WaveformSineDefinition::code() const {
  return periodicShapeCode(*this, "sine");
}

std::string WaveformCosineDefinition::code() const {
  return periodicShapeCode(*this, "cosine");
}

std::string WaveformSawtoothDefinition::code() const {
  return periodicShapeCode(*this, "sawtooth");
}

std::string WaveformTriangleDefinition::code() const {
  return periodicShapeCode(*this, "triangle");
}

std::string WaveformRampDefinition::code() const {
  // The start level stands where the other shapes have their amplitude.
  return waveDefinitionCode(variable(), "ramp", numSamples(), startLevel(), stopLevel());
}

std::string WaveformBlackmanDefinition::code() const {
  return waveDefinitionCode(variable(), "blackman", numSamples(), amplitude(), alpha());
}

std::string WaveformRandomGaussDefinition::code() const {
  return waveDefinitionCode(variable(), "randomGauss", numSamples(), amplitude(), mean(), stddev());
}

std::string WaveformChirpDefinition::code() const {
  return waveDefinitionCode(variable(), "chirp", numSamples(), amplitude(), startFrequency(), stopFrequency(),
                            phase());
}

std::string WaveformSliceDefinition::code() const {
  // Both ends are included, so from 0 to 15 cuts 16 samples; the length is to - from + 1.
  return waveDefinitionCode(variable(), "cut", source(), from(), to());
}

std::string WaveformPlaceholderDefinition::code() const {
  // Compares the whole value and does not test single bits: 5 has bit 0 set but takes the default
  // and renders no marker argument.
  switch (markerBits()) {
    case 1:
      return waveDefinitionCode(variable(), "placeholder", numSamples(), "true");
    case 2:
      // Marker arguments are positional, so the second marker alone needs an explicit "false" for
      // the first.
      return waveDefinitionCode(variable(), "placeholder", numSamples(), "false", "true");
    case 3:
      return waveDefinitionCode(variable(), "placeholder", numSamples(), "true", "true");
    default:
      return waveDefinitionCode(variable(), "placeholder", numSamples());
  }
}

std::string WaveformMarkerDefinition::code() const {
  return waveDefinitionCode(variable(), "marker", numSamples(), bit());
}

std::string WaveformAddDefinition::code() const {
  return fmt::format("wave {} = {} + {};", variable(), lhs(), rhs());
}

}  // namespace oxmira::timelinelib::tarv
