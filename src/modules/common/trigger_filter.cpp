#include "modules/common/trigger_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "logging/log_record.h"

namespace oxmira {

void Filter2ndOrderButterworthLpIIR::design(double f) {
  const double k = 1.0 / std::tan(std::numbers::pi * f / 2.0);
  const double a = k * k + std::numbers::sqrt2 * k + 1.0;
  b0 = 1.0 / a;
  b1 = 2.0 / a;
  b2 = 1.0 / a;
  a0 = 1.0;
  a1 = 2.0 * (1.0 - k * k) / a;
  a2 = (k * k - std::numbers::sqrt2 * k + 1.0) / a;
}

template <typename Filter>
FilterWrapper<Filter>::FilterWrapper(double timeBase, const double& bandwidth)
    : timeBase_(timeBase), bandwidth_(bandwidth) {}

template <typename Filter>
bool FilterWrapper<Filter>::restartOnJump(uint64_t timestamp) {
  const auto interval = static_cast<int64_t>(timestamp - lastTimestamp_);
  lastTimestamp_ = timestamp;
  // The difference of two intervals may leave the 64-bit range: such a jump restarts the filter too.
  int64_t change = 0;
  const bool jumped = __builtin_sub_overflow(interval, lastInterval_, &change) ||
                      change <= -maxIntervalJitter_ || change >= maxIntervalJitter_;
  if (jumped) {
    lastInterval_ = interval;
    sampleCount_ = 0;
  }
  return jumped;
}

template <typename Filter>
bool FilterWrapper<Filter>::applyFiltered(double value, uint64_t timestamp, double bandwidth) {
  if (bandwidth != lastBandwidth_) {
    sampleCount_ = 0;
    lastBandwidth_ = bandwidth;
  }
  if (restartOnJump(timestamp)) {
    return false;
  }
  if (sampleCount_ == settleCount_) {
    update();
    ++sampleCount_;
    // The filter starts at rest at the input: a state left from before the coefficients (zeros on the first
    // design) would ring for many cutoff periods.
    x1_ = x2_ = value;
    y1_ = y2_ = value;
    return false;
  }
  const bool valid = sampleCount_ > warmupCount_;
  if (!valid) {
    ++sampleCount_;
  }
  const double y = filter_.b0 * value + filter_.b1 * x1_ + filter_.b2 * x2_ - filter_.a1 * y1_ - filter_.a2 * y2_;
  shift(value, y);
  return valid;
}

template <typename Filter>
void FilterWrapper<Filter>::update() {
  const double bandwidth = bandwidth_;
  if (!(bandwidth > 0)) {
    decimation_ = 1;
    return;
  }
  double f = bandwidth * (2.0 * static_cast<double>(static_cast<uint64_t>(lastInterval_))) * timeBase_;
  if (f >= 0.8) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid instabilities.Will clamp the "
           "value.";
    f = 0.8;
  }
  if (f > 0) {
    const double period = 1.0 / f;
    periodSamples_ = period >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(period);
    filter_.design(f);
  }
  warmupCount_ = std::max(settleCount_, periodSamples_);
  if (warmupCount_ < 6) {
    warmupCount_ = 5;
  }
  // About eight low-pass points per cutoff period; every point while the interval is unknown.
  const double quarter = f > 0 ? std::floor(0.25 / f) : 1.0;
  decimation_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::min(quarter, 1.8e19)));
}

template class FilterWrapper<Filter2ndOrderButterworthLpIIR>;

}  // namespace oxmira
