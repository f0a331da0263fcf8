// The compensation data set and its small types: calibration ranges and their rules, the message list, the
// text forms, the bandwidth search, and the traces with their calculation rules and completion check.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "logging/log_capture.h"
#include "modules/impedance/calib_range.h"
#include "modules/impedance/calib_traces.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using Complex = std::complex<double>;
using detail::CalibRange;
using detail::ComputeBandwidth;
using detail::Messages;
using logging::testing::LogCapture;
using testing::messageOf;
using detail::kNaN;

// Both parts must be NaN. A half-set value such as {NaN, 0} does not pass, so the helper is
// stricter than looking at the real part alone.
bool isUnmeasured(const Complex& z) {
  return std::isnan(z.real()) && std::isnan(z.imag());
}

// ---- calibration ranges -------------------------------------------------------------------------

TEST(CalibRange, ConstructorsDeriveTheInputRangeBehindTheAmplifier) {
  // With both gains left at 1 the input range equals the current range, 0.01. The load step starts
  // at 2 for the 4-terminal and the 2-terminal side alike, and later tests rely on that.
  const CalibRange plain(0.1F, 0.01F);
  EXPECT_EQ(plain.currentInputRange, 0.01F);
  EXPECT_EQ(plain.currentGain, 1);
  EXPECT_EQ(plain.voltageGain, 1);
  EXPECT_EQ(plain.loadStep4T, 2U);
  EXPECT_EQ(plain.loadStep2T, 2U);
  // The input range is the current range times both gains: 0.01 * 100 * 1 = 1. The first argument,
  // 1.5, takes no part in it.
  const CalibRange amplified(1.5F, 0.01F, 100, 1);
  EXPECT_EQ(amplified.currentInputRange, 1.0F);
  const CalibRange bothGains(1.5F, 0.00001F, 1000, 10);
  // EXPECT_EQ on floats is exact, so the expected value is multiplied in double and rounded to
  // float once at the end. Multiplying in float at each step could round differently in the last
  // bit.
  EXPECT_EQ(bothGains.currentInputRange, static_cast<float>(10 * (1000 * static_cast<double>(0.00001F))));
}

// A step counts as measured while its rule is empty. For the load there is a second condition: the
// step asked for must be the one set as load step, either 2 or 3 in this test.
TEST(CalibRange, StepsAreMeasuredWhereTheRuleIsEmptyAndTheLoadStepMatches) {
  CalibRange range(3, 0.01F);
  EXPECT_TRUE(range.isStepCalibrated4T(0));
  EXPECT_TRUE(range.isStepCalibrated4T(1));
  EXPECT_TRUE(range.isStepCalibrated4T(2));
  EXPECT_FALSE(range.isStepCalibrated4T(3)) << "load step is 2";
  // Moving the load step to 3 swaps the two answers: 2 is no longer measured and 3 is. Both steps
  // share one load rule, and the address comparison proves that a reference to the member comes
  // back, not a copy of it.
  range.setLoadStep4T(3);
  EXPECT_FALSE(range.isStepCalibrated4T(2));
  EXPECT_TRUE(range.isStepCalibrated4T(3));
  EXPECT_EQ(&range.reference4T(3), &range.loadRef4T);

  range.setLoadStep4T(2);
  // A rule with entries means that the load is derived from other traces, here 8, 15 and 14. Step
  // 2 therefore stops being measured although the load step matches again.
  range.setLoadRef4T(8, 15, 14);
  EXPECT_EQ(range.reference4T(2), (std::vector<size_t>{8, 15, 14}));
  EXPECT_FALSE(range.isStepCalibrated4T(2));
  range.setShortRef4T(4);
  EXPECT_FALSE(range.isStepCalibrated4T(0));
  // Only the 4-terminal short rule was set above, so its 2-terminal counterpart must still be
  // empty.
  EXPECT_TRUE(range.isStepCalibrated2T(0)) << "2-terminal rules are separate";
}

