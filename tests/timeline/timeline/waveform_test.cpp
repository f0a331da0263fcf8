#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <boost/json/parse.hpp>
#include <stdexcept>

#include "support/exception_message.h"
#include "timeline/timeline/waveforms/awg_waveform_conversion.h"
#include "timeline/timeline/waveforms/basic_waveforms.h"
#include "timeline/timeline/waveforms/vector_waveform.h"
#include "timeline/timeline/waveforms/waveform_factory.h"
#include "compile_check.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using oxmira::testing::messageOf;
using std::chrono::nanoseconds;

// A "vector" description of `count` samples starting with `head` (comma-separated), zeros after it.
std::string vectorOf(const std::string& head, int count) {
  std::string samples = head;
  const int given = static_cast<int>(std::count(head.begin(), head.end(), ',')) + 1;
  for (int i = given; i < count; ++i) samples += ", 0";
  return R"({"vector": [)" + samples + "]}";
}

std::unique_ptr<Waveform> make(const std::string& description, nanoseconds duration = nanoseconds(16)) {
  return waveformFactory(boost::json::parse(description).as_object(), duration, testing::kvtTiming());
}

TEST(WaveformTest, FactoryTakesTheFirstShapeKey) {
  const struct {
    std::string description;
    std::string code;
    std::string command;
    bool vector;
  } rows[] = {
      {R"({"ones": {}})", "ones(32)", "ones", false},
      {R"({"ones": 5})", "ones(32)", "ones", false},
      {R"({"zeros": {}, "ones": {}})", "ones(32)", "ones", false},
      {R"({"zeros": {"note": 1}})", "zeros(32)", "zeros", false},
      {vectorOf("-1, 0, 1, 0.5", 32), "placeholder(32)", "placeholder", true},
  };
  for (const auto& row : rows) {
    const auto waveform = make(row.description);
    EXPECT_EQ(waveform->getWaveformCode(), row.code) << row.description;
    EXPECT_EQ(waveform->getCommand(), row.command);
    EXPECT_EQ(waveform->isVectorWaveform(), row.vector);
    EXPECT_EQ(waveform->getDefinitionCode("w3"), "wave w3 = " + row.code + ";");
  }
  EXPECT_EQ(make(vectorOf("-1, 1", 32))->getWaveformVector(), [] {
    std::vector<double> samples(32);
    samples[0] = -1;
    samples[1] = 1;
    return samples;
  }());
  EXPECT_EQ(Waveform::getVarPrefix(), "w");
  EXPECT_EQ(Waveform::str(512), "512.000000");
  EXPECT_EQ(make(R"({"ones": {}})", nanoseconds(1000))->samples(), "2000");
}

