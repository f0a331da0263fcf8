// Programs generated from intermediate sequences built by code: the text, the waveforms and the node settings,
// each program held to the sequencer compiler; the AWG core, pulses and trigger outputs of a sequence.

#include <gtest/gtest.h>

#include "support/exception_message.h"
#include "tarv_test_support.h"
#include "timeline/timeline/compile_check.h"
#include "timeline/timeline/timeline2/sequence_builders.h"
#include "timeline/timeline/timeline2/tarv/device_config.h"
#include "timeline/timeline/timeline2/tarv/generate_tarv.h"

namespace oxmira::timelinelib::tarv {
namespace {

using namespace ir::testing;
using oxmira::testing::messageOf;
using testing::program;

// The KVT family's shortest play and longest playZero.
const InstrumentConstants kKvtConstants{32, 1048560};

// Renders settings as path=value lines in the order given, so comparing the lines also checks the
// order of the settings. Waveform data is reduced to its number of words, which keeps the expected
// rows readable; the words themselves are not compared here.
std::vector<std::string> describeNodes(const std::vector<NodeSetting>& nodes) {
  std::vector<std::string> lines;
  for (const auto& [path, value] : nodes) {
    lines.push_back(std::visit(
        [&](const auto& held) {
          // The choice is made at compile time for each alternative of the variant, so the word
          // vector is never passed to the plain formatting in the other branch. The decay strips
          // const and the reference, without which the types would not match.
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::vector<uint16_t>>) {
            return fmt::format("{}=[{} words]", path, held.size());
          } else {
            return fmt::format("{}={}", path, held);
          }
        },
        value));
  }
  return lines;
}

// The declarations expected for a variable duration that starts at 96 and grows by 16. LOOP_PZ is
// the longest playZero less the shortest play, 1048560 - 32 = 1048528. A delay above MAX_PZ
// therefore still exceeds 32 after one subtraction, so the remainder passed to playZero stays
// playable.
const std::vector<std::string> kProcedure = {
    "var delay0 = 96;", "var loop_count_delay0 = 0;", "void variable_delay0()", "{", "const MAX_PZ = 1048560;",
    "const LOOP_PZ = 1048528;", "const incr = 16;", "while(delay0 > MAX_PZ)", "{", "delay0 -= LOOP_PZ;",
    "++loop_count_delay0;", "}", "playZero(delay0);", "repeat(loop_count_delay0)", "{", "playZero(LOOP_PZ);", "}",
    "delay0 += incr;", "}"};

// Each repetition owes its share of the segment length, less what it plays. A leaf of 1024 samples
// over 4 passes has 256 for each; the pulse takes 192, so playZero(64) follows. With 500 samples
// the share is 125, less than the pulse, and nothing is added. A variable duration of 96, 112 and
// 128 samples uses 336 of 432, and the remaining 96 give playZero(32) in each of the three passes.
TEST(GenerateTarvTest, SequencesBecomeProgramsWaveformsAndNodeSettings) {
  // Centre and width are relative to the pulse length: 0.5 of 64 gives 32 and 0.25 gives 16, the
  // numbers seen in the expected gauss calls.
  const ir::Pulse gauss = pulse(64, ir::Gauss{{0.5, 0.5, 0.25}});
  // A swept segment keeps its loop even for one pass, because stepped commands need a loop to
  // count in. In the nested row the counter goes back to 0 at the start of each outer pass;
  // without that the second pass would find it at 5 and never set the starting gain of 0.5 again.
  const struct {
    std::string name;
    ir::Sequence sequence;
    std::string program;
    // Rows that leave this out expect just the gain of AWG core 0. The stepped gain row plays on
    // output 1 and so names core 1, and the custom pulse row adds its waveform and trigger
    // settings.
    std::vector<std::string> nodes = {"/raw/awgs/0/gain=1"};
  } rows[] = {
      {"nothing", sequence({}), program({}, {"waitOnGrid();"})},
      {"a leaf of one pass", sequence({leaf(Lines().generator(sigout(0), {gauss}), 64)}),
       program({"wave w0 = gauss(64, 0.5, 32, 16);", "wave w1 = zeros(64);"}, {"waitOnGrid();", "playWave(w0, w1);"})},
      {"a swept leaf of one pass is a loop", sequence({leaf(Lines().generator(sigout(0), {gauss}), 64, 1, true)}),
       program({"wave w0 = gauss(64, 0.5, 32, 16);", "wave w1 = zeros(64);"},
               {"waitOnGrid();", "repeat(1)", "{", "playWave(w0, w1);", "}"})},
      {"silence owed by each repetition", sequence({leaf(Lines().generator(sigout(0), {pulse(192)}), 1024, 4)}),
       program({"wave w0 = ones(192);", "wave w1 = zeros(192);"},
               {"waitOnGrid();", "repeat(4)", "{", "playWave(w0, w1);", "playZero(64);", "}"})},
      {"content longer than its segment owes nothing",
       sequence({leaf(Lines().generator(sigout(0), {pulse(192)}), 500, 4)}),
       program({"wave w0 = ones(192);", "wave w1 = zeros(192);"},
               {"waitOnGrid();", "repeat(4)", "{", "playWave(w0, w1);", "}"})},
      {"a variable duration repeated three times",
       sequence({around({variableDuration(96, 16)}, 432, 3, true)}),
       program(kProcedure, {"waitOnGrid();", "delay0 = 96;", "loop_count_delay0 = 0;", "repeat(3)", "{",
                            "variable_delay0();", "playZero(32);", "}"})},
      {"a variable duration at the top plays once", sequence({variableDuration(96, 16)}),
       program(kProcedure, {"waitOnGrid();", "variable_delay0();"})},
      {"a segment of no repetitions writes nothing",
       sequence({leaf(Lines().generator(sigout(0), {gauss}), 64, 0), leaf(Lines().generator(sigout(0), {pulse(64)}), 64)}),
       program({"wave w0 = ones(64);", "wave w1 = zeros(64);"}, {"waitOnGrid();", "playWave(w0, w1);"})},
      {"a swept frequency with a measurement in each pass",
       sequence({around({leaf(Lines()
                                  .measure(demod(0), {measurement(64, 1e6)})
                                  .commands({command(32, ir::SetOscillatorFrequency{0, stepped(1e6, 1e3)})}),
                              64)},
                        640, 10, true)}),
       program({"var i0 = 0;"}, {"waitOnGrid();", "configFreqSweep(0, 1000000, 1000);", "i0 = 0;", "repeat(10)", "{",
                                 "playZero(32);", "setInternalTrigger(2);", "setSweepStep(0, i0);", "playZero(32);",
                                 "++i0;", "}"})},
      {"a stepped gain inside an outer loop",
       sequence({around({around({leaf(Lines()
                                          .generator(sigout(1), {pulse(64)})
                                          .commands({command(32, ir::SetWaveGain{1, stepped(0.5, -0.1)})}),
                                      64)},
                                320, 5, true)},
                        640, 2)}),
       program({"wave w0 = ones(64);", "wave w1 = zeros(64);", "var i2 = 0;"},
               {"waitOnGrid();", "repeat(2)", "{", "i2 = 0;", "repeat(5)", "{", "playWave(w0, w1);", "if(i2 == 0)", "{",
                "setWaveGain(0.5);", "}", "else", "{", "incrementWaveGain(-0.1);", "}", "++i2;", "}", "}"}),
       {"/raw/awgs/1/gain=1"}},
      {"a custom pulse on trigger output 1",
       sequence({leaf(Lines()
                          .generator(sigout(0), {pulse(32, ir::UserDefinedWave{std::vector<double>(32, 0.5), {}})})
                          .trigger(trigout(1), {gate(32)}),
                      32)}),
       program({"wave w0 = placeholder(32, false, true);", "wave w1 = placeholder(32);",
                "assignWaveIndex(w0, w1, 0);"},
               {"waitOnGrid();", "playWave(w0, w1);"}),
       {"/raw/awgs/0/gain=1", "/raw/awgs/0/waveform/waves/0=[96 words]", "/trigouts/1/source=25"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Not const, because the waveforms are moved out below.
    TarvArtifacts artifacts = generateTarv(row.sequence, kKvtConstants);
    EXPECT_EQ(artifacts.program, row.program);
    // Matching text alone would not show that the program is valid, so it is compiled too. A
    // failure prints the whole program.
    EXPECT_EQ(timelinelib::testing::compileErrors(artifacts.program), std::vector<std::string>{}) << artifacts.program;
    // Only the waveforms are moved; the program is left intact. Core and trigger outputs come from
    // the sequence itself, not from the artifacts. In the custom pulse row the 32 samples take
    // three words each, which gives the 96 words expected.
    EXPECT_EQ(describeNodes(getDeviceNodes(getDeviceConfig(row.sequence), std::move(artifacts.waveforms),
                                           getAwgCore(row.sequence), true)),
              row.nodes);
  }
}

// The constants are checked even for an empty sequence, which has no silence to split. The stepped
// gain fails because a leaf of one unswept pass opens no loop. In the overflow row 2^62 samples
// over 8 repetitions make 2^65, beyond 64 bits, and this has to be reported instead of wrapping to
// a small number.
TEST(GenerateTarvTest, RefusesConstantsAndSequencesItCannotWrite) {
  const struct {
    std::string name;
    ir::Sequence sequence;
    InstrumentConstants constants;
    std::string message;
  } rows[] = {
      {"no longest playZero", sequence({}), {0, 0},
       "The longest playZero (0 samples) must exceed the shortest play (0 samples) of the instrument."},
      {"a stepped command outside any loop",
       sequence({leaf(Lines().commands({command(32, ir::SetWaveGain{0, stepped(0.5, 0.1)})}), 32)}), kKvtConstants,
       "The innermost frame of the Tarv program is not a loop (no frame is open)."},
      {"a segment whose length overflows over its repetitions",
       sequence({around({leaf(Lines().generator(sigout(0), {pulse(uint64_t{1} << 62)}), uint64_t{1} << 62)}, 0, 8)}),
       kKvtConstants,
       "The timeline is too long: its sample counts exceed 64 bits."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)generateTarv(row.sequence, row.constants); }), row.message)
        << row.name;
  }
  // Segments nested beyond the bound.
  ir::Sequence deep = sequence({leaf(Lines(), 32)});
  // Every round wraps the previous segments in one more, and the argument is moved out before the
  // result is assigned back. Seventy rounds around the leaf go well past the limit of 64 without
  // testing the exact boundary.
  for (int level = 0; level < 70; ++level) deep = sequence({around(std::move(deep.segments), 32, 1)});
  EXPECT_EQ(messageOf<VXIOException>([&] { (void)generateTarv(deep, kKvtConstants); }),
            "The sequence nests segments deeper than 64 levels.");
}