TEST(CalibRange, TransferCopiesEveryRuleIncludingTheOpenOneWithoutASetter) {
  CalibRange range(3, 0.01F);
  range.setShortRef4T(1);
  range.setOpenRef4T(2, 3, 4);
  range.setLoadRef4T(5);
  range.setLoadStep4T(3);
  // The 2-terminal short rule gets a different value first, so the transfer has to replace it.
  // Merging or skipping filled rules would leave the 9 behind and fail the check for {1}.
  range.setShortRef2T(9);
  range.transfer4Tto2T();
  EXPECT_EQ(range.shortRef2T, (std::vector<size_t>{1}));
  EXPECT_EQ(range.openRef2T, (std::vector<size_t>{2, 3, 4}));
  EXPECT_EQ(range.loadRef2T, (std::vector<size_t>{5}));
  EXPECT_EQ(range.loadStep2T, 3U);
  // Comparing addresses ties step 1 to the open rule itself. Comparing contents alone would also
  // pass for a copy.
  EXPECT_EQ(&range.reference2T(1), &range.openRef2T);
}

// ---- messages and text forms ------------------------------------------------------------------------

TEST(ImpedanceMessages, RenderJoinsTextsAndAppendsTheProgressLine) {
  Messages messages;
  EXPECT_EQ(messages.progress, -1);
  EXPECT_EQ(messages.getStr(false), "");
  // Progress is a fraction, so 0.25 is rendered as 25%. With no messages in the list, the progress
  // line must come out without a leading line break.
  messages.progress = 0.25;
  EXPECT_EQ(messages.getStr(true), "Progress: 25%");
  messages.add(detail::Info, "a");
  messages.add(detail::Error, "b");
  EXPECT_EQ(messages.getStr(false), "a\nb");
  messages.progress = 0.5;
  EXPECT_EQ(messages.getStr(true), "a\nb\nProgress: 50%");
  EXPECT_EQ(messages.messages.size(), 2U) << "rendering does not add to the list";
  // Clearing drops the texts only. The progress of 0.5 set above has to survive it, as the last
  // check shows.
  messages.clear();
  EXPECT_EQ(messages.getStr(false), "");
  EXPECT_EQ(messages.progress, 0.5);
}

