#pragma once
// The FFT engine of one demodulator in the zoom FFT module.
//
// The engine keeps the newest demodulator samples in a ring of 2^bits values, learns the sample
// spacing from the timestamps and starts its history over when samples go missing. The module
// decides which length to transform and when; the engine computes what it is told:
//
//   detail::BinaryFFT engine(15, 0, false, 0.0, 0, 1e-3, 4, 1.0 / 60e6, FftWindowType::Hann);
//   engine.appendData(event);                 // demodulator samples
//   if (engine.heldSamples() >= 16) {
//     engine.setFftLength(16);
//     engine.doFFT();
//     engine.assign(wave);                    // spectrum, frequency grid, filter response, header
//   }
//
// Modes: 0 complex (x + iy, two-sided), 1 amplitude, 2 phase, 3 oscillator frequency, 4 phase
// derivative / 2 pi (single-sided). One owner, one thread.

#include <complex>
#include <cstdint>
#include <vector>

#include "modules/common/fft_window.h"

struct VXEvent;

namespace oxmira {

class CoreSpectrumWave;

namespace detail {

class BinaryFFT {
 public:
  // The exponent 4 of the first short spectrum after a (re)start.
  static constexpr uint64_t kFirstLengthExponent = 4;

  BinaryFFT(uint64_t bits, uint64_t mode, bool absolute, double overlap, uint64_t demodIndex,
            double timeConstant, uint64_t order, double timeBase, FftWindowType windowType);

  // Adds the samples of a demodulator sample event. A gap, a repeated timestamp or a changed rate
  // starts the history over with the event's samples. Events of another value type are refused with
  // the view's type mismatch; the sample count is bounded by the event's payload.
  void appendData(const VXEvent& event);
  // Computes the spectrum of the fftLength() newest samples held (the first ones before the ring is
  // full). VXAPIException "Illegal mode setting for zoom FFT." for a mode above 4; a length of 0 or
  // above the samples held is refused with VXOutOfRangeException.
  void doFFT();
  // Writes the last spectrum with its grid, the demodulator filter response and the header.
  void assign(CoreSpectrumWave& wave);

  // Forgets samples, spacing and length exponent (after a change of the demodulator's filter or rate).
  void restartHistory();

  uint64_t bits() const noexcept { return bits_; }
  uint64_t demodIndex() const noexcept { return demodIndex_; }
  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t heldSamples() const noexcept { return samples_.size(); }
  uint64_t ringIndex() const noexcept { return ringIndex_; }
  uint64_t sampleDelta() const noexcept { return sampleDelta_; }
  bool sampleDeltaKnown() const noexcept { return sampleDeltaKnown_; }
  double resolution() const noexcept { return resolution_; }
  double scale() const noexcept { return scale_; }
  uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }

  // Samples appended since the module last counted a full spectrum.
  uint64_t newSamples() const noexcept { return newSamples_; }
  void clearNewSamples() noexcept { newSamples_ = 0; }
  // Exponent of the next short spectrum.
  uint64_t lengthExponent() const noexcept { return lengthExponent_; }
  void advanceLengthExponent() noexcept { ++lengthExponent_; }
  uint64_t fftLength() const noexcept { return fftLength_; }
  void setFftLength(uint64_t length) noexcept { fftLength_ = length; }
  // The last spectrum has the full length and counts as a loop.
  bool complete() const noexcept { return complete_; }
  void setComplete(bool complete) noexcept { complete_ = complete; }
  // Samples arrived since the last spectrum and their spacing is known.
  bool fresh() const noexcept { return fresh_; }

  void setTimeConstant(double timeConstant) noexcept { timeConstant_ = timeConstant; }
  void setOrder(uint64_t order) noexcept { order_ = order; }

 private:
  // The input value l of a transform of length L (see doFFT).
  const std::complex<double>& inputSample(uint64_t l, uint64_t length) const noexcept;
  // Modes 2 and 4: the unwrapped phase without its straight line, windowed, into the real transform.
  void transformPhase(const FftWindow& window, uint64_t length);

  ComplexToComplexDoubleFft complexFft_;
  RealToComplexDoubleFft realFft_;
  uint64_t bits_;
  uint64_t mode_;
  bool absolute_;
  double overlap_;
  uint64_t demodIndex_;
  double timeConstant_;
  uint64_t order_;
  double timeBase_;
  FftWindowType windowType_;
  uint64_t capacity_;
  uint64_t ringIndex_ = 0;
  double resolution_ = 0.0;
  uint64_t sampleDelta_ = 0;
  bool sampleDeltaKnown_ = false;
  double scale_ = 1.0;
  double nenbw_ = 1.0;
  uint64_t newSamples_ = 0;
  uint64_t lengthExponent_ = kFirstLengthExponent;
  uint64_t fftLength_ = 0;
  bool complete_ = false;
  bool fresh_ = false;
  TransferFunctionCached filter_;
  std::vector<std::complex<double>> samples_;
  uint64_t lastTimestamp_ = 0;
  double lastFrequency_ = 0.0;
  // Windows of the lengths in use (16, 32, ... up to the full length), built once each.
  FftWindowCache windows_;
};

}  // namespace detail
}  // namespace oxmira
