#include "modules/zoom-fft/binary_fft.h"

#include <cmath>
#include <numbers>
#include <span>
#include <string>

#include "api/common/event_view.h"
#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "modules/common/demodulator_filter.h"
#include "nodes/common/instances/core_spectrum_wave.h"

namespace oxmira::detail {

BinaryFFT::BinaryFFT(uint64_t bits, uint64_t mode, bool absolute, double overlap, uint64_t demodIndex,
                     double timeConstant, uint64_t order, double timeBase, FftWindowType windowType)
    : bits_(bits),
      mode_(mode),
      absolute_(absolute),
      overlap_(overlap),
      demodIndex_(demodIndex),
      timeConstant_(timeConstant),
      order_(order),
      timeBase_(timeBase),
      windowType_(windowType),
      capacity_(uint64_t{1} << (bits % 64)) {}

void BinaryFFT::restartHistory() {
  lastTimestamp_ = 0;
  sampleDeltaKnown_ = false;
  ringIndex_ = 0;
  lengthExponent_ = kFirstLengthExponent;
  newSamples_ = 0;
  complete_ = false;
  fresh_ = false;
  samples_.clear();
}

void BinaryFFT::appendData(const VXEvent& event) {
  const std::span<const VXDemodSample> data = VxEventView<const VXDemodSample>::createView(event);
  if (data.empty()) return;
  const uint64_t count = data.size();
  if (sampleDeltaKnown_) {
    // Unsigned arithmetic on purpose: a timestamp that went backwards differs as well.
    if (count * sampleDelta_ != data.back().timestamp - lastTimestamp_) restartHistory();
  } else if (lastTimestamp_ != 0) {
    sampleDelta_ = data.front().timestamp - lastTimestamp_;
    sampleDeltaKnown_ = sampleDelta_ != 0;
  } else if (count >= 2) {
    sampleDelta_ = data[1].timestamp - data[0].timestamp;
    sampleDeltaKnown_ = sampleDelta_ != 0;
  }
  for (const VXDemodSample& sample : data) {
    const std::complex<double> value =
        mode_ == 3 ? std::complex<double>(sample.frequency, 0.0) : std::complex<double>(sample.x, sample.y);
    if (samples_.size() < capacity_) {
      samples_.push_back(value);
    } else {
      samples_[ringIndex_] = value;
      if (++ringIndex_ == capacity_) ringIndex_ = 0;
    }
  }
  newSamples_ += count;
  lastTimestamp_ = data.back().timestamp;
  lastFrequency_ = data.back().frequency;
  fresh_ = sampleDeltaKnown_;
}

const std::complex<double>& BinaryFFT::inputSample(uint64_t l, uint64_t length) const noexcept {
  if (ringIndex_ >= length) return samples_[l];
  const uint64_t position = ringIndex_ + l;
  return samples_[position < length ? position : position - length];
}

void BinaryFFT::transformPhase(const FftWindow& window, uint64_t length) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  std::span<double> input = realFft_.input();
  double offset = 0.0;
  double previous = std::arg(inputSample(0, length));
  input[0] = previous;
  for (uint64_t l = 1; l < length; ++l) {
    const double phi = std::arg(inputSample(l, length));
    if (phi - previous < -std::numbers::pi) {
      offset += kTwoPi;
    } else if (phi - previous > std::numbers::pi) {
      offset -= kTwoPi;
    }
    input[l] = phi + offset;
    previous = phi;
  }
  const double first = input[0];
  const double slope = length > 1 ? (input[length - 1] - first) / static_cast<double>(length - 1) : 0.0;
  for (uint64_t l = 0; l < length; ++l) {
    input[l] = window.w(l) * (input[l] - static_cast<double>(l) * slope - first);
  }
}