TEST(ImpedanceTextForms, ModesInputsAndDataKinds) {
  // Values 1, 2 and 4 act as bits for S, O and L, and the names of their sums are built from those
  // letters: 5 = 1 + 4 gives SL, 7 gives SOL. The values 8 and 16 have names of their own.
  const std::vector<std::pair<uint32_t, std::string>> modes = {
      {0, "NONE"}, {1, "S"},  {2, "O"},   {3, "SO"},  {4, "L"},
      {5, "SL"},   {6, "OL"}, {7, "SOL"}, {8, "LLL"}, {16, "INTERNAL"}};
  for (const auto& [mode, text] : modes) {
    EXPECT_EQ(impedanceCalibrationModeToString(static_cast<ImpedanceCalibMode>(mode)), text);
  }
  // 9 = 8 + 1 and 17 = 16 + 1 show that LLL and INTERNAL cannot be combined with the step bits.
  // Such values must throw and not fall back to a partial name.
  for (const uint32_t bad : {9U, 15U, 17U, 32U, 0xffffffffU}) {
    EXPECT_EQ(messageOf([&] { impedanceCalibrationModeToString(static_cast<ImpedanceCalibMode>(bad)); }),
              "Unknown compensation mode.");
  }
  // The two functions differ only for number 0. Numbers 8 and 9 mean the same auxiliary inputs on
  // both sides, which is why each is checked through just one of them.
  EXPECT_EQ(impedanceCurrentInputNumberToString(0), "CURRENTINPUT1");
  EXPECT_EQ(impedanceVoltageInputNumberToString(0), "VOLTAGEINPUT1");
  EXPECT_EQ(impedanceCurrentInputNumberToString(8), "AUXIN1");
  EXPECT_EQ(impedanceVoltageInputNumberToString(9), "AUXIN2");
  // The accepted numbers have a gap: 1 and 7 are the ends of the refused stretch between 0 and 8,
  // while -1 and 10 lie just outside the whole range.
  for (const int64_t bad : {int64_t{-1}, int64_t{1}, int64_t{7}, int64_t{10}}) {
    EXPECT_EQ(messageOf([&] { impedanceCurrentInputNumberToString(bad); }), "Invalid number for impedance input.");
    EXPECT_EQ(messageOf([&] { impedanceVoltageInputNumberToString(bad); }), "Invalid number for impedance input.");
  }
  // One index with its text in LLL mode and its text in SOL mode. The mode changes the text for
  // indices 0 to 2 only.
  struct Step {
    uint32_t z;
    const char* lll;
    const char* other;
  };
  // A text does not identify an index without the mode: LOAD1 stands for index 1 in LLL mode but
  // also for index 3 in both modes, and LOAD2 likewise for 2 and 4.
  const std::vector<Step> steps = {{0, "LOAD0", "SHORT"},          {1, "LOAD1", "OPEN"},
                                   {2, "LOAD2", "LOAD"},           {3, "LOAD1", "LOAD1"},
                                   {4, "LOAD2", "LOAD2"},          {8, "COMMONMODE", "COMMONMODE"},
                                   {9, "SHORT2PT", "SHORT2PT"},    {10, "LOAD2PT", "LOAD2PT"}};
  for (const Step& s : steps) {
    const auto z = static_cast<ImpedanceCalibrationData>(s.z);
    EXPECT_EQ(impedanceStep2String(ImpedanceCalibModeLLL, z), s.lll);
    EXPECT_EQ(impedanceStep2String(ImpedanceCalibModeSOL, z), s.other);
  }
  for (const uint32_t bad : {5U, 7U, 11U}) {
    EXPECT_EQ(messageOf([&] { impedanceStep2String(ImpedanceCalibModeSOL, static_cast<ImpedanceCalibrationData>(bad)); }),
              "Unhandled zIndex when making POINTS XY identifier.");
  }
}

// ---- bandwidth search ---------------------------------------------------------------------------------

TEST(ComputeBandwidth, FindsTheLastPointBeforeTheDrop) {
  // avg is searched for the threshold in compare, while orig matters only when resolve is set. An
  // index of -1 means that no point was found, and unique can be true even then, as for a curve
  // that never drops.
  struct Case {
    std::vector<double> avg;
    std::vector<double> orig;
    double compare;
    bool resolve;
    bool unique;
    int32_t index;
  };
  // Resolving takes a second threshold from orig. For avg {9, 8, 2, 5, 2} the last point at or
  // above 3 is index 3. The smallest of the three original values before it, {9, 8.5, 9}, is 8.5,
  // and the last average at or above 8.5 is index 0. With originals of 12 no average reaches the
  // new threshold, so the result is -1.
  const std::vector<Case> cases = {
      {{5, 4, 3, 2}, {5, 4, 3, 2}, 3.5, false, true, 1},
      {{5, 2, 5, 2}, {5, 2, 5, 2}, 3, false, false, 2},
      {{5, 6}, {5, 6}, 3, false, true, -1},
      {{}, {}, 3, true, true, -1},
      {{1, 1}, {1, 1}, 3, true, false, -1},          // below from the start: no point at or above
      {{kNaN, 5, 2}, {kNaN, 5, 2}, 3, false, true, 1},  // NaN is neither below nor at or above
      // Crossing twice, resolved: the smallest original value before the last point at or above decides.
      {{5, 2, 5, 2}, {5, 1.5, 5, 2}, 3, true, false, 3},
      {{9, 8, 2, 9, 2}, {9, 8, 2, 9, 2}, 3, true, false, 4},
      {{9, 8, 2, 9, 2}, {9, 8.5, 8.7, 9, 2}, 3, true, false, 3},
      {{9, 8, 2, 5, 2}, {9, 8.5, 9, 5, 2}, 3, true, false, 0},
      {{9, 8, 2, 9, 2}, {12, 12, 12, 9, 2}, 3, true, false, -1},
      {{2, 9, 2}, {7, 9, 2}, 3, true, false, 1},  // k = 1: the first original value alone
  };
  for (const Case& c : cases) {
    // Resolving changes the index but does not turn unique into true: a curve that crosses twice
    // stays marked as ambiguous.
    const auto [unique, index] = ComputeBandwidth::computeIndex(c.avg, c.orig, c.compare, c.resolve);
    EXPECT_EQ(unique, c.unique) << ::testing::PrintToString(c.avg) << " " << ::testing::PrintToString(c.orig);
    EXPECT_EQ(index, c.index) << ::testing::PrintToString(c.avg) << " " << ::testing::PrintToString(c.orig);
  }
  // The overload without original values does not resolve, so {5, 2, 5, 2} gives index 2. Passing
  // originals without the flag resolves by default: the smallest of {5, 2} is 2, and the last
  // average at or above 2 is index 3.
  EXPECT_EQ(ComputeBandwidth::computeIndex({5, 4, 3, 2}, 3.5), std::make_pair(true, 1));
  EXPECT_EQ(ComputeBandwidth::computeIndex({5, 2, 5, 2}, 3), std::make_pair(false, 2));
  EXPECT_EQ(ComputeBandwidth::computeIndex({5, 2, 5, 2}, {5, 2, 5, 2}, 3), std::make_pair(false, 3)) << "resolved";
}

