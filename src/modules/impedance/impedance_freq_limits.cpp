// Frequency limits of the minimum current range, from the roll-off of measured load traces.

#include <cmath>
#include <cstdlib>
#include <optional>

#include "logging/log_record.h"
#include "modules/common/filter_zero_phase_moving_average.h"
#include "modules/impedance/calib_range.h"
#include "modules/impedance/impedance_module.h"
#include "utils/saturating_cast.h"

namespace oxmira {

// Finds where the load magnitude starts to roll off. The trace is smoothed, its peak up to
// defaultLimit is taken, and computeIndex picks the point for 0.9996 of that peak. The result is
// defaultLimit or a measured frequency not above it, so a limit can only be lowered. The
// frequencies must be ascending, because the scan stops at the first one above the limit.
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
  // Smoothing covers the whole trace before it is cut at the limit, so the last points kept are
  // still averaged with neighbours beyond it.
  FilterZeroPhaseMovingAverage{}.applyInternal(z, smoothed);
  std::vector<double> magnitude;
  std::vector<double> smoothedMagnitude;
  double peak = 0;
  for (size_t k = 0; k < z.size() && f[k] <= defaultLimit; ++k) {
    // Both lists grow together, so an index into either one is also an index into f.
    magnitude.push_back(std::hypot(z[k].real(), z[k].imag()));
    smoothedMagnitude.push_back(std::hypot(smoothed[k].real(), smoothed[k].imag()));
    // The peak comes from the smoothed curve, so a single noisy point does not raise the
    // threshold. A peak of 1000 gives a threshold of 999.6.
    peak = std::max(peak, smoothedMagnitude.back());
  }
  // No point at or below the limit covers no decade either.
  if (magnitude.empty() || !(f[magnitude.size() - 1] / f[0] >= 10)) {
    // A trace from 1 kHz to 8 kHz has a ratio of 8 and ends here. The negated comparison also
    // catches a ratio that is not a number.
    LogRecord(Severity::warning) << "Less than 1 decade covered for actual range. Return std. Freq Limit.";
    return defaultLimit;
  }
  // A curve that rises again still names a point (the last one at or above its smallest raw magnitude).
  const int32_t index = detail::ComputeBandwidth::computeIndex(smoothedMagnitude, magnitude, 0.9996 * peak).second;
  // A negative index means that no point was found.
  if (index < 0) return defaultLimit;
  return f[static_cast<size_t>(index)];
}

