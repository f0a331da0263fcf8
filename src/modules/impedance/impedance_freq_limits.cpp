// Frequency limits of the minimum current range, from the roll-off of measured load traces.

#include <cmath>

#include "logging/log_record.h"
#include "modules/common/filter_zero_phase_moving_average.h"
#include "modules/impedance/calib_range.h"
#include "modules/impedance/impedance_module.h"

namespace oxmira {

double ImpedanceModule::computeFreqLimitsMinRange(const std::vector<std::complex<double>>& z,
                                                  const std::vector<double>& f, double defaultLimit) {
  using logging::Severity;
  using logging::detail::LogRecord;
  if (z.empty() || z.size() != f.size()) {
    LogRecord(Severity::error)
        << "ImpedanceModule::computeFreqLimitsMinRange: input not usable. Return std. frequency limit.";
    return defaultLimit;
  }
  std::vector<std::complex<double>> smoothed;
  FilterZeroPhaseMovingAverage{}.applyInternal(z, smoothed);
  std::vector<double> magnitude;
  std::vector<double> smoothedMagnitude;
  double peak = 0;
  for (size_t k = 0; k < z.size() && f[k] <= defaultLimit; ++k) {
    magnitude.push_back(std::hypot(z[k].real(), z[k].imag()));
    smoothedMagnitude.push_back(std::hypot(smoothed[k].real(), smoothed[k].imag()));
    peak = std::max(peak, smoothedMagnitude.back());
  }
  // No point at or below the limit covers no decade either.
  if (magnitude.empty() || !(f[magnitude.size() - 1] / f[0] >= 10)) {
    LogRecord(Severity::warning) << "Less than 1 decade covered for actual range. Return std. Freq Limit.";
    return defaultLimit;
  }
  // A curve that rises again still names a point (the last one at or above its smallest raw magnitude).
  const int32_t index = detail::ComputeBandwidth::computeIndex(smoothedMagnitude, magnitude, 0.9996 * peak).second;
  if (index < 0) return defaultLimit;
  return f[static_cast<size_t>(index)];
}

}  // namespace oxmira