// Every shape through the element-list road: a real pulse of 1024 samples, its program text and its
// event-list entry, parameters in order.
TEST(WaveformTest, EveryShapeWritesItsCodeAndEventListEntry) {
  const struct {
    std::string description;
    std::string code;
    std::string entry;
  } rows[] = {
      {R"({"ones": {}})", "ones(1024)", R"("ones", "duration" : 1024, "channel" : "i", "amplitude" : 1E0)"},
      {R"({"zeros": {}})", "zeros(1024)", R"("zeros", "duration" : 1024, "channel" : "i", "amplitude" : 0E0)"},
      {R"({"sine": {"amplitude": 1, "phaseOffset": 0, "periods": 2}})", "sine(1024, 1.000000, 0.000000, 2.000000)",
       R"("sine", "duration" : 1024, "channel" : "i", "amplitude" : 1E0, "phaseOffset" : 0E0, "periods" : 2E0)"},
      {R"({"cosine": {"amplitude": -1, "phaseOffset": 1.5, "periods": 0.5}})",
       "cosine(1024, -1.000000, 1.500000, 0.500000)",
       R"("cosine", "duration" : 1024, "channel" : "i", "amplitude" : -1E0, "phaseOffset" : 1.5E0, "periods" : 5E-1)"},
      {R"({"sinc": {"amplitude": 0.5, "peak": 0.5, "width": 0.25}})", "sinc(1024, 0.500000, 512.000000, 256.000000)",
       R"("sinc", "duration" : 1024, "channel" : "i", "amplitude" : 5E-1, "peak" : 5E-1, "width" : 2.5E-1)"},
      {R"({"sawtooth": {"amplitude": 0.25, "phaseOffset": 0, "periods": 3}})",
       "sawtooth(1024, 0.250000, 0.000000, 3.000000)",
       R"("sawtooth", "duration" : 1024, "channel" : "i", "amplitude" : 2.5E-1, "phaseOffset" : 0E0, "periods" : 3E0)"},
      {R"({"triangle": {"amplitude": 1, "phaseOffset": 0, "periods": 4}})",
       "triangle(1024, 1.000000, 0.000000, 4.000000)",
       R"("triangle", "duration" : 1024, "channel" : "i", "amplitude" : 1E0, "phaseOffset" : 0E0, "periods" : 4E0)"},
      {R"({"gauss": {"amplitude": 0.5, "peak": 0.5, "width": 0.25}})",
       "gauss(1024, 0.500000, 512.000000, 256.000000)",
       R"("gauss", "duration" : 1024, "channel" : "i", "amplitude" : 5E-1, "peak" : 5E-1, "width" : 2.5E-1)"},
      {R"({"drag": {"amplitude": 1, "peak": 0, "width": 1}})", "drag(1024, 1.000000, 0.000000, 1024.000000)",
       R"("drag", "duration" : 1024, "channel" : "i", "amplitude" : 1E0, "peak" : 0E0, "width" : 1E0)"},
      {R"({"hamming": {"amplitude": 1}})", "hamming(1024, 1.000000)",
       R"("hamming", "duration" : 1024, "channel" : "i", "amplitude" : 1E0)"},
      {R"({"hann": {"amplitude": 0.5}})", "hann(1024, 0.500000)",
       R"("hann", "duration" : 1024, "channel" : "i", "amplitude" : 5E-1)"},
      {R"({"rect": {"amplitude": 1e-7}})", "rect(1024, 0.000000)",
       R"("rect", "duration" : 1024, "channel" : "i", "amplitude" : 1E-7)"},
      {R"({"randomUniform": {"amplitude": 1}})", "randomUniform(1024, 1.000000)",
       R"("randomUniform", "duration" : 1024, "channel" : "i", "amplitude" : 1E0)"},
      {R"({"rrc": {"amplitude": 1, "peak": 0.5, "width": 0.125}})", "rrc(1024, 1.000000, 512.000000, 128.000000)",
       R"("rrc", "duration" : 1024, "channel" : "i", "amplitude" : 1E0, "peak" : 5E-1, "width" : 1.25E-1)"},
      {R"({"ramp": {"startLevel": 0.1234567, "stopLevel": -0.5}})", "ramp(1024, 0.123457, -0.500000)",
       R"("ramp", "duration" : 1024, "channel" : "i", "amplitude" : 1.234567E-1, "startLevel" : 1.23457E-1, )"
       R"("stopLevel" : -5E-1)"},
      {R"({"blackman": {"amplitude": 1, "alpha": 0.16}})", "blackman(1024, 1.000000, 0.160000)",
       R"("blackman", "duration" : 1024, "channel" : "i", "amplitude" : 1E0, "alpha" : 1.6E-1)"},
      {R"({"randomGauss": {"amplitude": 1, "mean": 0, "stddev": 0.25}})",
       "randomGauss(1024, 1.000000, 0.000000, 0.250000)",
       R"("randomGauss", "duration" : 1024, "channel" : "i", "amplitude" : 1E0, "mean" : 0E0, "stddev" : 2.5E-1)"},
      {R"({"chirp": {"amplitude": 1, "startFrequency": 1e6, "stopFrequency": 2e6, "phase": 0.5}})",
       "chirp(1024, 1.000000, 1000000.000000, 2000000.000000, 0.500000)",
       R"("chirp", "duration" : 1024, "channel" : "i", "amplitude" : 1E0, "startFrequency" : 1E6, )"
       R"("stopFrequency" : 2E6, "phase" : 5E-1)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    const auto result = testing::runRoad(
        testing::elementListDocument(testing::singleFrame(R"([{"pulse": {"duration": 5.12e-7, "i": )" +
                                                          row.description + "}}]")),
        testing::kvtTiming());
    EXPECT_EQ(result.tarv, "wave w0 = " + row.code + ";\nwaitOnGrid();\nplayWave(w0);\n");
    EXPECT_EQ(testing::compileErrors(result.tarv), std::vector<std::string>{}) << result.tarv;
    EXPECT_EQ(testing::lines(result.eventList).at(2), R"({"time" : 0, "type" : )" + row.entry + "}");
  }
  // The vector waveform: its samples, its placeholder.
  const auto vector = make(vectorOf("-1, 0, 1", 32));
  EXPECT_EQ(vector->getWaveformCode(), "placeholder(32)");
  EXPECT_EQ(vector->getCommand(), "placeholder");
  EXPECT_TRUE(vector->isVectorWaveform());
  EXPECT_EQ(std::vector<double>(vector->getWaveformVector().begin(), vector->getWaveformVector().begin() + 3),
            (std::vector<double>{-1, 0, 1}));
}

