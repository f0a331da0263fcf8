#pragma once
// The waveform-generating functions of the Tarv language ("sine", "gauss", "join", ...), evaluated at compile
// time into waveforms of the front-end wave table. A call identical to an earlier one (same function, equal
// arguments) hands out the earlier waveform again, with its use count raised (its samples made again when
// the table gave them back), except for the functions whose every call must make a fresh waveform (random
// content, placeholders).
//
// Arguments are positional `Value`s: waveforms by name (string values), numbers otherwise; angles in radians,
// frequencies in cycles per sample, positions and lengths in samples. Each generator checks its arguments
// with the readers below before it makes any sample, and refuses with `WaveformGeneratorException` or, naming
// the argument at fault, `WaveformGeneratorValueException`. Warnings (deprecated names, amplitudes above 1.0,
// ...) go to the warning callback and never stop a call; a waveform warns once, when it is made, not when its
// samples given back are made again. The generators live in waveforms/: shapes
// (shape_generators.cpp), markers and random values (marker_random_generators.cpp), composition
// (composing_generators.cpp) and the merging the play built-ins use (waveform_merging.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGUtils/text_exception.h"
#include "vxAWG/vxAWGUtils/value.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {

// A generator refused its call.
class WaveformGeneratorException : public TextException {
 public:
  explicit WaveformGeneratorException(std::string message)
      : TextException(std::move(message), "WaveformGenerator Exception") {}
};

// A generator refused one of its arguments: `position` is the argument's 1-based place in the call, as the
// messages count it, or 0 when no single argument is at fault.
class WaveformGeneratorValueException : public TextException {
 public:
  WaveformGeneratorValueException(std::string message, std::size_t position)
      : TextException(std::move(message), "WaveformGenerator Value Exception"), position(position) {}
  // The 0-based index into the call's arguments that the built-ins' refusals carry (0 also when no single
  // argument is at fault).
  std::size_t argumentIndex() const noexcept { return position == 0 ? 0 : position - 1; }
  std::size_t position;
};

// The refusal of the argument at 1-based `position` (0: no single argument).
inline WaveformGeneratorValueException refusedArgument(std::string message, std::size_t position) {
  return WaveformGeneratorValueException(std::move(message), position);
}

// Most samples (all channels) a generated waveform may have; a call asking for more is refused before any
// memory is taken.
inline constexpr uint64_t kMaxGeneratedSamples = uint64_t{1} << 24;

class WaveformGenerator {
 public:
  using WarningCallback = std::function<void(const std::string&)>;
  using Generate = std::function<Signal(const std::vector<Value>&)>;

  // Without a table the generator can make nothing (every call fails with message 218).
  explicit WaveformGenerator(std::shared_ptr<WavetableFront> wavetable = nullptr,
                             WarningCallback warningCallback = {});
  // The generator table is bound to this object.
  WaveformGenerator(const WaveformGenerator&) = delete;
  WaveformGenerator& operator=(const WaveformGenerator&) = delete;

