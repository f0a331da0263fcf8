// Classification of timestamp gaps: lost samples, lost blocks, rate changes and corrupt timestamps.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "logging/log_capture.h"
#include "logging/throttle.h"
#include "nodes/common/sample_loss_detector.h"

namespace oxmira::detail {
namespace {

using Stamps = std::vector<TickType>;

// Brings the two ways missingTimestamps can end, a return or an exception, into one comparable
// value.
struct Outcome {
  Stamps missing;
  // set when the event was cut at a gap that is no whole multiple of the spacing
  std::optional<size_t> failedAt;
};

// The detector and the time state are changed by the call, so successive feeds on the same pair
// act as consecutive events of one stream.
Outcome feed(SampleLossDetector& detector, ContinuousTime& time, const Stamps& stamps) {
  try {
    return {detector.missingTimestamps(stamps, time), std::nullopt};
  } catch (const InvalidTimeDeltaException& e) {
    // The exception still carries the fillers found before the cut, and its index names the first
    // timestamp behind the bad gap.
    return {e.missingTimestamps(), e.index()};
  }
}

// Both switches are on but the spacing is left unset, so the first event with two or more
// timestamps teaches it.
ContinuousTime filling() {
  ContinuousTime time;
  time.detectHoles = true;
  time.fillHoles = true;
  return time;
}

TEST(SampleLossDetector, FirstEventLearnsSpacing) {
  SampleLossDetector detector;
  auto time = filling();
  const auto outcome = feed(detector, time, {100, 110, 120});
  EXPECT_TRUE(outcome.missing.empty());
  // The spacing comes from the event itself: 110 - 100 = 10. With no earlier event there is no gap
  // to judge, so the loss and rate flags stay clear.
  EXPECT_EQ(time.timestampDelta, 10u);
  EXPECT_FALSE(time.dataLoss || time.blockLoss || time.rateChange || time.rateChangePending);
  EXPECT_EQ(detector.lastTimestamp(), TickType{120});
}

// A stream at spacing 100 that ended at 1200 receives a second event after a gap of the given size.
TEST(SampleLossDetector, GapsBetweenEvents) {
  struct Case {
    const char* name;
    Stamps next;
    Stamps missing;
    std::optional<size_t> failedAt;
    bool dataLoss;
    bool invalid;
  };
  // The gap runs from 1200 to the first new timestamp. For 1400 it is 200, two spacings, so 1300
  // is missing. For 1450 it is 250, which 100 does not divide: nothing is filled and the event is
  // cut at index 0. For 1500 it is 300 and two samples are missing.
  const Case cases[] = {
      {"one spacing", {1300, 1400}, {}, std::nullopt, false, false},
      {"two spacings", {1400, 1500}, {1300}, std::nullopt, true, false},
      {"2.5 spacings", {1450, 1550}, {}, size_t{0}, true, true},
      {"three spacings", {1500, 1600, 1700}, {1300, 1400}, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SampleLossDetector detector;
    auto time = filling();
    feed(detector, time, {1000, 1100, 1200});
    const auto outcome = feed(detector, time, c.next);
    EXPECT_EQ(outcome.missing, c.missing) << c.name;
    EXPECT_EQ(outcome.failedAt, c.failedAt) << c.name;
    EXPECT_EQ(time.dataLoss, c.dataLoss) << c.name;
    // A gap between events counts as a lost block as well as lost samples, so both flags share one
    // expectation.
    EXPECT_EQ(time.blockLoss, c.dataLoss) << c.name;
    EXPECT_EQ(time.invalidTimestamp, c.invalid) << c.name;
  }
}

TEST(SampleLossDetector, LongGapListsAtMost9999Timestamps) {
  SampleLossDetector detector;
  auto time = filling();
  feed(detector, time, {100, 110, 120});
  // The gap is 10001 spacings, so 10000 samples are lost, from 130 to 100120. The list stops after
  // 9999 of them, at 100110, and the last lost sample is not listed.
  const TickType resume = 120 + 10001 * 10;
  const auto outcome = feed(detector, time, {resume, resume + 10});
  ASSERT_EQ(outcome.missing.size(), 9999u);
  EXPECT_EQ(outcome.missing.front(), 130u);
  EXPECT_EQ(outcome.missing.back(), 120u + 9999u * 10u);
}

TEST(SampleLossDetector, GapInsideEventReportsItsIndexAndEarlierFillers) {
  SampleLossDetector detector;
  auto time = filling();
  // With the spacing known and dataLoss already set, filling is active from the first pair, and
  // the gap from 100 to 120 yields the filler 110.
  time.timestampDelta = 10;
  time.dataLoss = true;
  const auto outcome = feed(detector, time, {100, 120, 130, 155, 165});
  // From 130 to 155 is 25 ticks, two and a half spacings. The cut is reported at 155, index 3, and
  // the filler found earlier is kept.
  EXPECT_EQ(outcome.failedAt, size_t{3});
  EXPECT_EQ(outcome.missing, Stamps{110});
  EXPECT_TRUE(time.invalidTimestamp);
}

// After a gap that no spacing divides, the detector continues from the end of that event instead of measuring
// every later event against the broken gap (which would cut each of them at its first sample).
TEST(SampleLossDetector, ResynchronisesAfterInvalidGap) {
  // The log throttle outlives a single test, so a warning already provoked by another test could
  // be held back here and the text check would fail.
  logging::detail::LoggerThrottle::clear();
  logging::testing::LogCapture capture;
  SampleLossDetector detector;
  auto time = filling();
  feed(detector, time, {1000, 1100, 1200});
  EXPECT_EQ(feed(detector, time, {1450, 1550}).failedAt, size_t{0});
  // The last timestamp jumps to the end of the broken event, not to its start, so the next event
  // is measured from 1550.
  EXPECT_EQ(detector.lastTimestamp(), TickType{1550});

  // These starts lie one spacing behind the previous event's end: 1550 to 1650, 1750 to 1850, 1950
  // to 2050.
  for (TickType start : {1650, 1850, 2050}) {
    const auto outcome = feed(detector, time, {start, start + 100});
    EXPECT_FALSE(outcome.failedAt.has_value()) << start;
  }
  // The last event ended at 2150, so 2350 is two spacings on and 2250 is missing: filling works
  // again after the resynchronisation.
  EXPECT_EQ(feed(detector, time, {2350, 2450}).missing, Stamps{2250});
  EXPECT_NE(capture.text().find(
                "Timestamp gap is not a multiple of the sample spacing; resynchronising sample-loss "
                "detection from 1200 to 1550."),
            std::string::npos)
      << capture.text();
}

TEST(SampleLossDetector, RateChange) {
  SampleLossDetector detector;
  auto time = filling();
  feed(detector, time, {1000, 1100, 1200});
  time.dataLoss = true;
  // The gap from 1200 to 1400 alone would look like two old spacings with 1300 lost. The
  // timestamps inside the event are 200 apart too, so it is taken as a new rate: the spacing
  // becomes 200 and no filler is made.
  const auto outcome = feed(detector, time, {1400, 1600, 1800});
  EXPECT_TRUE(time.rateChange);
  EXPECT_EQ(time.timestampDelta, 200u);
  EXPECT_FALSE(time.rateChangePending);
  EXPECT_TRUE(time.invalidTimestamp);
  EXPECT_TRUE(outcome.missing.empty());
  EXPECT_FALSE(outcome.failedAt.has_value());
}

TEST(SampleLossDetector, TimeGoingBackIsLoggedAndSkipsTheComparison) {
  logging::testing::LogCapture capture;
  SampleLossDetector detector;
  auto time = filling();
  feed(detector, time, {100, 110, 120});
  // 50 lies before the last timestamp 120, 0x32 against 0x78 in the message. An unsigned
  // difference would look like a huge gap, so no loss is derived from it and the detector
  // continues from 60.
  const auto outcome = feed(detector, time, {50, 60});
  EXPECT_TRUE(outcome.missing.empty());
  EXPECT_FALSE(time.rateChangePending || time.dataLoss);
  EXPECT_EQ(detector.lastTimestamp(), TickType{60});
  EXPECT_NE(capture.text().find("Illegal timestamp 0x0000000000000032 < 0x0000000000000078 (last) detected."),
            std::string::npos);

  // While filling, a backwards pair cannot be filled and is refused like an uneven gap.
  time.dataLoss = true;
  // The previous event ended at 60, so 40 goes back again. With dataLoss set the gap would have to
  // be filled, and the cut falls on the first timestamp.
  EXPECT_EQ(feed(detector, time, {40, 50}).failedAt, size_t{0});
}

TEST(SampleLossDetector, Tolerances) {
  struct Case {
    Stamps second;
    bool pending;
  };
  // Between events: a deviation of 15 ticks matches, 16 does not.
  for (const auto& c : {Case{{1115, 1215}, false}, Case{{1116, 1216}, true}}) {
    SampleLossDetector detector;
    ContinuousTime time;
    // Detection without filling: a deviation shows up as a pending rate change and not as an
    // exception.
    time.detectHoles = true;
    feed(detector, time, {800, 900, 1000});
    // A single timestamp has no inner spacing, so just the gap to 1000 is judged: 115 against 100
    // is 15 off, 116 is 16 off.
    feed(detector, time, {c.second[0]});
    EXPECT_EQ(time.rateChangePending, c.pending) << c.second[0];
  }
  // Inside an event: 16 matches, 17 does not.
  for (const auto& c : {Case{{0, 100, 216}, false}, Case{{0, 100, 217}, true}}) {
    SampleLossDetector detector;
    ContinuousTime time;
    time.detectHoles = true;
    // The first pair sets the spacing to 100. The second pair is then 116 or 117 ticks long, 16 or
    // 17 off.
    feed(detector, time, c.second);
    EXPECT_EQ(time.rateChangePending, c.pending) << c.second[2];
  }
}

TEST(SampleLossDetector, SwitchesAndSingleTimestamps) {
  SampleLossDetector detector;
  ContinuousTime off;
  feed(detector, off, {100, 130, 170});
  EXPECT_EQ(off.timestampDelta, 0u);  // nothing checked with both switches clear
  // The end of the event is remembered even while nothing is checked, so a switch turned on later
  // has a reference.
  EXPECT_EQ(detector.lastTimestamp(), TickType{170});

  // An empty event has no last timestamp to store and must leave the old one alone.
  feed(detector, off, {});
  EXPECT_EQ(detector.lastTimestamp(), TickType{170});

  ContinuousTime fillOnly;
  fillOnly.fillHoles = true;
  fillOnly.timestampDelta = 10;
  fillOnly.dataLoss = true;
  // One timestamp is enough when the spacing is already known: from 170 to 200 at spacing 10, 180
  // and 190 are missing.
  EXPECT_EQ(feed(detector, fillOnly, {200}).missing, (Stamps{180, 190}));
}

TEST(SampleLossDetector, VectorBlocks) {
  SampleLossDetector detector;
  ContinuousTime time;
  time.detectHoles = true;
  // Arguments are the first timestamp, the spacing and the sample count. The last sample lies at
  // 1000 + 3 * 8 = 1024.
  detector.detectVectorTransferGap(1000, 8, 4, time);
  EXPECT_EQ(detector.lastTimestamp(), TickType{1024});
  // One spacing after 1024, so the blocks join without loss. This block ends at 1056.
  detector.detectVectorTransferGap(1032, 8, 4, time);
  EXPECT_FALSE(time.dataLoss);
  // The next block was due at 1064 and starts at 1072, one sample late.
  detector.detectVectorTransferGap(1064 + 8, 8, 4, time);
  EXPECT_TRUE(time.dataLoss && time.blockLoss);
  // A different spacing is reported as a rate change and adopted. Two samples 16 apart end at
  // 2016.
  detector.detectVectorTransferGap(2000, 16, 2, time);
  EXPECT_TRUE(time.rateChange);
  EXPECT_EQ(time.timestampDelta, 16u);
  // A block without samples has no end, so it must not move the last timestamp away from 2016.
  detector.detectVectorTransferGap(9999, 16, 0, time);
  EXPECT_EQ(detector.lastTimestamp(), TickType{2016});

  // With both switches clear the jump from 1024 to 5000 raises no flag, while the last timestamp
  // still follows to 5024.
  SampleLossDetector quiet;
  ContinuousTime off;
  quiet.detectVectorTransferGap(1000, 8, 4, off);
  quiet.detectVectorTransferGap(5000, 8, 4, off);
  EXPECT_FALSE(off.dataLoss);
  EXPECT_EQ(quiet.lastTimestamp(), TickType{5024});
}

TEST(SampleLossDetector, ClearLastTimestampForgetsThePreviousEvent) {
  SampleLossDetector detector;
  auto time = filling();
  feed(detector, time, {100, 110, 120});
  detector.clearLastTimestamp();
  // Measured from 120, this start would be 38 spacings away and 37 samples would be missing. After
  // the clear it counts as a first event.
  EXPECT_TRUE(feed(detector, time, {500, 510}).missing.empty());
  EXPECT_FALSE(time.rateChangePending);
}


// Many records each behind a long gap: the fillers of one event stay bounded, not records × gap.
TEST(SampleLossDetector, FillersOfOneEventAreBounded) {
  SampleLossDetector detector;
  auto time = filling();
  time.timestampDelta = 10;
  time.dataLoss = true;
  Stamps stamps;
  // The 499 long gaps of 4999 lost samples would give about 2.5 million fillers if each gap were
  // filled completely.
  for (TickType i = 0; i < 500; ++i) {  // pairs at the spacing, 4999 samples lost between pairs
    stamps.push_back(i * 50010);
    stamps.push_back(i * 50010 + 10);
  }
  const auto outcome = feed(detector, time, stamps);
  EXPECT_FALSE(outcome.failedAt);
  EXPECT_TRUE(time.dataLoss);
  // The limit covers the fillers of the whole event together. Reaching it is not an error: the
  // event is accepted whole and the list just ends early.
  EXPECT_EQ(outcome.missing.size(), SampleLossDetector::kMaxFilledGap - 1);
}

}  // namespace
}  // namespace oxmira::detail
