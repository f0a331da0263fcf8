#pragma once
// What the block-tree tests share: documents from short JSON texts, reading them through the element
// tables, and the message an exception of the road carries.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "errors/exception.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/timeline2/json/block_json.h"
#include "timeline/timeline/timeline2/json/timeline.h"
#include "timeline/timeline/timeline_test_support.h"

namespace oxmira::timelinelib::block_tree::testing {

using timelinelib::testing::FakeTiming;
using timelinelib::testing::kvtTiming;
using timelinelib::testing::blqTiming;
using timelinelib::testing::validator;

inline boost::json::value json(const std::string& text) {
  return parseTimelineJson(text);
}

// A document of version 1.0.0 around the block given as JSON text.
inline std::string document(const std::string& block, const std::string& version = "1.0.0") {
  return R"({"meta": {"schemaVersion": ")" + version + R"("}, "block": )" + block + "}";
}

// A block of `iterations` whose sequence is the given JSON items.
inline std::string block(const std::string& items, const std::string& params = R"("iterations": 1)") {
  return R"({"type": "block", )" + params + R"(, "sequence": [)" + items + "]}";
}

// A section holding the given "signals" members.
inline std::string section(const std::string& signals, const std::string& params = "") {
  return R"({"type": "section", )" + (params.empty() ? "" : params + ", ") + R"("signals": {)" + signals + "}}";
}

inline std::string pulse(double seconds, const std::string& more = "") {
  return R"({"type": "pulse", "waveform": "gauss", "amplitude": 0.5, "peak": 0.5, "width": 0.2, "duration": )" +
         fmt::format("{}", seconds) + more + "}";
}

inline std::string delay(double seconds) {
  return R"({"type": "delay", "duration": )" + fmt::format("{}", seconds) + "}";
}

// The message of what `call` throws: what() of an `Exception`, "other: " and what() of anything else.
template <class F>
std::string failure(F&& call) {
  try {
    call();
  } catch (const Exception& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "<none>";
}

// The sequence of a document text, validated first.
inline ir::Sequence sequenceOf(const std::string& text, const TimingInterface& timing) {
  const auto value = json(text);
  validator().validate(value);
  return transformToIr(value, timing);
}

// A block read from JSON text with the tables of `timing`.
inline Block readBlock(const std::string& text, const TimingInterface& timing) {
  const ElementsParams params(timing);
  return TimlineJsonTrait<Block>::fromJson(json(text), params);
}

inline std::string jsonText(const boost::json::value& value) {
  return boost::json::serialize(value);
}

}  // namespace oxmira::timelinelib::block_tree::testing
