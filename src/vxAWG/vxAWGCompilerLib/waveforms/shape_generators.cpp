// The generators that compute samples from numbers alone: constants ("zeros", "ones", "rect"), "ramp", the
// periodic "sine", "cosine", "sawtooth", "triangle" and "chirp", the pulses "sinc", "gauss", "drag" and
// "rrc", and the windows "blackman", "hamming" and "hann". Each gives one channel without markers.
//
// The first argument is the length. Most have a long form whose second argument is the amplitude and a short
// form without it (amplitude 1.0), in which the later arguments move up by one position.

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

namespace oxmira {
namespace shapes_detail {

// Turns numeric arguments into one-channel sample arrays, one generator per waveform function.
// Each checks its argument count, reads and range-checks the arguments, and only then builds the
// Signal, so a refused call builds no samples. Where a call may carry an amplitude, a Form maps
// argument numbers of the short form to their real positions. Sine and cosine share
// periodicSignal, sawtooth and triangle share genericTriangle, the windows share windowSignal, and
// the Gaussian pulses share readPulse. The sample loops report each index to sampleCancel_; the
// constant shapes use the filling constructor and have no loop.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;

// The position must come first in the text: WaveformGenerator::readDouble parses it back with atoi
// to tell which argument it refuses, so "3 (beta)" gives 3.
std::string describe(std::size_t position, const char* role) {
  return fmt::format("{} ({})", position, role);
}

// A wrong count concerns the call as a whole, so this throws the plain exception without an
// argument position.
[[noreturn]] void refuseCount(const std::string& function, std::size_t expected, std::size_t given) {
  throw WaveformGeneratorException(errMsg.format(ErrorMessageT(91), function, expected, given));
}

// The arguments after the length and the amplitude of a call in its long (with amplitude) or short form.
struct Form {
  // Held by reference, so a Form must not outlive the argument vector of the call it was made in.
  const std::vector<Value>& arguments;
  bool withAmplitude;