TEST(ComputeBandwidth, UnequalLengthsLogAndFindNothing) {
  LogCapture capture;
  // Different lengths are reported by a log entry and the pair (false, -1), not by an exception,
  // so a caller has to look at the index.
  EXPECT_EQ(ComputeBandwidth::computeIndex({1, 2}, {1, 2, 3}, 0), std::make_pair(false, -1));
  EXPECT_NE(capture.text().find("ComputeBandwidth::computeIndex needs avgVals and origVals of same size."),
            std::string::npos);
}

// ---- traces -------------------------------------------------------------------------------------------

// Three traces of n points whose data are distinct per trace and vector, with distinct references.
CalibTraces makeTraces(size_t count, size_t n) {
  CalibTraces set;
  set.resize(count);
  for (size_t t = 0; t < count; ++t) {
    auto& trace = set.traces[t];
    trace = CalibTraces::CalibTrace("", n);
    // The hundreds give the trace, the factor on x and the imaginary part give the vector. Trace 1
    // has base 200, so openData[2] is {200 + 2 * 3, 2} = {206, 2}. A copy from a wrong trace or a
    // wrong vector therefore shows up as a wrong number.
    const double base = 100.0 * static_cast<double>(t + 1);
    for (size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(i + 1);
      trace.frequency[i] = base + x;
      trace.shortData[i] = {base + x, 1};
      trace.openData[i] = {base + 2 * x, 2};
      trace.loadData[i] = {base + 3 * x, 3};
      trace.commonModeData[i] = {base + 4 * x, 4};
      trace.short2TData[i] = {base + 5 * x, 5};
      trace.load2TData[i] = {base + 6 * x, 6};
    }
    trace.shortRL = {base, 1};
    trace.openRC = {base, 2};
    trace.loadRC = {base, 3};
    trace.short2TRL = {base, 4};
    trace.open2TRC = {base, 5};
    trace.load2TRC = {base, 6};
  }
  return set;
}