TEST(WaveformTest, FactoryRefusals) {
  const struct {
    std::string description;
    std::string message;
  } rows[] = {
      {"{}", "Encountered empty waveform."},
      {R"({"square": {}})", "Unknown Waveform."},
      {R"({"vector": [0.5, 1.5, "x"]})", "The values of a vector waveform must be in the range [-1, 1]."},
      {R"({"vector": []})",
       "The number of samples in the waveform vector is not a multiple of the sample resolution. A possible "
       "waveform length is 32 samples."},
      // Missing keys: the first in the shape's order, before any value is read; named by the shape key.
      {R"({"gauss": {"peak": 0.5}})", "gauss element has no 'amplitude' value."},
      {R"({"gauss": {"amplitude": "x", "peak": 0.5}})", "gauss element has no 'width' value."},
      {R"({"rrc": {"amplitude": 1, "peak": 0.5}})", "rrc element has no 'width' value."},
      {R"({"ramp": {"amplitude": 1, "stopLevel": 0.5}})", "ramp element has no 'startLevel' value."},
      {R"({"sine": {"amplitude": 1, "phaseOffset": 0}})", "sine element has no 'periods' value."},
      {R"({"chirp": {"amplitude": 1, "startFrequency": 1, "stopFrequency": 2}})",
       "chirp element has no 'phase' value."},
      // Each shape's range.
      {R"({"sine": {"amplitude": 1.5, "phaseOffset": 0, "periods": 2}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"cosine": {"amplitude": -2, "phaseOffset": 0, "periods": 2}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"sawtooth": {"amplitude": 1.0000001, "phaseOffset": 0, "periods": 2}})",
       "Amplitude has to be between -1.0 and 1.0."},
      {R"({"triangle": {"amplitude": 3, "phaseOffset": 0, "periods": 2}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"sinc": {"amplitude": 0.5, "peak": 1.2, "width": 0.1}})",
       "The peak of the waveform has to be between 0.000000 and 1.000000."},
      {R"({"gauss": {"amplitude": 2, "peak": 1.2, "width": 0.1}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"drag": {"amplitude": 1, "peak": 1.2, "width": -0.1}})",
       "The peak of the waveform has to be between 0.000000 and 1.000000."},
      {R"({"rrc": {"amplitude": 1, "peak": 1, "width": 1.5}})",
       "The width of the waveform has to be between 0.000000 and 1.000000."},
      {R"({"hamming": {"amplitude": -1.5}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"hann": {"amplitude": 1.5}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"rect": {"amplitude": 1.5}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"randomUniform": {"amplitude": 1.5}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"ramp": {"startLevel": 1.5, "stopLevel": 0}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"blackman": {"amplitude": 1.5, "alpha": 0.16}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"randomGauss": {"amplitude": 1.5, "mean": 0, "stddev": 1}})", "Amplitude has to be between -1.0 and 1.0."},
      {R"({"chirp": {"amplitude": 1.5, "startFrequency": 1, "stopFrequency": 2, "phase": 0}})",
       "Amplitude has to be between -1.0 and 1.0."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)make(row.description); }), row.message) << row.description;
  }
  // Kinds are the JSON library's errors: numbers in order, an object for the parameters, an array for the samples.
  EXPECT_THROW((void)make(R"({"vector": ["x", 1.5]})"), boost::system::system_error);
  EXPECT_THROW((void)make(R"({"rect": {"amplitude": true}})"), boost::system::system_error);
  EXPECT_THROW((void)make(R"({"rect": {"amplitude": "1"}})"), boost::system::system_error);
  EXPECT_THROW((void)make(R"({"sine": 5})"), std::invalid_argument);
  EXPECT_THROW((void)make(R"({"vector": 1})"), std::invalid_argument);
}

