/*
 * Checks how a block tree read from JSON is folded into flat sections and blocks, lowered to
 * segments and searched for what the timing cannot meet. Block texts go through foldText; the
 * folded tree is then printed as a compact text, handed to transformToIr and countWaveformSamples,
 * or given to checkForIssues. The timing has one sample per nanosecond, so a duration of 128e-9
 * appears as 128 samples in the expected values. Mismatched sweep markers and large data volumes
 * use trees built by hand instead.
 */
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>
#include <string>

#include "timeline/timeline/timeline2/block_tree_test_support.h"
#include "timeline/timeline/timeline2/core/fold.h"
#include "timeline/timeline/timeline2/core/issues.h"
#include "timeline/timeline/timeline2/core/lower.h"
#include "timeline/timeline/timeline2/core/timing_rules.h"

namespace oxmira::timelinelib::block_tree {
namespace {

using namespace testing;  // NOLINT: the test support of this folder

// 1 sample per nanosecond, a minimum waveform of 32 samples and a command of 128: whole numbers everywhere.
FakeTiming roundTiming() {
  // Fields not set here keep the defaults of FakeTiming. Lengths in the expected texts are
  // multiples of 32 unless a recording step widens the grid, and a pulse of 64 or 96 ns folds to
  // P128 because it takes at least one command.
  FakeTiming timing;
  timing.samplesPerNanosecond = 1;
  timing.minSamples = 32;
  timing.command = 128;
  return timing;
}

// Each element becomes a kind letter and its sample count behind a blank, as in " P128 D128". The
// visitor gets a const reference, so the type is decayed first; otherwise none of the comparisons
// would match. A type that is not listed falls through to "C".
template <class Elements>
std::string elementsText(const Elements& elements) {
  std::string text;
  for (const auto& element : elements) {
    text += std::visit(
        [](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          const char* kind = std::is_same_v<E, ir::Delay>                          ? "D"
                             : std::is_same_v<E, SectionElement<ir::Pulse>>        ? "P"
                             : std::is_same_v<E, SectionElement<ir::TriggerGate>>  ? "G"
                             : std::is_same_v<E, SectionElement<ir::Measurement>>  ? "M"
                                                                                   : "C";
          return fmt::format(" {}{}", kind, e.samples.value());
        },
        element);
  }
  return text;
}

// A folded tree as text: B<samples>x<repetitions>[...], S<samples>{line: elements; ...}, ~ and ! for the markers.
std::string foldedText(const FoldedBlock& block) {
  // The sample count covers all repetitions, not one pass: B960x10 holds a section of 96.
  std::string text = fmt::format("B{}x{}[", block.samples.value(), block.repetitions);
  for (const auto& child : block.children) {
    // The return type is spelled out because some branches return a literal and others a string,
    // which a lambda cannot deduce as one type.
    text += std::visit(
        [](const auto& c) -> std::string {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, FoldedBlock>) {
            return foldedText(c);
          } else if constexpr (std::is_same_v<C, SweepDelay>) {
            return "~";
          } else if constexpr (std::is_same_v<C, SetSweepParameter>) {
            return "!";
          } else {
            std::string lines = fmt::format("S{}{{", c.samples.value());
            // Lines are printed in their stored order and an id may come twice, so the text also
            // pins the order and shows parallel rows that share a line.
            for (const auto& line : c.lines) {
              lines += ir::toString(lineIdOf(line)) + ":" +
                       std::visit([](const auto& l) { return elementsText(l.second); }, line) + ";";
            }
            return lines + "}";
          }
        },
        child);
  }
  return text + "]";
}

// The cache is new for each call, so no section folded for one text is reused for another. The
// block and the rules end with this function, so the returned tree must not refer to them.
FoldedBlock foldText(const std::string& blockText, const TimingInterface& timing) {
  const Block block = readBlock(blockText, timing);
  const TarvTimingRules rules(timing);
  return fold(block, rules, FoldedSectionCache());
}

std::string gate(double seconds) {
  return fmt::format(R"({{"type": "triggerGate", "duration": {}}})", seconds);
}

// A measurement every `step` samples on the round timing.
std::string measurement(double step, double seconds) {
  // The rate is the number of samples per second divided by the step: 48 gives about 20.83 MHz.
  // This holds only at one sample per nanosecond.
  return fmt::format(R"({{"type": "measurement", "rate": {}, "duration": {}}})", 1e9 / step, seconds);
}

TEST(TimingRulesTest, SectionMinimaAndAlignmentPadding) {
  const FakeTiming timing = roundTiming();
  const TarvTimingRules rules(timing);
  Section::Params params;
  EXPECT_EQ(rules.minNumSamples(params).value(), 0u);
  // A minimum duration is rounded up to the grid, 33 to 64. An output trigger asks for a whole
  // command, 128 samples, even when the minimum duration is 0.
  params.minDuration = ir::Samples(33);
  EXPECT_EQ(rules.minNumSamples(params).value(), 64u);
  params.minDuration = ir::Samples(0);
  params.outputTriggers.push_back({ir::TriggerOutputType::TrigOut, ir::LineIndex(0)});
  EXPECT_EQ(rules.minNumSamples(params).value(), 128u);

  const Block plain = readBlock(block(section(R"("sigout0": [)" + delay(64e-9) + "]")), timing);
  // On the grid no padding is needed; off it, the padding is the smallest amount of at least 128
  // samples that ends on the grid. From 70 the gap is 26, and 26 + 128 = 154 leads to 224. From 1
  // the gap is 31, and 31 + 128 = 159 leads to 160.
  for (const auto& [offset, padding] : {std::pair{64, 0}, {70, 154}, {1, 159}}) {
    EXPECT_EQ(rules.alignmentPadding(plain, ir::Samples(offset)).value(), static_cast<uint64_t>(padding)) << offset;
  }
  // A measurement line recording every 48 samples: the grid becomes lcm(32, 48) = 96.
  const Block measured = readBlock(block(section(R"("demod0": [)" + measurement(48, 96e-9) + "]")), timing);
  // The alignment of the block is its recording step alone; the padding brings in the grid of 32.
  // From 1 the gap to 96 is 95, shorter than a command, so another 96 is added and the padding
  // ends at 192.
  EXPECT_EQ(rules.getAlignement(measured).value(), 48u);
  EXPECT_EQ(rules.alignmentPadding(measured, ir::Samples(1)).value(), 95u + 96u);
  // Section-wide steps 3 and 4 align the section to 12 and ask for one data point; lines with those steps only
  // align it.
  const Block wide = readBlock(
      block(section(R"("sigout0": [)" + delay(64e-9) + "]",
                    fmt::format(R"("sectionMeasurements": {{"demod0": {{"rate": {}}}, "pid0": {{"rate": {}}}}})", 1e9 / 3,
                                1e9 / 4))),
      timing);
  const auto& wideSection = std::get<Section>(wide.sequence.front());
  // 12 is the least common multiple of 3 and 4. One data point takes fewer than 32 samples, so the
  // minimum is rounded up to 32.
  EXPECT_EQ(rules.getAlignement(wideSection).value(), 12u);
  EXPECT_EQ(rules.minNumSamples(wideSection.params).value(), 32u);
  // The first measurement with a rate decides a line's alignment.
  Section::Lines lines;
  // The first measurement has default parameters without a rate and is passed over, the second
  // gives a step of 5, and the third with its step of 7 is not looked at. Combining both steps
  // would give 35.
  lines.emplace_back(MeasurementLine<std::list>{
      {ir::MeasurementType::Demod, ir::LineIndex(0)},
      {SectionElement<ir::Measurement>{ir::Samples(64), std::make_shared<ir::Measurement::Params>()},
       SectionElement<ir::Measurement>{ir::Samples(64), std::make_shared<ir::Measurement::Params>(
                                                            ir::Measurement::Params{"", 1e9 / 5, 0})},
       SectionElement<ir::Measurement>{ir::Samples(64), std::make_shared<ir::Measurement::Params>(
                                                            ir::Measurement::Params{"", 1e9 / 7, 0})}}});
  EXPECT_EQ(rules.getAlignement(lines).value(), 5u);
  Section::Params zero;
  // A rate of 0 has no step between data points, so asking for the minimum throws. The message
  // names the line by its type and index, demod3.
  zero.measurements[{ir::MeasurementType::Demod, ir::LineIndex(3)}] = SectionMeasurementParams{0.0};
  EXPECT_EQ(failure([&] { (void)rules.minNumSamples(zero); }), "Uninitialized or null data rate on measurement line demod3.");
}

TEST(FoldTest, FlattensAlignsAndMeasuresBlocks) {
  const FakeTiming timing = roundTiming();
  const std::string pulse64 = pulse(64e-9);
  const std::string pulse128 = pulse(128e-9);
  // A block recording every 48 samples: its grid is lcm(32, 48) = 96.
  const std::string measured = block(section(R"("demod0": [)" + measurement(48, 96e-9) + "]"), R"("iterations": 10)");
  // In the row with the padding block the first block ends at 128. The next multiple of 96 is 192,
  // but a gap of 64 is shorter than a command, so 160 samples lead to 288 and the total is 128 +
  // 160 + 960 = 1248. After sections the same 160 samples become idle time on their lines instead
  // of a block. In the row with a minimum length, 200 samples are rounded up to 224.
  const struct {
    std::string name;
    std::string block;
    std::string folded;
  } rows[] = {
      {"one section", block(section(R"("sigout0": [)" + pulse(96e-9) + "]")), "B128x1[S128{sigout0: P128;}]"},
      {"two sections with disjoint lines hold each other's lines idle",
       block(section(R"("sigout0": [)" + pulse128 + "]") + ", " + section(R"("trigout0": [)" + gate(128e-9) + "]")),
       "B256x1[S256{sigout0: P128 D128;trigout0: D128 G128;}]"},
      {"delays at the seam merge", block(section(R"("sigout0": [)" + pulse128 + ", " + delay(128e-9) + "]") + ", " +
                                         section(R"("sigout0": [)" + delay(128e-9) + ", " + pulse128 + "]")),
       "B512x1[S512{sigout0: P128 D256 P128;}]"},
      {"parallel rows on one line: twice, padded to the longest row",
       block(R"({"type": "section", "sections": [[)" + section(R"("sigout0": [)" + pulse128 + "]") + "], [" +
             section(R"("sigout0": [)" + pulse(256e-9) + "]") + "]]}"),
       "B256x1[S256{sigout0: P128 D128;sigout0: P256;}]"},
      {"a minimum length pads every line; section-wide lines come after the content",
       block(section(R"("sigout0": [)" + pulse128 + "]",
                     R"("minDuration": 2e-7, "sectionMeasurements": {"demod0": {"rate": 1e9}}, "sectionOutputTriggers": ["trigout2"])")),
       "B224x1[S224{sigout0: P128 D96;demod0: M224;trigout2: G224;}]"},
      {"a block after a block off its grid gets a padding block of at least one command",
       block(block(section(R"("sigout0": [)" + pulse128 + "]")) + ", " + measured),
       "B1248x1[B128x1[S128{sigout0: P128;}]B160x1[]B960x10[S96{demod0: M96;}]]"},
      {"a block after sections pads the sections",
       block(section(R"("sigout0": [)" + pulse128 + "]") + ", " + measured),
       "B1248x1[S288{sigout0: P128 D160;}B960x10[S96{demod0: M96;}]]"},
      // A line repeated within a section stays apart; it idles through later sections without its id only.
      {"a repeated line",
       block(section(R"("sigout0": [)" + pulse128 + R"(], "sigout00": [)" + pulse128 + "]") + ", " +
             section(R"("trigout0": [)" + gate(128e-9) + "]") + ", " + section(R"("sigout0": [)" + pulse128 + "]") + ", " +
             section(R"("trigout0": [)" + gate(128e-9) + "]")),
       "B512x1[S512{sigout0: P128 D128 P128 D128;sigout0: P128 D256;trigout0: D128 G128 D128 G128;}]"},
      {"a later section of length 0 still adds a delay",
       block(section(R"("sigout0": [)" + pulse128 + "]") + ", " + R"({"type": "section", "sections": []})"),
       "B128x1[S128{sigout0: P128 D0;}]"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(foldedText(foldText(row.block, timing)), row.folded) << row.name;
  }
}

TEST(FoldTest, SweepsGrowTheirBlocks) {
  const FakeTiming timing = roundTiming();
  const std::string body = section(R"("sigout0": [)" + pulse(64e-9) + "]");
  // Steps of 96 samples: on the grid of 32, so the count stays 5 and repetition k lasts T + 96 k.
  const FoldedBlock onGrid = foldText(
      block(R"({"type": "sweepDelay"}, )" + body, R"("iterations": 5, "sweep": {"quantity": "delay", "start": 128e-9, "stop": 5.12e-7})"),
      timing);
  // The step is (512 - 128) / 4 = 96. The first pass takes 128 samples of delay and 128 of pulse,
  // so the block lasts 5 x 256 + 96 x (0 + 1 + 2 + 3 + 4) = 2240.
  EXPECT_EQ(foldedText(onGrid), "B2240x5[~S128{sigout0: P128;}]");
  EXPECT_EQ(std::get<BlockDelaySweep>(onGrid.sweep).duration.params->step.value(), 96u);
  // A measurement every 48 samples puts the sweep on a grid of 96: steps of 64 grow to 96, so the range of
  // 4 x 64 takes ceil(256 / 96) = 3 steps, 4 repetitions; a sweep delay before a block gets its start padded.
  const std::string measured = section(R"("demod0": [)" + measurement(48, 96e-9) + "]");
  const FoldedBlock grown = foldText(
      block(measured + R"(, {"type": "sweepDelay"}, )" + block(body),
            R"("iterations": 5, "sweep": {"quantity": "delay", "start": 128e-9, "stop": 3.84e-7})"),
      timing);
  const auto& record = *std::get<BlockDelaySweep>(grown.sweep).duration.params;
  // The step asked for is (384 - 128) / 4 = 64. It becomes 192, the first multiple of 96 that is
  // no shorter than a command of 128. The range of 256 then takes ceil(256 / 192) = 2 steps, which
  // makes 3 repetitions.
  EXPECT_EQ(record.step.value(), 96u + 96u);
  EXPECT_EQ(grown.repetitions, 3u);
  // The document's record is untouched: folding aligns a copy.
  const Block document = readBlock(block(R"({"type": "sweepDelay"}, )" + body,
                                         R"("iterations": 5, "sweep": {"quantity": "delay", "start": 128e-9, "stop": 5.12e-7})"),
                                   timing);
  const TarvTimingRules rules(timing);
  const FoldedBlock folded = fold(document, rules, FoldedSectionCache());
  // Compares the pointers, not the values: the folded block must hold a record of its own.
  // Aligning the shared one in place would change the sweep for a later fold of the same document.
  EXPECT_NE(std::get<BlockDelaySweep>(folded.sweep).duration.params,
            std::get<BlockDelaySweep>(document.params.sweep).duration.params);
  // A command sweep adds its command to the body.
  const FoldedBlock swept = foldText(
      block(R"({"type": "setSweepParameter"}, )" + body,
            R"("iterations": 3, "sweep": {"quantity": "frequency", "target": "osc0", "start": 1e6, "stop": 3e6})"),
      timing);
  // Each pass takes 128 samples for the command and 128 for the pulse, so three passes take 768.
  EXPECT_EQ(foldedText(swept), "B768x3[!S128{sigout0: P128;}]");
}

TEST(LowerTest, BlocksBecomeSegments) {
  const FakeTiming timing = roundTiming();
  const std::string body = section(R"("sigout0": [)" + pulse(64e-9) + R"(], "trigout0": [)" + gate(128e-9) + "]");
  // One section: the root is the leaf and carries the block's repetitions.
  const auto leaf = transformToIr(foldText(block(body, R"("iterations": 10)"), timing));
  // The samples of a segment cover all its repetitions: 10 x 128 = 1280.
  const auto& root = std::get<ir::Segment>(leaf.segments.at(0));
  EXPECT_EQ(root.repetitions, 10u);
  EXPECT_EQ(root.samples.value(), 1280u);
  const auto& lines = std::get<ir::SegmentSignalLines>(root.content);
  EXPECT_EQ(lines.signalGenerators.begin()->second.size(), 1u);
  EXPECT_EQ(lines.triggerOutputs.size(), 1u);
  // Ten repetitions play the same waveform, so its samples count once.
  EXPECT_EQ(countWaveformSamples(foldText(block(body, R"("iterations": 10)"), timing)).value(), 128u);
  // A delay sweep and a command sweep make swept roots.
  const auto delaySwept = transformToIr(foldText(
      block(R"({"type": "sweepDelay"}, )" + body, R"("iterations": 3, "sweep": {"quantity": "delay", "start": 0, "stop": 1e-6})"),
      timing));
  // The marker stands beside the section, so the root can no longer be the leaf. Its content is a
  // list of children, and the marker comes first as a variable duration.
  const auto& delayRoot = std::get<ir::Segment>(delaySwept.segments.at(0));
  EXPECT_TRUE(delayRoot.isSwept);
  const auto& delayChildren = std::get<std::vector<ir::SegmentChild>>(delayRoot.content);
  EXPECT_TRUE(std::holds_alternative<ir::VariableDuration>(delayChildren.at(0)));
  const auto commandSwept = transformToIr(foldText(
      block(R"({"type": "setSweepParameter"}, )" + body,
            R"("iterations": 3, "sweep": {"quantity": "gain", "target": "sigout0", "start": 0, "stop": 1})"),
      timing));
  const auto& commandRoot = std::get<ir::Segment>(commandSwept.segments.at(0));
  EXPECT_TRUE(commandRoot.isSwept);
  // The marker of a command sweep becomes a leaf of its own, which plays no waveform but still
  // takes the 128 samples of a command.
  const auto& commandLeaf = std::get<ir::Segment>(std::get<std::vector<ir::SegmentChild>>(commandRoot.content).at(0));
  const auto& commandLines = std::get<ir::SegmentSignalLines>(commandLeaf.content);
  EXPECT_TRUE(commandLines.signalGenerators.empty());
  EXPECT_EQ(commandLines.commands.size(), 1u);
  EXPECT_EQ(commandLeaf.samples.value(), 128u);
  // A padding block lowers to a segment without children.
  const auto padded = transformToIr(foldText(
      block(block(body) + ", " + block(section(R"("demod0": [)" + measurement(48, 96e-9) + "]"))), timing));
  // Child 0 is the block with the pulse, child 1 the padding and child 2 the block with the
  // measurement.
  const auto& paddedChildren = std::get<std::vector<ir::SegmentChild>>(std::get<ir::Segment>(padded.segments[0]).content);
  EXPECT_TRUE(std::get<std::vector<ir::SegmentChild>>(std::get<ir::Segment>(paddedChildren.at(1)).content).empty());
  // Overlapping pulses on two lines count once, touching ones add up, measurements never count.
  const auto overlap = foldText(block(section(R"("sigout0": [)" + pulse(64e-9) + ", " + pulse(64e-9) + R"(], "sigout1": [)" +
                                              delay(128e-9) + ", " + pulse(64e-9) + R"(], "demod0": [)" +
                                              measurement(32, 256e-9) + "]")),
                                timing);
  // Each pulse of 64 ns takes 128 samples. The two on sigout0 cover 0 to 256, and the one on
  // sigout1 covers 128 to 256, which lies within them. Adding up the lines separately would give
  // 384.
  EXPECT_EQ(countWaveformSamples(overlap).value(), 256u);
  // A marker in a block whose sweep does not match it.
  FoldedBlock stray;
  // A block made by default has no sweep, so either marker is out of place in it. The second check
  // replaces the marker, so that each message comes from a tree with one child.
  stray.children.emplace_back(SweepDelay{});
  EXPECT_EQ(failure([&] { (void)transformToIr(stray); }),
            "Unexpected delay-sweep in a block without delay-sweep parameters.");
  stray.children.front() = SetSweepParameter{};
  EXPECT_EQ(failure([&] { (void)transformToIr(stray); }),
            "Unexpected set-sweep-parameter in a block without command-sweep parameters.");
}

TEST(IssuesTest, ReportsWhatTheInstrumentCannotMeet) {
  const FakeTiming timing = roundTiming();
  // Writes one line for each issue and nothing when there are none, so comparing the whole text
  // also catches an extra issue or a changed order.
  const auto issuesOf = [&](const std::string& blockText) {
    std::string text;
    for (const auto& issue : checkForIssues(foldText(blockText, timing), timing)) {
      text += jsonText(boost::json::value_from(issue)) + (isError(issue) ? " error\n" : " warning\n");
    }
    return text;
  };
  EXPECT_EQ(issuesOf(block(section(R"("sigout0": [)" + pulse(64e-9) + "]"))), "");
  // The two outputs play one after the other, yet both count against the maximum of one.
  EXPECT_EQ(issuesOf(block(section(R"("sigout0": [)" + pulse(64e-9) + "]") + ", " +
                           section(R"("sigout1": [)" + pulse(64e-9) + "]"))),
            R"({"code":{"category":"timeline","value":3,"severity":"error"},"context":{"numSigouts":2,"maxNumSigouts":1}} error
)");
  EXPECT_EQ(issuesOf(block(section(R"("demod0": [)" + measurement(32, 64e-9) + ", " + measurement(32, 64e-9) + "]"))),
            R"({"code":{"category":"timeline","value":4,"severity":"error"},"context":{"signalLineId":"demod0"}} error
)");
  // One measurement in each of two sections asks nothing twice, though the sections fold into one; in a row
  // of a section too. A section that asks twice is named once for each time.
  const std::string once = section(R"("demod0": [)" + measurement(32, 64e-9) + "]");
  const std::string twice = section(R"("demod0": [)" + measurement(32, 64e-9) + ", " + measurement(32, 64e-9) + "]");
  EXPECT_EQ(foldedText(foldText(block(once + ", " + once), timing)), "B128x1[S128{demod0: M64 M64;}]");
  EXPECT_EQ(issuesOf(block(once + ", " + once)), "");
  EXPECT_EQ(issuesOf(block(R"({"type": "section", "sections": [[)" + once + ", " + once + "]]}")), "");
  // Folding joins the lines of neighbouring sections, so a repeated request has to be told apart
  // by the section it came from. The first and the third section ask twice and give one error
  // each; the one between adds none.
  EXPECT_EQ(issuesOf(block(twice + ", " + once + ", " + twice)),
            std::string(R"({"code":{"category":"timeline","value":4,"severity":"error"},"context":{"signalLineId":"demod0"}} error
)") + R"({"code":{"category":"timeline","value":4,"severity":"error"},"context":{"signalLineId":"demod0"}} error
)");
  // The rows of a section run side by side, so sigout0 would have to play two pulses at once.
  EXPECT_EQ(issuesOf(block(R"({"type": "section", "sections": [[)" + section(R"("sigout0": [)" + pulse(64e-9) + "]") +
                           "], [" + section(R"("sigout0": [)" + pulse(64e-9) + "]") + "]]}")),
            R"({"code":{"category":"timeline","value":1,"severity":"error"},"context":{"signalLineId":"sigout0"}} error
)");
  // The context gives sweepVariant 1 for a delay sweep and 0 for a block without a sweep. Here the
  // sweep has no marker in its sequence; in the next check a marker has no sweep.
  EXPECT_EQ(issuesOf(block(section(R"("sigout0": [)" + pulse(64e-9) + "]"),
                           R"("iterations": 2, "sweep": {"quantity": "delay", "start": 0, "stop": 1e-6})")),
            R"({"code":{"category":"timeline","value":6,"severity":"error"},"context":{"sweepVariant":1,"numSweepDelays":0,"numSetSweepParamCommands":0}} error
)");
  EXPECT_EQ(issuesOf(block(R"({"type": "setSweepParameter"}, )" + section(R"("sigout0": [)" + pulse(64e-9) + "]"))),
            R"({"code":{"category":"timeline","value":6,"severity":"error"},"context":{"sweepVariant":0,"numSweepDelays":0,"numSetSweepParamCommands":1}} error
)");
  FakeTiming small = roundTiming();
  small.maxPlayWave = 98304;
  EXPECT_EQ(issuesOf(block(section(R"("sigout0": [)" + pulse(64e-9) + "]"))), "");
  // The issue is constructed directly, so this pins its JSON form and not when it is raised.
  EXPECT_EQ(jsonText(boost::json::value_from(Issue(OutOfWaveformMemory{200000, 98304}))),
            R"({"code":{"category":"timeline","value":2,"severity":"error"},"context":{"numSamples":200000,"maxNumSamples":98304}})");
  // Data volume: below one second only the chunked count of demodulator and PID lines counts, a demodulator
  // sample counting as a chunk of 636.
  const auto volume = [&](const std::string& line, uint64_t samples, double seconds) {
    // Building the tree by hand lets the recorded amount and the duration be chosen apart. At a
    // rate of 1e9 each sample is one data point, so `samples` is the number of points, whatever
    // the length of the root.
    FoldedBlock root;
    root.samples = ir::Samples(static_cast<uint64_t>(seconds * 1e9));
    FoldedSection section{root.samples, {}};
    section.lines.emplace_back(MeasurementLine<std::vector>{
        std::get<ir::MeasurementId>(ir::toSignalLineId(line)),
        {SectionElement<ir::Measurement>{ir::Samples(samples), std::make_shared<ir::Measurement::Params>(
                                                                   ir::Measurement::Params{"", 1e9, 0})}}});
    root.children.emplace_back(std::move(section));
    std::string text;
    for (const auto& issue : checkForIssues(root, timing)) text += jsonText(boost::json::value_from(issue));
    return text;
  };
  // A scope line is not counted in chunks, so it raises nothing within half a second. Over a full
  // second the average rate counts, and 2083537 points per second are one above the limit.
  EXPECT_EQ(volume("scope0", kMaxSamplesPerSec + 1, 0.5), "");
  EXPECT_EQ(volume("scope0", kMaxSamplesPerSec + 1, 1.0),
            R"({"code":{"category":"timeline","value":5,"severity":"warning"},"context":{"totalSamples":2083537,"effectiveDataRate":2.083537E6,"maxSamplesPerSec":2083536}})");
  // 2082901 samples take 3276 chunks, 2083536 samples; one more takes a chunk more.
  EXPECT_EQ(volume("demod0", 2082901, 0.5), "");
  EXPECT_EQ(volume("demod0", 2083536, 0.5), "");
  // 2083536 points fill 3276 chunks exactly and meet the limit. One more needs 3277 chunks, which
  // count as 3277 x 636 = 2084172.
  EXPECT_NE(volume("demod0", 2083537, 0.5), "");
  // The severity follows from the kind of issue, so one without any numbers is enough here: too
  // much data is a warning, not an error.
  EXPECT_FALSE(isError(Issue(TooManySamplesPerSec{})));
}

}  // namespace
}  // namespace oxmira::timelinelib::block_tree
