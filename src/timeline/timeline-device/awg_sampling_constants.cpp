/*
 * Builds one record of sampling facts per device family during static initialisation and hands out
 * copies by family. makeConstants() fills in the values that the families share and takes the
 * differing ones as arguments. The data rate tables are made by repeated halving from a highest
 * rate, and the scope table gets the full rate on top.
 */
#include "timeline/timeline-device/awg_sampling_constants.h"

#include <cmath>

#include "device/types/device_family.h"
#include "errors/exception.h"

namespace oxmira {

DataRateResolutions getDataRateResolutions(double lowest, double highest) {
  DataRateResolutions table;
  // Rounding lets the lowest rate be approximate: 5e8 down to 15300 gives log2 of about 14.996, so
  // 15 halvings, and the last rate is about 15258.8, slightly below the bound.
  const long steps = std::lround(std::log2(highest / lowest));
  for (long i = 0; i <= steps; ++i) {
    const double rate = highest / std::exp2(static_cast<double>(i));
    // Rounding up keeps the interval from being shorter than the true period: 3e8 per second would
    // give 4 ns for 3.33 ns.
    const double nanoseconds = std::ceil((1.0 / rate) * 1e9);
    table.emplace(rate, std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds)));
  }
  return table;
}

namespace {

constexpr double kFrequencyResolutionKvt = 7.105427357601002e-15;  // 2^-47
constexpr double kFrequencyResolutionBlq = 4.263256414560601e-14;  // 3 * 2^-46
constexpr double kPhaseResolution = 2.682209014892578e-06;         // 360 / 2^27
constexpr double kGainResolution = 7.62939453125e-06;              // 2^-17

DataRateResolutions scopeRates(double fullRate) {
  auto table = getDataRateResolutions(15300, 5e8);
  // The full rate stands apart from the halvings: with 2e9 the table has no 1e9 entry. Its period
  // of 0.5 ns, or 0.25 ns at 4e9, becomes 1 ns, the smallest nonzero whole count.
  table.emplace(fullRate, std::chrono::nanoseconds(1));
  return table;
}

AwgSamplingConstants makeConstants(uint64_t sampleRate, uint64_t minSamples, double frequencyResolution,
                                   uint64_t grid, uint64_t maxPlayZero, uint64_t commandDuration,
                                   double fullScopeRate, double highestSampleRate) {
  AwgSamplingConstants constants;
  constants.sampleRate = sampleRate;
  constants.minNumSamples = minSamples;
  constants.maxNumSamplesPlayWave = {196608, 98304};
  // Timing::resolution() indexes this array by the enum's value, so the order must stay frequency,
  // phase, gain.
  constants.resolutions = {frequencyResolution, kPhaseResolution, kGainResolution};
  constants.sampleGrid = grid;
  constants.maxNumSamplesPlayZero = maxPlayZero;
  constants.commandDuration = commandDuration;
  constants.scopeDataRateResolutions = scopeRates(fullScopeRate);
  constants.sampleDataRateResolutions = getDataRateResolutions(11.92, highestSampleRate);
  return constants;
}

}  // namespace

const AwgSamplingConstants kvtConstants =
    makeConstants(2000000000, 32, kFrequencyResolutionKvt, 16, 1048560, 128, 2e9, 5e7);
// The sample counts must fit the grid of 96: 1048512 is 10922 * 96, whereas the 1048560 used with
// a grid of 16 is no multiple of 96.
const AwgSamplingConstants blqConstants =
    makeConstants(6000000000, 96, kFrequencyResolutionBlq, 96, 1048512, 384, 4e9, 5e7);
// Differs from the KVT record only in the highest sample data rate, 2.5e7 instead of 5e7.
const AwgSamplingConstants dxrConstants =
    makeConstants(2000000000, 32, kFrequencyResolutionKvt, 16, 1048560, 128, 2e9, 2.5e7);

AwgSamplingConstants getAwgSamplingConstants(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::Kvt:
      return kvtConstants;
    case DeviceFamily::Hwmock:
    case DeviceFamily::Blq:
      return blqConstants;
    case DeviceFamily::Dxr:
      return dxrConstants;
    default:
      throwWithLocation(VXAPIException(
          fmt::format("No AWG constants are implemented for device family '{}'. The timeline module serves "
                      "instruments of the KVT, BLQ, DXR and HWMOCK families; the AWG core of an instrument of "
                      "another family is programmed with the AWG module or compile_tarv.",
                      toString(family))));
  }
}

}  // namespace oxmira
