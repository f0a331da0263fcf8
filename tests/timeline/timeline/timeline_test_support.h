#pragma once
// What the timeline tests share: a timing with settable constants, a device access that records what it
// is told, and the element-list road from document text to program text, event list and node writes.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/json_parser.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/json_validator.h"

namespace oxmira::timelinelib::testing {

// A timing whose constants a test sets; the defaults are those of the KVT family.
struct FakeTiming final : TimingInterface {
  uint64_t samplesPerNanosecond = 2;
  uint64_t minSamples = 32;
  uint64_t grid = 16;
  uint64_t maxPlayZero = 1048560;
  uint64_t maxPlayWave = 98304;
  uint64_t command = 128;
  std::chrono::nanoseconds sampleResolution{20};
  double maxSampleRate = 5e7;

  uint64_t adjustSamplesToGrid(uint64_t samples) const override {
    if (samples < minSamples) return minSamples;
    return samples % grid == 0 ? samples : (samples / grid + 1) * grid;
  }
  uint64_t timeToSamples(std::chrono::nanoseconds time) const override {
    return static_cast<uint64_t>(time.count()) * samplesPerNanosecond;
  }
  std::chrono::nanoseconds samplesToTime(uint64_t samples) const override {
    return std::chrono::nanoseconds(static_cast<int64_t>(samples / samplesPerNanosecond));
  }
  uint64_t maxNumSamplesPlayZero() const override { return maxPlayZero; }
  uint64_t maxNumSamplesPlayWave(bool) const override { return maxPlayWave; }
  uint64_t minNumSamples() const override { return minSamples; }
  double resolution(InstrumentParameter) const override { return 1e-6; }
  std::chrono::nanoseconds dataRateResolution(DataShape, double) const override { return sampleResolution; }
  double roundDataRate(DataShape, double rate) const override { return rate; }
  double maxDataRate(DataShape) const override { return maxSampleRate; }
  uint64_t commandDuration() const override { return command; }
};

// Records every write as "path=value" (sample vectors as "path=[n words: first ... last]") and answers
// reads with 0; reads of the paths in `missing` raise the not-found error, of those in `failing` another one.
class RecordingDevice final : public DeviceAccessInterface {
 public:
  std::vector<std::string> writes;
  std::map<std::string, std::vector<unsigned short>> vectors;
  std::set<std::string> missing;
  std::set<std::string> failing;

