/*
 * Reads blocks from JSON into the tree and writes them back, checking that the output shows the
 * fitted values and that reading it again changes nothing. Reading goes through the tables of
 * `ElementsParams`, which raise, round and clamp values to suit the timing, so the first writing
 * may differ from the source text. Further tests cover how repeated and empty lines are held and
 * written, and which elements are refused, with the place of the error.
 */
#include <gtest/gtest.h>

#include <string>

#include "timeline/timeline/timeline2/block_tree_test_support.h"

namespace oxmira::timelinelib::block_tree {
namespace {

using namespace testing;  // NOLINT: the test support of this folder

// A document read, written back and read again gives the same tree: its second writing equals the first.
TEST(BlockJsonTest, WritingBackKeepsEveryFittedValue) {
  const auto& kvt = kvtTiming();
  const std::string text = block(
      section(R"("sigout0": [)" + delay(10e-9) + ", " +
                  pulse(100e-9, R"(, "waveform": "custom", "i": [0.5, 1.5], "q": [0, 0])") + R"(],
                 "trigout1": [{"type": "triggerGate", "duration": 3e-8}],
                 "demod2": [{"type": "measurement", "rate": 1e6}])",
              R"("minDuration": 1e-6, "sectionMeasurements": {"scope0": {"rate": 1e6}}, "sectionOutputTriggers": ["trigout0"])") +
          R"(, {"type": "sweepDelay"}, {"type": "section", "sections": [[)" + section(R"("sigout0": [)" + pulse(64e-9) + "]") +
          "]]}, " + block(section(R"("sigout0": [)" + pulse(64e-9) + "]"), R"("iterations": 3)"),
      R"("iterations": 11, "sweep": {"quantity": "delay", "start": 0, "stop": 1e-6})");
  const ElementsParams params(kvt);
  const Block first = TimlineJsonTrait<Block>::fromJson(json(text), params);
  const std::string written = jsonText(TimlineJsonTrait<Block>::toJson(first, params));
  const Block second = TimlineJsonTrait<Block>::fromJson(json(written), params);
  // The two writings are compared, not the trees. This holds only if a fitted value is left alone
  // when it is fitted again: a 6.4E-8 read back and rounded to something else would fail here.
  EXPECT_EQ(jsonText(TimlineJsonTrait<Block>::toJson(second, params)), written);
  // `rfind` from position 0 tests for a prefix. The sweep's start is raised from 0 to one command
  // of 128 samples, 64 ns at two samples per nanosecond. Ten steps of 192 samples then lead to
  // 2048, written as the stop 1.024E-6.
  EXPECT_EQ(written.rfind(R"({"type":"block","sweep":{"quantity":"delay","start":6.4E-8,"stop":1.024E-6},"iterations":11,"sequence":[)", 0), 0u);
  // Every fitted value shows: the delay raised to a command, the custom pulse padded to 128 samples and clamped,
  // the measurement's rate and duration.
  for (const char* part :
       {R"({"type":"delay","duration":6.4E-8})", R"("duration":6.4E-8}],"trigout1")", R"({"type":"sweepDelay"})",
        R"("i":[5E-1,1E0,0E0)", R"({"type":"measurement","rate":7.8125E5,"duration":1.28E-6})",
        R"("sectionOutputTriggers":["trigout0"])", R"("sections":[[{"type":"section","minDuration":0E0)"}) {
    EXPECT_NE(written.find(part), std::string::npos) << part << " in " << written;
  }
  // The complete document wraps the block and puts the schema version in front of it.
  const auto document = jsonText(getTimelineJson(first, kvt));
  EXPECT_EQ(document.substr(0, 45), R"({"meta":{"schemaVersion":"1.0.0"},"block":{"t)");
}

TEST(BlockJsonTest, ReadsLinesAsTheirKindsAllow) {
  const auto& kvt = kvtTiming();
  // Keys differing only in leading zeros name one line; the first one's member is written back; an empty line is
  // held but not written.
  const Block read = readBlock(
      block(section(R"("sigout0": [)" + pulse(64e-9) + R"(], "sigout00": [)" + delay(1e-7) + R"(], "trigout0": [])")),
      kvt);
  const auto& lines = std::get<Section::Lines>(std::get<Section>(read.sequence.front()).content);
  // Each of the three keys is held, the second spelling of the line included; it is the writer
  // that leaves out the duplicate and the empty line.
  EXPECT_EQ(lines.size(), 3u);
  const ElementsParams params(kvt);
  const std::string written = jsonText(TimlineJsonTrait<Block>::toJson(read, params));
  EXPECT_NE(written.find(R"("signals":{"sigout0":[{"type":"pulse")"), std::string::npos) << written;
  EXPECT_EQ(written.find("trigout0"), std::string::npos);
  // An empty `sections` list is written back as such, so the section does not turn into one with
  // `signals`.
  const Section empty = TimlineJsonTrait<Section>::fromJson(json(R"({"type": "section", "sections": []})"), params);
  EXPECT_EQ(jsonText(TimlineJsonTrait<Section>::toJson(empty, params)),
            R"({"type":"section","minDuration":0E0,"sections":[]})");
}

TEST(BlockJsonTest, RefusesWhatALineOrBlockCannotHold) {
  const auto& kvt = kvtTiming();
  // The path in a message leads from the block that was read to the refused value. A wrong kind of
  // element is located at the element, `/sequence/0/signals/trigout0/0`, and a bad parameter at
  // its key below it, `waveform` or `duration`. Unequal lengths of `i` and `q` belong to no single
  // key and are located at the pulse.
  const struct {
    std::string block;
    std::string message;
  } rows[] = {
      {block(delay(1e-6)), "Unexpected element type delay in block sequence.\n  @ /sequence/0"},
      {block(R"({"type": "sectionRow"})"), "Unexpected element type sectionRow in block sequence.\n  @ /sequence/0"},
      {block(section(R"("trigout0": [)" + pulse(64e-9) + "]")),
       "Unexpected element type pulse in triggerOutputLine.\n  @ /sequence/0/signals/trigout0/0"},
      {block(section(R"("trigout0": [{"type": "pulse", "waveform": "Sine"}])")),
       "Unknown waveform shape: Sine.\n  @ /sequence/0/signals/trigout0/0/waveform"},
      {block(section(R"("sigout0": [{"type": "measurement", "rate": 1e6}])")),
       "Signal line id 'sigout0' has an unexpected type.\n  @ /sequence/0/signals/sigout0/0"},
      {block(section(R"("demod0": [{"type": "triggerGate", "duration": 1e-6}])")),
       "Unexpected element type triggerGate in measurementLine.\n  @ /sequence/0/signals/demod0/0"},
      // A command carries no record of its own: refused, so no later stage meets an empty one.
      {block(section(R"("sigout0": [{"type": "command"}])")),
       "Unexpected element type command in signalGeneratorLine.\n  @ /sequence/0/signals/sigout0/0"},
      {block(section(R"("osc0": [])")), "Unknown signal line: osc.\n  @ /sequence/0/signals/osc0"},
      {block(section(R"("sigout0": [{"type": "delay", "duration": "1"}])")),
       "not a number\n  @ /sequence/0/signals/sigout0/0/duration"},
      {block(section(R"("sigout0": [{"type": "pulse", "waveform": "custom", "i": [0, 0, 0], "q": [0, 0]}])")),
       "I and Q waveforms must have the same length.\n  @ /sequence/0/signals/sigout0/0"},
      {block(section(R"("sigout0": [{"type": "pulse", "waveform": "custom", "q": [0]}])")),
       "I and Q waveforms must have the same length.\n  @ /sequence/0/signals/sigout0/0"},
      {R"({"type": "block", "sequence": {}})", "array required\n  @ /sequence"},
      {R"({"type": "block", "iterations": 1.5, "sequence": []})", "not exact\n  @ /iterations"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure([&] { (void)readBlock(row.block, kvt); }), row.message) << row.block;
  }
}

}  // namespace
}  // namespace oxmira::timelinelib::block_tree