void BinaryFFT::doFFT() {
  const uint64_t length = fftLength_;
  if (length == 0 || length > samples_.size()) {
    OXMIRA_THROW(VXOutOfRangeException("FFT length " + std::to_string(length) + " exceeds the " +
                                       std::to_string(samples_.size()) + " samples held."));
  }
  resolution_ = 1.0 / (static_cast<double>(sampleDelta_) * static_cast<double>(length) * timeBase_);
  const std::shared_ptr<const FftWindow> window = windows_.getFftWindow(windowType_, length);
  scale_ = 1.0 / (window->gain(false) * static_cast<double>(length));
  nenbw_ = window->nenbw();
  if (mode_ > 4) OXMIRA_THROW(VXAPIException("Illegal mode setting for zoom FFT."));

  if (mode_ == 0) {
    complexFft_.resize(length);
    std::span<std::complex<double>> input = complexFft_.input();
    for (uint64_t l = 0; l < length; ++l) input[l] = window->w(l) * inputSample(l, length);
    complexFft_.perform();
  } else {
    realFft_.resize(length);
    std::span<double> input = realFft_.input();
    if (mode_ == 1) {
      for (uint64_t l = 0; l < length; ++l) input[l] = window->w(l) * std::abs(inputSample(l, length));
    } else if (mode_ == 3) {
      for (uint64_t l = 0; l < length; ++l) input[l] = window->w(l) * inputSample(l, length).real();
    } else {
      transformPhase(*window, length);
    }
    realFft_.perform();
  }
  fresh_ = false;
}

void BinaryFFT::assign(CoreSpectrumWave& wave) {
  const double center = absolute_ ? lastFrequency_ : 0.0;
  const double rate = sampleDelta_ == 0 ? 0.0 : 1.0 / (static_cast<double>(sampleDelta_) * timeBase_);
  const bool twoSided = mode_ == 0;
  const std::span<const std::complex<double>> bins = twoSided ? complexFft_.output() : realFft_.output();
  const uint64_t n = bins.size();
  const uint64_t points = twoSided ? (n == 0 ? 0 : n - 1) : n;
  const uint64_t half = twoSided ? n / 2 : n;

  wave.resize(points);
  std::vector<double>& grid = wave.doubleSignal("grid");
  std::vector<double>& filter = wave.doubleSignal("filter");
  std::vector<double>& xs = wave.doubleSignal("x");
  std::vector<double>& ys = wave.doubleSignal("y");
  std::vector<double>& rs = wave.doubleSignal("r");
  filter_.calculate(timeConstant_, order_, resolution_, half);

  const auto put = [&](uint64_t position, std::complex<double> value, double frequency, double response) {
    xs[position] = value.real();
    ys[position] = value.imag();
    rs[position] = std::hypot(value.real(), value.imag());
    grid[position] = frequency;
    filter[position] = response;
  };
  if (twoSided) {
    // Negative frequencies first; the bin at the Nyquist frequency is left out.
    for (uint64_t j = 0; j + 2 <= half; ++j) {
      const double offset = static_cast<double>(j) - static_cast<double>(half) + 1.0;
      put(j, bins[half + 1 + j] * scale_, offset * resolution_ + center, filter_.r(half - 1 - j));
    }
    for (uint64_t k = 0; k < half; ++k) {
      put(half - 1 + k, bins[k] * scale_, static_cast<double>(k) * resolution_ + center, filter_.r(k));
    }
  } else {
    for (uint64_t k = 0; k < n; ++k) {
      const double frequency = static_cast<double>(k) * resolution_;
      if (mode_ == 4 && k == 0) {
        put(k, 0.0, center, filter_.r(k));
        continue;
      }
      const double factor = k == 0 ? 1.0 : (mode_ == 4 ? 2.0 * frequency : 2.0);
      put(k, bins[k] * (factor * scale_), frequency + center, filter_.r(k));
    }
  }

  CoreSpectrumWave::Settings& settings = wave.settings();
  settings.timestamp = lastTimestamp_;
  settings.samplecount = points;
  settings.flags = static_cast<uint8_t>((complete_ ? 8 : 0) + (absolute_ ? 4 : 0));
  settings.sampleformat = 1;
  settings.spectrummode = static_cast<uint8_t>(mode_);
  settings.window = static_cast<uint8_t>(windowType_);
  settings.bandwidth = DemodulatorFilter(order_).tc2nebw(timeConstant_);
  settings.rate = rate;
  settings.center = lastFrequency_;
  settings.resolution = resolution_;
  settings.aliasingreject = half == 0 ? 0.0 : -20.0 * std::log10(filter_.r(half - 1));
  settings.nenbw = nenbw_;
  settings.overlap = overlap_;
}

}  // namespace oxmira::detail