  // Argument `number` of the short form (2 for the first after the length), and its position in this form.
  const Value& at(std::size_t number) const { return arguments[position(number) - 1]; }
  // For example number 3 is position 4 with an amplitude and position 3 without, so at(3) reads
  // arguments[3] or arguments[2]. Nothing here checks bounds; the argument count has to be checked
  // before at() is used.
  std::size_t position(std::size_t number) const { return withAmplitude ? number + 1 : number; }
  // The free function needs its namespace in the call below, because this member of the same name
  // hides it.
  std::string describe(std::size_t number, const char* role) const {
    return shapes_detail::describe(position(number), role);
  }
};

// A window's value from cos(2 pi x) and cos(4 pi x) at its relative place x; a window of one sample sits at
// the centre, x = 1/2.
template <typename Window>
Signal windowSignal(int32_t length, const SampleCancelCheck& cancel, Window value) {
  Signal signal(static_cast<std::size_t>(length));
  // Dividing by length - 1 puts the first sample at x = 0 and the last at x = 1, which makes the
  // window symmetric: 5 samples sit at 0, 0.25, 0.5, 0.75 and 1.
  const double last = static_cast<double>(length) - 1.0;
  for (int32_t i = 0; i < length; ++i) {
    cancel.at(static_cast<std::size_t>(i));
    if (length == 1) {
      // With one sample the divisor is 0 and 0 / 0 would give NaN, so the cosines at the centre,
      // cos(pi) = -1 and cos(2 pi) = 1, are passed directly.
      signal.append(value(-1.0, 1.0), 0);
    } else {
      signal.append(value(std::cos(i * kTwoPi / last), std::cos(i * kFourPi / last)), 0);
    }
  }
  return signal;
}

}  // namespace shapes_detail

Signal WaveformGenerator::zeros(const std::vector<Value>& arguments) {
  if (arguments.size() != 1) shapes_detail::refuseCount("zeros", 1, arguments.size());
  // readLength refuses a negative length before the cast below, which would turn it into a huge
  // unsigned count.
  const int32_t length = readLength(arguments[0], "1 (length)", 1, "zeros", false);
  return Signal(static_cast<std::size_t>(length), 0.0, 0, 1);
}

Signal WaveformGenerator::ones(const std::vector<Value>& arguments) {
  if (arguments.size() != 1) shapes_detail::refuseCount("ones", 1, arguments.size());
  const int32_t length = readLength(arguments[0], "1 (length)", 1, "ones", false);
  return Signal(static_cast<std::size_t>(length), 1.0, 0, 1);
}

Signal WaveformGenerator::rect(const std::vector<Value>& arguments) {
  if (arguments.size() != 2) shapes_detail::refuseCount("rect", 2, arguments.size());
  const int32_t length = readLength(arguments[0], "1 (length)", 1, "rect", false);
  // A value beyond +-1 only causes a warning here and is used as given, whereas "ramp" refuses
  // such levels.
  const double value = readDoubleAmplitude(arguments[1], "2 (value)", "rect");
  return Signal(static_cast<std::size_t>(length), value, 0, 1);
}

Signal WaveformGenerator::ramp(const std::vector<Value>& arguments) {
  const std::string function = "ramp";
  if (arguments.size() != 3) shapes_detail::refuseCount(function, 3, arguments.size());
  const int32_t length = readLength(arguments[0], "1 (length)", 1, function, false);
  const double start = readDouble(arguments[1], "2 (start level)", function);
  const double end = readDouble(arguments[2], "3 (end level)", function);
  // Exactly 1.0 and -1.0 pass. The number in the message and the position given to the exception
  // must name the same argument.
  if (std::abs(start) > 1.0) throw refusedArgument(errMsg.format(ErrorMessageT(87), "2", function), 2);
  if (std::abs(end) > 1.0) throw refusedArgument(errMsg.format(ErrorMessageT(87), "3", function), 3);
  Signal signal(static_cast<std::size_t>(length));
  // A single sample takes the end level. The formula in the loop would divide 0 by length - 1 = 0,
  // so the loop condition also excludes this length.
  if (length == 1) signal.append(end, 0);
  for (int32_t i = 0; length > 1 && i < length; ++i) {
    sampleCancel_.at(static_cast<std::size_t>(i));
    // Both end levels are reached: 5 samples from 0 to 1 are 0, 0.25, 0.5, 0.75, 1. The level
    // difference is a double, so no integer division takes place.
    signal.append(i * (end - start) / (length - 1) + start, 0);
  }
  return signal;
}

namespace shapes_detail {

// The phase is in radians; the periods are counted over the whole length and need not be a whole
// number.
struct Periodic {
  int32_t length;
  double amplitude;
  double phase;
  double periods;
};

// "sine", "cosine", "sawtooth" and "triangle": length, [amplitude], phase offset, number of periods (not
// negative).
Periodic readPeriodic(const WaveformGenerator& generator, const std::vector<Value>& arguments,
                      const std::string& function) {
  // This throws unless there are 3 or 4 arguments, which keeps the form.at() calls below within
  // the vector.
  const WaveformGenerator::Leading leading = generator.readLeading(arguments, 3, function);
  const Form form{arguments, leading.withAmplitude};
  Periodic read{};
  read.length = leading.length;
  read.amplitude = leading.amplitude;
  read.phase = generator.readDouble(form.at(2), form.describe(2, "phase offset"), function);
  const std::string periods = form.describe(3, "number of periods");
  read.periods = generator.readDouble(form.at(3), periods, function);
  // Zero periods pass: sine and cosine then hold the constant value at the phase, and
  // genericTriangle has a branch of its own for it.
  if (read.periods < 0) {
    throw refusedArgument(errMsg.format(ErrorMessageT(94), periods, function), form.position(3));
  }
  return read;
}

}  // namespace shapes_detail

namespace shapes_detail {

// value i = f(i * w / n + phase) * amplitude with w = periods * 2 * pi; one channel, all markers 0.
template <typename F>
Signal periodicSignal(const Periodic& read, const SampleCancelCheck& cancel, F f) {
  // The angle is divided by the length, not by length - 1, so the last sample stops one step short
  // of the full turn. With 8 samples and one period, sample 2 is at pi / 2 and the place of sample
  // 8 would begin the next period; the waveform can repeat without a doubled point.
  const double w = read.periods * 2 * kPi;
  SampleValues values(static_cast<std::size_t>(read.length));
  for (int32_t i = 0; i < read.length; ++i) {
    cancel.at(static_cast<std::size_t>(i));
    values[i] = f(i * w / read.length + read.phase) * read.amplitude;
  }
  return Signal(std::move(values), 1);
}

}  // namespace shapes_detail

Signal WaveformGenerator::sin(const std::vector<Value>& arguments) {
  const auto read = shapes_detail::readPeriodic(*this, arguments, "sine");
  // The lambda picks the double overload; the overloaded name std::sin could not be deduced as a
  // template argument.
  return shapes_detail::periodicSignal(read, sampleCancel_, [](double x) { return std::sin(x); });
}

Signal WaveformGenerator::cos(const std::vector<Value>& arguments) {
  const auto read = shapes_detail::readPeriodic(*this, arguments, "cosine");
  return shapes_detail::periodicSignal(read, sampleCancel_, [](double x) { return std::cos(x); });
}

Signal WaveformGenerator::sawtooth(const std::vector<Value>& arguments) {
  const auto read = shapes_detail::readPeriodic(*this, arguments, "sawtooth");
  // A rise of 1.0 leaves no falling part. With 8 samples, amplitude 1, one period and phase 0 the
  // values are 0, 0.25, 0.5, 0.75, -1, -0.75, -0.5, -0.25.
  return genericTriangle(read.length, read.amplitude, read.periods, 1.0, read.phase);
}

Signal WaveformGenerator::triangle(const std::vector<Value>& arguments) {
  const auto read = shapes_detail::readPeriodic(*this, arguments, "triangle");
  // Half of the period rises and half falls. With 8 samples, amplitude 1, one period and phase 0
  // the values are 0, 0.5, 1, 0.5, 0, -0.5, -1, -0.5.
  return genericTriangle(read.length, read.amplitude, read.periods, 0.5, read.phase);
}

// Builds each period from three straight pieces: up from 0 to the amplitude over g samples, down
// to -amplitude over h samples, and up to 0 again over another g. `rise` is the rising share of
// the period, split evenly between the first and the last piece.
Signal WaveformGenerator::genericTriangle(int32_t length, double amplitude, double periods, double rise,
                                          double phase) {
  Signal signal(static_cast<std::size_t>(length));
  // No period at all: the wave never leaves its start.
  if (periods == 0.0) return Signal(static_cast<std::size_t>(length), 0.0, 0, 1);
  // The period in samples, possibly fractional. Zero periods have returned above, so this does not
  // divide by 0.
  const double period = length / periods;
  const double g = rise * period * 0.5;
  const double h = (1 - rise) * period;
  // The phase converted from radians to samples: pi in a period of 8 samples shifts the wave by 4.
  const double r = phase / shapes_detail::kTwoPi * period;
  for (int32_t i = 0; i < length; ++i) {
    sampleCancel_.at(static_cast<std::size_t>(i));
    const double v = std::fmod(i + r, period);
    if (v < g) {
      signal.append(v / g * amplitude, 0);
    } else if (v < g + h) {
      // When h is 0, as for the sawtooth, the condition of this branch cannot hold after v < g has
      // failed, so the division by h is not reached.
      signal.append((1 - (v - g) / h) * 2 * amplitude - amplitude, 0);
    } else {
      signal.append((v - g - h) / g * amplitude - amplitude, 0);
    }
  }
  return signal;
}

Signal WaveformGenerator::chirp(const std::vector<Value>& arguments) {
  const std::string function = "chirp";
  const std::size_t count = arguments.size();
  if (count < 3 || count > 5) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(92), function, 3, 4, count));
  }
  // Five arguments carry the amplitude; four the initial phase without it; three neither.
  const shapes_detail::Form form{arguments, count == 5};
  // Only the sign is checked here; the size check follows below on the padded length, which is
  // what gets stored.
  const int32_t length = readPositiveInt(arguments[0], "1 (length)", 1, function);
  const double amplitude =
      form.withAmplitude ? readDoubleAmplitude(arguments[1], "2 (amplitude)", function) : 1.0;
  const double start = readDouble(form.at(2), form.describe(2, "start frequency"), function);
  const double stop = readDouble(form.at(3), form.describe(3, "stop frequency"), function);
  // The phase is argument 4 of the short form, so it is read from arguments[3] in a call of four
  // and arguments[4] in a call of five.
  const double phase = count >= 4 ? readDouble(form.at(4), form.describe(4, "initial phase"), function) : 0.0;
  // Rounds up to a multiple of 16: 20 becomes 35 / 16 * 16 = 32, while 16 stays 16. The 64-bit
  // type keeps the + 15 from overflowing near the int32_t maximum. The samples past the length are
  // filled with zeros at the end.
  const uint64_t padded = length == 0 ? 0 : (static_cast<uint64_t>(length) + 15) / 16 * 16;
  checkSize(padded, 1, "1 (length)", 1, function);
  // Frequencies are in cycles per sample: 0.25 makes one turn in 4 samples.
  const double w0 = start * shapes_detail::kTwoPi;
  // Half the change of angular frequency per sample. The angle k * i * i + w0 * i grows at the
  // rate 2 * k * i + w0, which starts at `start` and would reach `stop` at i = length.
  const double k = (stop - start) / length * shapes_detail::kTwoPi * 0.5;
  Signal signal(padded);
  for (int32_t i = 0; i < length; ++i) {
    sampleCancel_.at(static_cast<std::size_t>(i));
    // The leading 1.0 makes the square a double product; i * i as int32_t would overflow from i =
    // 46341 on.
    signal.append(std::sin(1.0 * i * i * k + (w0 * i + phase)) * amplitude, 0);
  }
  while (signal.samples.size() < padded) signal.append(0.0, 0);
  return signal;
}

