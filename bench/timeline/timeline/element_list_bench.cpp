// An element-list timeline of 10,000 elements (delays, pulses, frequency sweeps and 100 vector pulses of 1,008
// samples, the sample count nearest to 1,000 on the sample grid) read the whole way: the text parsed, validated,
// built into a flow, and turned into program text, event list and node settings. Goals: the whole road in at
// most 200 ms ("road_ms"); validation alone at most 3 times the parse of the same text, both timed in the same
// run ("validate_vs_parse").

#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <string>

#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/json_parser.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/json_validator.h"

namespace oxmira::timelinelib {
namespace {

constexpr int kFrames = 100;
constexpr int kVectorSamples = 1008;

// 100 sweeps of two passes, each of 100 elements: a vector pulse, a frequency step, and 49 delays and 49
// pulses in turn.
std::string benchmarkDocument() {
  std::string vector = "0.5";
  for (int i = 1; i < kVectorSamples; ++i) vector += i % 2 == 0 ? ", 0.5" : ", -0.25";
  std::string flow;
  for (int frame = 0; frame < kFrames; ++frame) {
    std::string elements = R"({"pulse": {"duration": 1e-6, "i": {"vector": [)" + vector + "]}}}, " +
                           R"({"variableFrequency": {"start": 1e6, "stepSize": 1e3, "oscillatorIndex": 0}})";
    for (int i = 0; i < 49; ++i) {
      elements += R"(, {"delay": {"duration": 1.6e-7}}, {"pulse": {"duration": 3.2e-8, "i": {"ones": {}}}})";
    }
    flow += (frame == 0 ? "" : ", ") + std::string(R"({"sweep": {"name": "s)") + std::to_string(frame) +
            R"(", "iterations": 2, "elements": [)" + elements + "]}}";
  }
  return R"({"awgCore": 0, "modulation": {"type": "real", "frequency": 1e8, "oscillator": 0, "gain": 1.0},
             "flow": [)" + flow + "]}";
}

const std::string& documentText() {
  static const std::string text = benchmarkDocument();
  return text;
}

const JsonValidator& validator() {
  static const JsonValidator shared;
  return shared;
}

class DiscardingDevice final : public DeviceAccessInterface {
 public:
  size_t words = 0;
  void set(const std::string&, long long) override {}
  void set(const std::string&, double) override {}
  void set(const std::string&, const std::string&) override {}
  void set(const std::string&, const std::vector<unsigned char>&) override {}
  void set(const std::string&, const std::vector<unsigned short>& value) override { words += value.size(); }
  long long get(const std::string&) const override { return 0; }
  double getDouble(const std::string&) const override { return 0; }
  std::string getString(const std::string&) const override { return {}; }
  std::vector<unsigned char> getByte(const std::string&) const override { return {}; }
};

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ElementListRoad(benchmark::State& state) {
  const Timing timing(kvtConstants);
  (void)validator();
  size_t tarvBytes = 0;
  size_t eventListBytes = 0;
  size_t words = 0;
  double roadMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto document = parseTimelineJson(documentText());
    validator().validate(document);
    const JsonParser parser(std::move(document));
    const auto modulation = parser.getModulation();
    const auto flow = parser.getTimelineFlow(timing, {modulation->getPulseType(), true, true});
    const std::string tarv = flow->getTarv();
    const std::string eventList = flow->getEventList();
    DiscardingDevice device;
    modulation->setNodes(device, parser.getAwgCore());
    flow->setNodes(device, parser.getAwgCore());
    roadMs += millisecondsSince(start);
    tarvBytes = tarv.size();
    eventListBytes = eventList.size();
    words = device.words;
    benchmark::DoNotOptimize(tarv.data());
  }
  state.counters["road_ms"] = roadMs / static_cast<double>(state.iterations());
  state.counters["tarv_bytes"] = static_cast<double>(tarvBytes);
  state.counters["event_list_bytes"] = static_cast<double>(eventListBytes);
  state.counters["waveform_words"] = static_cast<double>(words);
}
BENCHMARK(BM_ElementListRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Parse and validation in turn on the same text, so that both meet the same machine load.
void BM_ValidateVersusParse(benchmark::State& state) {
  (void)validator();
  double parseMs = 0;
  double validateMs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const auto document = parseTimelineJson(documentText());
    parseMs += millisecondsSince(start);
    start = std::chrono::steady_clock::now();
    validator().validate(document);
    validateMs += millisecondsSince(start);
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parseMs / passes;
  state.counters["validate_ms"] = validateMs / passes;
  state.counters["validate_vs_parse"] = validateMs / parseMs;
  state.counters["text_bytes"] = static_cast<double>(documentText().size());
}
BENCHMARK(BM_ValidateVersusParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace oxmira::timelinelib
