#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <stdexcept>

#include "support/exception_message.h"
#include "timeline/timeline/waveforms/awg_waveform_conversion.h"
#include "timeline/timeline/waveforms/basic_waveforms.h"
#include "timeline/timeline/waveforms/vector_waveform.h"
#include "timeline/timeline/waveforms/waveform_factory.h"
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

TEST(WaveformTest, FactoryRefusals) {
  const struct {
    std::string description;
    std::string message;
  } rows[] = {
      {"{}", "Encountered empty waveform."},
      {R"({"square": {}})", "Unknown Waveform."},
      {R"({"vector": [], "gauss": {"amplitude": 1}})", "Waveform 'gauss' is not available in this build."},
      {R"({"rrc": {}})", "Waveform 'rrc' is not available in this build."},
      {R"({"vector": [0.5, 1.5, "x"]})", "The values of a vector waveform must be in the range [-1, 1]."},
      {R"({"vector": []})",
       "The number of samples in the waveform vector is not a multiple of the sample resolution. A possible "
       "waveform length is 32 samples."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)make(row.description); }), row.message) << row.description;
  }
  // Kinds are the JSON library's errors: numbers in order, an array for the samples.
  EXPECT_THROW((void)make(R"({"vector": ["x", 1.5]})"), boost::system::system_error);
  EXPECT_THROW((void)make(R"({"vector": 1})"), std::invalid_argument);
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

}  // namespace
}  // namespace oxmira::timelinelib