Signal WaveformGenerator::sinc(const std::vector<Value>& arguments) {
  const std::string function = "sinc";
  const Leading leading = readLeading(arguments, 3, function);
  const int32_t length = leading.length;
  const double amplitude = leading.amplitude;
  const shapes_detail::Form form{arguments, leading.withAmplitude};
  const std::string positionText = form.describe(2, "position");
  // The centre is read as an integer, so the peak falls exactly on a sample and d == 0 below finds
  // it.
  const int32_t position =
      readPositiveInt(form.at(2), positionText, static_cast<int32_t>(form.position(2)), function);
  const std::string betaText = form.describe(3, "beta");
  const double beta = readDouble(form.at(3), betaText, function);
  if (position > length) warn(errMsg.format(ErrorMessageT(95), positionText, function));
  // With beta 0, x would be 0 at every sample and sin(x) / x would be NaN.
  if (beta == 0.0) {
    throw refusedArgument(errMsg.format(ErrorMessageT(98), betaText, function), form.position(3));
  }
  // The zero crossings lie length / (2 * beta) samples apart: length 100 and beta 5 give x = d *
  // pi / 10, which is zero again 10 samples from the centre.
  const double b = beta * 2 * shapes_detail::kPi;
  Signal signal(static_cast<std::size_t>(length));
  for (int32_t i = 0; i < length; ++i) {
    sampleCancel_.at(static_cast<std::size_t>(i));
    const int64_t d = int64_t{i} - position;
    if (d == 0) {
      // The limit of sin(x) / x at 0 is 1; computing it would give 0 / 0.
      signal.append(amplitude, 0);
    } else {
      const double x = static_cast<double>(d) * b / length;
      signal.append(std::sin(x) / x * amplitude, 0);
    }
  }
  return signal;
}

