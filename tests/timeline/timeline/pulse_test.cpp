/*
 * Checks how pulses in a timeline flow become a sequencer program, an event list and device
 * writes, and which pulses are refused. Small string helpers nest into one another to build the
 * JSON: a waveform goes into a pulse, the pulse into a frame, and the frame into a document. A
 * table compares the outputs for each kind of pulse, and the later tests look at error messages,
 * limits and the uploaded words. The wave index counter is static state shared by all callers, so
 * the test that fills it resets it before and after.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/exception_message.h"
#include "timeline/timeline/elements/pulse/pulse.h"
#include "timeline/timeline/elements/pulse/wave_index_counter.h"
#include "timeline/timeline/waveforms/basic_waveforms.h"
#include "timeline/timeline/waveforms/vector_waveform.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using namespace testing;

// A vector waveform of `count` samples of 0.5.
std::string vector(int count) {
  // The first sample is written outside the loop so that commas only come between samples; a count
  // below 1 therefore still gives one sample.
  std::string samples = "0.5";
  for (int i = 1; i < count; ++i) samples += ", 0.5";
  return R"({"vector": [)" + samples + "]}";
}

// An empty string for q or trigouts leaves the key out altogether, which is how a pulse without
// that part is written. The duration is fixed at 1e-6 s, which gives the predefined waves 2000
// samples, or two per nanosecond. Vector waves keep their own length: with the same duration, 32
// samples still give placeholder(32).
std::string pulse(const std::string& i, const std::string& q = "", const std::string& trigouts = "") {
  return R"({"duration": 1e-6, "i": )" + i + (q.empty() ? "" : R"(, "q": )" + q) +
         (trigouts.empty() ? "" : R"(, "trigouts": )" + trigouts) + "}";
}

// The pulse is the first element of the only frame, so errors about it are located at
// /flow/0/single/elements/0/pulse.
std::string playing(const std::string& pulseObject) {
  return singleFrame(R"([{"pulse": )" + pulseObject + "}]");
}

const std::string kOnes = R"({"ones": {}})";
const std::string kZeros = R"({"zeros": {}})";
// Begins with a comma because it is appended to the members that entry() has already written. The
// amplitude of 1 also fits the vector waves, whose samples are all 0.5.
const std::string kOnesEntry = R"(, "channel" : "i", "amplitude" : 1E0)";

// Rows name only the fields that matter to them; the rest keep the defaults of ElementCase. In two
// rows the expected event list is an error text while the program is still given: pulses declared
// by name can be played, but no event list can be made from them.
class PulseTableTest : public ::testing::TestWithParam<ElementCase> {};

// The first argument of entry() is the start in samples. In the row with two vector pulses the
// second one starts at 32, because the first is 32 samples long. The i, q and marker entries of
// one pulse all start at 0, as they play together.
TEST_P(PulseTableTest, ProgramEventsAndNodes) {
  expectRoad(GetParam());
}

// Channels 0 and 1 are the two markers of the in-phase wave, 2 and 3 those of the quadrature wave.
// The marker value has one bit per channel: [0, 2] gives 1 + 4 = 5 and [3] gives 8. The expected
// trigger sources equal 24 + channel + 4 * awgIndex, so channel 3 on core 2 gives 35. A complex
// vector pulse of 32 samples stores 64 words, or 96 with a marker word per sample. The row names
// become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, PulseTableTest,
    ::testing::Values(
        ElementCase{.name = "real_pulse",
                    .flow = playing(pulse(kOnes)),
                    .tarv = "wave w0 = ones(2000);\nwaitOnGrid();\nplayWave(w0);\n",
                    .eventList = events({kGrid, entry(0, "ones", 2000, kOnesEntry)})},
        ElementCase{.name = "real_vector_pulses_take_wave_indices_in_order",
                    .flow = singleFrame(R"([{"pulse": )" + pulse(vector(32)) + R"(}, {"pulse": )" + pulse(vector(48)) +
                                        "}]"),
                    .tarv = "wave w0 = placeholder(32);\nassignWaveIndex(w0, 0);\nwave w1 = placeholder(48);\n"
                            "assignWaveIndex(w1, 1);\nwaitOnGrid();\nplayWave(w0);\nplayWave(w1);\n",
                    .eventList = events({kGrid, entry(0, "placeholder", 32, kOnesEntry),
                                         entry(32, "placeholder", 48, kOnesEntry)}),
                    .writes = {"raw/awgs/1/waveform/waves/0=[32 words]", "raw/awgs/1/waveform/waves/1=[48 words]"},
                    .awgIndex = 1},
        ElementCase{.name = "complex_pulse",
                    .flow = playing(pulse(kOnes, kZeros)),
                    .tarv = "wave w0 = ones(2000);\nwave w1 = zeros(2000);\nwaitOnGrid();\nplayWave(w0, w1);\n",
                    .eventList = events({kGrid, entry(0, "ones", 2000, kOnesEntry),
                                         entry(0, "zeros", 2000, R"(, "channel" : "q", "amplitude" : 0E0)")}),
                    .pulseType = PulseType::Complex},
        ElementCase{.name = "complex_vector_pulse_stores_one_interleaved_vector",
                    .flow = playing(pulse(vector(32), vector(32))),
                    .tarv = "wave w0 = placeholder(32);\nwave w1 = placeholder(32);\nassignWaveIndex(w0, w1, 0);\n"
                            "waitOnGrid();\nplayWave(w0, w1);\n",
                    .eventList = events({kGrid, entry(0, "placeholder", 32, kOnesEntry),
                                         entry(0, "placeholder", 32, R"(, "channel" : "q", "amplitude" : 1E0)")}),
                    .writes = {"raw/awgs/0/waveform/waves/0=[64 words]"},
                    .pulseType = PulseType::Complex},
        ElementCase{.name = "trigger_outputs_on_predefined_waves",
                    .flow = playing(pulse(kOnes, kZeros, "[0, 2]")),
                    .tarv = "wave w0 = ones(2000);\nwave w1 = zeros(2000);\nwave m2 = marker(2000, 1);\n"
                            "wave w3 = w0 + m2;\nwave m4 = marker(2000, 1);\nwave w5 = w1 + m4;\n\n"
                            "waitOnGrid();\nplayWave(w3, w5);\n",
                    .eventList = events({kGrid, entry(0, "ones", 2000, kOnesEntry),
                                         entry(0, "zeros", 2000, R"(, "channel" : "q", "amplitude" : 0E0)"),
                                         entry(0, "marker", 2000, R"(, "markerValue" : 5)")}),
                    .writes = {"trigouts/0/source=24", "trigouts/2/source=26"},
                    .pulseType = PulseType::Complex},
        ElementCase{.name = "trigger_output_on_vector_waves",
                    .flow = playing(pulse(vector(32), vector(32), "[1]")),
                    .tarv = "wave w0 = placeholder(32, false, true);\nwave w1 = placeholder(32);\n"
                            "assignWaveIndex(w0, w1, 0);\n\nwaitOnGrid();\nplayWave(w0, w1);\n",
                    .eventList = events({kGrid, entry(0, "placeholder", 32, kOnesEntry),
                                         entry(0, "placeholder", 32, R"(, "channel" : "q", "amplitude" : 1E0)"),
                                         entry(0, "marker", 32, R"(, "markerValue" : 2)")}),
                    .writes = {"raw/awgs/0/waveform/waves/0=[96 words]", "trigouts/1/source=25"},
                    .pulseType = PulseType::Complex},
        ElementCase{.name = "both_markers_of_the_in_phase_wave",
                    .flow = playing(pulse(vector(32), vector(32), "[0, 1]")),
                    .tarv = "wave w0 = placeholder(32, true, true);\nwave w1 = placeholder(32);\n"
                            "assignWaveIndex(w0, w1, 0);\n\nwaitOnGrid();\nplayWave(w0, w1);\n",
                    .eventList = events({kGrid, entry(0, "placeholder", 32, kOnesEntry),
                                         entry(0, "placeholder", 32, R"(, "channel" : "q", "amplitude" : 1E0)"),
                                         entry(0, "marker", 32, R"(, "markerValue" : 3)")}),
                    .writes = {"raw/awgs/0/waveform/waves/0=[96 words]", "trigouts/0/source=24",
                               "trigouts/1/source=25"},
                    .pulseType = PulseType::Complex},
        ElementCase{.name = "trigger_output_of_awg_core_2",
                    .flow = playing(pulse(kOnes, kOnes, "[3]")),
                    .tarv = "wave w0 = ones(2000);\nwave w1 = ones(2000);\nwave m2 = marker(2000, 2);\n"
                            "wave w3 = w1 + m2;\n\nwaitOnGrid();\nplayWave(w0, w3);\n",
                    .eventList = events({kGrid, entry(0, "ones", 2000, kOnesEntry),
                                         entry(0, "ones", 2000, R"(, "channel" : "q", "amplitude" : 1E0)"),
                                         entry(0, "marker", 2000, R"(, "markerValue" : 8)")}),
                    .writes = {"trigouts/3/source=35"},
                    .pulseType = PulseType::Complex,
                    .awgIndex = 2},
        ElementCase{.name = "pulse_played_by_name",
                    .flow = singleFrame(R"([{"pulse": "p"}])"),
                    .tarv = "wave w0 = ones(2000);\nwaitOnGrid();\nplayWave(w0);\n",
                    .eventList = "error: Cannot generate an event list for a timeline flow with pre-defined pulses. "
                                 "Please define the pulses directly in the flow.",
                    .members = R"("pulses": [{"p": )" + pulse(kOnes) + "}]"},
        // The declared pulses draw the first names and wave indices; the flow's own pulses continue after them.
        ElementCase{.name = "declared_and_flow_pulses_never_share_names_or_indices",
                    .flow = singleFrame(R"([{"pulse": "p"}, {"pulse": )" + pulse(vector(32)) + "}]"),
                    .tarv = "wave w0 = placeholder(32);\nassignWaveIndex(w0, 0);\nwave w1 = placeholder(32);\n"
                            "assignWaveIndex(w1, 1);\nwaitOnGrid();\nplayWave(w0);\nplayWave(w1);\n",
                    .eventList = "error: Cannot generate an event list for a timeline flow with pre-defined pulses. "
                                 "Please define the pulses directly in the flow.",
                    .writes = {"raw/awgs/0/waveform/waves/0=[32 words]", "raw/awgs/0/waveform/waves/1=[32 words]"},
                    .members = R"("pulses": [{"p": )" + pulse(vector(32)) + "}]"}),
    [](const auto& info) { return info.param.name; });

TEST(PulseTest, RefusesPulsesItCannotPlay) {
  const auto& timing = kvtTiming();
  // The two flags say whether the AWG option is installed and whether the document's modulation is
  // given; the last two rows of the table clear one of them each.
  const PulseInfo real{PulseType::Real, true, true};
  const PulseInfo complex{PulseType::Complex, true, true};
  // Each row has its pulse at the same place, so the rows list just the message and share this
  // ending.
  const std::string at = "\n  @ /flow/0/single/elements/0/pulse";
  // The rows are made so that one check alone can refuse them. For the mixed kinds the duration is
  // 1.6e-8 s, which is 32 samples at two per nanosecond, so the lengths agree and only the kinds
  // differ. The real pulse with trigger outputs has no q, which would be refused for its own
  // reason. A vector of 33 samples is rounded up to the next multiple of 16, hence the suggested
  // 48.
  const struct {
    std::string flow;
    PulseInfo info;
    std::string message;
  } rows[] = {
      {playing(pulse(kOnes, kZeros)), real, "Please provide only one waveform for real pulse."},
      {playing(R"({"duration": 1e-6, "i": {"ones": {}}, "trigouts": [0]})"), real,
       "'trigouts' currently can only be specified for complex pulses for simplicity."},
      {playing(pulse(kOnes)), complex, "Pulse element has no 'q' value."},
      {singleFrame(R"([{"pulse": "p"}])"), real, "Pulse 'p' is not defined in the pulses list."},
      {playing(R"({"duration": 1.6e-8, "i": )" + vector(32) + R"(, "q": {"ones": {}}})"), complex,
       "In-phase and quadrature wave need to be both vector waveforms or both predefined waveforms."},
      {playing(pulse(vector(32), vector(48))), complex, "In-phase and quadrature wave need to have the same duration."},
      {playing(pulse(vector(33))), real,
       "The number of samples in the waveform vector is not a multiple of the sample resolution. A possible waveform "
       "length is 48 samples."},
      {playing(pulse(kOnes)), PulseInfo{PulseType::Real, false, true},
       "Please install the AWG option to use pulses in the timeline flow."},
      {playing(pulse(kOnes)), PulseInfo{PulseType::Real, true, false},
       "Please provide a modulation object to use pulses in the timeline flow."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(buildError(elementListDocument(row.flow), timing, row.info), "Error in frame 'f': " + row.message + at);
  }
  // The pulses list needs the option too; the first of two pulses of one name is kept, the second refused.
  EXPECT_EQ(buildError(elementListDocument(singleFrame("[{}]"), R"("pulses": [{"p": )" + pulse(kOnes) + "}]"), timing,
                       PulseInfo{PulseType::Real, false, true}),
            "Please install the AWG option to use pulses in the timeline flow.\n  @ /pulses");
  EXPECT_EQ(buildError(elementListDocument(singleFrame("[{}]"), R"("pulses": [{"p": )" + pulse(kOnes) + R"(}, {"p": )" +
                                                                      pulse(kZeros) + "}]"),
                       timing),
            "Pulse 'p' is defined multiple times.\n  @ /pulses/1/p");
  // Called directly and not through a document, so the message carries neither the frame's name
  // nor a pointer.
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>(
                [&] { createPulse(boost::json::value(5), PulseType::Real, {}, timing); }),
            "Pulse definition must be an object or a string.");
  // The two waves are alike in kind and length, which leaves the empty channel list as the only
  // thing the constructor can object to.
  std::vector<size_t> noChannels;
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>([&] {
              ComplexPulseWithOutputTrigger(std::make_unique<VectorWaveform>(std::vector<double>(32), timing),
                                            std::make_unique<VectorWaveform>(std::vector<double>(32), timing),
                                            noChannels, timing);
            }),
            "At least one output trigger channel must be specified. Use ComplexPulse for pulses without output "
            "triggers.");
  // There are four channels, numbered from 0, so 4 is the first value out of range.
  EXPECT_EQ(buildError(elementListDocument(playing(pulse(kOnes, kOnes, "[4]"))), timing, complex, false),
            "Error in frame 'f': Output trigger channel must be in range [0, 3]." + at);
}

TEST(PulseTest, ChecksTheTriggerOutputsOfTheDevice) {
  const auto flow = buildFlow(elementListDocument(playing(pulse(kOnes, kOnes, "[1, 3]"))), kvtTiming(),
                              {PulseType::Complex, true, true});
  expectOutputChannelChecks(*flow, 3, 1);
}

TEST(PulseTest, CountsVectorWaveformsAndTheirSamples) {
  const auto& timing = kvtTiming();
  // Pulses built earlier in the same process may have advanced the shared counter, and the exact
  // limits below hold only when counting starts from zero.
  WaveIndexCounter::reset();
  const VectorWaveform small(std::vector<double>(32), timing);
  const Ones ones(std::chrono::nanoseconds(16), timing);
  // Predefined waves take no wave index, so this update leaves the count at zero.
  WaveIndexCounter::update(&ones);
  EXPECT_EQ(WaveIndexCounter::get(), 0u);
  // Each update counts, even for the same waveform object. The limit itself is still accepted and
  // the next update is refused. All of them together hold 16000 * 32 = 512000 samples, far below
  // the sample limit, so it is the number of waveforms that stops them.
  for (uint64_t i = 0; i < kMaxVectorWaveforms; ++i) WaveIndexCounter::update(&small);
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>([&] { WaveIndexCounter::update(&small); }),
            "Only 16000 vector waveforms allowed.");

  // A frame referred to many times cannot multiply the samples held.
  WaveIndexCounter::reset();
  // Each wave holds 1048576 samples, so 32 of them reach 33554432 exactly and are accepted; the
  // 33rd goes over. At that point the number of waveforms is still far below its own limit.
  const VectorWaveform large(std::vector<double>(size_t{1} << 20), timing);
  for (int i = 0; i < 32; ++i) WaveIndexCounter::update(&large);
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>([&] { WaveIndexCounter::update(&large); }),
            "The vector waveforms of a timeline may hold at most 33554432 samples.");
  // Leaves no full counter behind for tests that run later in the same process.
  WaveIndexCounter::reset();
}

TEST(PulseTest, UploadsTheConvertedSamples) {
  // The four samples written first and the two runs of 14 zeros make 32, the same length as the
  // quadrature vector; with unequal lengths the pulse would be refused before anything is
  // uploaded.
  const auto flow = buildFlow(elementListDocument(playing(pulse(R"({"vector": [1, -1, 0.5, 0, )" +
                                                                std::string("0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ") +
                                                                "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}",
                                                                vector(32), "[0, 3]"))),
                              kvtTiming(), {PulseType::Complex, true, true});
  RecordingDevice device;
  // The second argument selects the AWG core, which is the 0 in the node path read next. If
  // nothing was written there, at() throws and the test fails.
  flow->setNodes(device, 0);
  const auto& words = device.vectors.at("raw/awgs/0/waveform/waves/0");
  // Three words for each of the 32 samples make 96; the fatal check also keeps the nine-word range
  // below inside the vector. Samples are scaled by 32767 and the fraction is dropped: 1 becomes
  // 0x7FFF, -1 becomes 0x8001, which is -32767 in two's complement, and 0.5 becomes 16383 or
  // 0x3FFF. Channels 0 and 3 set bits 1 and 8, hence the 9.
  ASSERT_EQ(words.size(), 96u);
  // I, Q and the marker word of channels 0 and 3 per sample.
  EXPECT_EQ(std::vector<unsigned short>(words.begin(), words.begin() + 9),
            (std::vector<unsigned short>{0x7FFF, 0x3FFF, 9, 0x8001, 0x3FFF, 9, 0x3FFF, 0x3FFF, 9}));
}

}  // namespace
}  // namespace oxmira::timelinelib
