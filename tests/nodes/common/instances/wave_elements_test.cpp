// Sweeper, spectrum and advisor waves as values: their signals by result type, resizing, lookups of missing
// signals, phase unwrapping, interpolation over a grid and normalisation against a reference wave.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "errors/exception.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "utils/numbers.h"

namespace oxmira {
namespace {


// Compares signals entry by entry with an absolute tolerance of 1e-12, for which plain vector
// equality would be too strict; a NaN on both sides counts as a match, although NaN never equals
// itself.
bool sameValues(const std::vector<double>& a, const std::vector<double>& b) {
  // Checked first, because the loop below indexes both vectors by the length of a.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::abs(a[i] - b[i]) > 1e-12) {
      return false;
    }
  }
  return true;
}

TEST(SweeperWave, ResultTypeSelectsTheSignals) {
  struct Case {
    CoreSweeperWave::ResultType type;
    size_t doubles;
    size_t uint64s;
  };
  // The vector demodulator kind has exactly one double signal more than the basic one, 21 against
  // 20.
  for (const Case& c : {Case{CoreSweeperWave::Double, 5, 1}, Case{CoreSweeperWave::Demod, 26, 3},
                        Case{CoreSweeperWave::Impedance, 32, 4}, Case{CoreSweeperWave::KvtDemod, 21, 3},
                        Case{CoreSweeperWave::BasicDemod, 20, 3}, Case{CoreSweeperWave::Pid, 11, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const CoreSweeperWave wave(c.type, 3, 1, 2, 3);
    EXPECT_EQ(wave.doubleSignals().size(), c.doubles);
    EXPECT_EQ(wave.uint64Signals().size(), c.uint64s);
    for (const auto& [name, signal] : wave.doubleSignals()) {
      EXPECT_TRUE(sameValues(signal, {kNaN, kNaN, kNaN})) << name;
    }
    // Integers have no NaN, so 0 is the fill value of these signals.
    for (const auto& [name, signal] : wave.uint64Signals()) {
      EXPECT_EQ(signal, (std::vector<uint64_t>{0, 0, 0})) << name;
    }
    EXPECT_EQ(wave.header().sampleformat, c.type);
    EXPECT_EQ(wave.header().sweepmode, 2);
    EXPECT_EQ(wave.timestamp(), 0u);
  }
  // 6 names no result type; the constructor and the name lookup both refuse it instead of giving a
  // wave without signals.
  EXPECT_THROW(CoreSweeperWave(static_cast<CoreSweeperWave::ResultType>(6), 1, 0, 0, 0), VXAPIException);
  EXPECT_THROW(CoreSweeperWave::names(static_cast<CoreSweeperWave::ResultType>(6), 0.0), VXAPIException);
}

TEST(SweeperWave, ResizeAssignAndMissingSignals) {
  CoreSweeperWave wave(CoreSweeperWave::Demod, 3, 0, 0, 0);
  wave.assign("x", 1.5, 2);
  wave.assign("count", uint64_t{7}, 0);
  // Growing keeps the written points at their index and fills the new ones at the end with the
  // value each signal type starts with.
  wave.resize(5);
  EXPECT_TRUE(sameValues(wave.doubleSignal("x"), {kNaN, kNaN, 1.5, kNaN, kNaN}));
  EXPECT_EQ(wave.uint64Signal("count"), (std::vector<uint64_t>{7, 0, 0, 0, 0}));
  // Valid indices are 0 to 4 after the resize. An index out of range throws, while an unknown name
  // in the next call does not.
  EXPECT_THROW(wave.assign("x", 1.0, 5), std::out_of_range);
  wave.assign("nosuchsignal", 1.0, 0);  // logged and skipped
  EXPECT_FALSE(wave.hasDoubleSignal("nosuchsignal"));
  // Looking up a missing signal gives a filler as long as the wave, so callers can index it like a
  // real one; the lookup does not add the signal.
  EXPECT_TRUE(sameValues(wave.doubleSignal("nosuchsignal"), std::vector<double>(5, kNaN)));
  EXPECT_EQ(wave.uint64Signal("nosuchsignal"), std::vector<uint64_t>(5, 0));
  // Shrinking cuts from the end, so point 0 survives.
  wave.resize(1);
  EXPECT_EQ(wave.uint64Signal("count"), (std::vector<uint64_t>{7}));
}

TEST(SweeperWave, CopyIsDeepAndMoveLeavesTheHeader) {
  CoreSweeperWave wave(CoreSweeperWave::Double, 2, 9, 0, 0);
  wave.updateTimestamp(42);
  CoreSweeperWave copy(wave);
  // Written to the copy only; the original must still hold its NaN, which shows that no signal
  // storage is shared.
  copy.assign("value", 3.0, 0);
  EXPECT_TRUE(std::isnan(wave.doubleSignal("value")[0]));
  CoreSweeperWave moved(std::move(wave));
  EXPECT_EQ(moved.doubleSignals().size(), 5u);
  EXPECT_TRUE(
      wave.doubleSignals().empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_TRUE(wave.uint64Signals().empty());
  // The move takes the signals but leaves flags and timestamp readable in the source.
  EXPECT_EQ(wave.header().flags, 9);
  EXPECT_EQ(wave.timestamp(), 42u);
}

TEST(SweeperWave, PhaseUnwrapSkipsNaN) {
  CoreSweeperWave wave;
  wave.insertData("phase", std::vector<double>{3.0, -3.0, kNaN, 3.1});
  // From 3.0 to -3.0 the step is -6, larger than pi in size, so a full turn is added: -3.0 + 6.283
  // = 3.283. The final 3.1 is within pi of that and keeps its value.
  wave.phaseUnwrap("phase");
  EXPECT_TRUE(sameValues(wave.doubleSignal("phase"), {3.0, -3.0 + 2 * std::numbers::pi, kNaN, 3.1}));
}

TEST(SweeperWave, InterpolationNeverExtrapolates) {
  struct Case {
    bool reverse;
    double xq;
    double expected;
  };
  const std::vector<double> up{1, 2, 3}, upY{10, 20, 30}, down{3, 2, 1}, downY{30, 20, 10};
  // At 2.5, halfway between 2 and 3, the result is 20 + 0.5 * 10 = 25. Both end points belong to
  // the range, so 1 gives 10 and 3 gives 30; 0.5 and 3.5 lie outside.
  for (const Case& c : {Case{false, 2.5, 25}, Case{false, 1, 10}, Case{false, 0.5, kNaN}, Case{false, 3, 30},
                        Case{false, 3.5, kNaN}, Case{true, 2.5, 25}, Case{true, 1, 10}, Case{true, 3, 30},
                        Case{true, 3.5, kNaN}, Case{true, 0.5, kNaN}}) {
    SCOPED_TRACE(testing::Message() << (c.reverse ? "reverse " : "") << c.xq);
    // Each function expects its own grid order: interpolate an ascending one, interpolateReverse a
    // descending one.
    const double result = c.reverse ? interpolateReverse(down, downY, c.xq) : interpolate(up, upY, c.xq);
    EXPECT_TRUE(sameValues({result}, {c.expected})) << result;
  }
  // An empty grid has no range at all and gives NaN. The type must be named because it cannot be
  // deduced from empty braces.
  EXPECT_TRUE(std::isnan(interpolate<double>({}, {}, 1.0)));
}

TEST(SweeperWave, ProcessReferenceNormalisesAgainstTheInterpolatedReference) {
  CoreSweeperWave reference;
  reference.insertData("grid", std::vector<double>{1, 2, 3});
  reference.insertData("x", std::vector<double>{2, 0, 4});
  reference.insertData("y", std::vector<double>{0, 0, 0});
  // Builds a new wave for each mode, because processReference overwrites the signals of the wave
  // it is called on.
  const auto measured = [] {
    CoreSweeperWave wave;
    wave.insertData("grid", std::vector<double>{1, 2, 2.5});
    wave.insertData("x", std::vector<double>{4, 5, 6});
    wave.insertData("y", std::vector<double>{2, 1, 3});
    return wave;
  };
  CoreSweeperWave divided = measured();
  // The reference has no point at 2.5, so it is interpolated there between 0 and 4, giving 2. The
  // quotients are 4 / 2 = 2 and 6 / 2 = 3; at grid 2 the divisor is 0.
  divided.processReference(reference, "grid", "x", CoreSweeperWave::Divide);
  EXPECT_TRUE(sameValues(divided.doubleSignal("x"), {2, kNaN, 3}));
  CoreSweeperWave subtracted = measured();
  // The same reference values as differences: 4 - 2 = 2, 5 - 0 = 5 and 6 - 2 = 4. A reference of 0
  // is an ordinary value in this mode.
  subtracted.processReference(reference, "grid", "x", CoreSweeperWave::Subtract);
  EXPECT_TRUE(sameValues(subtracted.doubleSignal("x"), {2, 5, 4}));
  // (4 + 2j) / 2 = 2 + 1j; at grid 2 the reference is 0 + 0j: both parts become NaN.
  CoreSweeperWave complexReal = measured();
  complexReal.processReference(reference, "grid", "x", CoreSweeperWave::DivideComplexReal);
  EXPECT_TRUE(sameValues(complexReal.doubleSignal("x"), {2, kNaN, 3}));
  // Only the named signal receives its part of the quotient. The partner keeps its measured 2 and
  // 3, apart from the point where the division is impossible.
  EXPECT_TRUE(sameValues(complexReal.doubleSignal("y"), {2, kNaN, 3}));
  CoreSweeperWave complexImag = measured();
  // Now y is the named signal and gets the imaginary part: (4 + 2j) / 2 gives 1 and (6 + 3j) / 2
  // gives 1.5, while x keeps 4 and 6.
  complexImag.processReference(reference, "grid", "y", CoreSweeperWave::DivideComplexImag);
  EXPECT_TRUE(sameValues(complexImag.doubleSignal("y"), {1, kNaN, 1.5}));
  EXPECT_TRUE(sameValues(complexImag.doubleSignal("x"), {4, kNaN, 6}));
}

TEST(SpectrumWave, DemodulatorSpectrumHasFiveSignals) {
  CoreSpectrumWave wave(CoreSpectrumWave::Demod, 4);
  EXPECT_EQ(wave.doubleSignals().size(), 5u);
  for (const char* name : {"grid", "filter", "x", "y", "r"}) {
    EXPECT_TRUE(wave.hasDoubleSignal(name)) << name;
  }
  EXPECT_EQ(wave.settings().sampleformat, 1);
  wave.resize(2);
  EXPECT_EQ(wave.doubleSignal("r").size(), 2u);
  // As with the sweeper wave, a missing signal is answered with a filler of the wave's current
  // length, here 2 after the resize.
  EXPECT_EQ(wave.doubleSignal("missing").size(), 2u);
  // 0 is no spectrum type, so it is refused; a wave without any type comes only from the default
  // constructor below.
  EXPECT_THROW(CoreSpectrumWave(static_cast<CoreSpectrumWave::SpectrumResultType>(0), 1), VXAPIException);
  EXPECT_TRUE(CoreSpectrumWave().doubleSignals().empty());
}

TEST(AdvisorWave, DefaultWaveKeepsThreeEmptySignals) {
  const CoreAdvisorWave empty;
  ASSERT_EQ(empty.doubleSignals().size(), 3u);
  for (const auto& [name, signal] : empty.doubleSignals()) {
    EXPECT_TRUE(signal.empty()) << name;
  }
  // The size is taken from the three vectors, which therefore have to be equally long; the uneven
  // set further down throws.
  CoreAdvisorWave wave(1, 0, {1, 2, 3}, {4, 5, 6}, {7, 8, 9});
  EXPECT_EQ(wave.size(), 3u);
  wave.assign("x", 2.5, 1);
  EXPECT_EQ(wave.doubleSignal("x")[1], 2.5);
  // With three points the last valid index is 2.
  EXPECT_THROW(wave.assign("x", 2.5, 3), std::out_of_range);
  wave.resize(5);
  EXPECT_TRUE(std::isnan(wave.doubleSignal("y")[4]));
  EXPECT_THROW(CoreAdvisorWave(0, 0, {1, 2, 3}, {1, 2, 3}, {1, 2}), VXAPIException);
  CoreAdvisorWave moved(std::move(wave));
  EXPECT_TRUE(wave.doubleSignals().empty());  // NOLINT(bugprone-use-after-move)
  // The size is kept apart from the signals, so a moved-from wave still reports 5 although it has
  // no signals left. Do not use size() there as a bound for indexing.
  EXPECT_EQ(wave.size(), 5u);
}

}  // namespace
}  // namespace oxmira