namespace shapes_detail {

// Position and sigma are in samples. The position is a double, so the centre may lie between two
// samples.
struct Pulse {
  int32_t length;
  double amplitude;
  double position;
  double sigma;
};

// "gauss" and "drag": length, [amplitude], position, sigma (not 0).
Pulse readPulse(const WaveformGenerator& generator, const std::vector<Value>& arguments,
                const std::string& function, const std::function<void(const std::string&)>& warn) {
  const WaveformGenerator::Leading leading = generator.readLeading(arguments, 3, function);
  const Form form{arguments, leading.withAmplitude};
  Pulse read{};
  read.length = leading.length;
  read.amplitude = leading.amplitude;
  const std::string positionText = form.describe(2, "position");
  read.position = generator.readDouble(form.at(2), positionText, function);
  const std::string sigmaText = form.describe(3, "sigma");
  read.sigma = generator.readDouble(form.at(3), sigmaText, function);
  // A centre past the end is allowed with a warning, and the samples then show just the leading
  // flank. The callback leads to WaveformGenerator::warn, so nothing is repeated while samples are
  // remade.
  if (read.position > read.length) warn(errMsg.format(ErrorMessageT(95), positionText, function));
  // Both pulses divide by sigma or its square.
  if (read.sigma == 0.0)
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(98), sigmaText, function));
  return read;
}

}  // namespace shapes_detail

