// Wave player steps: where the builder cuts and appends, what each step holds, the shortest play it refuses to
// cut below, and the cursor's walks held to a plain walk from the front.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/exception_message.h"
#include "timeline/timeline/timeline2/sequence_builders.h"
#include "tarv_test_support.h"
#include "timeline/timeline/timeline2/tarv/wave_player_steps_builder.h"

namespace oxmira::timelinelib::tarv {
namespace {

using namespace ir::testing;
using oxmira::testing::messageOf;
using testing::describe;

// The first value is the shortest step that a cut may leave: with 16, cutting a step of 64 at 8 is
// refused, and cutting one of 32 at 16 is accepted.
const InstrumentConstants kBuilderConstants{16, 1000};
const std::string kTooShort =
    "Cannot split a step where one of the resulting steps would be smaller than the minimum number of samples.";

// A builder holding silent steps of the given lengths.
void fill(WavePlayerStepsBuilder& builder, const std::vector<uint64_t>& lengths) {
  // Asking for a position beyond the end appends a silent step up to it, so asking for the running
  // sums gives the wanted lengths: {64, 96} asks for 64 and then 160. A length of 0 would ask for
  // an existing boundary and add no step.
  uint64_t end = 0;
  for (const uint64_t length : lengths) (void)builder.indexAt(Samples(end += length));
}

// The mask is free to be any number, because the tests only read it back through describe, where
// duration 16 and mask 2 show as "c16/2".
Command issued(uint64_t duration, uint32_t mask = 0) {
  return Command{Samples(duration), static_cast<TriggerSink>(mask), nullptr};
}

// The index returned is that of the step which begins at the position, or the number of steps when
// the position is the end. In {64, 96}, position 100 cuts the second step into 36 and 60 and
// returns 2, the step of 60; position 200 appends 40 and returns 3, one past the last step.
TEST(WavePlayerStepsTest, IndexAtCutsAndAppends) {
  const struct {
    std::vector<uint64_t> steps;
    uint64_t position;
    size_t index;
    std::vector<std::string> after;
  } rows[] = {
      {{}, 0, 0, {}},
      {{}, 64, 1, {"64"}},
      {{64, 96}, 64, 1, {"64", "96"}},
      {{64, 96}, 100, 2, {"64", "36", "60"}},
      {{64, 96}, 160, 2, {"64", "96"}},
      {{64, 96}, 200, 3, {"64", "96", "40"}},
      {{64}, 70, 2, {"64", "6"}},
      {{64}, 0, 0, {"64"}},
  };
  for (const auto& row : rows) {
    WavePlayerStepsBuilder builder(kBuilderConstants);
    fill(builder, row.steps);
    EXPECT_EQ(builder.indexAt(Samples(row.position)), row.index) << row.position;
    EXPECT_EQ(describe(builder.steps()), row.after) << row.position;
  }
}

TEST(WavePlayerStepsTest, RefusesCutsBelowTheShortestPlay) {
  WavePlayerStepsBuilder builder(kBuilderConstants);
  fill(builder, {64});
  EXPECT_EQ(messageOf<VXIOException>([&] { (void)builder.indexAt(Samples(8)); }), kTooShort);
  // The cut is made before the refusal.
  EXPECT_EQ(describe(builder.steps()), (std::vector<std::string>{"8", "56"}));
  // Both halves are exactly 16 here, so the limit itself is still allowed.
  WavePlayerStepsBuilder exact(kBuilderConstants);
  fill(exact, {32});
  EXPECT_EQ(exact.indexAt(Samples(16)), 1u);
  // After the cut above, step 0 is 16 samples long. An offset equal to the length would leave
  // nothing for the second part, and split refuses it with a message of its own.
  EXPECT_EQ(messageOf<VXIOException>([&] { exact.split(0, Samples(16)); }),
            "A step of 16 samples cannot be cut at 16.");
}

// The expected strings are in the notation of describe: "32 p32+32 t2" is a step of 32 samples
// that plays samples 32 to 63 of its pulse while output 2 is open.
TEST(WavePlayerStepsTest, PlacesPulsesGatesAndCommands) {
  const ir::Pulse pulse96 = pulse(96);
  using Build = std::function<void(WavePlayerStepsBuilder&)>;
  const struct {
    std::string name;
    Build build;
    std::vector<std::string> steps;
  } rows[] = {
      {"a pulse beyond the end gets silence ahead", [&](auto& b) { b.addPulse(Samples(32), PulseSlice(pulse96)); },
       {"32", "96 p0+96"}},
      {"a gate cuts a pulse in three",
       [&](auto& b) {
         // The pulse covers 0 to 96 and the gate 32 to 64, so the steps are cut at 32 and 64. Each
         // piece keeps its own offset into the pulse, and only the middle one lists the output.
         b.addPulse(Samples(0), PulseSlice(pulse96));
         b.addTriggerOutput(Samples(32), Samples(64), 2);
       },
       {"32 p0+32", "32 p32+32 t2", "32 p64+32"}},
      {"two gates of one channel list it twice",
       [&](auto& b) {
         b.addTriggerOutput(Samples(0), Samples(64), 1);
         b.addTriggerOutput(Samples(0), Samples(64), 1);
       },
       {"64 t1 t1"}},
      {"a gate of no length still cuts",
       [&](auto& b) {
         // The start cuts the step of 100 at 50, and the end then finds that same boundary. The
         // range between them is empty, so no step lists output 1.
         fill(b, {100});
         b.addTriggerOutput(Samples(50), Samples(50), 1);
       },
       {"50", "50"}},
      {"a command at the end gets a step of its own",
       [&](auto& b) {
         fill(b, {100});
         b.addCommand(Samples(100), issued(16));
       },
       {"100", "16 c16/0"}},
      {"commands in a longer step keep it",
       [&](auto& b) {
         fill(b, {64});
         b.addCommand(Samples(0), issued(16, 2));
         b.addCommand(Samples(0), issued(32));
       },
       {"64 c16/2 c32/0"}},
      {"a longer command moves the later steps",
       [&](auto& b) {
         // The command stretches the first step from 16 to 48 samples, and the second step now
         // begins at 48 instead of 16. The gate from 48 to 64 therefore falls exactly on it,
         // without another cut.
         fill(b, {16, 16});
         b.addCommand(Samples(0), issued(48));
         b.addTriggerOutput(Samples(48), Samples(64), 3);
       },
       {"48 c48/0", "16 t3"}},
      {"a cut leaves the commands first and the outputs in both",
       [&](auto& b) {
         // The order matters: the gate and the command are on the step of 64 before it is cut at
         // 32. Outputs describe the whole stretch and go to both halves, whereas a command is
         // issued once, at the start.
         b.addTriggerOutput(Samples(0), Samples(64), 0);
         b.addCommand(Samples(0), issued(16));
         (void)b.indexAt(Samples(32));
       },
       {"32 t0 c16/0", "32 t0"}},
      {"a step of no length comes first at its position",
       [&](auto& b) {
         // The command of duration 0 at the end creates an empty step at 32. A later lookup of 32
         // finds this step before the one that follows it, so the gate opens on both and the
         // second command joins the first.
         fill(b, {32});
         b.addCommand(Samples(32), issued(0));
         b.addTriggerOutput(Samples(32), Samples(64), 1);
         b.addCommand(Samples(32), issued(0, 1));
       },
       {"32", "0 t1 c0/0 c0/1", "32 t1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WavePlayerStepsBuilder builder(kBuilderConstants);
    row.build(builder);
    EXPECT_EQ(describe(builder.steps()), row.steps);
  }
}

TEST(WavePlayerStepsTest, SlicesAndSpans) {
  // Offsets add up when a slice is sliced again: 20 into the pulse and then 10 into the slice
  // gives 30.
  const PulseSlice part(pulse(100), Samples(20), Samples(40));
  const PulseSlice inner = part.slice(Samples(10), Samples(5));
  EXPECT_EQ(inner.offset(), Samples(30));
  EXPECT_EQ(inner.numSamples(), Samples(5));
  EXPECT_EQ(inner.pulse().params, part.pulse().params);

  WavePlayerStepsBuilder builder(kBuilderConstants);
  fill(builder, {32, 32, 32});
  // A span cuts at both of its ends. Position 16 splits the first step into 16 and 16, and the
  // span to 64 then holds the second half and the next whole step.
  EXPECT_EQ(describe(builder.span(Samples(16), Samples(64))), (std::vector<std::string>{"16", "32"}));
  EXPECT_TRUE(builder.span(Samples(64), Samples(64)).empty());
  // The steps end at 96, so the span appends silence up to 128 and returns that step.
  EXPECT_EQ(describe(builder.span(Samples(96), Samples(128))), std::vector<std::string>{"32"});
}

// The same placements through the builder and through a plain list walked from the front for every placement,
// as the steps are defined: random lines of pulses, gates and commands give the same steps.
class ReferenceSteps {
 public:
  std::vector<WavePlayerStep> steps;

  size_t indexAt(uint64_t position) {
    uint64_t begin = 0;
    for (size_t k = 0; k < steps.size(); ++k) {
      const uint64_t end = begin + steps[k].numSamples.value();
      // The boundary is tested before the inside of the step, so at a position shared by an empty
      // step and its successor the empty step is found, because it comes first.
      if (position == begin) return k;
      if (position < end) {
        split(k, position - begin);
        return k + 1;
      }
      begin = end;
    }
    // Reached only when the position is not inside or at the start of a step. At the exact end
    // nothing is appended and the index is the number of steps.
    if (position > begin) steps.emplace_back(Samples(position - begin));
    return steps.size();
  }
  void split(size_t k, uint64_t offset) {
    // The commands are not copied, so they stay with the first part; the outputs are copied to the
    // second.
    WavePlayerStep second(Samples(steps[k].numSamples.value() - offset));
    second.triggerOutputs = steps[k].triggerOutputs;
    if (steps[k].pulse) {
      // The second part is taken from the still uncut slice; narrowing the first part beforehand
      // would lose its samples. A slice p0+96 cut at 32 becomes p0+32 and p32+64.
      second.pulse = steps[k].pulse->slice(Samples(offset), second.numSamples);
      steps[k].pulse = steps[k].pulse->slice(Samples(0), Samples(offset));
    }
    steps[k].numSamples = Samples(offset);
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(k) + 1, std::move(second));
  }
  void addPulse(uint64_t position, const PulseSlice& slice) {
    const size_t a = indexAt(position);
    // The start is looked up first. A cut at the end then inserts a step only behind it, so the
    // index a stays valid; in the opposite order a cut at the start would shift b.
    const size_t b = indexAt(position + slice.numSamples().value());
    uint64_t offset = 0;
    for (size_t k = a; k < b; ++k) {
      steps[k].pulse = slice.slice(Samples(offset), steps[k].numSamples);
      offset += steps[k].numSamples.value();
    }
  }
  void addTriggerOutput(uint64_t start, uint64_t end, uint32_t channel) {
    const size_t a = indexAt(start);
    const size_t b = indexAt(end);
    for (size_t k = a; k < b; ++k) steps[k].triggerOutputs.push_back(channel);
  }
  void addCommand(uint64_t position, const Command& command) {
    size_t k = indexAt(position);
    // An empty step is added for a command at the end, and the line after next stretches it to the
    // command's duration. A longer existing step is never shortened.
    if (k == steps.size()) steps.emplace_back(Samples(0));
    steps[k].commands.push_back(command);
    if (command.duration.value() > steps[k].numSamples.value()) steps[k].numSamples = command.duration;
  }
};

TEST(WavePlayerStepsTest, CursorWalksGiveThePlainWalksSteps) {
  // The fixed seed gives the same sequence of placements on each run, so a failing round can be
  // repeated.
  std::mt19937_64 random(7);
  // With a minimum of 0 the random cuts are not refused for being too short; the reference has no
  // such refusal.
  const InstrumentConstants noMinimum{0, 1000};
  for (int round = 0; round < 200; ++round) {
    WavePlayerStepsBuilder builder(noMinimum);
    ReferenceSteps reference;
    const ir::Pulse longPulse = pulse(10000);
    // Lines laid out from 0, each in increasing positions, as a segment's lines are placed.
    const int lines = 1 + static_cast<int>(random() % 5);
    for (int line = 0; line < lines; ++line) {
      // Within a line the positions never go back, but each new line starts from 0 again, so the
      // builder's cursor is tested both moving on and returning to the front.
      uint64_t position = 0;
      const int elements = static_cast<int>(random() % 12);
      for (int element = 0; element < elements; ++element) {
        position += random() % 40;
        // Lengths of 0 are included on purpose of coverage: they give empty slices, gates that
        // open nothing and commands of no duration.
        const uint64_t length = random() % 50;
        switch (random() % 3) {
          case 0: {
            const PulseSlice slice(longPulse, Samples(0), Samples(length));
            builder.addPulse(Samples(position), slice);
            reference.addPulse(position, slice);
            break;
          }
          case 1:
            builder.addTriggerOutput(Samples(position), Samples(position + length), line);
            reference.addTriggerOutput(position, position + length, line);
            break;
          default:
            // The duration is at most 19, for example 5 for a length of 45. It can still exceed
            // the step it lands on and push the later steps back, which both sides must do alike.
            // The line number serves as the mask, so commands of different lines can be told
            // apart.
            builder.addCommand(Samples(position), issued(length % 20, line));
            reference.addCommand(position, issued(length % 20, line));
            break;
        }
        position += length;
      }
    }
    // Stops at the first differing round, whose number is enough to find the placements again.
    ASSERT_EQ(describe(builder.steps()), describe(reference.steps)) << "round " << round;
  }
}

}  // namespace
}  // namespace oxmira::timelinelib::tarv