// Lowers the frequency limits in the header to what the measured traces support, and returns true
// only when it stored a change. All edits go to a copy, so each early return leaves the header as
// it was. The limits and the traces are expected in order of falling current range.
bool ImpedanceModule::findFreqLimitsMinRange(CalibTraces& data, bool twoTerminal, double sweepStop) {
  using logging::Severity;
  using logging::detail::LogRecord;
  const CalibTraces::CalibHeader& header = data.header;
  // From 80 Hz to 10 MHz, 5.1 decades times 25 needs at least 128 points.
  if ((std::log10(header.stop) - std::log10(header.start)) * 25 > static_cast<double>(header.points)) {
    LogRecord(Severity::warning) << "Not enough points (need 25pts/decade minimum) are measured to execute "
                                    "findFreqLimitsMinRange. "
                                 << "Use standard limits in Cal Data.";
    return false;
  }
  std::vector<CalibTraces::Pair> limits = twoTerminal ? header.freqLimit2T : header.freqLimit4T;
  // Each step compares neighbouring entries, so a single entry gives nothing to do.
  if (limits.size() < 2) return false;
  // The current range of a trace is the last of its ranges.
  const auto rangeOf = [&](size_t j) {
    const auto& ranges = data.traces[j].currentRanges;
    // Comparisons with NaN are false, so a trace without ranges never matches.
    return ranges.empty() ? std::nan("") : static_cast<double>(ranges.back());
  };
  const size_t traceCount = data.traces.size();
  double cachedLimit = 1e9;
  // Empty until the first match, so the placeholder limit above is never used as a result.
  std::optional<size_t> cachedTrace;
  size_t cursor = 0;
  bool changed = false;
  for (size_t i = 1; i < limits.size(); ++i) {
    // The range comes from entry i, but the frequency up to which it applies is stored in entry i
    // - 1.
    double range = limits[i].first;
    const double limit = limits[i - 1].second;
    const double next = limits[i].second;
    // Two zeros mark the unused tail. With limits of 10 MHz, 300 kHz and 2 kHz followed by zeros,
    // i = 3 still has limit 2 kHz and searches for 1e-7 A, and i = 4 ends the loop.
    if (range == 0 && limit == 0) break;
    if (range == 0 && limit > 0) range = 1e-7;
    if (next >= sweepStop) {
      LogRecord(Severity::warning) << "Compensated range does not cover frequency range in which " << range
                                   << "A is minimum range. Keep std. Limit Freq.";
      continue;
    }
    // Saturating: a range of no magnitude (zero below a negative limit, or negative) has no decades to count.
    const auto decades = saturatingCast<int64_t>(std::floor(std::abs(std::log10(range)) + 0.5));
    // Ranges pair up by decade: 1e-4 has the even count 4 and partner 1e-5, while 1e-5 has the odd
    // count 5 and partner 1e-4. Adding 0.5 before the floor absorbs the rounding of stored values
    // such as 0.00001F.
    const double partner = decades % 2 == 0 ? range / 10 : range * 10;
    LogRecord(Severity::status) << "Search freq limit for setting minimum current range for range = " << range
                                << " A and partnerRange = " << partner << "A.";
    std::optional<size_t> match;
    // The search resumes at the last match, which relies on the falling order of the ranges.
    for (size_t j = cursor; j < traceCount; ++j) {
      if (std::abs(rangeOf(j) - range) < 1e-9) {
        match = j;
        break;
      }
      // Once the traces have dropped below the wanted range, or end, only the partner can still
      // serve. For 1e-5 A with traces at 1e-4 and 1e-6 A, the scan stops at 1e-6 and takes the
      // 1e-4 trace just before it.
      if (rangeOf(j) < 0.9 * range || j + 1 == traceCount) {
        if (j > 0 && std::abs(rangeOf(j - 1) - partner) < 1e-9) {
          match = j - 1;
        } else if (std::abs(rangeOf(j) - partner) < 1e-9) {
          match = j;
        }
        break;
      }
    }
    if (!match) {
      LogRecord(Severity::warning) << "No matching trace was found for current range " << range
                                   << "A. Keep original limit.";
      continue;
    }
    cursor = *match;
    // Two partner ranges can land on the same trace; the second then reuses the value computed for
    // the first.
    if (cachedTrace != match) {
      const CalibTraces::CalibTrace& trace = data.traces[*match];
      cachedLimit = computeFreqLimitsMinRange(trace.loadData, trace.frequency, limit);
      cachedTrace = match;
    }
    const double found = cachedLimit;
    const auto logChange = [&] {
      LogRecord(Severity::debug) << "Range = " << range << "A. Old LimitFreq = " << limit
                                 << "Hz, new LimitFreq = " << found << "Hz.";
    };
    // The roll-off lies even below the next entry's limit, so lowering this limit alone would
    // break the falling order of the frequencies.
    if (next > found) {
      LogRecord(Severity::warning) << "Frequency Limit for setting minimum current range for range " << range
                                   << "A lays below frequency limit of next smaller minimum current range.";
      // If the value would also undercut the entry after next, or there is none, the whole
      // adjustment is given up, including changes made in earlier passes.
      if (i + 1 == limits.size() || found < limits[i + 1].second) {
        LogRecord(Severity::warning) << "Seems like a strong low pass efffect was measured during compensation. "
                                     << "Will not change limit frequencies.";
        return false;
      }
      // With limits of 300 kHz, 2 kHz and 0 and a found value of 1.5 kHz, the first two both
      // become 1.5 kHz. The next pass then reads 1.5 kHz as its limit.
      limits[i].second = found;
      limits[i - 1].second = found;
      logChange();
      changed = true;
    } else if (found < limit) {
      limits[i - 1].second = found;
      logChange();
      changed = true;
    } else {
      LogRecord(Severity::debug) << "Kept original limit (" << limit << "Hz) for range " << range << "A.";
    }
  }
  // The header is written only after the loop has gone through without giving up.
  if (!changed) return false;
  (twoTerminal ? data.header.freqLimit2T : data.header.freqLimit4T) = limits;
  LogRecord(Severity::debug) << "Swaped Frequencylimits successfully";
  return true;
}

}  // namespace oxmira
