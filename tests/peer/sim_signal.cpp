/*
 * Computes the resonance response and the counter's whole periods per sample interval, each from
 * its arguments alone.
 */
#include "sim_signal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "device_clock.h"

namespace oxmira::testpeer {

std::complex<double> resonance(double frequency) {
  // At 0 Hz the second quotient below would divide by zero.
  if (frequency == 0 || !std::isfinite(frequency)) return {0.0, 0.0};
  const double detuning = frequency / kResonanceFrequency - kResonanceFrequency / frequency;
  return 1.0 / std::complex<double>(1.0, kResonanceQuality * detuning);
}

int32_t counterPeriods(double frequency, uint64_t dtTicks) {
  const double periods =
      std::floor(std::fabs(frequency) * static_cast<double>(dtTicks) / DeviceClock::kTicksPerSecond);
  if (!std::isfinite(periods)) return 0;
  // Limited before the cast, which is undefined out of range; 1e5 Hz over 60000 ticks gives 100.
  return static_cast<int32_t>(std::min<double>(periods, std::numeric_limits<int32_t>::max()));
}

}  // namespace oxmira::testpeer
