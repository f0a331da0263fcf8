/*
 * Looks up a waveform function by its name in the program, runs its generator and registers the
 * samples in the wavetable, or gives back the waveform of an earlier equal call. Control passes
 * from eval through call to getOrCreateWaveform, and from there into a generator member, which
 * uses the read functions here to convert and check its arguments. Those either throw or, for mild
 * cases, warn and go on. Waveforms whose samples were given back are generated again from their
 * recorded call, and remaking_ silences the warnings meanwhile.
 */
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "utils/scope_exit.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

namespace oxmira {

WaveformGenerator::WaveformGenerator(std::shared_ptr<WavetableFront> wavetable,
                                     WarningCallback warningCallback)
    : wavetable_(std::move(wavetable)), warningCallback_(std::move(warningCallback)) {
  using Member = Signal (WaveformGenerator::*)(const std::vector<Value>&);
  // Names on the left are those a program uses and may differ from the member's, such as "sine"
  // for sin. A new function needs a row here, and an entry in alwaysNew_ too if equal calls must
  // not share a waveform.
  const std::pair<const char*, Member> table[] = {
      {"zeros", &WaveformGenerator::zeros},
      {"ones", &WaveformGenerator::ones},
      {"sine", &WaveformGenerator::sin},
      {"cosine", &WaveformGenerator::cos},
      {"sinc", &WaveformGenerator::sinc},
      {"ramp", &WaveformGenerator::ramp},
      {"sawtooth", &WaveformGenerator::sawtooth},
      {"triangle", &WaveformGenerator::triangle},
      {"gauss", &WaveformGenerator::gauss},
      {"drag", &WaveformGenerator::drag},
      {"blackman", &WaveformGenerator::blackman},
      {"hamming", &WaveformGenerator::hamming},
      {"hann", &WaveformGenerator::hann},
      {"rect", &WaveformGenerator::rect},
      {"chirp", &WaveformGenerator::chirp},
      {"mask", &WaveformGenerator::mask},
      {"marker", &WaveformGenerator::marker},
      {"rand", &WaveformGenerator::rand},
      {"randomGauss", &WaveformGenerator::randomGauss},
      {"randomUniform", &WaveformGenerator::randomUniform},
      {"lfsrGaloisMarker", &WaveformGenerator::lfsrGaloisMarker},
      {"rrc", &WaveformGenerator::rrc},
      {"vect", &WaveformGenerator::vect},
      {"placeholder", &WaveformGenerator::placeholder},
      {"join", &WaveformGenerator::join},
      {"add", &WaveformGenerator::add},
      {"interleave", &WaveformGenerator::interleave},
      {"scale", &WaveformGenerator::scale},
      {"multiply", &WaveformGenerator::multiply},
      {"cut", &WaveformGenerator::cut},
      {"flip", &WaveformGenerator::flip},
      {"filter", &WaveformGenerator::filter},
      {"circshift", &WaveformGenerator::circshift},
  };
  for (const auto& entry : table) {
    const Member member = entry.second;
    // The closure copies the member pointer, since the table is local to the constructor, but
    // keeps `this`: the generator object must stay at its address while generators_ is in use.
    generators_.emplace(entry.first, [this, member](const std::vector<Value>& arguments) {
      return (this->*member)(arguments);
    });
  }
  // Deprecated names keep their own rows in the table and still run their own generators; the
  // second name serves only for the warning.
  deprecated_ = {{"mask", "marker"}, {"rand", "randomGauss"}};
  // Equal calls of these each get a waveform of their own. Without the entry, a second equal
  // "randomGauss" call would return the first one's samples instead of drawing new ones.
  alwaysNew_ = {"rand", "randomGauss", "randomUniform", "placeholder"};
}

// Tells only whether the name is known; call() still refuses a known name when there is no
// wavetable.
bool WaveformGenerator::functionExists(const std::string& function) const {
  return generators_.contains(function) || deprecated_.contains(function);
}

std::shared_ptr<WaveformFront> WaveformGenerator::call(const std::string& function,
                                                       const std::vector<Value>& arguments) {
  // The warning comes before the lookup, so it is given even if the call is refused or fails
  // afterwards.
  if (const auto replacement = deprecated_.find(function); replacement != deprecated_.end()) {
    warn(errMsg.format(ErrorMessageT(55), function, replacement->second));
  }
  const auto generator = generators_.find(function);
  // An unknown name and a missing wavetable give the same error. Position 0 stands for no
  // particular argument, since arguments count from 1.
  if (generator == generators_.end() || !wavetable_) {
    throw refusedArgument(errMsg.format(ErrorMessageT(218), function), 0);
  }
  return getOrCreateWaveform(function, arguments, generator->second);
}

std::shared_ptr<EvalResults> WaveformGenerator::eval(const std::string& function,
                                                     const std::vector<Value>& arguments) {
  auto results = makeEvalResults();
  std::shared_ptr<WaveformFront> waveform = call(function, arguments);
  // The name has to be read before the pointer is moved on the next line. It is also what an
  // enclosing call receives as its argument, which readWave resolves back to the waveform.
  results->setValue(eWAVE, eSUBNONE, Value(waveform->name));
  results->waveform = std::move(waveform);
  return results;
}

std::shared_ptr<WaveformFront> WaveformGenerator::getOrCreateWaveform(const std::string& function,
                                                                      const std::vector<Value>& arguments,
                                                                      const Generate& generate) {
  if (!wavetable_) throw refusedArgument(errMsg.format(ErrorMessageT(218), function), 0);
  // Functions in alwaysNew_ skip the lookup and go straight to generating.
  if (!alwaysNew_.contains(function)) {
    if (auto earlier = wavetable_->getWaveformByFunDescr(function, arguments)) {
      // Given back as nothing referred to it: the same call makes the same samples again, under the name
      // the waveforms made from it name.
      if (earlier->released) {
        // The samples are complete before restore is called, so a generator that throws leaves the
        // earlier waveform released. Going through regenerate keeps the warnings of the first call
        // from appearing twice.
        Signal signal = regenerate(generate, arguments);
        sampleCancel_.done(signal.samples.size());
        wavetable_->restore(earlier, std::move(signal));
      }
      // Only reuse is counted here; a new waveform leaves this function without the increment.
      ++earlier->usageCount;
      return earlier;
    }
  }
  Signal signal = generate(arguments);
  // The random generators stop by themselves and keep what they drew; a placeholder holds no samples.
  if (!alwaysNew_.contains(function)) sampleCancel_.done(signal.samples.size());
  // The function name and arguments go along with the samples; they are the same pair by which the
  // lookup above searches.
  return wavetable_->newWaveform(std::move(signal), function, arguments);
}

void WaveformGenerator::createDummyWaveform(int32_t length) {
  // Uses the ordinary path, so a "zeros" waveform of this length already in the table is reused,
  // and a negative length is refused as in a program. The call throws without a wavetable, so the
  // next line may use the pointer.
  const std::shared_ptr<WaveformFront> zeros = call("zeros", {Value(length)});
  if (const auto registered = wavetable_->getWaveformByName(zeros->name)) registered->load = true;
}

void WaveformGenerator::warn(const std::string& text) const {
  // Silent without a callback, and while samples are remade, because the first run of the same
  // call has already warned.
  if (warningCallback_ && !remaking_) warningCallback_(text);
}

Signal WaveformGenerator::regenerate(const Generate& generate, const std::vector<Value>& arguments) const {
  // The former value is kept because calls can nest: a generator may read another released
  // waveform, which readWave remakes. Resetting to false after the inner run would let the outer
  // one warn again. ScopeExit restores the value when the generator throws as well.
  const bool outer = remaking_;
  remaking_ = true;
  ScopeExit restore([this, outer] { remaking_ = outer; });
  return generate(arguments);
}

void WaveformGenerator::checkSize(uint64_t frames, uint64_t channels, const std::string& argument,
                                  int32_t position, const std::string& function) {
  // Dividing the limit instead of multiplying frames by channels avoids overflow of the product,
  // and the test for 0 channels avoids dividing by zero. With 2 channels, more than half the limit
  // in frames is refused.
  if (frames > kMaxGeneratedSamples || (channels != 0 && frames > kMaxGeneratedSamples / channels)) {
    throw refusedArgument(errMsg.format(ErrorMessageT(96), argument, function, "positive"),
                          static_cast<std::size_t>(position));
  }
}

int32_t WaveformGenerator::readInt(const Value& value, const std::string& argument, int32_t position,
                                   const std::string& function) const {
  if (value.type() == ValueType::String) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(85), argument, function));
  }
  if (value.type() == ValueType::Double) {
    const double number = value.toDouble();
    const auto at = static_cast<std::size_t>(position);
    // NaN needs its own test, as it compares false with both limits below. The infinities are
    // caught by those limits.
    if (std::isnan(number)) throw refusedArgument(errMsg.format(ErrorMessageT(110), argument, function), at);
    // The upper limit is 2^32, not 2^31: 4294967295.0 goes on to toInt, 4294967296.0 is refused.
    if (number >= 4294967296.0) {
      throw refusedArgument(errMsg.format(ErrorMessageT(96), argument, function, "positive"), at);
    }
    if (number <= -2147483649.0) {
      throw refusedArgument(errMsg.format(ErrorMessageT(96), argument, function, "negative"), at);
    }
  }
  return value.toInt();
}

