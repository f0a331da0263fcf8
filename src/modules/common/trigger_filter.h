#pragma once
// The low-pass filter in front of the analog software triggers: a second-order Butterworth filter that
// designs itself from the sample interval it observes. It restarts whenever the bandwidth changes or the
// interval jumps, computes its coefficients once the interval has been stable for a few samples, and reports
// its output valid after a warm-up of about one cutoff period. A bandwidth of 0 or less bypasses it.

#include <cstdint>

namespace oxmira {

// Second-order Butterworth low-pass by the bilinear transform with frequency pre-warping.
struct Filter2ndOrderButterworthLpIIR {
  // `f`: the cutoff normalised to the Nyquist frequency, 0 < f < 1.
  void design(double f);

  double b0 = 0;
  double b1 = 0;
  double b2 = 0;
  double a0 = 0;
  double a1 = 0;
  double a2 = 0;
};

template <typename Filter>
class FilterWrapper {
 public:
  // `timeBase`: seconds per timestamp tick. The bandwidth (Hz) is read through the reference at every sample.
  FilterWrapper(double timeBase, const double& bandwidth);

  // Filters one input; true when the output (`output()`) is valid for it. Inline for the bypass, which every
  // sample of an unfiltered trigger takes.
  bool apply(double value, uint64_t timestamp) {
    decimationCounter_ = decimationCounter_ + 1 < decimation_ ? decimationCounter_ + 1 : 0;
    const double bandwidth = bandwidth_;
    if (bandwidth <= 0) {
      shift(value, value);
      sampleCount_ = 0;
      return true;
    }
    return applyFiltered(value, timestamp, bandwidth);
  }
  // Recomputes the coefficients for the current bandwidth and interval.
  void update();

  double output() const { return y1_; }
  // 0 at the inputs whose output is kept as a low-pass point.
  uint64_t decimationCounter() const { return decimationCounter_; }
  uint64_t decimation() const { return decimation_; }
  uint64_t warmupCount() const { return warmupCount_; }
  const Filter& coefficients() const { return filter_; }

 private:
  void shift(double input, double output) {
    x2_ = x1_;
    x1_ = input;
    y2_ = y1_;
    y1_ = output;
  }
  bool applyFiltered(double value, uint64_t timestamp, double bandwidth);
  // Takes the interval to `timestamp`; a jump of 16 ticks or more restarts the filter (true).
  bool restartOnJump(uint64_t timestamp);

  double timeBase_;
  uint64_t settleCount_ = 3;
  uint64_t warmupCount_ = 3;
  uint64_t sampleCount_ = 0;
  uint64_t lastTimestamp_ = 0;
  int64_t lastInterval_ = 1;
  int64_t maxIntervalJitter_ = 16;
  double lastBandwidth_ = 0;
  uint64_t decimation_ = 1;
  uint64_t decimationCounter_ = 0;
  uint64_t periodSamples_ = 0;
  Filter filter_;
  double x1_ = 0;
  double x2_ = 0;
  double y1_ = 0;
  double y2_ = 0;
  const double& bandwidth_;
};

extern template class FilterWrapper<Filter2ndOrderButterworthLpIIR>;

}  // namespace oxmira
