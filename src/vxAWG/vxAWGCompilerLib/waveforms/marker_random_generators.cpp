// The generators of marker patterns and random values: "marker" (and its deprecated twin "mask"),
// "lfsrGaloisMarker", "rand", "randomGauss" and "randomUniform".
//
// "rand" draws from an engine of its own per call (the minimal-standard linear congruential engine seeded
// with 1), so equal calls give equal values. "randomGauss" and "randomUniform" draw from the compiling
// thread's 64-bit Mersenne twister, which every compilation starts from its default seed: a program's random
// waveforms repeat from one compilation to the next unless it reseeds ("randomSeed"). The normal values come
// from the polar method written out here, so that the sequences do not depend on the standard library's
// distributions.

#include <cmath>
#include <random>
#include <string>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

namespace oxmira {
namespace random_detail {

// A uniform number in [0, 1] from two outputs of the linear congruential engine (outputs 1 to 2147483646).
double canonical(std::minstd_rand& engine) {
  constexpr double kRange = 2147483646.0;
  const double first = static_cast<double>(engine() - 1);
  const double second = static_cast<double>(engine() - 1);
  return (second * kRange + first) / (kRange * kRange);
}

// A uniform number in [0, 1) from one output of the 64-bit twister.
double canonical(std::mt19937_64& engine) {
  return static_cast<double>(engine()) * 0x1p-64;
}

// Normal values by the polar method: each accepted pair gives two, the second kept for the next draw.
class PolarNormal {
 public:
  PolarNormal(double mean, double deviation) : mean_(mean), deviation_(deviation) {}

  template <typename Engine>
  double operator()(Engine& engine) {
    if (saved_) {
      saved_ = false;
      return second_ * deviation_ + mean_;
    }
    double u = 0;
    double v = 0;
    double s = 0;
    do {
      u = 2 * canonical(engine) - 1;
      v = 2 * canonical(engine) - 1;
      s = u * u + v * v;
    } while (s > 1 || s == 0);
    const double factor = std::sqrt(-2 * std::log(s) / s);
    second_ = v * factor;
    saved_ = true;
    return u * factor * deviation_ + mean_;
  }

 private:
  double mean_;
  double deviation_;
  double second_ = 0;
  bool saved_ = false;
};

// `length` values of `draw`, each with marker 0. With a cancel callback, before value k whenever the low 16
// bits of k are all 0 the callback is asked; a call it stops keeps the values drawn so far.
template <typename Draw>
Signal drawn(int32_t length, const std::weak_ptr<CancelCallback>& cancel, Draw&& draw) {
  const std::shared_ptr<CancelCallback> callback = cancel.lock();
  Signal signal(static_cast<std::size_t>(length));
  for (int32_t k = 0; k < length; ++k) {
    if (callback && (k & 0xFFFF) == 0 && callback->cancel()) {
      signal.length = signal.samples.size();
      break;
    }
    signal.append(draw(), 0);
  }
  return signal;
}

struct Gaussian {
  int32_t length;
  double amplitude;
  double mean;
  double deviation;
};

// "rand" and "randomGauss": length, [amplitude], mean, standard deviation.
Gaussian readGaussian(const WaveformGenerator& generator, const std::vector<Value>& arguments,
                      const std::string& function) {
  const WaveformGenerator::Leading leading = generator.readLeading(arguments, 3, function);
  const std::size_t first = leading.withAmplitude ? 2 : 1;
  Gaussian read{};
  read.length = leading.length;
  read.amplitude = leading.amplitude;
  read.mean = generator.readDouble(arguments[first], std::to_string(first + 1) + " (mean)", function);
  read.deviation = generator.readDouble(arguments[first + 1],
                                        std::to_string(first + 2) + " (standard deviation)", function);
  return read;
}

}  // namespace random_detail

Signal WaveformGenerator::marker(const std::vector<Value>& arguments) {
  return markerImpl(arguments, false);
}

Signal WaveformGenerator::mask(const std::vector<Value>& arguments) {
  return markerImpl(arguments, true);
}

Signal WaveformGenerator::markerImpl(const std::vector<Value>& arguments, bool isMask) {
  const std::string function = isMask ? "mask" : "marker";
  if (arguments.size() != 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(91), function, 2, arguments.size()));
  }
  const int32_t length = readPositiveInt(arguments[0], isMask ? "1 (length)" : "1 (samples)", 1, function);
  int32_t value = readPositiveInt(arguments[1], isMask ? "2 (mask)" : "2 (markerValue)", 2, function);
  checkSize(static_cast<uint64_t>(length), 1, "1 (length)", 1, function);
  if (value > 3) {
    warn(errMsg.format(ErrorMessageT(99), value, value & 3, function));
    value &= 3;
  }
  return Signal(static_cast<std::size_t>(length), 0.0, static_cast<uint8_t>(value), 1);
}

Signal WaveformGenerator::lfsrGaloisMarker(const std::vector<Value>& arguments) {
  const std::string function = "lfsrGaloisMarker";
  if (arguments.size() != 4) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(91), function, 4, arguments.size()));
  }
  const int32_t length = readPositiveInt(arguments[0], "1 (samples)", 1, function);
  const int32_t bit = readPositiveInt(arguments[1], "2 (markerBit)", 2, function);
  if (bit != 1 && bit != 2)
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(100), bit, "2 (markerBit)"));
  const auto taps = static_cast<uint32_t>(readPositiveInt(arguments[2], "3 (polynomial)", 3, function));
  const auto initial = static_cast<uint32_t>(readPositiveInt(arguments[3], "4 (initial)", 4, function));
  if (initial == 0) throw WaveformGeneratorException(errMsg.format(ErrorMessageT(101), "4 (initial)"));
  checkSize(static_cast<uint64_t>(length), 1, "1 (samples)", 1, function);
  uint32_t state = initial;
  Signal signal(static_cast<std::size_t>(length));
  for (int32_t i = 0; i < length; ++i) {
    sampleCancel_.at(static_cast<std::size_t>(i));
    if ((state & 1u) != 0) {
      signal.append(0.0, static_cast<uint8_t>(bit));
      state = (state >> 1) ^ taps;
    } else {
      signal.append(0.0, 0);
      state >>= 1;
    }
  }
  return signal;
}

Signal WaveformGenerator::rand(const std::vector<Value>& arguments) {
  const auto read = random_detail::readGaussian(*this, arguments, "rand");
  std::minstd_rand engine(1);
  random_detail::PolarNormal normal(read.mean, read.deviation);
  return random_detail::drawn(read.length, {}, [&] { return normal(engine) * read.amplitude; });
}

Signal WaveformGenerator::randomGauss(const std::vector<Value>& arguments) {
  const auto read = random_detail::readGaussian(*this, arguments, "randomGauss");
  random_detail::PolarNormal normal(read.mean, read.deviation);
  return random_detail::drawn(read.length, cancelCallback_,
                              [&] { return normal(GlobalResources::random) * read.amplitude; });
}

Signal WaveformGenerator::randomUniform(const std::vector<Value>& arguments) {
  const Leading leading = readLeading(arguments, 1, "randomUniform");
  const int32_t length = leading.length;
  const double amplitude = leading.amplitude;
  return random_detail::drawn(length, cancelCallback_, [&] {
    return random_detail::canonical(GlobalResources::random) * (amplitude + amplitude) - amplitude;
  });
}

}  // namespace oxmira