int32_t WaveformGenerator::readPositiveInt(const Value& value, const std::string& argument, int32_t position,
                                           const std::string& function) const {
  const int32_t number = readInt(value, argument, position, function);
  // Zero passes despite the method's name; only negative numbers are refused.
  if (number < 0) {
    throw refusedArgument(errMsg.format(ErrorMessageT(94), argument, function),
                          static_cast<std::size_t>(position));
  }
  return number;
}

int32_t WaveformGenerator::readLength(const Value& value, const std::string& argument, int32_t position,
                                      const std::string& function, bool positiveReader) const {
  // "zeros", "ones", "rect" and "ramp" read their length as a plain int; a negative one is refused all the
  // same.
  const int32_t length = positiveReader ? readPositiveInt(value, argument, position, function)
                                        : readInt(value, argument, position, function);
  // Takes effect only after the plain reader, since readPositiveInt has already refused negatives.
  // It must come before the cast to unsigned below. A length of 0 is accepted.
  if (length < 0) {
    throw refusedArgument(errMsg.format(ErrorMessageT(94), argument, function),
                          static_cast<std::size_t>(position));
  }
  checkSize(static_cast<uint64_t>(length), 1, argument, position, function);
  return length;
}

WaveformGenerator::Leading WaveformGenerator::readLeading(const std::vector<Value>& arguments,
                                                          std::size_t shortCount,
                                                          const std::string& function) const {
  // One argument more than the short form means that an amplitude is given: "gauss" takes 3 or 4.
  // Generators rely on this check when they index the later arguments.
  if (arguments.size() != shortCount && arguments.size() != shortCount + 1) {
    throw WaveformGeneratorException(
        errMsg.format(ErrorMessageT(91), function, shortCount, arguments.size()));
  }
  Leading leading{};
  leading.withAmplitude = arguments.size() == shortCount + 1;
  // The length is read first, so a refused length throws before an amplitude warning can be given.
  leading.length = readLength(arguments[0], "1 (length)", 1, function, true);
  leading.amplitude =
      leading.withAmplitude ? readDoubleAmplitude(arguments[1], "2 (amplitude)", function) : 1.0;
  return leading;
}