TEST(CalibTraces, DefaultsAndUnmeasuredTraces) {
  const CalibTraces set;
  EXPECT_EQ(set.header.version, 1U);
  EXPECT_EQ(set.header.mode, ImpedanceCalibModeNone);
  EXPECT_EQ(set.header.start, 1000);
  EXPECT_EQ(set.header.stop, 10000);
  EXPECT_EQ(set.header.points, 2);
  EXPECT_TRUE(set.traces.empty());

  // The sized constructor fills the grid and all six data vectors with NaN and not with zero, so a
  // point that was never written cannot pass for a measured impedance of 0.
  const CalibTraces::CalibTrace trace("t", 3);
  EXPECT_EQ(trace.name, "t");
  ASSERT_EQ(trace.frequency.size(), 3U);
  EXPECT_TRUE(std::isnan(trace.frequency[2]));
  for (const auto* data : {&trace.shortData, &trace.openData, &trace.loadData, &trace.commonModeData,
                           &trace.short2TData, &trace.load2TData}) {
    ASSERT_EQ(data->size(), 3U);
    EXPECT_TRUE(isUnmeasured((*data)[0]));
  }
  EXPECT_EQ(trace.extVoltageGain, 1.0F);
  EXPECT_EQ(trace.extCurrentGain, 1.0F);
}

TEST(CalibTraces, CopyRulesTakeReferenceGridAndDataAndSetTheCopiedBit) {
  CalibTraces set = makeTraces(4, 3);
  // This is a copy taken before the rule runs. It shows that a load rule leaves the short data and
  // the open reference of its target row alone.
  const auto before = set.traces[3];
  set.calculateLoad4T(3, {1});
  const auto& t3 = set.traces[3];
  EXPECT_EQ(t3.loadRC, set.traces[1].loadRC);
  EXPECT_EQ(t3.frequency, set.traces[1].frequency);
  EXPECT_EQ(t3.loadData, set.traces[1].loadData);
  EXPECT_EQ(t3.flags, 0x40U);
  EXPECT_EQ(t3.shortData, before.shortData);
  EXPECT_EQ(t3.openRC, before.openRC);

  set.calculateShort2T(2, {1});
  EXPECT_EQ(set.traces[2].short2TRL, set.traces[1].short2TRL);
  EXPECT_EQ(set.traces[2].short2TData, set.traces[1].short2TData);
  EXPECT_NE(set.traces[2].frequency, set.traces[1].frequency) << "2-terminal rules keep the grid";
  EXPECT_EQ(set.traces[2].flags, 0x4000U) << "the copied 2-terminal short shares the load's bit";

  // The bits of every operation, scaled and copied.
  struct Bits {
    // A member pointer lets one loop run all five operations. The 4-terminal copied bit is the
    // scaled bit shifted left by four, but the 2-terminal short breaks this pattern, so the bits
    // are listed and not computed.
    void (CalibTraces::*calculate)(size_t, const CalibTraces::Rule&);
    uint32_t scaled;
    uint32_t copied;
  };
  const std::vector<Bits> bits = {{&CalibTraces::calculateShort4T, 0x1, 0x10},
                                  {&CalibTraces::calculateOpen4T, 0x2, 0x20},
                                  {&CalibTraces::calculateLoad4T, 0x4, 0x40},
                                  {&CalibTraces::calculateShort2T, 0x100, 0x4000},
                                  {&CalibTraces::calculateLoad2T, 0x400, 0x4000}};
  for (const Bits& b : bits) {
    // New traces for every operation, and another target row for every rule length, keep the flags
    // apart. Otherwise a bit set by an earlier call could hide a missing one.
    CalibTraces fresh = makeTraces(3, 2);
    (fresh.*b.calculate)(0, {1});
    EXPECT_EQ(fresh.traces[0].flags, b.copied);
    (fresh.*b.calculate)(2, {0, 1, 2});
    EXPECT_EQ(fresh.traces[2].flags, b.scaled);
    (fresh.*b.calculate)(1, {});
    EXPECT_EQ(fresh.traces[1].flags, 0U) << "an empty rule does nothing";
  }
}

