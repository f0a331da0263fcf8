// Per-node statistics of sweep points: what each kind pushes, which samples it refuses, phase unwrapping,
// block decoding of the vector kinds and the bookkeeping of EventStatistics.

#include "nodes/common/node_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <variant>
#include <vector>

#include "api/common/vx_event.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "support/device_vector_block.h"
#include "utils/numbers.h"

namespace oxmira {
namespace {

constexpr double kPi = std::numbers::pi;

// x and y are the caller's; the frequency 1e3, phase 0.25 and auxiliary inputs 0.5 and -0.5 are
// fixed and come back as expected means in PushesEveryQuantityOfAValidSample, so change both
// places together.
VXDemodSample demodRecord(double x, double y) {
  return VXDemodSample{1, x, y, 1e3, 0.25, 0, 0, 0.5, -0.5};
}

// The last four values differ from one another so that mixing up param0, param1, drive and bias
// shows in their means.
VXImpedanceSample impedanceRecord(double real, double imag, uint32_t flags) {
  return VXImpedanceSample{1, real, imag, 2e3, 0.125, flags, 0, 1.0, 2.0, 3.0, 4.0};
}

// Signed 64-bit words as the element bytes of a vector value.
std::vector<uint64_t> words(std::initializer_list<int64_t> values) {
  std::vector<uint64_t> out;
  for (int64_t v : values) {
    // The cast wraps modulo 2^64 and keeps the two's complement bits: -1 becomes
    // 0xFFFFFFFFFFFFFFFF and reads back as -1 when the element is taken as signed.
    out.push_back(static_cast<uint64_t>(v));
  }
  return out;
}

// Pushed count (valid and NaN) of every statistic of a kind, in accessor order.
std::vector<uint64_t> totals(const DemodStatistics& s) {
  std::vector<uint64_t> out;
  for (const Statistics* st :
       {&s.x(), &s.y(), &s.frequency(), &s.phase(), &s.r(), &s.atan(), &s.auxIn0(), &s.auxIn1()}) {
    // The total also rises for a pushed NaN, which size() leaves out, so it tells a refused sample
    // from one that was pushed as NaN.
    out.push_back(st->totalSampleSize());
  }
  return out;
}

// Ten entries here, against eight for the demodulator and five for its KVT variant. The tests
// compare whole vectors, so a new statistic changes the expected length too.
std::vector<uint64_t> totals(const ImpedanceStatistics& s) {
  std::vector<uint64_t> out;
  for (const Statistics* st : {&s.realz(), &s.imagz(), &s.frequency(), &s.phase(), &s.absz(), &s.atanz(),
                               &s.param0(), &s.param1(), &s.drive(), &s.bias()}) {
    out.push_back(st->totalSampleSize());
  }
  return out;
}

std::vector<uint64_t> totals(const KvtDemodStatistics& s) {
  return {s.x().totalSampleSize(), s.y().totalSampleSize(), s.r().totalSampleSize(),
          s.atan().totalSampleSize(), s.frequency().totalSampleSize()};
}

// Properties for converting a version-0 demodulator header (only the time base and rate matter).
class TestProperties : public vxcom::PropertiesProvider {
 public:
  double timeBase() override { return 1.0 / 60e6; }
  double maxDemodRate() override { return 15e6; }
  double userToDeviceFreqScaling() override { return 1.0; }
  double deviceToUserFreqScaling() override { return 1.0; }
  double centerFreqStep() override { return 1.0; }
  // NaN spreads through arithmetic, so a compared value that came to depend on the sample duration
  // would fail its check.
  double sampleDuration() override { return kNaN; }
};

// A demodulator result vector as the device sends it, read and converted to physical units.
KvtDemodulatorVectorData demodVector(double scaling, double centerFreq, const std::vector<int64_t>& words) {
  const auto block = testing::deviceVectorBlock(scaling, centerFreq, words);
  KvtDemodulatorVectorData value;
  // The order matters: the value takes over the block first, then the extra header is read, then
  // it is converted with the properties. ASSERT_TRUE cannot be used in a function that returns a
  // value, so the later steps run even if this check fails.
  EXPECT_TRUE(value.updateFrom(testing::asVectorBlock(block)));
  value.readExtraHeader();
  TestProperties properties;
  value.convertExtraHeader(properties);
  return value;
}

TEST(PhaseUnwrapper, CompensatesStepsBeyondPi) {
  struct Case {
    bool unwrap;
    std::vector<double> phases;
    std::vector<double> expected;
  };
  // The correction is an offset carried from step to step. From 3.0 to -3.0 the raw step is -6,
  // beyond π, so 2π is added and the result is about 3.283. Going back to 3.0 is a raw step of +6,
  // which takes the 2π off again, so the third value is 3.0 and not 3.0 + 2π.
  const Case cases[] = {
      {true, {3.0, -3.0}, {3.0, -3.0 + 2 * kPi}},
      {false, {3.0, -3.0}, {3.0, -3.0}},
      {true, {-3.0, 3.0, -3.0}, {-3.0, 3.0 - 2 * kPi, -3.0}},
      {true, {3.0, -3.0, 3.0}, {3.0, -3.0 + 2 * kPi, 3.0}},
      {true, {kPi, -kPi}, {kPi, kPi}},   // a step of exactly 2π wraps
      {true, {1.0, -1.0}, {1.0, -1.0}},  // steps up to π are real changes
      {true, {3.0, -3.0, -3.0, 3.0}, {3.0, -3.0 + 2 * kPi, -3.0 + 2 * kPi, 3.0}},
  };
  for (const Case& c : cases) {
    // The function remembers the previous phase and the offset between calls, so each case needs a
    // new one; a shared one would carry the offset of one case into the next.
    PhaseFunction phase = makePhaseUnwrapper(c.unwrap);
    for (size_t i = 0; i < c.phases.size(); ++i) {
      EXPECT_NEAR(phase(c.phases[i]), c.expected[i], 1e-12) << "unwrap " << c.unwrap << " step " << i;
    }
  }
}

TEST(DemodStatistics, PushesEveryQuantityOfAValidSample) {
  DemodStatistics stats(false);
  stats.addSample(demodRecord(3.0, 4.0));
  CoreDemodSample core(demodRecord(-3.0, 0.0));
  // The core type is accepted as well as the API record, and both must feed the same eight
  // statistics: x gets 3 and -3, y gets 4 and 0.
  stats.addSample(core);
  EXPECT_EQ(stats.size(), 2u);
  EXPECT_DOUBLE_EQ(stats.x().mean(), 0.0);
  EXPECT_DOUBLE_EQ(stats.y().mean(), 2.0);
  EXPECT_DOUBLE_EQ(stats.frequency().mean(), 1e3);
  EXPECT_DOUBLE_EQ(stats.phase().mean(), 0.25);
  EXPECT_DOUBLE_EQ(stats.r().mean(), 4.0);  // amplitudes 5 and 3
  // The second angle is atan2(0.0, -3.0), which is +π. A negative zero for y would give -π and
  // change the mean.
  EXPECT_DOUBLE_EQ(stats.atan().mean(), (std::atan2(4.0, 3.0) + kPi) / 2);
  EXPECT_DOUBLE_EQ(stats.auxIn0().mean(), 0.5);
  EXPECT_DOUBLE_EQ(stats.auxIn1().mean(), -0.5);
  // Power is the mean of the squares, (9 + 9) / 2, and so stays 9 although the mean of x is 0.
  EXPECT_DOUBLE_EQ(stats.x().power(), 9.0);
}

TEST(DemodStatistics, SampleWithNaNComponentIsIgnoredEntirely) {
  for (const auto& [x, y] : {std::pair{kNaN, 1.0}, std::pair{1.0, kNaN}, std::pair{kNaN, kNaN}}) {
    DemodStatistics stats(true);
    // A valid sample goes in first, so the checks also show that a refused one leaves earlier
    // values alone. The refused record has a good frequency, phase and auxiliary inputs, yet their
    // totals stay at 1 as well.
    stats.addSample(demodRecord(1.0, 1.0));
    stats.addSample(demodRecord(x, y));
    EXPECT_EQ(totals(stats), std::vector<uint64_t>(8, 1u));
    EXPECT_EQ(stats.size(), 1u);
  }
}

TEST(DemodStatistics, ThetaFollowsThePhaseFunction) {
  // (x, y) at the angles 3.0 and -3.0.
  for (bool unwrap : {false, true}) {
    DemodStatistics stats(unwrap);
    stats.addSample(demodRecord(std::cos(3.0), std::sin(3.0)));
    stats.addSample(demodRecord(std::cos(-3.0), std::sin(-3.0)));
    const double second = unwrap ? -3.0 + 2 * kPi : -3.0;
    // Unwrapped, the angles are 3.0 and about 3.283 with mean π; left as they are, 3.0 and -3.0
    // have mean 0. The tolerance covers the rounding of the trip through cos, sin and atan2.
    EXPECT_NEAR(stats.atan().mean(), (3.0 + second) / 2, 1e-12) << unwrap;
  }
}

TEST(ImpedanceStatistics, PushesQuantitiesAndOrsFlags) {
  ImpedanceStatistics stats(false);
  stats.addSample(impedanceRecord(0.0, 2.0, 0x1));
  stats.addSample(impedanceRecord(kNaN, 1.0, 0x100));  // ignored, flags too
  stats.addSample(impedanceRecord(0.0, -2.0, 0x80000000u));
  EXPECT_EQ(stats.size(), 2u);
  EXPECT_EQ(totals(stats), std::vector<uint64_t>(10, 2u));
  // 0x1 | 0x80000000 gives 0x80000001. Bit 0x100 is absent because its sample was refused before
  // its flags were merged, and the top bit shows that the full 32 bits are kept.
  EXPECT_EQ(stats.flags(), 0x80000001u);
  EXPECT_DOUBLE_EQ(stats.absz().mean(), 2.0);
  EXPECT_DOUBLE_EQ(stats.atanz().mean(), 0.0);  // +π/2 and -π/2
  EXPECT_DOUBLE_EQ(stats.imagz().power(), 4.0);
  EXPECT_DOUBLE_EQ(stats.frequency().mean(), 2e3);
  EXPECT_DOUBLE_EQ(stats.phase().mean(), 0.125);
  EXPECT_DOUBLE_EQ(stats.param0().mean(), 1.0);
  EXPECT_DOUBLE_EQ(stats.param1().mean(), 2.0);
  EXPECT_DOUBLE_EQ(stats.drive().mean(), 3.0);
  EXPECT_DOUBLE_EQ(stats.bias().mean(), 4.0);

  // The angles 3.0 and -3.0 + 2π average to π, while without unwrapping the mean would be 0.
  ImpedanceStatistics unwrapping(true);
  unwrapping.addSample(impedanceRecord(std::cos(3.0), std::sin(3.0), 0));
  unwrapping.addSample(impedanceRecord(std::cos(-3.0), std::sin(-3.0), 0));
  EXPECT_NEAR(unwrapping.atanz().mean(), kPi, 1e-12);
}

// Here a NaN is pushed to its own channel instead of refusing the sample, so the totals of both
// channels stay equal. size() comes out as 1, the number of valid values in ch0, although ch1
// holds two.
TEST(AuxInStatistics, NaNRaisesOnlyItsChannelsNaNCount) {
  AuxInStatistics stats;
  stats.addSample(VXAuxInSample{1, kNaN, 2.0});
  stats.addSample(VXAuxInSample{2, 1.0, 4.0});
  EXPECT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.ch0().totalSampleSize(), 2u);
  EXPECT_DOUBLE_EQ(stats.ch0().mean(), 1.0);
  EXPECT_EQ(stats.ch1().totalSampleSize(), 2u);
  EXPECT_DOUBLE_EQ(stats.ch1().mean(), 3.0);
}

TEST(KvtDemodStatistics, ScalesWordPairsOfABlock) {
  KvtDemodStatistics stats(false);
  // A block without elements is valid input and pushes nothing, not even a frequency.
  stats.addVectorData(demodVector(0.5, 7e6, {}));
  EXPECT_EQ(totals(stats), std::vector<uint64_t>(5, 0u));

  // Consecutive words form (x, y) pairs, each scaled by 0.5: (6, 8) gives (3, 4), (-6, 0) gives
  // (-3, 0) and (0, -10) gives (0, -5). The amplitudes are therefore 5, 3 and 5.
  stats.addVectorData(demodVector(0.5, 7e6, {6, 8, -6, 0, 0, -10}));
  EXPECT_EQ(totals(stats), std::vector<uint64_t>(5, 3u));
  EXPECT_DOUBLE_EQ(stats.x().mean(), 0.0);
  EXPECT_DOUBLE_EQ(stats.y().mean(), (4.0 - 5.0) / 3);
  EXPECT_DOUBLE_EQ(stats.r().mean(), (5.0 + 3.0 + 5.0) / 3);
  // The step from π to -π/2 is larger than π, but it is kept as it is because the statistics were
  // built without unwrapping.
  EXPECT_DOUBLE_EQ(stats.atan().mean(), (std::atan2(4.0, 3.0) + kPi - kPi / 2) / 3);
  // No harmonic or oscillator in a version-0 header: the demodulation frequency is the center frequency.
  EXPECT_DOUBLE_EQ(stats.frequency().mean(), 7e6);
  // rms is zero while the mean is 7e6, so it measures the spread around the mean; zero means that
  // all three pushed frequencies were the same.
  EXPECT_EQ(stats.frequency().rms(), 0.0);
}

TEST(KvtDemodStatistics, WholeSamplesOnlyAndNoNaNTest) {
  // 5 doubles = 40 bytes: two whole 16-byte samples; the default header scales by 0.
  KvtDemodulatorVectorData data(std::vector<uint64_t>{1, 2, 3, 4, 5});
  KvtDemodStatistics stats(true);
  stats.addVectorData(data);
  EXPECT_EQ(totals(stats), std::vector<uint64_t>(5, 2u));

  // A NaN scaling makes x NaN, and the pair is still pushed. DemodStatistics would refuse such a
  // sample and leave its total at 0.
  KvtDemodStatistics nanScaled(false);
  nanScaled.addVectorData(demodVector(kNaN, 0.0, {1, 1}));
  EXPECT_EQ(nanScaled.x().totalSampleSize(), 1u);
  EXPECT_EQ(nanScaled.size(), 0u);  // pushed, but not a valid value
}

TEST(KvtPidStatistics, ValueShiftAndErrorPerWordPair) {
  // The pairs are (10, -4) and (-2, 8), first word the value, second the error; 99 has no partner
  // and is dropped.
  KvtPidVectorData data(words({10, -4, -2, 8, 99}));  // trailing word is no sample
  data.header.valueScaling = 0.5;
  data.header.errorScaling = 0.25;
  // The center point is in raw words and is subtracted before scaling: (10 - 4) * 0.5 = 3 and (-2
  // - 4) * 0.5 = -3. Subtracting it after scaling would give 1 and -5.
  data.header.centerPoint = 4;
  KvtPidStatistics stats;
  stats.addVectorData(data);
  EXPECT_EQ(stats.size(), 2u);
  EXPECT_DOUBLE_EQ(stats.value().mean(), (5.0 - 1.0) / 2);
  EXPECT_DOUBLE_EQ(stats.shift().mean(), (3.0 - 3.0) / 2);
  EXPECT_DOUBLE_EQ(stats.shift().power(), 9.0);
  // The error word has its own scaling and no center point: -4 * 0.25 = -1 and 8 * 0.25 = 2.
  EXPECT_DOUBLE_EQ(stats.error().mean(), (-1.0 + 2.0) / 2);
}

TEST(KvtBoxcarStatistics, SecondWordWithLow16BitsCleared) {
  struct Case {
    int64_t word;
    double expected;  // before scaling
  };
  // The low 16 bits are set to zero and the rest stays in place: 0x12345 loses 0x2345 and leaves
  // 0x10000, which the scaling of 0.5 then halves to 0x8000.
  const Case cases[] = {
      {0x12345, 0x10000},
      {0xFFFF, 0},
      {-1, -65536},  // clearing, not shifting, keeps the sign
      {0x7FFF0000, 0x7FFF0000},
  };
  for (const Case& c : cases) {
    // The first word of the pair does not enter the result, and the third word starts a pair that
    // is never completed, so one value is expected.
    KvtBoxcarVectorData data(words({0x7777, c.word, 5}));
    data.header.scaling = 0.5;
    NodeStatistics stats;
    // init replaces the plain statistics by the boxcar kind; without it addData would throw for
    // this data type.
    stats.init<KvtBoxcarStatistics>();
    stats.addData(data);
    const auto& boxcar = std::get<KvtBoxcarStatistics>(stats.value());
    EXPECT_EQ(stats.size(), 1u) << c.word;
    EXPECT_DOUBLE_EQ(boxcar.value().mean(), c.expected * 0.5) << c.word;
  }
}

TEST(NodeStatistics, StartsAsPlainStatisticsTakingNumbers) {
  NodeStatistics stats;
  EXPECT_EQ(stats.value().index(), 0u);
  stats.addData(1.0);
  stats.addData(CoreDouble(2.0));
  stats.addData(int64_t{3});
  stats.addData(6);
  // The NaN raises the total to 5 but neither the size nor the mean, which is (1 + 2 + 3 + 6) / 4
  // = 3.
  stats.addData(kNaN);
  EXPECT_EQ(stats.size(), 4u);
  const auto& plain = std::get<Statistics>(stats.value());
  EXPECT_EQ(plain.totalSampleSize(), 5u);
  EXPECT_DOUBLE_EQ(plain.mean(), 3.0);
}

TEST(NodeStatistics, KindsAndTheirPhase) {
  struct Case {
    NodeStatistics stats;
    size_t index;
    bool hasPhase;
  };
  // The index is the position of the kind in the variant, so reordering the alternatives breaks
  // this table and the other index checks of these tests.
  const Case cases[] = {
      {NodeStatistics(), 0, false},
      {NodeStatistics(DemodStatistics(false)), 1, true},
      {NodeStatistics(KvtDemodStatistics(false)), 2, true},
      {NodeStatistics(KvtPidStatistics()), 3, false},
      {NodeStatistics(KvtBoxcarStatistics()), 4, false},
      {NodeStatistics(AuxInStatistics()), 5, false},
      {NodeStatistics(ImpedanceStatistics(true)), 6, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.stats.value().index(), c.index);
    EXPECT_EQ(c.stats.hasPhase(), c.hasPhase) << c.index;
    EXPECT_EQ(c.stats.size(), 0u) << c.index;
    // The cases are const, so the reset works on a copy. Passing true must be accepted by kinds
    // without a phase too, and must keep the kind rather than fall back to plain statistics.
    NodeStatistics copy = c.stats;
    copy.reset(true);
    EXPECT_EQ(copy.value().index(), c.index);
  }
}

TEST(NodeStatistics, MismatchedDataFailsWithoutAdding) {
  NodeStatistics stats(DemodStatistics(false));
  stats.addData(demodRecord(1.0, 1.0));
  // The held kind must match the type of the data. A mismatch surfaces as the exception of the
  // variant access before anything is pushed, so the one valid sample is still the whole content
  // at the end.
  EXPECT_THROW(stats.addData(1.0), std::bad_variant_access);
  EXPECT_THROW(stats.addData(VXAuxInSample{1, 1.0, 1.0}), std::bad_variant_access);
  EXPECT_THROW(stats.addData(impedanceRecord(1.0, 1.0, 1)), std::bad_variant_access);
  EXPECT_THROW(stats.addData(KvtPidVectorData(words({1, 2}))), std::bad_variant_access);
  EXPECT_EQ(totals(std::get<DemodStatistics>(stats.value())), std::vector<uint64_t>(8, 1u));

  NodeStatistics plain;
  EXPECT_THROW(plain.addData(demodRecord(1.0, 1.0)), std::bad_variant_access);
  EXPECT_EQ(std::get<Statistics>(plain.value()).totalSampleSize(), 0u);
}

TEST(NodeStatistics, ResetEmptiesAndRestartsUnwrapping) {
  // Built without unwrapping on purpose: the mean of π below is reached only if reset(true) also
  // switches unwrapping on; otherwise it would be 0.
  NodeStatistics stats(DemodStatistics(false));
  stats.addData(demodRecord(std::cos(3.0), std::sin(3.0)));
  stats.reset(true);
  EXPECT_EQ(stats.size(), 0u);
  stats.addData(demodRecord(std::cos(3.0), std::sin(3.0)));
  stats.addData(demodRecord(std::cos(-3.0), std::sin(-3.0)));
  const auto& demod = std::get<DemodStatistics>(stats.value());
  EXPECT_NEAR(demod.atan().mean(), kPi, 1e-12);  // 3.0 and -3.0 + 2π

  // After reset the first phase passes unchanged even though the unwrapper had an offset.
  stats.reset(true);
  stats.addData(demodRecord(std::cos(-3.0), std::sin(-3.0)));
  // With an offset left over from the earlier samples the result would be -3.0 + 2π.
  EXPECT_NEAR(std::get<DemodStatistics>(stats.value()).atan().mean(), -3.0, 1e-12);

  // The argument of init reaches the constructor of the chosen kind, which replaces the plain
  // statistics held so far.
  NodeStatistics kvt;
  kvt.init<KvtDemodStatistics>(true);
  EXPECT_EQ(kvt.value().index(), 2u);
  EXPECT_TRUE(kvt.hasPhase());
}

TEST(NodeStatistics, CopiesCarryTheirOwnUnwrapperState) {
  NodeStatistics original(DemodStatistics(true));
  original.addData(demodRecord(std::cos(3.0), std::sin(3.0)));
  // The copy is taken after the first phase, so it must also take the remembered 3.0. If it
  // started afresh, its second phase would stay -3.0 and its mean would be 0 instead of π.
  NodeStatistics copy = original;
  copy.addData(demodRecord(std::cos(-3.0), std::sin(-3.0)));
  original.addData(demodRecord(std::cos(-3.0), std::sin(-3.0)));
  // Both continue from the phase 3.0 and unwrap -3.0 the same way, independently.
  EXPECT_NEAR(std::get<DemodStatistics>(copy.value()).atan().mean(), kPi, 1e-12);
  EXPECT_NEAR(std::get<DemodStatistics>(original.value()).atan().mean(), kPi, 1e-12);
}

class CountingStatistics : public EventStatistics {
 public:
  using EventStatistics::EventStatistics;
  // Clears the statistics with the stored unwrap setting and leaves the timestamp and the two
  // indices alone, which the end of the test below relies on.
  void reset() override { statistics().reset(unwrap()); }
};

TEST(EventStatistics, BookkeepingAndBaseProcess) {
  CountingStatistics events(true, 2, 3, true);
  EXPECT_TRUE(events.hasTimestamp());
  EXPECT_TRUE(events.unwrap());
  EXPECT_EQ(events.deviceIndex(), 2u);
  EXPECT_EQ(events.demodIndex(), 3u);
  EXPECT_EQ(events.lastTimestamp(), 0u);
  EXPECT_EQ(events.nextSweepIndex(), 0u);
  EXPECT_EQ(events.nextProcessingIndex(), 0u);
  EXPECT_EQ(events.statistics().value().index(), 0u);

  events.setLastTimestamp(1234);
  events.setNextSweepIndex(5);
  events.setNextProcessingIndex(7);
  // The kind is chosen after construction, as the object starts with plain statistics, and the
  // unwrap setting has to be handed on explicitly.
  events.statistics().init<DemodStatistics>(events.unwrap());
  events.statistics().addData(demodRecord(1.0, 2.0));
  EXPECT_EQ(events.size(), 1u);

  VXEvent event{};
  // The base process takes nothing from the event: it returns false and changes neither the
  // statistics nor the next processing index.
  EXPECT_FALSE(events.process(event, 99, 1));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(events.nextProcessingIndex(), 7u);

  events.reset();
  EXPECT_EQ(events.size(), 0u);
  // The kind set by init survives the reset; index 0 here would mean that later demodulator
  // samples are refused.
  EXPECT_EQ(events.statistics().value().index(), 1u);
  EXPECT_EQ(events.lastTimestamp(), 1234u);
  EXPECT_EQ(events.nextSweepIndex(), 5u);
}

}  // namespace
}  // namespace oxmira