double WaveformGenerator::readDouble(const Value& value, const std::string& argument,
                                     const std::string& function) const {
  if (value.type() == ValueType::String) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(85), argument, function));
  }
  const double number = value.toDouble();
  // Refuses NaN and both infinities. The description has to start with a number, as in "3
  // (sigma)", where atoi stops at the space and gives 3; text without one would report position 0.
  if (!std::isfinite(number)) {
    // The description begins with the argument's position.
    throw refusedArgument(errMsg.format(ErrorMessageT(110), argument, function),
                          static_cast<std::size_t>(std::atoi(argument.c_str())));
  }
  return number;
}

double WaveformGenerator::readDoubleAmplitude(const Value& value, const std::string& argument,
                                              const std::string& function) const {
  const double amplitude = readDouble(value, argument, function);
  // The amplitude is returned unchanged, not clamped. Exactly 1.0 or -1.0 gives no warning.
  if (std::abs(amplitude) > 1.0) warn(errMsg.format(ErrorMessageT(84), function));
  return amplitude;
}

std::shared_ptr<WaveformFront> WaveformGenerator::readWave(const Value& value, const std::string& argument,
                                                           int32_t position,
                                                           const std::string& function) const {
  // Waveforms are passed between calls by name, so any other type of value is refused before the
  // lookup.
  if (value.type() != ValueType::String) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(86), argument, function));
  }
  const std::string name = value.toString();
  // Without a wavetable the result is null and the error is that of an unknown name. Past the
  // check below, wavetable_ is therefore known to be set.
  std::shared_ptr<WaveformFront> waveform = wavetable_ ? wavetable_->getWaveformByName(name) : nullptr;
  if (!waveform) {
    throw refusedArgument(errMsg.format(ErrorMessageT(90), function, name),
                          static_cast<std::size_t>(position));
  }
  // Samples that were given back have to be restored before the caller uses the waveform.
  if (waveform->released) remake(waveform);
  wavetable_->loadWaveform(waveform);
  return waveform;
}

void WaveformGenerator::remake(const std::shared_ptr<WaveformFront>& waveform) const {
  // Only a waveform no name refers to is released, and a value names it only while the statement that made
  // it is evaluated, before any is; so none is read again by name. Should one be, its call makes it again
  // where it makes the same samples (any but a random one or one changed by element since).
  const auto generator = generators_.find(waveform->genFunc);
  // A recorded call reproduces neither random draws nor later changes to single elements, so
  // remaking such a waveform would silently give different samples; this throws instead.
  if (generator == generators_.end() || alwaysNew_.contains(waveform->genFunc) || waveform->modified) {
    throw WaveformGeneratorException(
        fmt::format("Internal compiler error: the samples of waveform {} were given back", waveform->name));
  }
  // Runs the recorded function on its recorded arguments. If these name another released waveform,
  // the generator comes back here through readWave.
  wavetable_->restore(waveform, regenerate(generator->second, waveform->funArgs));
}

}  // namespace oxmira
