/*
 * Checks the conversion between the text of a signal line, such as `demod3`, and its typed id in
 * both directions, along with what the parser and the printer refuse and how ids sort as map keys.
 * A last test shows which parts of a sequence a copy owns and which it shares. The small helpers
 * build ids without the parser, so the conversions are compared with something independent of it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/exception_message.h"
#include "timeline/timeline/timeline2/ir/sequence.h"
#include "timeline/timeline/timeline2/ir/signal_line.h"

namespace oxmira::timelinelib::ir {
namespace {

using oxmira::testing::messageOf;

SignalLineId sigout(uint32_t i) { return SignalGeneratorId{SignalGeneratorType::SigOut, LineIndex(i)}; }
SignalLineId trigout(uint32_t i) { return TriggerOutputId{TriggerOutputType::TrigOut, LineIndex(i)}; }
SignalLineId measurement(MeasurementType type, uint32_t i) { return MeasurementId{type, LineIndex(i)}; }

TEST(SignalLineTest, TextAndIdConvertBothWays) {
  // `printed` differs from `text` where the index has leading zeros: `demod007` reads as index 7
  // and prints as `demod7`, so several texts can name one line. The index may go up to 4294967295,
  // the largest 32-bit value.
  const struct {
    std::string text;
    SignalLineId id;
    std::string printed;
  } rows[] = {
      {"sigout0", sigout(0), "sigout0"},
      {"trigout12", trigout(12), "trigout12"},
      {"scope0", measurement(MeasurementType::Scope, 0), "scope0"},
      {"demod3", measurement(MeasurementType::Demod, 3), "demod3"},
      {"pid1", measurement(MeasurementType::Pid, 1), "pid1"},
      {"pid00", measurement(MeasurementType::Pid, 0), "pid0"},
      {"demod007", measurement(MeasurementType::Demod, 7), "demod7"},
      {"sigout4294967295", sigout(4294967295u), "sigout4294967295"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(toSignalLineId(row.text), row.id) << row.text;
    EXPECT_EQ(toString(row.id), row.printed) << row.text;
  }
  EXPECT_EQ(toSignalLineId("demod", 2), measurement(MeasurementType::Demod, 2));
  const auto [name, index] = toTypeIndex(trigout(5));
  EXPECT_EQ(name, "trigout");
  EXPECT_EQ(index, 5u);
}

TEST(SignalLineTest, RefusesWhatIsNoLine) {
  // There are three kinds of refusal: a text not made of a name and digits, a name that is not
  // known, whose message leaves out the index, and an index beyond 32 bits, where 4294967296 is
  // the first too many.
  const struct {
    std::string text;
    std::string message;
  } rows[] = {
      {"sigout", "Ill-formed signal line: sigout."},
      {"0sigout", "Ill-formed signal line: 0sigout."},
      {"Sigout0", "Ill-formed signal line: Sigout0."},
      {"demod 1", "Ill-formed signal line: demod 1."},
      {"demod-1", "Ill-formed signal line: demod-1."},
      {"", "Ill-formed signal line: ."},
      {"osc0", "Unknown signal line: osc."},
      {"sigout4294967296", "bad lexical cast: source type value could not be interpreted as target"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)toSignalLineId(row.text); }), row.message) << row.text;
  }
  // A name given apart from its index does not go through the check of the form, so the capital
  // letter makes it unknown instead of ill-formed.
  EXPECT_EQ(messageOf<VXIOException>([] { (void)toSignalLineId("Demod", 0); }), "Unknown signal line: Demod.");
  EXPECT_EQ(messageOf<VXIOException>([] { (void)toString(measurement(static_cast<MeasurementType>(3), 0)); }),
            "Unknown signal line: 3.");
  EXPECT_EQ(messageOf<VXIOException>([] { (void)toString(sigout(0) = SignalGeneratorId{
                                                              static_cast<SignalGeneratorType>(1), LineIndex(0)}); }),
            "Unknown signal line: 1.");
}

TEST(SignalLineTest, LinesOrderByKindThenIndex) {
  // The order is not alphabetical: outputs come before measurements, and `scope` before `demod`.
  // Writers that walk such a map depend on it.
  std::map<SignalLineId, int> lines;
  for (const char* text : {"pid0", "demod1", "trigout0", "scope1", "demod0", "sigout0", "scope0", "sigout2"}) {
    lines[toSignalLineId(text)] = 0;
  }
  std::vector<std::string> order;
  for (const auto& [id, unused] : lines) order.push_back(toString(id));
  EXPECT_EQ(order, (std::vector<std::string>{"sigout0", "sigout2", "trigout0", "scope0", "scope1", "demod0", "demod1",
                                             "pid0"}));
  // The measurement map of a leaf keys scope before demodulator lines.
  SegmentSignalLines leaf;
  leaf.measurements[std::get<MeasurementId>(toSignalLineId("demod0"))].push_back(Delay{Samples(32), nullptr});
  leaf.measurements[std::get<MeasurementId>(toSignalLineId("scope0"))].push_back(Delay{Samples(32), nullptr});
  EXPECT_EQ(std::get<0>(leaf.measurements.begin()->first), MeasurementType::Scope);
}

TEST(SequenceTest, CopiesAreDeepButShareRecords) {
  auto record = std::make_shared<Pulse::Params>(Pulse::Params{Sine{{0.5, 0.0, 2.0}}});
  SegmentSignalLines lines;
  lines.signalGenerators[std::get<SignalGeneratorId>(sigout(0))] = {Delay{Samples(64), nullptr},
                                                                     Pulse{Samples(32), record}};
  Segment leaf{Samples(96), 1, false, lines};
  Segment root{Samples(960), 10, false, std::vector<SegmentChild>{leaf}};
  Sequence sequence{{root}};
  // The copy duplicates the nested segments and lines but not the parameter records. Its pulse
  // points to the same record, while removing that pulse from the copied line leaves the original
  // with two elements. A record changed in place through one copy therefore changes for the other
  // too.
  Sequence copy = sequence;
  auto& copiedRoot = std::get<Segment>(copy.segments[0]);
  auto& copiedLeaf = std::get<Segment>(std::get<0>(copiedRoot.content)[0]);
  auto& line = std::get<SegmentSignalLines>(copiedLeaf.content).signalGenerators.begin()->second;
  EXPECT_EQ(std::get<Pulse>(line[1]).params, record);
  line.pop_back();
  const auto& original = std::get<SegmentSignalLines>(
      std::get<Segment>(std::get<0>(std::get<Segment>(sequence.segments[0]).content)[0]).content);
  EXPECT_EQ(original.signalGenerators.begin()->second.size(), 2u);
  EXPECT_EQ(std::get<Delay>(original.signalGenerators.begin()->second[0]).params, nullptr);
}

}  // namespace
}  // namespace oxmira::timelinelib::ir
