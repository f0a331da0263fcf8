// One table over how every wave and sample node places its elements on grid points: whole elements (copies of
// the earlier neighbour with their own timestamp, or the default element stamped with the grid time) for
// every type without arithmetic, interpolated and averaged values for impedance samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira {
namespace {

// Each probe builds an element at a timestamp carrying the marker value ts + 1, reads the marker back
// (nothing for an element without content) and reads the element timestamp.
template <typename T>
struct Probe;

template <>
struct Probe<CoreImpedanceSample> {
  static constexpr bool kArithmetic = true;
  static CoreImpedanceSample make(uint64_t ts) {
    CoreImpedanceSample s;
    s.timestamp = ts;
    s.realz = static_cast<double>(ts + 1);
    s.flags = 7;
    return s;
  }
  static std::optional<double> marker(const CoreImpedanceSample& s) {
    return std::isnan(s.realz) ? std::nullopt : std::optional<double>(s.realz);
  }
  static uint64_t timestamp(const CoreImpedanceSample& s) { return s.timestamp; }
};

template <>
struct Probe<CoreCounterSample> {
  static constexpr bool kArithmetic = false;
  static CoreCounterSample make(uint64_t ts) {
    CoreCounterSample s;
    s.timestamp = ts;
    s.counter = static_cast<int32_t>(ts + 1);
    s.trigger = 9;
    return s;
  }
  static std::optional<double> marker(const CoreCounterSample& s) {
    if (s.counter == 0) {
      EXPECT_EQ(s.trigger, 0u);
      return std::nullopt;
    }
    return s.counter;
  }
  static uint64_t timestamp(const CoreCounterSample& s) { return s.timestamp; }
};

template <>
struct Probe<CoreTriggerSample> {
  static constexpr bool kArithmetic = false;
  static CoreTriggerSample make(uint64_t ts) {
    CoreTriggerSample s;
    s.timestamp = ts;
    s.sampletick = ts * 3;
    s.trigger = static_cast<uint32_t>(ts + 1);
    return s;
  }
  static std::optional<double> marker(const CoreTriggerSample& s) {
    if (s.trigger == 0) {
      EXPECT_EQ(s.sampletick, 0u);
      return std::nullopt;
    }
    EXPECT_EQ(s.sampletick, (s.trigger - 1) * 3u);  // carried along whole
    return s.trigger;
  }
  static uint64_t timestamp(const CoreTriggerSample& s) { return s.timestamp; }
};

template <>
struct Probe<CoreAsyncReply> {
  static constexpr bool kArithmetic = false;
  static CoreAsyncReply make(uint64_t ts) {
    CoreAsyncReply r;
    r.timestamp = ts;
    r.sampleTimestamp = ts + 5;
    r.tag = static_cast<uint32_t>(ts + 1);
    return r;
  }
  static std::optional<double> marker(const CoreAsyncReply& r) {
    if (r.tag == 0) {
      EXPECT_EQ(r.sampleTimestamp, 0u);
      return std::nullopt;
    }
    EXPECT_EQ(r.sampleTimestamp, r.tag + 4u);
    return r.tag;
  }
  static uint64_t timestamp(const CoreAsyncReply& r) { return r.timestamp; }
};

template <>
struct Probe<CoreVectorData> {
  static constexpr bool kArithmetic = false;
  static CoreVectorData make(uint64_t ts) {
    CoreVectorData v(std::vector<uint64_t>{ts + 1});
    v.timestamp = ts;
    return v;
  }
  static std::optional<double> marker(const CoreVectorData& v) {
    if (v.vectorData().empty()) {
      EXPECT_EQ(v.elementType, VX_VECTOR_ELEMENT_TYPE_UINT8);
      return std::nullopt;
    }
    uint64_t value = 0;
    std::memcpy(&value, v.vectorData().data(), sizeof value);
    return static_cast<double>(value);
  }
  static uint64_t timestamp(const CoreVectorData& v) { return v.timestamp; }
};

template <>
struct Probe<CoreSweeperWave> {
  static constexpr bool kArithmetic = false;
  static CoreSweeperWave make(uint64_t ts) {
    CoreSweeperWave w(CoreSweeperWave::Double, 1, 0, 0, 0);
    w.assign("value", static_cast<double>(ts + 1), 0);
    w.updateTimestamp(ts);
    return w;
  }
  static std::optional<double> marker(const CoreSweeperWave& w) {
    if (w.doubleSignals().empty()) {
      EXPECT_TRUE(w.uint64Signals().empty());
      EXPECT_EQ(w.size(), 0u);
      return std::nullopt;
    }
    EXPECT_EQ(w.size(), 1u);
    return w.doubleSignals().at("value").at(0);
  }
  static uint64_t timestamp(const CoreSweeperWave& w) { return w.timestamp(); }
};

template <>
struct Probe<CoreSpectrumWave> {
  static constexpr bool kArithmetic = false;
  static CoreSpectrumWave make(uint64_t ts) {
    CoreSpectrumWave w(CoreSpectrumWave::Demod, 1);
    w.doubleSignal("x").at(0) = static_cast<double>(ts + 1);
    w.updateTimestamp(ts);
    return w;
  }
  static std::optional<double> marker(const CoreSpectrumWave& w) {
    if (w.doubleSignals().empty()) {
      EXPECT_EQ(w.settings().sampleformat, 0u);
      return std::nullopt;
    }
    return w.doubleSignals().at("x").at(0);
  }
  static uint64_t timestamp(const CoreSpectrumWave& w) { return w.timestamp(); }
};

template <>
struct Probe<CoreAdvisorWave> {
  static constexpr bool kArithmetic = false;
  static CoreAdvisorWave make(uint64_t ts) {
    CoreAdvisorWave w(1, 0, {static_cast<double>(ts + 1)}, {0.0}, {0.0});
    w.updateTimeStamp(ts);
    return w;
  }
  static std::optional<double> marker(const CoreAdvisorWave& w) {
    // The default wave keeps its three signals, empty.
    EXPECT_EQ(w.doubleSignals().size(), 3u);
    const auto& grid = w.doubleSignals().at("grid");
    return grid.empty() ? std::nullopt : std::optional<double>(grid[0]);
  }
  static uint64_t timestamp(const CoreAdvisorWave& w) { return w.timestamp(); }
};

// What a grid point holds afterwards: no content (a default element) or the marker, and the timestamp.
struct Cell {
  std::optional<double> marker;
  uint64_t timestamp;
};

constexpr Cell copyOf(uint64_t ts) {
  return {static_cast<double>(ts + 1), ts};
}
constexpr Cell stamped(uint64_t ts) {
  return {std::nullopt, ts};
}
constexpr Cell untouched() {
  return {std::nullopt, 0};
}

struct Scenario {
  const char* name;
  std::vector<uint64_t> source;  // element timestamps of the source's one chunk
  uint64_t sourceSpacing;        // the source chunk's learned timestamp delta (0: unknown)
  uint64_t start;
  uint64_t step;
  size_t columns;
  GridMode mode;
  GridOperation operation;
  std::vector<Cell> whole;       // every type without arithmetic
  std::vector<Cell> arithmetic;  // impedance samples (marker = realz)
  std::vector<uint32_t> counts;
};

std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> result;
  for (uint64_t t = first; t <= last; ++t) {
    result.push_back(t);
  }
  return result;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table{
      // Sparse source: each point lies between two source elements, the earlier one is taken whole.
      {"sparse, replace, nearest",
       {0, 100, 200},
       0,
       50,
       100,
       2,
       GridMode::nearest,
       GridOperation::replace,
       {copyOf(0), copyOf(100)},
       {{1, 50}, {101, 150}},
       {1, 1}},
      {"sparse, replace, linear",
       {0, 100, 200},
       0,
       50,
       100,
       2,
       GridMode::linear,
       GridOperation::replace,
       {copyOf(0), copyOf(100)},
       {{51, 50}, {151, 150}},
       {1, 1}},
      {"sparse, replace, exact",
       {0, 100, 200},
       0,
       50,
       100,
       2,
       GridMode::exact,
       GridOperation::replace,
       {copyOf(0), copyOf(100)},
       {{1, 50}, {101, 150}},
       {1, 1}},
      // Averaging into a new grid: whole elements are never written, the counts still rise.
      {"sparse, average",
       {0, 100, 200},
       0,
       50,
       100,
       2,
       GridMode::linear,
       GridOperation::average,
       {untouched(), untouched()},
       {{51, 50}, {151, 150}},
       {1, 1}},
      {"sparse, stdev",
       {0, 100, 200},
       0,
       50,
       100,
       2,
       GridMode::nearest,
       GridOperation::stdev,
       {untouched(), untouched()},
       {{1, 50}, {101, 150}},
       {1, 1}},
      // Dense source: the window around the point is averaged (97 ... 104 for the point 100).
      {"dense, replace",
       range(90, 110),
       0,
       100,
       10,
       1,
       GridMode::linear,
       GridOperation::replace,
       {stamped(100)},
       {{101.5, 100}},
       {1}},
      {"dense, average",
       range(90, 110),
       0,
       100,
       10,
       1,
       GridMode::nearest,
       GridOperation::average,
       {untouched()},
       {{101.5, 100}},
       {1}},
      // A point before the first source element is skipped.
      {"before the source",
       {100, 200},
       0,
       50,
       100,
       2,
       GridMode::nearest,
       GridOperation::replace,
       {untouched(), copyOf(100)},
       {untouched(), {101, 150}},
       {0, 1}},
      // Source on the grid spacing: direct assignment keeps each element's own timestamp.
      {"on the grid, replace",
       {1000, 1013, 1030},
       10,
       1000,
       10,
       5,
       GridMode::linear,
       GridOperation::replace,
       {copyOf(1000), untouched(), copyOf(1013), copyOf(1030), untouched()},
       {copyOf(1000), untouched(), copyOf(1013), copyOf(1030), untouched()},
       {1, 0, 1, 1, 0}},
      {"on the grid, average",
       {1000, 1013, 1030},
       10,
       1000,
       10,
       5,
       GridMode::linear,
       GridOperation::average,
       {untouched(), untouched(), untouched(), untouched(), untouched()},
       {copyOf(1000), untouched(), copyOf(1013), copyOf(1030), untouched()},
       {1, 0, 1, 1, 0}},
  };
  return table;
}

