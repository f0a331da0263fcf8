/*
 * Folds each new value into the one stored at its position, so that successive records merge into
 * a single averaged record. apply must run before average, because it decides whether averaging is
 * on, which formula is used and whether older values still count. The record count stays with the
 * caller, and only the uniform mean uses it.
 */
#include "modules/scope/scope_averager.h"

#include <cmath>
#include <limits>

#include "logging/log_record.h"

namespace oxmira {

void ScopeAverager::apply(const ScopeSettings& settings, uint64_t size, bool restart) {
  if (settings.averagerWeight != weight_) {
    weight_ = settings.averagerWeight;
    // Weights 0 and 1 mean no averaging: the newest value alone.
    const double w = weight_ >= 2 ? static_cast<double>(weight_) : 1.0;
    // Weight 3 gives 2 / 4 = 0.5; weight 1 gives 2 / 2 = 1, so the old value drops out.
    alpha_ = static_cast<float>(2.0 / (w + 1.0));
    values_.clear();
  }
  uniform_ = settings.averagerMethod != static_cast<int32_t>(AveragingMethod::exponential);
  if (settings.averagerEnable != enabled_) {
    enabled_ = settings.averagerEnable;
    if (enabled_) {
      values_.clear();
    }
  }
  if (restart || recordSize_ != size) {
    ScopeSamples<float>().swap(values_);
    recordSize_ = size;
  }
}

float ScopeAverager::average(uint64_t position, float value, uint64_t count) {
  if (!enabled_) {
    return value;
  }
  if (values_.size() < position) {
    dataContinuityViolation(position);
  }
  if (values_.size() == position) {
    values_.push_back(value);
  } else if (!std::isnan(value)) {
    float& stored = values_[position];
    if (std::isnan(stored)) {
      stored = value;
    } else if (uniform_) {
      const auto n = static_cast<float>(count);
      const float n1 = static_cast<float>(count + 1);
      // With count 3, stored 4 and value 8 this is 8 / 4 + 4 * 3 / 4 = 5, the mean of four values.
      stored = value / n1 + stored * n / n1;
    } else {
      stored = value * alpha_ + (1.0F - alpha_) * stored;
    }
  }
  return values_[position];
}

void ScopeAverager::dataContinuityViolation(uint64_t position) {
  logging::detail::LogRecord(logging::Severity::warning)
      << "Averager: data continuity violation, filling missing data with NaNs";
  values_.resize(position, std::numeric_limits<float>::quiet_NaN());
}

void setupAverager(ScopeAverager& averager, const ScopeSettings& settings, uint64_t size, uint64_t& count) {
  averager.apply(settings, size, settings.averagerRestart);
  if (settings.averagerRestart) {
    count = 0;
  }
}

}  // namespace oxmira