  // Asked within every long loop over samples, and after each run of calls that made some 64 Ki samples
  // between them: a cancelled call throws VXInterruptException (the random generators stop instead and keep
  // what they drew). An expired callback means "go on".
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) {
    sampleCancel_ = SampleCancelCheck(callback);
    cancelCallback_ = std::move(callback);
  }

  // A generator or deprecated name ("grow" and "merge" are no names a program calls).
  bool functionExists(const std::string& function) const;
  // The waveform of a generator call: an earlier identical call's, or a new one. A deprecated name warns
  // (message 55); an unknown one is message 218.
  std::shared_ptr<WaveformFront> call(const std::string& function, const std::vector<Value>& arguments);
  // One wave value naming the waveform of `call`, which the result's `waveform` also holds.
  std::shared_ptr<EvalResults> eval(const std::string& function, const std::vector<Value>& arguments);
  // The waveform an identical earlier call of `function` made (its use counted), unless `function` always
  // makes a fresh one; otherwise a new waveform holding what `generate` makes of the arguments. A failing
  // `generate` adds nothing.
  std::shared_ptr<WaveformFront> getOrCreateWaveform(const std::string& function,
                                                     const std::vector<Value>& arguments,
                                                     const Generate& generate);
  // The zero waveform of `length` samples, marked for loading although no play names it.
  void createDummyWaveform(int32_t length);

  // The named waveforms (all arguments but a trailing int, the least length) side by side as the channels of
  // one signal, shorter ones padded with zeros (message 234 warns once). Its messages name "interleave".
  Signal merge(const std::vector<Value>& arguments);
  // `merge` read as one channel: the merged channels alternate sample by sample.
  Signal interleave(const std::vector<Value>& arguments);
  // The named waveform (first argument) padded with zeros, or cut, to the length of the second; always warns
  // with message 234.
  Signal grow(const std::vector<Value>& arguments);
  // The frames in reverse order, channels kept within each frame; a placeholder stays as it is.
  static Signal reverse(const Signal& signal);
  // `steps` frames stepping linearly from `from` (excluded) to `to` (included), each marker byte the OR of
  // both ends' markers.
  static Signal interpolateLinear(int32_t steps, const SampleValues& from, const SampleValues& to,
                                  const SampleMarkers& markerFrom, const SampleMarkers& markerTo);

  // The argument readers. `argument` describes the argument by its 1-based position and role ("1 (length)"),
  // `position` is that position and `function` the name messages give.
  // An integer: a string is message 85; a double truncated toward zero, 2^31 to 2^32 - 1 read as the negative
  // number of the same bits, beyond that message 96 (positive or negative overflow); NaN is message 110.
  int32_t readInt(const Value& value, const std::string& argument, int32_t position,
                  const std::string& function) const;
  // readInt, then a negative number is message 94.
  int32_t readPositiveInt(const Value& value, const std::string& argument, int32_t position,
                          const std::string& function) const;
  // A number: a string is message 85, a NaN or infinity message 110.
  double readDouble(const Value& value, const std::string& argument, const std::string& function) const;
  // readDouble; a magnitude above 1.0 warns (message 84) and is kept.
  double readDoubleAmplitude(const Value& value, const std::string& argument,
                             const std::string& function) const;
  // The named waveform, its samples read if it comes from a file (or made again if they were given back): a
  // value that is no name is message 86, a name the table lacks message 90.
  std::shared_ptr<WaveformFront> readWave(const Value& value, const std::string& argument, int32_t position,
                                          const std::string& function) const;
  // The first arguments of a generator whose long form has an amplitude second and one argument more than the
  // short form: the count (message 91 naming the short form's count), the length (not negative, within what a
  // waveform may hold) and the amplitude (1.0 in the short form).
  struct Leading {
    bool withAmplitude;
    int32_t length;
    double amplitude;
  };
  Leading readLeading(const std::vector<Value>& arguments, std::size_t shortCount,
                      const std::string& function) const;

 private:
  void warn(const std::string& text) const;
  // Makes the samples of a released waveform again by its own call.
  void remake(const std::shared_ptr<WaveformFront>& waveform) const;
  // `generate(arguments)` for the samples of a released waveform, without the warnings its first making gave.
  Signal regenerate(const Generate& generate, const std::vector<Value>& arguments) const;
  // Refuses (message 96, positive overflow, naming `argument`) a result beyond kMaxGeneratedSamples.
  static void checkSize(uint64_t frames, uint64_t channels, const std::string& argument, int32_t position,
                        const std::string& function);
  // readInt for a length that must not be negative (message 94) and must fit a waveform.
  int32_t readLength(const Value& value, const std::string& argument, int32_t position,
                     const std::string& function, bool positiveReader) const;

  // Shapes: constants, ramp, periodic, chirp, pulses and windows.
  Signal zeros(const std::vector<Value>& arguments);
  Signal ones(const std::vector<Value>& arguments);
  Signal rect(const std::vector<Value>& arguments);
  Signal ramp(const std::vector<Value>& arguments);
  Signal sin(const std::vector<Value>& arguments);
  Signal cos(const std::vector<Value>& arguments);
  Signal sawtooth(const std::vector<Value>& arguments);
  Signal triangle(const std::vector<Value>& arguments);
  Signal genericTriangle(int32_t length, double amplitude, double periods, double rise, double phase);
  Signal chirp(const std::vector<Value>& arguments);
  Signal sinc(const std::vector<Value>& arguments);
  Signal gauss(const std::vector<Value>& arguments);
  Signal drag(const std::vector<Value>& arguments);
  Signal rrc(const std::vector<Value>& arguments);
  Signal blackman(const std::vector<Value>& arguments);
  Signal hamming(const std::vector<Value>& arguments);
  Signal hann(const std::vector<Value>& arguments);
  // Markers and random values.
  Signal marker(const std::vector<Value>& arguments);
  Signal mask(const std::vector<Value>& arguments);
  Signal markerImpl(const std::vector<Value>& arguments, bool isMask);
  Signal lfsrGaloisMarker(const std::vector<Value>& arguments);
  Signal rand(const std::vector<Value>& arguments);
  Signal randomGauss(const std::vector<Value>& arguments);
  Signal randomUniform(const std::vector<Value>& arguments);
  // Composition.
  Signal vect(const std::vector<Value>& arguments);
  Signal placeholder(const std::vector<Value>& arguments);
  Signal join(const std::vector<Value>& arguments);
  Signal add(const std::vector<Value>& arguments);
  Signal multiply(const std::vector<Value>& arguments);
  Signal scale(const std::vector<Value>& arguments);
  Signal cut(const std::vector<Value>& arguments);
  Signal flip(const std::vector<Value>& arguments);
  Signal filter(const std::vector<Value>& arguments);
  Signal circshift(const std::vector<Value>& arguments);

  // "add" and "multiply": element by element over the longest operand.
  Signal combine(const std::vector<Value>& arguments, const std::string& function, bool product);

  std::unordered_map<std::string, Generate> generators_;
  std::unordered_map<std::string, std::string> deprecated_;
  std::set<std::string> alwaysNew_;
  std::shared_ptr<WavetableFront> wavetable_;
  WarningCallback warningCallback_;
  std::weak_ptr<CancelCallback> cancelCallback_;
  SampleCancelCheck sampleCancel_;
  // Samples given back are being made again: the call warned when it made them first, so it warns no more.
  mutable bool remaking_ = false;
};

}  // namespace oxmira