TEST(WaveformTest, FactoryReadsTheFirstShapeKeyAndItsParametersOnly) {
  EXPECT_EQ(make(R"({"gauss": {"amplitude": 1, "peak": 0, "width": 0}, "sine": {"amplitude": 1, "phaseOffset": 0,
                     "periods": 1}})")
                ->getCommand(),
            "sine");
  EXPECT_EQ(make(R"({"rect": {"amplitude": 1}})")->getWaveformCode(), "rect(32, 1.000000)");
  // The shape's own parameters: the ramp's start level is its amplitude.
  const auto ramp = make(R"({"ramp": {"startLevel": -0.5, "stopLevel": 0.5}})");
  EXPECT_EQ(ramp->getAmplitude(), -0.5);
  EXPECT_EQ(ramp->getWaveformCode(), "ramp(32, -0.500000, 0.500000)");
  // The vector's duration is its samples' own.
  EXPECT_EQ(make(vectorOf("1", 64), nanoseconds(1000))->getNumSamples(), 64u);
}

TEST(WaveformTest, ConstantShapesAndTheirEventListParameters) {
  const auto& kvt = testing::kvtTiming();
  const Ones ones(nanoseconds(16), kvt);
  const Zeros zeros(nanoseconds(16), kvt);
  EXPECT_EQ(ones.getAdditionalEventListParams().size(), 1u);
  EXPECT_EQ(std::get<1>(ones.getAdditionalEventListParams()[0]), boost::json::value(1.0));
  EXPECT_EQ(std::get<1>(zeros.getAdditionalEventListParams()[0]), boost::json::value(0.0));
  EXPECT_EQ(ones.amplitude(), "1.000000");
  EXPECT_EQ(messageOf<VXIOException>([&] {
              VectorWaveform(std::vector<double>(33), kvt);
            }),
            "The number of samples in the waveform vector is not a multiple of the sample resolution. A possible "
            "waveform length is 48 samples.");
  const std::vector<double> samples(96, 0.25);
  const VectorWaveform fromSpan(std::span<const double>(samples), testing::blqTiming());
  EXPECT_EQ(fromSpan.getDuration(), nanoseconds(16));
  EXPECT_EQ(fromSpan.getWaveformCode(), "placeholder(96)");
}