Signal WaveformGenerator::gauss(const std::vector<Value>& arguments) {
  const auto read =
      shapes_detail::readPulse(*this, arguments, "gauss", [this](const std::string& text) { warn(text); });
  Signal signal(static_cast<std::size_t>(read.length));
  for (int32_t i = 0; i < read.length; ++i) {
    sampleCancel_.at(static_cast<std::size_t>(i));
    const double d = i - read.position;
    // One sigma from the centre the value is e^(-1/2): with position 4, sigma 2 and amplitude 1,
    // sample 4 is 1 and sample 6 is exp(-4 / 8), about 0.607.
    signal.append(std::exp(-d * d / (read.sigma * read.sigma * 2)) * read.amplitude, 0);
  }
  return signal;
}

Signal WaveformGenerator::drag(const std::vector<Value>& arguments) {
  const auto read =
      shapes_detail::readPulse(*this, arguments, "drag", [this](const std::string& text) { warn(text); });
  // Scaled so that the extremes of the derivative are +-amplitude; 0.6065306597126334 is e^(-1/2).
  const double scaled = read.amplitude / (0.6065306597126334 / read.sigma);
  const double variance = read.sigma * read.sigma;
  Signal signal(static_cast<std::size_t>(read.length));
  for (int32_t i = 0; i < read.length; ++i) {
    sampleCancel_.at(static_cast<std::size_t>(i));
    // Position minus index makes the pulse positive before its centre for a positive sigma and
    // amplitude. With position 4, sigma 2 and amplitude 1, sample 2 is 1, sample 4 is 0 and sample
    // 6 is -1.
    const double delta = read.position - i;
    signal.append(std::exp(-delta * delta / (variance * 2)) * (delta / variance * scaled), 0);
  }
  return signal;
}

