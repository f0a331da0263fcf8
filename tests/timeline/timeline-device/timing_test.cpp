#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>
#include <string>

#include "device/types/device_family.h"
#include "errors/exception.h"
#include "support/exception_message.h"
#include "timeline/timeline-device/awg_sampling_constants.h"
#include "timeline/timeline-device/timing.h"

namespace oxmira {
namespace {

using std::chrono::nanoseconds;
using testing::messageOf;

const Timing& timingOf(DeviceFamily family) {
  static const Timing kvt(getAwgSamplingConstants(DeviceFamily::Kvt));
  static const Timing blq(getAwgSamplingConstants(DeviceFamily::Blq));
  static const Timing dxr(getAwgSamplingConstants(DeviceFamily::Dxr));
  return family == DeviceFamily::Kvt ? kvt : family == DeviceFamily::Blq ? blq : dxr;
}

// What each family answers; one row per family.
struct FamilyTiming {
  DeviceFamily family;
  uint64_t samplesPerNanosecond;
  uint64_t minSamples;
  uint64_t grid;
  uint64_t maxPlayZero;
  uint64_t commandDuration;
  double frequencyResolution;
  double fullScopeRate;
  double maxSampleRate;
  size_t sampleRates;
};

void PrintTo(const FamilyTiming& row, std::ostream* out) {
  *out << toString(row.family);
}

class FamilyTimingTest : public ::testing::TestWithParam<FamilyTiming> {};

TEST_P(FamilyTimingTest, AnswersFromItsRecord) {
  const auto& row = GetParam();
  const Timing& timing = timingOf(row.family);
  EXPECT_EQ(timing.timeToSamples(nanoseconds(1)), row.samplesPerNanosecond);
  EXPECT_EQ(timing.minNumSamples(), row.minSamples);
  EXPECT_EQ(timing.maxNumSamplesPlayZero(), row.maxPlayZero);
  EXPECT_EQ(timing.commandDuration(), row.commandDuration);
  EXPECT_EQ(timing.maxNumSamplesPlayWave(false), 196608u);
  EXPECT_EQ(timing.maxNumSamplesPlayWave(true), 98304u);
  EXPECT_EQ(timing.resolution(InstrumentParameter::Frequency), row.frequencyResolution);
  EXPECT_EQ(timing.resolution(InstrumentParameter::Phase), 2.682209014892578e-06);
  EXPECT_EQ(timing.resolution(InstrumentParameter::Gain), 7.62939453125e-06);

  // The grid: below the minimum the minimum, off the grid the next step, on the grid unchanged.
  EXPECT_EQ(timing.adjustSamplesToGrid(0), row.minSamples);
  EXPECT_EQ(timing.adjustSamplesToGrid(row.minSamples - 1), row.minSamples);
  EXPECT_EQ(timing.adjustSamplesToGrid(row.minSamples), row.minSamples);
  EXPECT_EQ(timing.adjustSamplesToGrid(row.minSamples + 1), row.minSamples + row.grid);

  // Data rates: the scope table ends at the full rate, the sample table at the family's highest rate;
  // only a rate of the table has a resolution.
  EXPECT_EQ(timing.maxDataRate(DataShape::Scope), row.fullScopeRate);
  EXPECT_EQ(timing.dataRateResolution(DataShape::Scope, row.fullScopeRate), nanoseconds(1));
  EXPECT_EQ(timing.maxDataRate(DataShape::Samples), row.maxSampleRate);
  EXPECT_EQ(timing.maxDataRate(static_cast<DataShape>(7)), row.maxSampleRate);
  EXPECT_EQ(getAwgSamplingConstants(row.family).sampleDataRateResolutions.size(), row.sampleRates);
  EXPECT_EQ(timing.dataRateResolution(DataShape::Samples, 781250), nanoseconds(1280));
  EXPECT_EQ(timing.dataRateResolution(DataShape::Scope, 15258.7890625), nanoseconds(65536));
  EXPECT_EQ(messageOf([&] { (void)timing.dataRateResolution(DataShape::Samples, 1e6); }),
            "No commensurable resolution entry for 1000000.000000 Sa/s.");
  EXPECT_EQ(messageOf([&] { (void)timing.dataRateResolution(DataShape::Samples, std::nan("")); }),
            "No commensurable resolution entry for nan Sa/s.");

  // Rounding: the nearest rate, the lower one between two; the ends of the table beyond it.
  EXPECT_EQ(timing.roundDataRate(DataShape::Samples, 1e6), 781250);
  EXPECT_EQ(timing.roundDataRate(DataShape::Samples, 1171875), 781250);
  EXPECT_EQ(timing.roundDataRate(DataShape::Samples, 1e9), row.maxSampleRate);
  EXPECT_EQ(timing.roundDataRate(DataShape::Samples, 0), 11.920928955078125);
  EXPECT_EQ(timing.roundDataRate(DataShape::Scope, 1e12), row.fullScopeRate);
}

INSTANTIATE_TEST_SUITE_P(
    Families, FamilyTimingTest,
    ::testing::Values(
        FamilyTiming{DeviceFamily::Kvt, 2, 32, 16, 1048560, 128, 7.105427357601002e-15, 2e9, 5e7, 23},
        FamilyTiming{DeviceFamily::Blq, 6, 96, 96, 1048512, 384, 4.263256414560601e-14, 4e9, 5e7, 23},
        FamilyTiming{DeviceFamily::Dxr, 2, 32, 16, 1048560, 128, 7.105427357601002e-15, 2e9, 2.5e7, 22}),
    [](const auto& info) { return toString(info.param.family); });

TEST(TimingTest, ConvertsBetweenTimeAndSamples) {
  const Timing& kvt = timingOf(DeviceFamily::Kvt);
  const Timing& blq = timingOf(DeviceFamily::Blq);
  EXPECT_EQ(blq.adjustSamplesToGrid(97), 192u);
  EXPECT_EQ(kvt.adjustSamplesToGrid(33), 48u);
  EXPECT_EQ(blq.samplesToTime(5), nanoseconds(0));
  EXPECT_EQ(kvt.samplesToTime(3), nanoseconds(1));
  EXPECT_EQ(timelinelib::toSamples(1e-6, kvt).value(), 2000u);
  EXPECT_EQ(timelinelib::toSamples(1.0, blq).value(), 6000000000u);
  // Half a nanosecond goes to the even neighbour.
  EXPECT_EQ(timelinelib::toSamples(2.5e-9, kvt).value(), 4u);
  EXPECT_EQ(timelinelib::toSamples(3.5e-9, kvt).value(), 8u);
  EXPECT_EQ(timelinelib::toSeconds(timelinelib::ir::Samples(3), kvt), 1e-9);
  EXPECT_DOUBLE_EQ(timelinelib::toSeconds(timelinelib::ir::Samples(2000), kvt), 1e-6);
}

TEST(TimingTest, RefusesSecondsThatWouldOverflowTheNanosecondCount) {
  const Timing& kvt = timingOf(DeviceFamily::Kvt);
  EXPECT_EQ(timelinelib::toSamples(86400, kvt).value(), 172800000000000u);
  EXPECT_EQ(timelinelib::toSamples(0, kvt).value(), 0u);
  for (const double seconds : {86400.5, 1e300, -1e-9, double(INFINITY), -double(INFINITY), double(NAN)}) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)timelinelib::toSamples(seconds, kvt); }),
              "Please provide a duration between 0 and 86400 seconds.")
        << seconds;
  }
}

