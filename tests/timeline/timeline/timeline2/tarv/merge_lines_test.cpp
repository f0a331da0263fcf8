// A leaf segment's lines flattened into wave player steps: pulses, gates, joined measurement starts and
// commands at their positions, and the units and outputs that cannot be driven.

#include <gtest/gtest.h>

#include "support/exception_message.h"
#include "tarv_test_support.h"
#include "timeline/timeline/timeline2/sequence_builders.h"
#include "timeline/timeline/timeline2/tarv/merge_lines.h"

namespace oxmira::timelinelib::tarv {
namespace {

using namespace ir::testing;
using oxmira::testing::messageOf;
using testing::describe;

// The shortest play of 32 samples sets both the length of a step that starts a measurement in
// silence and the smallest piece a pulse may be split into.
const InstrumentConstants kMergeConstants{32, 1000};

// A step reads as its length, then p for the pulse offset and length, t for a trigger output, and
// c for a command's length and trigger mask. A gate from 32 to 96 cuts a pulse of 128 into 32, 64
// and 32 samples. A measurement of 50 samples at 100 gives a 32 sample trigger step and 18 of
// silence. Silence after the last event is not listed, so the caller has to account for it.
TEST(MergeLinesTest, PlacesEveryLineFromTheSegmentStart) {
  const struct {
    std::string name;
    ir::SegmentSignalLines lines;
    std::vector<std::string> steps;
  } rows[] = {
      {"no lines", Lines(), {}},
      {"pulses after a delay", Lines().generator(sigout(0), {delay(64), pulse(96), pulse(64)}),
       {"64", "96 p0+96", "64 p0+64"}},
      {"a gate across a pulse",
       Lines().generator(sigout(0), {pulse(128)}).trigger(trigout(1), {delay(32), gate(64)}),
       {"32 p0+32", "64 p32+64 t1", "32 p96+32"}},
      {"the scope and demodulator 2 at one position share one trigger",
       Lines()
           .generator(sigout(0), {pulse(128)})
           .measure(scope(0), {measurement(64, 1e6)})
           .measure(demod(2), {measurement(32, 1e6)}),
       {"128 p0+128 c32/9"}},
      {"consecutive measurements each start their unit",
       Lines().measure(demod(0), {delay(100), measurement(50, 1e6), measurement(50, 1e6)}),
       {"100", "32 c32/2", "18", "32 c32/2"}},
      {"PID controllers 0 and 3",
       Lines().measure(pid(0), {measurement(64, 1e3)}).measure(pid(3), {delay(64), measurement(64, 1e3)}),
       {"32 c32/512", "32", "32 c32/4096"}},
      {"commands after a delay",
       Lines().generator(sigout(0), {pulse(128)}).commands({delay(64), command(16, ir::SetWaveGain{0, fixed(0.5)})}),
       {"64 p0+64", "64 p64+64 c16/0"}},
      {"trigger outputs of one index but two kinds share the channel",
       Lines().trigger(trigout(2), {gate(64)}).trigger({static_cast<ir::TriggerOutputType>(1), ir::LineIndex(2)},
                                                        {gate(64)}),
       {"64 t2 t2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe(merge(row.lines, kMergeConstants)), row.steps);
  }
  // The intermediate command travels with its step.
  const auto steps = merge(Lines().commands({command(16, ir::SetWaveGain{0, fixed(0.5)})}), kMergeConstants);
  // Stops the test here if the count is wrong, as the lines below index into the first step.
  ASSERT_EQ(steps.size(), 1u);
  // Trigger commands can carry a null pointer here, so it is checked before it is followed.
  ASSERT_NE(steps[0].commands[0].command, nullptr);
  EXPECT_TRUE(std::holds_alternative<ir::SetWaveGain>(steps[0].commands[0].command->command));
}

// Indices start at 0, so an index equal to the supported count is the first one refused. In the
// last row a gate at 16 would leave a first piece of 16 samples, under the minimum of 32, and the
// merge refuses instead of shifting the gate.
TEST(MergeLinesTest, RefusesUnitsAndOutputsThatCannotBeDriven) {
  const struct {
    ir::SegmentSignalLines lines;
    std::string message;
  } rows[] = {
      {Lines().measure(scope(1), {measurement(64, 1e6)}), "Unexpected scope index: 1, only 1 are supported."},
      {Lines().measure(demod(8), {measurement(64, 1e6)}), "Unexpected demod index: 8, only 8 are supported."},
      {Lines().measure(pid(4), {measurement(64, 1e6)}), "Unexpected pid index: 4, only 4 are supported."},
      {Lines().measure({static_cast<ir::MeasurementType>(3), ir::LineIndex(0)}, {measurement(64, 1e6)}),
       "Unknown measurement type."},
      {Lines().trigger(trigout(4), {gate(64)}), "Unexpected trigout index: 4, only 4 are supported."},
      {Lines().generator(sigout(0), {pulse(64)}).trigger(trigout(0), {delay(16), gate(32)}),
       "Cannot split a step where one of the resulting steps would be smaller than the minimum number of "
       "samples."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)merge(row.lines, kMergeConstants); }), row.message);
  }
}

}  // namespace
}  // namespace oxmira::timelinelib::tarv