TEST(WaveformTest, ConvertsSamplesToAwgWords) {
  EXPECT_EQ(convertToAWGFormat(std::vector<double>{1.0, 0.5, 0.0, -0.5, -1.0}),
            (std::vector<uint16_t>{0x7FFF, 0x3FFF, 0x0000, 0xC000, 0x8001}));
  EXPECT_EQ(convertToAWGFormat(std::vector<double>{1e-7, -1e-7, 1e-6, -1e-6, -2e-6, -5e-7}),
            (std::vector<uint16_t>{0, 0, 0, 0xFFFF, 0xFFFF, 0}));
  EXPECT_TRUE(convertToAWGFormat(std::vector<double>{}).empty());
  EXPECT_EQ(messageOf<VXIOException>([] { (void)convertToAWGFormat(std::vector<double>{1.0000001}); }),
            "Waveform values must be in the range [-1, 1].");

  EXPECT_EQ(interleaveWaveforms({1, 2}, {3, 4}), (std::vector<uint16_t>{1, 3, 2, 4}));
  EXPECT_EQ(messageOf<VXIOException>([] { (void)interleaveWaveforms({1}, {}); }),
            "Can only interleave Waveforms of the same size.");

  const std::vector<double> two{0.5, -0.5};
  const std::vector<uint32_t> channel1{1};
  EXPECT_EQ(convertAwgWaveform(two, {}, {}), (std::vector<uint16_t>{0x3FFF, 0xC000}));
  EXPECT_EQ(convertAwgWaveform(two, two, {}), (std::vector<uint16_t>{0x3FFF, 0x3FFF, 0xC000, 0xC000}));
  EXPECT_EQ(convertAwgWaveform(two, two, channel1), (std::vector<uint16_t>{0x3FFF, 0x3FFF, 2, 0xC000, 0xC000, 2}));
  const std::vector<uint32_t> channels03{0, 3};
  EXPECT_EQ(convertAwgWaveform(two, {}, channels03), (std::vector<uint16_t>{0x3FFF, 9, 0xC000, 9}));
  EXPECT_EQ(messageOf<VXIOException>([] {
              (void)convertAwgWaveform(std::vector<double>{2, 2, 2}, std::vector<double>{2, 2}, {});
            }),
            "I and Q waveforms must have the same length.");
  const std::vector<uint32_t> channel4{4};
  EXPECT_THROW((void)convertAwgWaveform(two, {}, channel4), std::out_of_range);
  EXPECT_EQ(channelToSource.at(2), 26);
  EXPECT_EQ(channelToBitQ.at(3), 2u);
}

// What a custom pulse of the block-tree format uploads: I and Q words (Q all zeros when the pulse has none) and
// the marker word of the trigger outputs open during the step, outputs 0 and 1 on the I wave's two marker
// bits, 2 and 3 on the Q wave's.
TEST(WaveformTest, ConvertsCustomPulsesWithTheirMarkers) {
  const std::vector<double> i{1.0, -0.5};
  const std::vector<double> q{0.5, 0.0};
  const std::vector<double> noQ{0.0, 0.0};
  const struct {
    std::vector<double> q;
    std::vector<uint32_t> outputs;
    std::vector<uint16_t> words;
  } rows[] = {
      {q, {}, {0x7FFF, 0x3FFF, 0xC000, 0}},
      {q, {0}, {0x7FFF, 0x3FFF, 1, 0xC000, 0, 1}},
      {q, {1}, {0x7FFF, 0x3FFF, 2, 0xC000, 0, 2}},
      {q, {2}, {0x7FFF, 0x3FFF, 4, 0xC000, 0, 4}},
      {q, {3}, {0x7FFF, 0x3FFF, 8, 0xC000, 0, 8}},
      {q, {3, 0, 2, 1}, {0x7FFF, 0x3FFF, 15, 0xC000, 0, 15}},
      {q, {2, 2}, {0x7FFF, 0x3FFF, 4, 0xC000, 0, 4}},
      {noQ, {2}, {0x7FFF, 0, 4, 0xC000, 0, 4}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(convertAwgWaveform(i, row.q, row.outputs), row.words);
  }
  // The length is checked before any sample.
  EXPECT_EQ(messageOf<VXIOException>([&] {
              (void)convertAwgWaveform(i, std::vector<double>{2.0}, std::vector<uint32_t>{4});
            }),
            "I and Q waveforms must have the same length.");
  EXPECT_EQ(messageOf<VXIOException>([&] {
              (void)convertAwgWaveform(i, std::vector<double>{0.0, std::nan("")}, std::vector<uint32_t>{0});
            }),
            "Waveform values must be in the range [-1, 1].");
}

}  // namespace
}  // namespace oxmira::timelinelib