TEST(CalibTraces, ScaleRulesMultiplyByTheRatioOfTwoTraces) {
  CalibTraces set = makeTraces(6, 3);
  // The expected values must come from the data before any rule ran, because the calls below
  // overwrite rows of the set.
  const auto original = set;
  set.calculateShort4T(2, {0, 4, 5});
  const auto& t2 = set.traces[2];
  EXPECT_EQ(t2.flags, 0x1U);
  EXPECT_EQ(t2.shortRL, original.traces[0].shortRL);
  EXPECT_EQ(t2.frequency, original.traces[0].frequency);
  EXPECT_EQ(t2.commonModeData, original.traces[0].commonModeData) << "copied, not scaled";
  for (size_t i = 0; i < 3; ++i) {
    // A rule {a, b, c} yields a * (b / c) point by point. For i = 0 that is (101+1i) * ((501+1i) /
    // (601+1i)). The division stays in parentheses because the comparison is exact and another
    // order could round differently.
    const Complex expected =
        original.traces[0].shortData[i] * (original.traces[4].shortData[i] / original.traces[5].shortData[i]);
    EXPECT_EQ(t2.shortData[i], expected) << i;
  }
  // A rule naming the row itself scales its own data.
  set.calculateOpen4T(1, {1, 3, 4});
  // Row 1 is source and target at once, so the right-hand side reads the snapshot. Reading the set
  // would compare against values that are already scaled.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(set.traces[1].openData[i],
              original.traces[1].openData[i] * (original.traces[3].openData[i] / original.traces[4].openData[i]));
  }
  // Unmeasured points stay unmeasured.
  set.traces[4].loadData[1] = {kNaN, kNaN};
  // The NaN sits in trace 4, the numerator of the ratio. It must reach the product even though row
  // 0 has a measured value of its own at that point.
  set.calculateLoad4T(0, {0, 4, 5});
  EXPECT_TRUE(std::isnan(set.traces[0].loadData[1].real()));
}

TEST(CalibTraces, MalformedRulesThrowAfterTheCopyWithFlagsUnchanged) {
  CalibTraces set = makeTraces(3, 2);
  // Rules of one or three entries are carried out; two or four entries throw. By then the row
  // named first has already been copied into the target, so the data of row 2 has changed, but its
  // flags do not claim a finished calculation.
  EXPECT_EQ(messageOf([&] { set.calculateOpen4T(2, {0, 1}); }), "Illegal calculation rule for impedance trace.");
  EXPECT_EQ(set.traces[2].openRC, set.traces[0].openRC);
  EXPECT_EQ(set.traces[2].openData, set.traces[0].openData);
  EXPECT_EQ(set.traces[2].flags, 0U);
  EXPECT_EQ(messageOf([&] { set.calculateLoad4T(0, {0, 1, 2, 1}); }), "Illegal calculation rule for impedance trace.");
  // Indices outside the list are refused before anything is touched.
  const auto before = set.traces[1];
  // With three traces, index 3 is the first one out of range. {0, 1, 9} is wrong only in its last
  // entry, so all entries have to be checked before the copy; otherwise row 1 would already hold
  // the data of trace 0.
  for (const CalibTraces::Rule& rule : {CalibTraces::Rule{3}, CalibTraces::Rule{0, 7, 1}, CalibTraces::Rule{0, 1, 9}}) {
    EXPECT_EQ(messageOf([&] { set.calculateShort4T(1, rule); }), "Illegal calculation rule for impedance trace.");
  }
  EXPECT_EQ(messageOf([&] { set.calculateShort4T(5, {0}); }), "Illegal calculation rule for impedance trace.");
  EXPECT_EQ(set.traces[1].shortData, before.shortData);
}

TEST(CalibTraces, ShorterRatioTracesLeaveTheRestUnmeasured) {
  CalibTraces set = makeTraces(3, 4);
  // Only the numerator trace is shortened, to two of four points. Points 2 and 3 have data in rows
  // 0 and 2 but no ratio, so they must become NaN and not keep the unscaled values.
  set.traces[1].loadData.resize(2);
  set.calculateLoad4T(0, {0, 1, 2});
  EXPECT_FALSE(std::isnan(set.traces[0].loadData[1].real()));
  EXPECT_TRUE(isUnmeasured(set.traces[0].loadData[2]));
  EXPECT_TRUE(isUnmeasured(set.traces[0].loadData[3]));
}

