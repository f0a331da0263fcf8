#include "modules/common/filter_zero_phase_moving_average.h"

#include "logging/log_record.h"

namespace oxmira {

void FilterZeroPhaseMovingAverage::applyInternal(const std::vector<std::complex<double>>& x,
                                                 std::vector<std::complex<double>>& y) const {
  using logging::Severity;
  using logging::detail::LogRecord;
  const size_t n = x.size();
  if (n < windowLength) {
    LogRecord(Severity::error) << "Vector x is smaller than the order of Moving Average Filter.";
    y = x;
    return;
  }
  if (!y.empty() && y.size() != n) {
    LogRecord(Severity::warning) << "y.size != x.size in applyInternal. Will resize y to x.size.";
  }
  y.resize(n);
  // One running sum: the window grows by two samples per step at the start, slides in the middle and
  // gives up its two oldest samples per step at the end.
  std::complex<double> sum = x[0];
  y[0] = x[0];
  size_t k = 1;
  for (; k < slideStart && k < n; ++k) {
    sum += x[2 * k - 1] + x[2 * k];
    y[k] = sum / static_cast<double>(2 * k + 1);
  }
  for (; k + ahead < n; ++k) {
    sum += x[k + ahead] - x[k - slideStart];
    y[k] = sum / static_cast<double>(windowLength);
  }
  for (; k < n; ++k) {
    sum -= x[2 * k - n - 1] + x[2 * k - n];
    y[k] = sum / static_cast<double>(2 * (n - 1 - k) + 1);
  }
}

}  // namespace oxmira