// The core is the index of the one generator output a sequence uses, found at any depth tried
// here. Trigger and measurement lines do not affect it, and without a generator line it is 0.
TEST(GenerateTarvTest, FindsTheAwgCorePulsesAndTriggerOutputs) {
  // A leaf whose generator line holds nothing but a delay. It names an output, so it decides the
  // core, yet it contains no pulse; the checks below rely on that difference.
  const auto sigoutLeaf = [](uint32_t index) { return leaf(Lines().generator(sigout(index), {delay(32)}), 32); };
  EXPECT_EQ(getAwgCore(sequence({leaf(Lines().trigger(trigout(0), {gate(32)}).measure(demod(0), {measurement(32, 1e6)}),
                                      32)})),
            0u);
  // The same output may recur across segments, and a variable duration between them names none.
  EXPECT_EQ(getAwgCore(sequence({sigoutLeaf(1), variableDuration(32, 0), sigoutLeaf(1)})), 1u);
  EXPECT_EQ(getAwgCore(sequence({around({sigoutLeaf(3)}, 32, 1)})), 3u);
  const std::string twoLines = "Unexpected number of signal generator lines, at most 1 is supported.";
  // Two different outputs conflict even when they are in separate leaves, since one program drives
  // a single core.
  EXPECT_EQ(messageOf<VXIOException>([&] { (void)getAwgCore(sequence({sigoutLeaf(1), sigoutLeaf(2)})); }), twoLines);
  // Lines without content count too: two empty generator lines in one leaf are already refused.
  EXPECT_EQ(messageOf<VXIOException>([&] {
              (void)getAwgCore(sequence({leaf(Lines().generator(sigout(0), {}).generator(sigout(1), {}), 32)}));
            }),
            twoLines);

  EXPECT_FALSE(hasPulse(sequence({})));
  // Delays and variable durations are silence, so neither counts as a pulse.
  EXPECT_FALSE(hasPulse(sequence({sigoutLeaf(0), variableDuration(32, 16)})));
  // The pulse sits behind a delay, in a nested segment and after a silent leaf, so a search that
  // stopped early would miss it.
  EXPECT_TRUE(hasPulse(sequence({sigoutLeaf(0), around({leaf(Lines().generator(sigout(0), {delay(32), pulse(32)}), 64)},
                                                        64, 1)})));

  // Output 3 comes first and output 1 carries just a delay. Both are still collected, and the set
  // puts them in ascending order.
  const auto outputs = sequence({leaf(Lines().trigger(trigout(3), {gate(32)}).trigger(trigout(1), {delay(32)}), 32)});
  EXPECT_EQ(getDeviceConfig(outputs).triggerOutputChannels, (std::set<uint32_t>{1, 3}));
  // The source depends on the core as well as the output: output 1 gives 29 on core 1 here, but 25
  // on core 0 in the program test above. With false as the last argument no gain setting is added.
  EXPECT_EQ(describeNodes(getDeviceNodes(getDeviceConfig(outputs), {}, 1, false)),
            (std::vector<std::string>{"/trigouts/1/source=29", "/trigouts/3/source=31"}));
  // With no outputs, no waveforms and no gain requested, nothing is left to set.
  EXPECT_TRUE(getDeviceNodes(getDeviceConfig(sequence({})), {}, 0, false).empty());
}

}  // namespace
}  // namespace oxmira::timelinelib::tarv