TEST(CalibTraces, DefaultFrequencyLimitTables) {
  CalibTraces set;
  LogCapture capture;
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  using Pairs = std::vector<CalibTraces::Pair>;
  // The tables have a fixed length of eight, filled up with zero pairs: three real entries here
  // and four in the 2-terminal table, which has an extra one at 0.0001.
  EXPECT_EQ(set.header.freqLimit4T,
            (Pairs{{0.01, 1e7}, {0.001, 1e6}, {0.00001, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(set.header.freqLimit2T,
            (Pairs{{0.01, 1e7}, {0.001, 1e6}, {0.0001, 50000}, {0.00001, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}));
  EXPECT_NE(capture.text().find("Wrote default frequency limits for setting min current range to calib data."),
            std::string::npos);
}

TEST(CalibTraces, CheckCompletesDataAndNeedsGridAndRanges) {
  LogCapture capture;
  CalibTraces::CalibTrace empty("", 0);
  // A trace with nothing in it is refused silently. The log entry is kept for traces that hold
  // some data but lack another part.
  EXPECT_FALSE(CalibTraces::checkCalibTrace(empty));
  EXPECT_EQ(capture.text().find("Calib trace is invalid"), std::string::npos);

  CalibTraces::CalibTrace trace;
  // The length of the grid, five points, is the length that every data vector must have after the
  // check. The vectors below are exact, too short, missing or too long on purpose.
  trace.frequency = {1, 2, 3, 4, 5};
  trace.shortData.assign(5, {1, 1});
  trace.openData.assign(3, {2, 2});
  trace.loadData.assign(5, {3, 3});
  trace.short2TData.assign(5, {4, 4});
  trace.load2TData.assign(7, {5, 5});
  trace.voltageRanges = {3};
  trace.currentRanges = {0.01F};
  EXPECT_TRUE(CalibTraces::checkCalibTrace(trace));
  ASSERT_EQ(trace.openData.size(), 5U);
  EXPECT_TRUE(isUnmeasured(trace.openData[4]));
  ASSERT_EQ(trace.commonModeData.size(), 5U);
  EXPECT_TRUE(isUnmeasured(trace.commonModeData[0]));
  ASSERT_EQ(trace.load2TData.size(), 5U);
  // A vector that is too long is not cut to size: its first value was {5, 5} and is NaN now, so
  // the whole list was replaced.
  EXPECT_TRUE(isUnmeasured(trace.load2TData[0]));
  EXPECT_EQ(trace.shortData[4], Complex(1, 1));

  // All vectors fit the grid after the first check, so the empty current ranges are the only
  // reason left for the refusal and its log entry.
  trace.currentRanges.clear();
  EXPECT_FALSE(CalibTraces::checkCalibTrace(trace));
  EXPECT_NE(capture.text().find("Calib trace is invalid as some data is missing."), std::string::npos);
}

TEST(CalibTraces, CopiesKeepThePreparedInterpolators) {
  CalibTraces set = makeTraces(1, 4);
  set.traces[0].precalc();
  const auto copy = set;
  // The copy was made after precalc, so equal slopes mean that the prepared state travels with the
  // trace. The size check matters too, since two empty lists would also compare equal.
  EXPECT_EQ(copy.traces[0].shortInterpolator.slopes(), set.traces[0].shortInterpolator.slopes());
  EXPECT_EQ(copy.traces[0].shortInterpolator.slopes().size(), 4U);
  auto moved = std::move(set.traces[0]);
  EXPECT_EQ(moved.load2TInterpolator.slopes().size(), 4U);
  EXPECT_TRUE(set.traces[0].frequency.empty());  // NOLINT(bugprone-use-after-move): moved-from is left empty
}

}  // namespace
}  // namespace oxmira
