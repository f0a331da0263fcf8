/*
 * Reads timeline documents and their modulation part, and checks the values, node writes and error
 * texts that come out. Small texts go straight to JsonParser or createModulation; the last test
 * takes a full document through parsing, schema validation, flow building and node settings in
 * that order. Errors raised while a document is read end in a line with the JSON pointer of the
 * place, empty for the root, while errors from a modulation built by itself carry no such line. A
 * recording device keeps the writes in order, so the tests fix their sequence as well as their
 * values.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/exception_message.h"
#include "timeline/timeline/json_parser.h"
#include "timeline/timeline/modulation.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using namespace testing;
using oxmira::testing::messageOf;

// Skips the schema, so the reader's own checks are what a test sees.
JsonParser parser(const std::string& text) {
  return JsonParser(boost::json::parse(text));
}

std::unique_ptr<Modulation> modulation(const std::string& object) {
  return createModulation(boost::json::parse(object).as_object());
}

TEST(DocumentTest, ReadsTheAwgCoreAndTheModulation) {
  EXPECT_EQ(parser(R"({"awgCore": 1})").getAwgCore(), 1u);
  // A core written as 1.0 is a whole number and is taken; 0.5 further down is refused rather than
  // cut to 0.
  EXPECT_EQ(parser(R"({"awgCore": 1.0})").getAwgCore(), 1u);
  EXPECT_EQ(messageOf<VXIOException>([] { (void)parser("{}").getAwgCore(); }),
            "No AWG core specified in Timeline json.\n  @ ");
  // A negative core passes the schema, which sets no minimum, and fails here.
  const auto negative = parseTimelineJson(R"({"awgCore": -1, "modulation": {"type": "none", "rf": false},
                                             "flow": [{}]})");
  EXPECT_NO_THROW(validator().validate(negative));
  EXPECT_THROW((void)JsonParser(negative).getAwgCore(), VXIOException);
  EXPECT_THROW((void)parser(R"({"awgCore": 0.5})").getAwgCore(), VXIOException);
  EXPECT_EQ(messageOf<VXIOException>([] { (void)parser("{}").getTimelineFlow(kvtTiming(), {}); }),
            "No flow in Timeline json.\n  @ ");
  // Modulation is optional to the reader: without it the result is a null pointer and no error, so
  // a caller has to check before using it.
  EXPECT_EQ(parser("{}").getModulation(), nullptr);
  EXPECT_EQ(messageOf<VXIOException>([] { (void)JsonParser(boost::json::value(3)); }), "not an object\n  @ ");
}

TEST(DocumentTest, ModulationGivesThePulseType) {
  // For type none the rf flag picks the pulse type, true giving complex and false real; otherwise
  // the type itself decides. Gains of -1 and 1.0 are both taken, so the limits belong to the
  // range.
  const struct {
    std::string object;
    PulseType pulseType;
  } rows[] = {
      {R"({"type": "none", "rf": true})", PulseType::Complex},
      {R"({"type": "none", "rf": false})", PulseType::Real},
      {R"({"type": "real", "frequency": 1e6, "oscillator": 0, "gain": 0.5})", PulseType::Real},
      {R"({"type": "complex", "frequency": 1e6, "oscillator": 0, "gain": 1.0})", PulseType::Complex},
      {R"({"type": "complex", "frequency": 1e6, "oscillator": 0, "gain": -1})", PulseType::Complex},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(modulation(row.object)->getPulseType(), row.pulseType) << row.object;
  }
  const std::string needsThree =
      "Modulation object has to have a 'frequency', 'oscillator' and 'gain' field when modulation is not none.";
  // The three fields share one text: a missing oscillator alone gives the same message as all
  // three missing.
  const struct {
    std::string object;
    std::string message;
  } refused[] = {
      {R"({"rf": true})", "Modulation object has to have a 'type' field."},
      {R"({"type": "square"})", "Unknown modulation type 'square'."},
      {R"({"type": "none"})", "Modulation object has to have a 'rf' field when modulation is none."},
      {R"({"type": "real"})", needsThree},
      {R"({"type": "real", "frequency": 1e6, "gain": 1})", needsThree},
      {R"({"type": "complex", "frequency": 1e6, "oscillator": 0, "gain": 1.0001})",
       "Modulation gain has to be between -1.0 and 1.0."},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)modulation(row.object); }), row.message) << row.object;
  }
  // Asks only for std::exception, which leaves open what type reports an oscillator that is not a
  // whole number.
  EXPECT_THROW((void)modulation(R"({"type": "real", "frequency": 1e6, "oscillator": 0.5, "gain": 1})"), std::exception);
  // Read from a document, errors point at the modulation.
  EXPECT_EQ(messageOf<VXIOException>([] { (void)parser(R"({"modulation": {"type": "real"}})").getModulation(); }),
            needsThree + "\n  @ /modulation");
}

TEST(DocumentTest, ModulationNodeSettings) {
  const std::string complex = R"({"type": "complex", "frequency": 2e8, "oscillator": 2, "gain": 0.5})";
  const std::string real = R"({"type": "real", "frequency": 1e6, "oscillator": 1, "gain": -0.25})";
  const std::string none = R"({"type": "none", "rf": true})";
  // Writes are listed in the order they must reach the device. Generator numbers follow 4 * core +
  // 3, giving 3 for core 0 and 7 for core 1. Only complex modulation also sets phaseshift. Type
  // none sets the gain to 1 and touches no generator, which is why it can run on core 2.
  const struct {
    std::string object;
    uint64_t core;
    std::vector<std::string> writes;
  } rows[] = {
      {complex, 1,
       {"raw/awgs/1/modulation=3", "raw/awgs/1/gain=0.5", "generators/7/oscselect=2", "generators/7/phaseshift=0",
        "oscs/2/freq=200000000"}},
      {real, 0, {"raw/awgs/0/modulation=1", "raw/awgs/0/gain=-0.25", "generators/3/oscselect=1", "oscs/1/freq=1000000"}},
      {none, 0, {"raw/awgs/0/modulation=0", "raw/awgs/0/gain=1"}},
      {none, 2, {"raw/awgs/2/modulation=0", "raw/awgs/2/gain=1"}},
  };
  for (const auto& row : rows) {
    // A new device for each row, as the writes pile up and would otherwise mix the rows.
    RecordingDevice device;
    modulation(row.object)->setNodes(device, row.core);
    EXPECT_EQ(device.writes, row.writes) << row.object;
  }
  // A core without a signal generator is refused before anything is written.
  RecordingDevice device;
  EXPECT_EQ(messageOf<VXIOException>([&] { modulation(complex)->setNodes(device, 2); }),
            "AWG core 2 has no signal generator to modulate; use core 0 or 1.");
  EXPECT_TRUE(device.writes.empty());
}

// The whole road of a document: text, schema, flow, program text, event list and node settings.
TEST(DocumentTest, ElementListRoad) {
  const std::string document = R"({"awgCore": 1, "modulation": {"type": "real", "frequency": 1e8, "oscillator": 0,
      "gain": 1}, "flow": [{"single": {"name": "s", "elements": [{"pulse": {"duration": 1e-6, "i": {"ones": {}}}},
      {"measurement": {"sinks": ["demod0"]}}]}}]})";
  auto json = parseTimelineJson(document);
  // Validation has to come first, as json is moved from on the next line.
  validator().validate(json);
  const JsonParser reader(std::move(json));
  const auto modulationOfDocument = reader.getModulation();
  ASSERT_NE(modulationOfDocument, nullptr);
  // The flow needs the pulse type, so the modulation is read before it. The pulse of 1e-6 s then
  // becomes 2000 samples.
  const auto flow = reader.getTimelineFlow(kvtTiming(), {modulationOfDocument->getPulseType(), true, true});
  EXPECT_EQ(flow->getTarv(), "wave w0 = ones(2000);\nwaitOnGrid();\nplayWave(w0);\nplayZero(128);\nsetInternalTrigger(2);\n");
  RecordingDevice device;
  modulationOfDocument->setNodes(device, reader.getAwgCore());
  // The flow adds no writes of its own here: the four recorded ones all belong to the modulation.
  flow->setNodes(device, reader.getAwgCore());
  EXPECT_EQ(device.writes, (std::vector<std::string>{"raw/awgs/1/modulation=1", "raw/awgs/1/gain=1",
                                                     "generators/7/oscselect=0", "oscs/0/freq=100000000"}));
  // The brackets take a line each, which leaves four entries, as many as there are commands after
  // the wave definition.
  EXPECT_EQ(lines(flow->getEventList()).size(), 6u);
}

}  // namespace
}  // namespace oxmira::timelinelib
