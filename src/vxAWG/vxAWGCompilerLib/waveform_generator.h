#pragma once
// The waveform-generating functions of one compilation ("add", "multiply", "rect", "scale", ...),
// evaluated at compile time into waveforms of the front-end wave table. A call identical to an earlier
// one (same function, same arguments) hands out the earlier waveform again, with its usage count raised.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/fwd.h"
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

// A generator refused one of its arguments, `argumentIndex` (0-based; 0 for a call it does not know).
class WaveformGeneratorValueException : public TextException {
 public:
  WaveformGeneratorValueException(std::string message, std::size_t argumentIndex)
      : TextException(std::move(message), "WaveformGenerator Value Exception"), argumentIndex(argumentIndex) {}
  std::size_t argumentIndex;
};

// Most samples (all channels) a generated waveform may have; a call asking for more is refused before
// any memory is taken.
inline constexpr uint64_t kMaxGeneratedSamples = uint64_t{1} << 24;

class WaveformGenerator {
 public:
  using WarningCallback = std::function<void(const std::string&)>;

  // Without a table the generator can make nothing (every call fails with message 218).
  explicit WaveformGenerator(std::shared_ptr<WavetableFront> wavetable = nullptr,
                             WarningCallback warningCallback = {})
      : wavetable_(std::move(wavetable)), warningCallback_(std::move(warningCallback)) {}

  using Generate = std::function<Signal(const std::vector<Value>&)>;

  // One wave value naming the resulting waveform, which the result's `waveform` also holds.
  std::shared_ptr<EvalResults> eval(const std::string& function, const std::vector<Value>& arguments);
  bool functionExists(const std::string& function) const;
  // The waveform of a generator call: an earlier identical call's, or a new one. An unknown name is
  // message 218.
  std::shared_ptr<WaveformFront> call(const std::string& function, const std::vector<Value>& arguments);
  // The waveform an identical earlier call of `function` made (its use counted), or a new one holding
  // what `generate` makes of the arguments.
  std::shared_ptr<WaveformFront> getOrCreateWaveform(const std::string& function, const std::vector<Value>& arguments,
                                                     const Generate& generate);

  // The named waveforms (all arguments but a trailing int, the least length) side by side as the channels
  // of one signal, shorter ones padded with zeros.
  Signal merge(const std::vector<Value>& arguments);
  // `merge` read as one channel: the merged channels alternate sample by sample.
  Signal interleave(const std::vector<Value>& arguments);
  // The named waveform (first argument) padded with zeros, or cut, to the length of the second.
  Signal grow(const std::vector<Value>& arguments);

 private:
  Signal zeros(const std::vector<Value>& arguments);
  int32_t readInt(const Value& argument, const std::string& description, std::size_t index,
                  const std::string& function) const;
  // A waveform argument by name, with message 82 for one that is no name and 90 for one the table lacks.
  std::shared_ptr<WaveformFront> mergeOperand(const std::string& function, const Value& argument,
                                              std::size_t index) const;
  void warn(const std::string& text) const;
  std::shared_ptr<WaveformFront> combine(const std::string& function, const std::vector<Value>& arguments);
  std::shared_ptr<WaveformFront> rect(const std::string& function, const std::vector<Value>& arguments);
  std::shared_ptr<WaveformFront> scale(const std::string& function, const std::vector<Value>& arguments);
  std::shared_ptr<WaveformFront> operand(const std::string& function, const Value& argument,
                                         std::size_t index) const;
  void limitAmplitude(WaveformFront& waveform) const;

  std::shared_ptr<WavetableFront> wavetable_;
  WarningCallback warningCallback_;
};

}  // namespace oxmira
