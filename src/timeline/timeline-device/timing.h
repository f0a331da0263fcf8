#pragma once
// `TimingInterface`: the one interface through which every timeline element, flow, parameter reader,
// timing rule and issue check learns the timing of the AWG core it targets: conversions between time and
// samples, the sample grid, the bounds of played waveforms and zeros, and the offered measurement data
// rates. `Timing` answers all of it from one family's `AwgSamplingConstants`; tests give their own
// implementation. Every operation is const and without side effects, so one timing may be read by any
// number of threads.

#include <chrono>
#include <cstdint>

#include "timeline/timeline-device/awg_sampling_constants.h"
#include "utils/typed_value.h"

namespace oxmira {

class TimingInterface {
 public:
  virtual ~TimingInterface() = default;

  // Below the minimum: the minimum; off the grid: the next multiple of the grid.
  virtual uint64_t adjustSamplesToGrid(uint64_t samples) const = 0;
  virtual uint64_t timeToSamples(std::chrono::nanoseconds time) const = 0;
  // Truncating: the sub-nanosecond part of the samples is lost.
  virtual std::chrono::nanoseconds samplesToTime(uint64_t samples) const = 0;
  virtual uint64_t maxNumSamplesPlayZero() const = 0;
  virtual uint64_t maxNumSamplesPlayWave(bool flag) const = 0;
  virtual uint64_t minNumSamples() const = 0;
  // VXIOException for a parameter other than the three of `InstrumentParameter`.
  virtual double resolution(InstrumentParameter parameter) const = 0;
  // The time between two records at `rate`, which must be one of the offered rates exactly (else
  // VXIOException).
  virtual std::chrono::nanoseconds dataRateResolution(DataShape shape, double rate) const = 0;
  // The offered rate nearest to `rate`; the lower one of two equally near.
  virtual double roundDataRate(DataShape shape, double rate) const = 0;
  virtual double maxDataRate(DataShape shape) const = 0;
  virtual uint64_t commandDuration() const = 0;
};

class Timing final : public TimingInterface {
 public:
  explicit Timing(AwgSamplingConstants constants);

  uint64_t adjustSamplesToGrid(uint64_t samples) const override;
  uint64_t timeToSamples(std::chrono::nanoseconds time) const override;
  std::chrono::nanoseconds samplesToTime(uint64_t samples) const override;
  uint64_t maxNumSamplesPlayZero() const override;
  uint64_t maxNumSamplesPlayWave(bool flag) const override;
  uint64_t minNumSamples() const override;
  double resolution(InstrumentParameter parameter) const override;
  std::chrono::nanoseconds dataRateResolution(DataShape shape, double rate) const override;
  double roundDataRate(DataShape shape, double rate) const override;
  double maxDataRate(DataShape shape) const override;
  uint64_t commandDuration() const override;

 private:
  const DataRateResolutions& table(DataShape shape) const;
  // Samples per nanosecond, in whole numbers.
  uint64_t samplesPerNanosecond() const { return constants_.sampleRate / 1000000000; }

  const AwgSamplingConstants constants_;
};

namespace timelinelib {

namespace ir {
struct SamplesTag {};
// A duration or a time offset in AWG samples.
using Samples = TypedValue<uint64_t, SamplesTag>;
}  // namespace ir

// The samples of a duration in seconds: the seconds become whole nanoseconds (a tie goes to the even
// neighbour) and then samples. Seconds that are negative, not finite or above one day are refused
// (VXIOException) before any conversion, so no nanosecond count overflows.
ir::Samples toSamples(double seconds, const TimingInterface& timing);
// The seconds of a sample count; the sub-nanosecond part is lost.
double toSeconds(ir::Samples samples, const TimingInterface& timing);

}  // namespace timelinelib

}  // namespace oxmira