TEST(TimingTest, RefusesUnknownInstrumentParametersAndFamilies) {
  EXPECT_EQ(messageOf<VXIOException>(
                [] { (void)timingOf(DeviceFamily::Kvt).resolution(static_cast<InstrumentParameter>(3)); }),
            "Unknown instrument parameter: 3.");
  // The families the timeline serves follow, and where else an AWG core of this one is served.
  const std::string served =
      " The timeline module serves instruments of the KVT, BLQ, DXR and HWMOCK families; the AWG core of an "
      "instrument of another family is programmed with the AWG module or compile_tarv.";
  EXPECT_EQ(messageOf<VXAPIException>([] { (void)getAwgSamplingConstants(DeviceFamily::Rmd); }),
            "No AWG constants are implemented for device family 'RMD'." + served);
  EXPECT_EQ(messageOf<VXAPIException>([] { (void)getAwgSamplingConstants(DeviceFamily::Wkfeb); }),
            "No AWG constants are implemented for device family 'WKFEB'." + served);
  // The families named are exactly those with constants.
  for (uint32_t bit = 1; bit <= static_cast<uint32_t>(DeviceFamily::Unknown); bit <<= 1) {
    const auto family = static_cast<DeviceFamily>(bit);
    const auto listed = [&](const char* after) {
      return served.find(" " + toString(family) + after) != std::string::npos;
    };
    const bool named = listed(",") || listed(" and") || listed(" families");
    bool hasConstants = true;
    try {
      (void)getAwgSamplingConstants(family);
    } catch (const VXAPIException&) {
      hasConstants = false;
    }
    EXPECT_EQ(named, hasConstants) << toString(family);
  }

  const auto mock = getAwgSamplingConstants(DeviceFamily::Hwmock);
  const auto blq = getAwgSamplingConstants(DeviceFamily::Blq);
  EXPECT_EQ(mock.sampleRate, blq.sampleRate);
  EXPECT_EQ(mock.scopeDataRateResolutions, blq.scopeDataRateResolutions);
  EXPECT_EQ(mock.sampleDataRateResolutions, blq.sampleDataRateResolutions);
}

TEST(TimingTest, DataRateTablesHalveFromTheHighestRate) {
  const auto table = getDataRateResolutions(11.92, 5e7);
  ASSERT_EQ(table.size(), 23u);
  EXPECT_EQ(table.rbegin()->first, 5e7);
  EXPECT_EQ(table.rbegin()->second, nanoseconds(20));
  EXPECT_EQ(table.begin()->first, 11.920928955078125);
  EXPECT_EQ(table.begin()->second, nanoseconds(83886080));
  // Sixteen scope rates from 500 MSa/s and the full rate.
  EXPECT_EQ(kvtConstants.scopeDataRateResolutions.size(), 17u);
  EXPECT_EQ(kvtConstants.scopeDataRateResolutions.at(5e8), nanoseconds(2));
  EXPECT_FALSE(blqConstants.scopeDataRateResolutions.contains(2e9));
}

}  // namespace
}  // namespace oxmira
