/*
 * Answers timing questions from a constant record held by value, using whole samples per
 * nanosecond for conversions. Rate queries first pick the scope or sample table through table()
 * and rely on its ascending order. The free functions at the end convert seconds through
 * nanoseconds, using only the interface, so they work with any implementation of it.
 */
#include "timeline/timeline-device/timing.h"

#include <cmath>
#include <utility>

#include "errors/exception.h"

namespace oxmira {

Timing::Timing(AwgSamplingConstants constants) : constants_(std::move(constants)) {}

uint64_t Timing::adjustSamplesToGrid(uint64_t samples) const {
  // The minimum is returned without a grid check, so a record's minimum must itself lie on the
  // grid, as 32 does for 16 and 96 for 96.
  if (samples < constants_.minNumSamples) {
    return constants_.minNumSamples;
  }
  const uint64_t grid = constants_.sampleGrid;
  // A grid of 0, as in a default-constructed record, means no alignment and must be caught before
  // the modulo.
  if (grid == 0 || samples % grid == 0) {
    return samples;
  }
  // With a grid of 96, 100 samples become (1 + 1) * 96 = 192.
  return (samples / grid + 1) * grid;
}

uint64_t Timing::timeToSamples(std::chrono::nanoseconds time) const {
  // The time must not be negative, since the cast would wrap it to a huge count. The result is not
  // aligned to the grid; that is left to adjustSamplesToGrid().
  return static_cast<uint64_t>(time.count()) * samplesPerNanosecond();
}

std::chrono::nanoseconds Timing::samplesToTime(uint64_t samples) const {
  const uint64_t perNanosecond = samplesPerNanosecond();
  // A sample rate below 1e9 gives 0 samples per nanosecond, and the answer is then 0 instead of a
  // division by zero. At 6 per nanosecond, 100 samples give 16 ns, which convert back to only 96.
  return std::chrono::nanoseconds(static_cast<int64_t>(perNanosecond == 0 ? 0 : samples / perNanosecond));
}

uint64_t Timing::maxNumSamplesPlayZero() const {
  return constants_.maxNumSamplesPlayZero;
}

uint64_t Timing::maxNumSamplesPlayWave(bool flag) const {
  return constants_.maxNumSamplesPlayWave[flag ? 1 : 0];
}

uint64_t Timing::minNumSamples() const {
  return constants_.minNumSamples;
}

double Timing::resolution(InstrumentParameter parameter) const {
  const int index = static_cast<int>(parameter);
  // The enum can hold any int, so the index is checked before it reaches the array of three.
  if (index < 0 || index > 2) {
    throwWithLocation(VXIOException(fmt::format("Unknown instrument parameter: {}.", index)));
  }
  return constants_.resolutions[static_cast<size_t>(index)];
}

const DataRateResolutions& Timing::table(DataShape shape) const {
  return static_cast<int>(shape) == 0 ? constants_.scopeDataRateResolutions
                                      : constants_.sampleDataRateResolutions;
}

std::chrono::nanoseconds Timing::dataRateResolution(DataShape shape, double rate) const {
  const auto& rates = table(shape);
  // Finds the first offered rate not below the request, so 4.9e7 lands on 5e7 and is refused;
  // roundDataRate() yields a rate that passes.
  const auto entry = rates.lower_bound(rate);
  // Inequality rather than "greater" also turns away a rate that is not a number.
  if (entry == rates.end() || entry->first != rate) {
    throwWithLocation(VXIOException(fmt::format("No commensurable resolution entry for {:.6f} Sa/s.", rate)));
  }
  return entry->second;
}

double Timing::roundDataRate(DataShape shape, double rate) const {
  const auto& rates = table(shape);
  // Needs a table with at least one entry, as does maxDataRate().
  double best = rates.begin()->first;
  double bestDistance = std::fabs(best - rate);
  for (const auto& [key, resolution] : rates) {
    const double distance = std::fabs(key - rate);
    // Keys ascend, so the strict comparison keeps the lower rate on a tie: 3.75e7 between 2.5e7
    // and 5e7 gives 2.5e7.
    if (distance < bestDistance) {
      best = key;
      bestDistance = distance;
    }
  }
  return best;
}

double Timing::maxDataRate(DataShape shape) const {
  return table(shape).rbegin()->first;
}

uint64_t Timing::commandDuration() const {
  return constants_.commandDuration;
}

namespace timelinelib {

ir::Samples toSamples(double seconds, const TimingInterface& timing) {
  constexpr double kLongestSeconds = 86400;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(seconds >= 0 && seconds <= kLongestSeconds)) {
    throwWithLocation(
        VXIOException(fmt::format("Please provide a duration between 0 and {} seconds.", kLongestSeconds)));
  }
  // Fractions of a nanosecond are settled here, before samples: 1.4 ns becomes 1 ns, hence 6
  // samples at 6e9 per second, not 8.
  const double nanoseconds = std::nearbyint(seconds * 1e9);  // default rounding: ties to even
  return ir::Samples(timing.timeToSamples(std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds))));
}

double toSeconds(ir::Samples samples, const TimingInterface& timing) {
  return static_cast<double>(timing.samplesToTime(samples.value()).count()) * 1e-9;
}

}  // namespace timelinelib

}  // namespace oxmira
