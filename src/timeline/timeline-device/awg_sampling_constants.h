#pragma once
// The sampling facts of each device family that can run timelines: the AWG core's sample rate, the sample
// grid, the bounds of a played waveform and of a played stretch of zeros, the length of one sequencer
// command, the resolutions of the quantities that are set in steps, and the data rates that measurements
// can be recorded at. Device differences are data: the timeline code reads them through `TimingInterface`
// (timing.h), never by testing a family.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>

#include "device/types/fwd.h"

namespace oxmira {

// The kind of measured data whose rate is asked for. Only 0 is tested: any other value is `Samples`.
enum class DataShape : int {
  // Scope records.
  Scope = 0,
  // Demodulator and PID sample streams.
  Samples = 1,
};

// A quantity of the instrument that can only be set in steps; the index of its resolution.
enum class InstrumentParameter : int {
  // An oscillator frequency, in hertz.
  Frequency = 0,
  // A generator phase, in degrees.
  Phase = 1,
  // An output gain (dimensionless).
  Gain = 2,
};

// Offered data rates in samples per second, each with the time between two records at that rate.
using DataRateResolutions = std::map<double, std::chrono::nanoseconds>;

struct AwgSamplingConstants {
  // Samples per second of the AWG core.
  uint64_t sampleRate = 0;
  // Fewest samples a played waveform or stretch may have.
  uint64_t minNumSamples = 0;
  // Largest waveform in samples: [0] answers the argument false, [1] true.
  std::array<uint64_t, 2> maxNumSamplesPlayWave{};
  // Smallest step of frequency, phase and gain, in `InstrumentParameter` order.
  std::array<double, 3> resolutions{};
  // Every sample count is a multiple of this.
  uint64_t sampleGrid = 0;
  // Largest stretch of zeros one play-zero command can cover, in samples.
  uint64_t maxNumSamplesPlayZero = 0;
  // Samples that one sequencer command occupies.
  uint64_t commandDuration = 0;
  DataRateResolutions scopeDataRateResolutions;
  DataRateResolutions sampleDataRateResolutions;
};

// The rates highest / 2^i for i = 0 .. round(log2(highest / lowest)), each with 1e9 / rate rounded up to
// whole nanoseconds. Meant for highest above lowest.
DataRateResolutions getDataRateResolutions(double lowest, double highest);

// The records of the families, built once when the library is loaded.
extern const AwgSamplingConstants kvtConstants;
extern const AwgSamplingConstants blqConstants;
extern const AwgSamplingConstants dxrConstants;

// A copy of the family's record (HWMOCK has BLQ's); VXAPIException for a family without one.
AwgSamplingConstants getAwgSamplingConstants(DeviceFamily family);

}  // namespace oxmira
