// Windows of node data copied into chunks, and resampling onto grids.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/grid.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {
namespace {

using PidNode = VxData<CorePidSample>;

CorePidSample pidSample(TickType t, double v) {
  CorePidSample s;
  s.timestamp = t;
  s.value = s.shift = s.error = v;
  return s;
}

// A source node with one chunk per list of (timestamp, value) pairs; `delta` is its learnt sample spacing.
PidNode source(const std::vector<std::vector<std::pair<TickType, double>>>& chunks, TickType delta = 0) {
  PidNode node(true);
  for (const auto& values : chunks) {
    VxDataChunk<CorePidSample> chunk;
    for (const auto& [t, v] : values) {
      chunk.data.push_back(pidSample(t, v));
    }
    chunk.time.timestampDelta = delta;
    // An empty list has no back() to read, so its chunk gets 0 as last timestamp.
    chunk.time.lastTimestamp = values.empty() ? 0 : values.back().first;
    node.pushBackChunk(chunk);
  }
  return node;
}

// `last` is included when the steps reach it: ramp(1000, 1090, 10) yields ten pairs, ramp(0, 300,
// 1) yields 301. Each value equals its own timestamp, so an expected mean of values can be read
// off as a mean of times. `step` must be above 0, or the loop would not end.
std::vector<std::pair<TickType, double>> ramp(TickType first, TickType last, TickType step) {
  std::vector<std::pair<TickType, double>> out;
  for (TickType t = first; t <= last; t += step) {
    out.emplace_back(t, static_cast<double>(t));
  }
  return out;
}

// Reads the last chunk only: once a call has started a new chunk, the samples of earlier chunks no
// longer show up here. The node must hold at least one chunk.
std::vector<TickType> timestamps(const PidNode& node) {
  std::vector<TickType> out;
  for (const auto& s : node.lastDataChunk().data) {
    out.push_back(s.timestamp);
  }
  return out;
}

// The defaults describe a single forward row with grid times 0, 100 and 200. Tests override fields
// by designated initializers, which have to follow the declaration order, so moving a field here
// can stop them from compiling.
struct Resample {
  TickType start = 0;
  TickType step = 100;
  size_t columns = 3;
  GridMode mode = GridMode::linear;
  GridOperation operation = GridOperation::replace;
  bool newChunk = false;
  size_t row = 0;
  size_t rows = 1;
  GridDirection direction = GridDirection::forward;
};

// Passes 77 as the trigger, which the grid tests look for in the chunk. The result is true when
// the call started a new chunk and false when it wrote into the existing one or had no grid to
// write. `from` is the base type so that a source of a foreign element type can be passed as well.
template <typename Node>
bool resample(Node& target, const VxNode& from, ChunkMetaData& meta, const Resample& r) {
  return target.makeDataChunkResampled(&from, meta, r.start, r.step, 77, r.columns, r.mode, r.operation,
                                       r.newChunk, r.row, r.rows, r.direction);
}

TEST(GridNames, ToStringNamesEveryValue) {
  EXPECT_EQ(toString(GridMode::off), "off");
  EXPECT_EQ(toString(GridMode::linear), "linear");
  EXPECT_EQ(toString(GridMode::lanczos), "lanczos");
  EXPECT_EQ(toString(GridMode::exact), "exact");
  // A value without a name of its own gets a fallback name instead of an exception: nearest here,
  // replace and forward for the other two enums below.
  EXPECT_EQ(toString(static_cast<GridMode>(9)), "nearest");
  EXPECT_EQ(toString(GridOperation::average), "average");
  EXPECT_EQ(toString(GridOperation::stdev), "stdev");
  EXPECT_EQ(toString(static_cast<GridOperation>(7)), "replace");
  EXPECT_EQ(toString(GridDirection::reverse), "reverse");
  EXPECT_EQ(toString(GridDirection::bidirectional), "bidirectional");
  EXPECT_EQ(toString(static_cast<GridDirection>(5)), "forward");
}

TEST(DataChunk, MakeDataChunkCopiesTheWindowWithOrWithoutNeighbours) {
  const PidNode from = source({{{90, 0}, {100, 0}, {150, 0}, {200, 0}, {210, 0}}});
  PidNode target(true);
  // The window is half open: the sample at its start, 100, is copied and the one at its end, 200,
  // is not.
  EXPECT_TRUE(target.makeDataChunk(&from, 100, 200, 5, false));
  EXPECT_EQ(timestamps(target), (std::vector<TickType>{100, 150}));
  EXPECT_EQ(target.lastDataChunk().time.trigger, 5u);
  // With neighbours, one more sample joins on each side: 90 before the window and 200 as the first
  // one not inside it. The sample at 210 stays out.
  EXPECT_TRUE(target.makeDataChunk(&from, 100, 200, 5, true));
  EXPECT_EQ(timestamps(target), (std::vector<TickType>{90, 100, 150, 200}));
  // A window that ends before the first sample still adds a chunk, empty but with its trigger set.
  // The neighbour flag does not pull in the sample at 90.
  EXPECT_TRUE(target.makeDataChunk(&from, 10, 20, 6, true));
  EXPECT_TRUE(target.lastDataChunk().empty());
  EXPECT_EQ(target.lastDataChunk().time.trigger, 6u);
  EXPECT_EQ(target.size(), 3u);
}

TEST(DataChunk, AppendToDataChunkContinuesOrStartsANewChunk) {
  const PidNode from = source({{{100, 0}, {150, 0}, {160, 0}, {170, 0}, {300, 0}}});
  PidNode target(true);
  // The end of 151 makes 150 the last sample copied, so the next window overlaps what the target
  // already holds.
  EXPECT_TRUE(target.makeDataChunk(&from, 100, 151, 0, false));
  // The window from 120 covers 150 again, but only samples later than the last one held are added,
  // so 150 appears once. False means that the last chunk was continued.
  EXPECT_FALSE(target.appendToDataChunk(&from, 120, 200, 0, false));
  EXPECT_EQ(timestamps(target), (std::vector<TickType>{100, 150, 160, 170}));
  // Everything inside the window is already there; the neighbour flag adds just 300, the first
  // sample past the end.
  EXPECT_FALSE(target.appendToDataChunk(&from, 120, 200, 0, true));
  EXPECT_EQ(timestamps(target), (std::vector<TickType>{100, 150, 160, 170, 300}));
  // The window starts at 301, after the last sample held (300), so a new chunk begins, even though
  // the source has no sample in this window.
  EXPECT_TRUE(target.appendToDataChunk(&from, 301, 400, 0, false));
  EXPECT_EQ(target.size(), 2u);
}

TEST(DataChunk, OperationsRefuseASourceOfAnotherType) {
  PidNode target(true);
  VxData<CoreDioSample> other(true);
  ChunkMetaData meta;
  // The casts give both entries one pointer type, without which the braced list could not be
  // deduced.
  for (const VxNode* from : {static_cast<const VxNode*>(&other), static_cast<const VxNode*>(nullptr)}) {
    EXPECT_THROW(target.makeDataChunk(from, 0, 1, 0, false), VXAPIException);
    EXPECT_THROW(target.appendToDataChunk(from, 0, 1, 0, false), VXAPIException);
    // This helper takes a reference, so the null entry cannot go through it; the source of another
    // type is used in both rounds.
    EXPECT_THROW(resample(target, *static_cast<const VxNode*>(&other), meta, {}), VXAPIException);
  }
  EXPECT_TRUE(target.empty());
}

// Source and target have the same type here, so nothing is thrown: without timestamps the calls
// just return false and leave target and meta as they were.
TEST(Grid, NodesWithoutTimestampsHaveNoGrid) {
  VxData<uint64_t> target(false);
  const VxData<uint64_t> from(false, uint64_t{3});
  ChunkMetaData meta;
  EXPECT_FALSE(target.makeDataChunk(&from, 0, 10, 0, true));
  EXPECT_FALSE(target.appendToDataChunk(&from, 0, 10, 0, true));
  EXPECT_FALSE(resample(target, from, meta, {}));
  EXPECT_TRUE(target.empty());
  EXPECT_TRUE(meta.sampleCounts.empty());
}

TEST(Grid, ANewGridStartsOnRequestOrWhenItsSizeChanges) {
  const PidNode from = source({{{0, 0}, {100, 1}, {200, 2}}});
  PidNode target(true);
  ChunkMetaData meta;
  // Two rows of the default three columns make the 6 elements expected below, and rowValues gets
  // one entry per row.
  EXPECT_TRUE(resample(target, from, meta, {.start = 50, .rows = 2}));
  EXPECT_EQ(target.lastDataChunk().data.size(), 6u);
  EXPECT_EQ(meta.rowValues.size(), 2u);
  EXPECT_EQ(target.lastDataChunk().time.trigger, 77u);
  // The size is still 2 x 3 and no new chunk is asked for, so row 1 goes into the grid that
  // already holds row 0.
  EXPECT_FALSE(resample(target, from, meta, {.start = 50, .row = 1, .rows = 2}));
  EXPECT_EQ(target.size(), 1u);
  EXPECT_TRUE(resample(target, from, meta, {.start = 50, .newChunk = true, .rows = 2}));
  // Two columns instead of three change the size from 6 to 4 elements, which starts a new chunk
  // without a request. The counts in meta are resized along with it, to 2 * 2 = 4.
  EXPECT_TRUE(resample(target, from, meta, {.start = 50, .columns = 2, .rows = 2}));
  EXPECT_EQ(target.size(), 3u);
  EXPECT_EQ(meta.sampleCounts.size(), 4u);
}

TEST(Grid, RowsOutsideTheGridAreRefusedBeforeAnyChange) {
  const PidNode from = source({{{0, 0}, {100, 1}}});
  PidNode target(true);
  ChunkMetaData meta;
  // Rows count from 0, so row 2 of 2 is the first one out of range. The check has to come before
  // the chunk is added, or a refused call would leave an empty grid behind.
  EXPECT_THROW(resample(target, from, meta, {.row = 2, .rows = 2}), VXAPIException);
  EXPECT_THROW(resample(target, from, meta, {.columns = 0}), VXAPIException);
  EXPECT_TRUE(target.empty());
  EXPECT_TRUE(meta.sampleCounts.empty());
}

// One fixture, every combination of mode, operation and direction: two sources (values v and v + 2 at 0, 100,
// 200, 300) are written in turn to the same row of a 2 x 3 grid at 50, 150, 250.
TEST(Grid, ModeOperationAndDirectionTable) {
  const PidNode first = source({{{0, 0}, {100, 1}, {200, 2}, {300, 3}}});
  const PidNode second = source({{{0, 2}, {100, 3}, {200, 4}, {300, 5}}});
  const GridMode modes[] = {GridMode::off, GridMode::nearest, GridMode::linear, GridMode::lanczos,
                            GridMode::exact};
  const GridOperation operations[] = {GridOperation::replace, GridOperation::average, GridOperation::stdev};
  const GridDirection directions[] = {GridDirection::forward, GridDirection::reverse,
                                      GridDirection::bidirectional};
  for (GridMode mode : modes) {
    for (GridOperation operation : operations) {
      for (GridDirection direction : directions) {
        for (size_t row : {0u, 1u}) {
          SCOPED_TRACE(toString(mode) + " " + toString(operation) + " " + toString(direction) + " row " +
                       std::to_string(row));
          PidNode target(true);
          ChunkMetaData meta;
          const Resample r{.start = 50,
                           .mode = mode,
                           .operation = operation,
                           .row = row,
                           .rows = 2,
                           .direction = direction};
          // Both calls share target and meta, so the second write meets the values and counts of
          // the first. That is what tells replace from average.
          resample(target, first, meta, r);
          resample(target, second, meta, r);
          const auto& grid = target.lastDataChunk().data;
          ASSERT_EQ(grid.size(), 6u);
          // Bidirectional turns around row 1 but not row 0.
          const bool reversed =
              direction == GridDirection::reverse || (direction == GridDirection::bidirectional && row == 1);
          for (size_t c = 0; c < 3; ++c) {
            // Each grid time lies halfway between two samples. Linear gives the midpoint, 0.5 in
            // column 0; the other modes are all expected to give the earlier sample's value.
            const double atFirst = static_cast<double>(c) + (mode == GridMode::linear ? 0.5 : 0.0);
            // The second source is 2 higher. Replace keeps its value, while average and stdev both
            // leave the mean of the two: linear in column 1 gives 1.5 and then 3.5, so 3.5 for
            // replace and 2.5 for the others.
            const double expected = atFirst + (operation == GridOperation::replace ? 2.0 : 1.0);
            // Rows lie one behind the other, and reversing mirrors the column within its row:
            // column 0 of reversed row 1 lands at 3 + 2 = 5. Its timestamp moves with it, so
            // element 5 then carries time 50.
            const size_t index = row * 3 + (reversed ? 2 - c : c);
            EXPECT_DOUBLE_EQ(grid[index].value, expected) << "column " << c;
            EXPECT_EQ(grid[index].timestamp, 50 + 100 * c);
            // Both writes count, even with replace, where the first value is gone.
            EXPECT_EQ(meta.sampleCounts[index], 2u);
          }
          // The row that was not written keeps NaN and a count of 0, which is how a reader can
          // tell it from a row of zeros.
          for (size_t c = 0; c < 3; ++c) {
            const size_t other = (1 - row) * 3 + c;
            EXPECT_TRUE(std::isnan(grid[other].value));
            EXPECT_EQ(meta.sampleCounts[other], 0u);
          }
          EXPECT_EQ(meta.maxSampleCount, 2u);
        }
      }
    }
  }
}

TEST(Grid, SamplesOnTheGridAreAssignedDirectly) {
  // The learnt spacing of 10 equals the grid step and the samples lie on the grid times. Ten
  // samples meet five columns, so those from 1050 on are left over.
  const PidNode from = source({ramp(1000, 1090, 10)}, 10);
  PidNode target(true);
  ChunkMetaData meta;
  resample(target, from, meta, {.start = 1000, .step = 10, .columns = 5});
  const auto& grid = target.lastDataChunk().data;
  for (size_t c = 0; c < 5; ++c) {
    EXPECT_EQ(grid[c].timestamp, 1000 + 10 * c);
    EXPECT_EQ(grid[c].value, 1000.0 + 10.0 * static_cast<double>(c));
  }
}

TEST(Grid, DirectAssignmentNeverWritesPastTheRow) {
  // Spacing and latest timestamp fit the grid, but the samples are denser than the grid: surplus samples are
  // dropped instead of running off the row (forward) or wrapping (reverse).
  PidNode from = source({ramp(1000, 1049, 1)}, 10);
  // The node claims a spacing of 10 while its samples are 1 apart, so fifty samples compete for
  // five places.
  from.setNodeLastTimestamp(1050);
  for (GridDirection direction : {GridDirection::forward, GridDirection::reverse}) {
    PidNode target(true);
    ChunkMetaData meta;
    resample(target, from, meta,
             {.start = 1000, .step = 10, .columns = 5, .row = 0, .rows = 2, .direction = direction});
    const auto& counts = meta.sampleCounts;
    // The first five counts belong to row 0 and the rest to row 1. Five writes in row 0 and none
    // in row 1 mean that no surplus sample was counted or spilled over.
    EXPECT_EQ(std::accumulate(counts.begin(), counts.begin() + 5, 0u), 5u);
    EXPECT_EQ(std::accumulate(counts.begin() + 5, counts.end(), 0u), 0u);
    for (size_t i = 5; i < 10; ++i) {
      EXPECT_TRUE(std::isnan(target.lastDataChunk().data[i].value));
    }
  }
}

TEST(Grid, AStepOfZeroIsRefusedBeforeAnyChange) {
  // A step of 0 has no grid times to place records at; on the fast path it would divide by zero.
  const PidNode from = source({{{10, 1}, {20, 2}}}, 0);
  PidNode target(true);
  ChunkMetaData meta;
  // Learnt spacing and step are both 0, so a mere comparison of the two would call them matching;
  // the step has to be refused before that.
  EXPECT_THROW(resample(target, from, meta, {.start = 15, .step = 0, .columns = 3}), VXAPIException);
  EXPECT_TRUE(target.empty());
  EXPECT_TRUE(meta.sampleCounts.empty());
}

TEST(Grid, GapsAreNotBridged) {
  struct Case {
    TickType secondGap;
    bool written;
  };
  // The samples before the last gap are 10 apart. A gap of 20, twice that, leaves the point at 25
  // unwritten with a count of 0, while 19 is still interpolated across.
  for (const Case c : {Case{20, false}, Case{19, true}}) {
    // Grid points 5 and 15 lie inside a 10-tick span; the point at 25 + k lies inside the second span.
    const PidNode from = source({{{0, 0}, {10, 1}, {20, 2}, {20 + c.secondGap, 3}}});
    PidNode target(true);
    ChunkMetaData meta;
    resample(target, from, meta, {.start = 5, .step = 10, .columns = 3, .mode = GridMode::linear});
    EXPECT_EQ(meta.sampleCounts[0], 1u);
    EXPECT_EQ(meta.sampleCounts[1], 1u);
    EXPECT_EQ(meta.sampleCounts[2], c.written ? 1u : 0u) << c.secondGap;
  }
}

TEST(Grid, DenseDataGiveTheWindowMean) {
  const PidNode from = source({ramp(0, 300, 1)});
  PidNode target(true);
  ChunkMetaData meta;
  // Interpolating would give exactly 100 and 110, since values equal timestamps. The expected
  // 100.5 and 109.5 can therefore only come from averaging; the element still carries the grid
  // time, not the mean time.
  resample(target, from, meta, {.start = 100, .step = 10, .columns = 2});
  const auto& grid = target.lastDataChunk().data;
  EXPECT_DOUBLE_EQ(grid[0].value, 100.5);  // mean of 97 ... 104
  EXPECT_EQ(grid[0].timestamp, 100u);
  EXPECT_DOUBLE_EQ(grid[1].value, 109.5);  // mean of 105 ... 114
}

TEST(Grid, SamplesFromTwoChunksBracketAPoint) {
  const PidNode from = source({{{0, 0}, {10, 1}}, {{100, 10}, {110, 11}}});
  PidNode target(true);
  ChunkMetaData meta;
  // The neighbours of 50 are the last sample of one chunk and the first of the next: 1 + (50 - 10)
  // / (100 - 10) * 9 = 5. With a step of 1000 the 90 ticks between them are bridged, although the
  // samples within each chunk are 10 apart.
  resample(target, from, meta, {.start = 50, .step = 1000, .columns = 1});
  EXPECT_DOUBLE_EQ(target.lastDataChunk().data[0].value, 5.0);  // between (10, 1) and (100, 10)
}

TEST(Grid, ElementTypesWithoutArithmeticCopyTheEarlierNeighbour) {
  VxData<CoreDioSample> from(true);
  from.resize(1);
  for (auto [t, dio] : {std::pair<TickType, uint32_t>{0, 1}, {100, 2}, {200, 3}}) {
    CoreDioSample s;
    s.timestamp = t;
    s.dio = dio;
    from.pushBackChunk(s);
  }
  for (GridOperation operation : {GridOperation::replace, GridOperation::average}) {
    VxData<CoreDioSample> target(true);
    ChunkMetaData meta;
    // The grid times are 60 and 160. Time 60 is nearer to 100 than to 0, yet the element at 0 is
    // expected, so it is the earlier neighbour that counts and not the nearer one.
    resample(target, from, meta, {.start = 60, .columns = 2, .operation = operation});
    const auto& grid = target.lastDataChunk().data;
    if (operation == GridOperation::replace) {
      EXPECT_EQ(grid[0].dio, 1u);
      EXPECT_EQ(grid[0].timestamp, 0u);  // the neighbour keeps its own timestamp
      EXPECT_EQ(grid[1].dio, 2u);
    } else {
      EXPECT_EQ(grid[0].dio, 0u);  // averaging leaves the default element
      EXPECT_EQ(grid[0].timestamp, 0u);
    }
    // The count rises to 1 for averaging too, where the element kept its default, so a count above
    // 0 does not prove that a source value was stored.
    EXPECT_EQ(meta.sampleCounts, (std::vector<uint32_t>{1, 1}));
  }
}

TEST(Grid, DoublesInterpolateLinearlyOrTakeTheNearerNeighbour) {
  VxData<CoreDouble> from(true);
  from.resize(1);
  for (TickType t : {0u, 100u, 200u}) {
    from.pushBackChunk(CoreDouble(t, static_cast<double>(t) / 100.0));
  }
  struct Case {
    GridMode mode;
    double at50;
    double at150;
  };
  // Both grid times are exactly halfway between two samples, so nearest is tested on a tie, which
  // goes to the earlier sample: 0.0 at 50 and 1.0 at 150.
  for (const Case c : {Case{GridMode::linear, 0.5, 1.5}, Case{GridMode::nearest, 0.0, 1.0}}) {
    VxData<CoreDouble> target(true);
    ChunkMetaData meta;
    resample(target, from, meta, {.start = 50, .step = 100, .columns = 2, .mode = c.mode});
    EXPECT_DOUBLE_EQ(target.lastDataChunk().data[0].value, c.at50);
    EXPECT_DOUBLE_EQ(target.lastDataChunk().data[1].value, c.at150);
  }
}

}  // namespace
}  // namespace oxmira