  void set(const std::string& path, long long value) override { writes.push_back(path + "=" + std::to_string(value)); }
  void set(const std::string& path, double value) override { writes.push_back(fmt::format("{}={}", path, value)); }
  void set(const std::string& path, const std::string& value) override { writes.push_back(path + "=" + value); }
  void set(const std::string& path, const std::vector<unsigned char>& value) override {
    writes.push_back(fmt::format("{}=[{} bytes]", path, value.size()));
  }
  void set(const std::string& path, const std::vector<unsigned short>& value) override {
    writes.push_back(fmt::format("{}=[{} words]", path, value.size()));
    vectors[path] = value;
  }
  long long get(const std::string& path) const override {
    if (missing.contains(path)) throw ApiNotFoundException(path);
    if (failing.contains(path)) throw VXIOException("device gone");
    return 0;
  }
  double getDouble(const std::string& path) const override { return static_cast<double>(get(path)); }
  std::string getString(const std::string& path) const override { return std::to_string(get(path)); }
  std::vector<unsigned char> getByte(const std::string& path) const override {
    (void)get(path);
    return {};
  }
};

inline const JsonValidator& validator() {
  static const JsonValidator shared;
  return shared;
}

// A document of the given flow (JSON text of the "flow" array) and further top-level members
// (", "-separated JSON members, such as "pulses": [...]).
inline std::string elementListDocument(const std::string& flow, const std::string& members = "",
                                       const std::string& modulation = R"({"type": "none", "rf": false})") {
  return R"({"awgCore": 0, "modulation": )" + modulation + (members.empty() ? "" : ", " + members) +
         R"(, "flow": )" + flow + "}";
}

// A flow of one single frame named "f" holding the elements (JSON text of the array).
inline std::string singleFrame(const std::string& elements) {
  return R"([{"single": {"name": "f", "elements": )" + elements + "}}]";
}

// What an element-list document yields: the program text, the event list (or "error: " and the message),
// and the node writes of the flow on AWG core `awgIndex`.
struct RoadResult {
  std::string tarv;
  std::string eventList;
  std::vector<std::string> writes;
};

// The real records of the three families.
inline const Timing& kvtTiming() {
  static const Timing timing(kvtConstants);
  return timing;
}
inline const Timing& blqTiming() {
  static const Timing timing(blqConstants);
  return timing;
}
inline const Timing& dxrTiming() {
  static const Timing timing(dxrConstants);
  return timing;
}

// One row of an element table: a flow in, the program text, event list and node writes out.
struct ElementCase {
  std::string name;
  std::string flow;
  std::string tarv;
  std::string eventList;
  std::vector<std::string> writes = {};
  // Further top-level members of the document, the pulse type and the AWG core written to.
  std::string members = "";
  PulseType pulseType = PulseType::Real;
  unsigned long awgIndex = 0;
  const TimingInterface* timing = nullptr;
};

// Rows print as their name in test names and failures.
inline void PrintTo(const ElementCase& row, std::ostream* out) {
  *out << row.name;
}

// The flow of a document; `validate` false skips the schema, to reach the reader's own checks.
inline std::unique_ptr<TimelineFlow> buildFlow(const std::string& document, const TimingInterface& timing,
                                               PulseInfo pulseInfo = {PulseType::Real, true, true},
                                               bool validate = true) {
  boost::json::value json = parseTimelineJson(document);
  if (validate) validator().validate(json);
  return JsonParser(std::move(json)).getTimelineFlow(timing, pulseInfo);
}

inline RoadResult runRoad(const std::string& document, const TimingInterface& timing,
                          PulseInfo pulseInfo = {PulseType::Real, true, true}, unsigned long awgIndex = 0) {
  const auto flow = buildFlow(document, timing, pulseInfo);
  RoadResult result;
  result.tarv = flow->getTarv();
  try {
    result.eventList = flow->getEventList();
  } catch (const Exception& error) {
    result.eventList = std::string("error: ") + error.what();
  }
  RecordingDevice device;
  flow->setNodes(device, awgIndex);
  result.writes = device.writes;
  return result;
}

inline void expectRoad(const ElementCase& row) {
  SCOPED_TRACE(row.name);
  const auto result = runRoad(elementListDocument(row.flow, row.members), row.timing ? *row.timing : kvtTiming(),
                              {row.pulseType, true, true}, row.awgIndex);
  EXPECT_EQ(result.tarv, row.tarv);
  EXPECT_EQ(result.eventList, row.eventList);
  EXPECT_EQ(result.writes, row.writes);
}

// The parameter check of a flow that drives trigger outputs `missing` and `failing`: a device without the
// first's source node is refused naming the channel; any other error of the device passes unchanged.
inline void expectOutputChannelChecks(const TimelineFlow& flow, int missing, int failing) {
  RecordingDevice device;
  EXPECT_NO_THROW(flow.checkParameters(device));
  device.missing.insert(fmt::format("trigouts/{}/source", missing));
  try {
    flow.checkParameters(device);
    ADD_FAILURE() << "passes without trigger output " << missing;
  } catch (const VXIOException& error) {
    EXPECT_EQ(std::string(error.what()),
              fmt::format("Output trigger channel {} is not available on this device. ", missing));
  }
  device.missing.clear();
  device.failing.insert(fmt::format("trigouts/{}/source", failing));
  try {
    flow.checkParameters(device);
    ADD_FAILURE() << "passes with a failing device";
  } catch (const VXIOException& error) {
    EXPECT_EQ(std::string(error.what()), "device gone");
  }
}

// The message of the exception building the flow raises; "<built>" when it builds.
inline std::string buildError(const std::string& document, const TimingInterface& timing,
                              PulseInfo pulseInfo = {PulseType::Real, true, true}, bool validate = true) {
  try {
    (void)buildFlow(document, timing, pulseInfo, validate);
  } catch (const Exception& error) {
    return error.what();
  }
  return "<built>";
}

// One event-list entry as the text form writes it; `extra` holds the further members (", \"name\" : value").
inline std::string entry(uint64_t time, const std::string& type, uint64_t duration, const std::string& extra = "") {
  return fmt::format(R"({{"time" : {}, "type" : "{}", "duration" : {}{}}})", time, type, duration, extra);
}

// The entry of the wait on the data grid that leads every flow.
inline const std::string kGrid = entry(0, "waitOnGrid", 0);

// The text form of a list of entries.
inline std::string events(const std::vector<std::string>& entries) {
  std::string text = "[\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    text += (i == 0 ? "" : ",\n") + entries[i];
  }
  return text + "\n]";
}

// The event list as lines, for tests that look at a few entries.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    result.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

}  // namespace oxmira::timelinelib::testing