template <typename T>
class GridRules : public ::testing::Test {};

using ElementTypes =
    ::testing::Types<CoreImpedanceSample, CoreCounterSample, CoreTriggerSample, CoreAsyncReply,
                     CoreVectorData, CoreSweeperWave, CoreSpectrumWave, CoreAdvisorWave>;
TYPED_TEST_SUITE(GridRules, ElementTypes);

TYPED_TEST(GridRules, PlacesElementsAsTheTypeAllows) {
  using P = Probe<TypeParam>;
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    VxData<TypeParam> source(true);
    source.resize(1);
    std::vector<TypeParam> elements;
    for (uint64_t ts : s.source) {
      elements.push_back(P::make(ts));
    }
    source.appendNodeData(elements);
    source.lastDataChunk().time.timestampDelta = s.sourceSpacing;

    VxData<TypeParam> grid(true);
    ChunkMetaData meta;
    EXPECT_TRUE(grid.makeDataChunkResampled(&source, meta, s.start, s.step, 77, s.columns, s.mode,
                                            s.operation, true, 0, 1, GridDirection::forward));
    const auto& cells = grid.lastDataChunk().data;
    ASSERT_EQ(cells.size(), s.columns);
    EXPECT_EQ(grid.lastDataChunk().time.trigger, 77u);
    EXPECT_EQ(meta.sampleCounts, s.counts);
    const auto& expected = P::kArithmetic ? s.arithmetic : s.whole;
    for (size_t c = 0; c < s.columns; ++c) {
      SCOPED_TRACE("column " + std::to_string(c));
      const auto marker = P::marker(cells[c]);
      EXPECT_EQ(marker.has_value(), expected[c].marker.has_value());
      if (marker && expected[c].marker) {
        EXPECT_DOUBLE_EQ(*marker, *expected[c].marker);
      }
      EXPECT_EQ(P::timestamp(cells[c]), expected[c].timestamp);
    }
  }
}

TYPED_TEST(GridRules, ReadingsOfTheNodeAreNeutral) {
  using P = Probe<TypeParam>;
  VxData<TypeParam> node(true, P::make(5));
  EXPECT_FALSE(node.hasNans());
  EXPECT_TRUE(std::isnan(node.toDouble()));
  uint64_t ts = 1234;
  EXPECT_TRUE(node.alignFront(ts));
  EXPECT_EQ(ts, 1234u);
  // The stored last value stays the default; last() finds the element in the chunk.
  EXPECT_FALSE(P::marker(node.lastValue()).has_value());
  EXPECT_EQ(P::marker(node.last()), 6.0);
  node.updateTimestamp(99);
  EXPECT_EQ(P::timestamp(node.lastDataChunk().data.back()), 99u);
  EXPECT_EQ(node.lastDataChunk().time.lastTimestamp, 99u);
  EXPECT_EQ(node.lastChunkHeader()->changedTimestamp, 99u);
}

}  // namespace
}  // namespace oxmira