Signal WaveformGenerator::rrc(const std::vector<Value>& arguments) {
  const std::string function = "rrc";
  const std::size_t count = arguments.size();
  if (count < 3 || count > 5) shapes_detail::refuseCount(function, 3, count);
  // Unlike in "chirp", a fourth argument here means that the second is the amplitude, so a width
  // can only be given together with an amplitude.
  const shapes_detail::Form form{arguments, count >= 4};
  const int32_t length = readPositiveInt(arguments[0], "1 (length)", 1, function);
  const double amplitude =
      form.withAmplitude ? readDoubleAmplitude(arguments[1], "2 (amplitude)", function) : 1.0;
  const std::string positionText = form.describe(2, "position");
  const double position = readDouble(form.at(2), positionText, function);
  const double beta = readDouble(form.at(3), form.describe(3, "beta"), function);
  const double width = count == 5 ? readDouble(arguments[4], "5 (width)", function) : 1.0;
  checkSize(static_cast<uint64_t>(length), 1, "1 (length)", 1, function);
  if (position > length) warn(errMsg.format(ErrorMessageT(95), positionText, function));
  const double q = 4 * beta;
  // The limit of the general formula at t = 0, where it divides by 0; beta 0.25 gives 0.75 + 1 /
  // pi, about 1.068.
  const double atZero = q / shapes_detail::kPi + (1 - beta);
  // The value at t = +-1/(4 beta); 1 + 2/pi, 1 - 2/pi and sqrt(2) as their nearest doubles.
  const double atQuarter = (std::sin(shapes_detail::kPi / q) * 1.6366197723675815 +
                            std::cos(shapes_detail::kPi / q) * 0.3633802276324186) *
                           (beta / 1.4142135623730951);
  // With beta 0 the value of atQuarter is NaN, but 1 / q is infinite and equals no finite t, so it
  // is not used; the general formula then reduces to sin(a) / a.
  Signal signal(static_cast<std::size_t>(length));
  for (int32_t i = 0; i < length; ++i) {
    sampleCancel_.at(static_cast<std::size_t>(i));
    const double t = (i - position) * width;
    double value = 0.0;
    if (t == 0.0) {
      value = atZero;
    } else if (t == 1 / q || t == -1 / q) {
      // Here 1 - u * u would be 0. With beta 0.25, width 1 and a whole-number position these are
      // the two direct neighbours of the centre, as 1 / q is 1.
      value = atQuarter;
    } else {
      const double a = t * shapes_detail::kPi;
      const double u = t * q;
      value = (std::cos((1 + beta) * a) * u + std::sin((1 - beta) * a)) / ((1 - u * u) * a);
    }
    signal.append(value * amplitude, 0);
  }
  return signal;
}

Signal WaveformGenerator::blackman(const std::vector<Value>& arguments) {
  const std::string function = "blackman";
  const Leading leading = readLeading(arguments, 2, function);
  const int32_t length = leading.length;
  const double amplitude = leading.amplitude;
  const shapes_detail::Form form{arguments, leading.withAmplitude};
  const double alpha = readDouble(form.at(2), form.describe(2, "alpha"), function);
  // The weights make the ends 0 and the centre equal to the amplitude for any alpha: a2 - 0.5 + a0
  // = 0 and a2 + 0.5 + a0 = 1. An alpha of 0.16 gives a0 = 0.42 and a2 = 0.08.
  const double a0 = (1 - alpha) * 0.5;
  const double a2 = alpha * 0.5;
  return shapes_detail::windowSignal(
      length, sampleCancel_, [&](double cos2, double cos4) { return (cos4 * a2 + (cos2 * -0.5 + a0)) * amplitude; });
}

Signal WaveformGenerator::hamming(const std::vector<Value>& arguments) {
  // The window does not fall to zero: its ends are 0.54 - 0.46 = 0.08 of the amplitude, its centre
  // the full amplitude.
  const Leading leading = readLeading(arguments, 1, "hamming");
  const int32_t length = leading.length;
  const double amplitude = leading.amplitude;
  // 0.45999999999999996 is 1 - 0.54 as double arithmetic gives it.
  return shapes_detail::windowSignal(
      length, sampleCancel_, [&](double cos2, double) { return (cos2 * -0.45999999999999996 + 0.54) * amplitude; });
}

Signal WaveformGenerator::hann(const std::vector<Value>& arguments) {
  const Leading leading = readLeading(arguments, 1, "hann");
  const int32_t length = leading.length;
  const double amplitude = leading.amplitude;
  // Five samples of amplitude 1 are 0, 0.5, 1, 0.5, 0. The lambda captures locals by reference,
  // which holds because windowSignal calls it only before returning.
  return shapes_detail::windowSignal(length, sampleCancel_,
                                     [&](double cos2, double) { return (1 - cos2) * (amplitude * 0.5); });
}

}  // namespace oxmira
