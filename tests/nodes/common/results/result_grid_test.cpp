// Building and resampling chunks of whole records: time windows, continued chunks and grids.

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/result_containers.h"
#include "result_records.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using testing::contentOf;
using testing::kIsVector;
using testing::nodeWith;
using testing::recordAt;
using testing::timestampsOf;

// Cuts and resamples the chunks of a source node into a target node and checks which whole records
// arrive. makeDataChunk and appendToDataChunk take the records of a time window, while
// makeDataChunkResampled fills the cells of one grid row and reports the writes per cell through
// ChunkMetaData. Their return value tells whether a new chunk was started or the newest one was
// continued. Record content names its timestamp, so a placed record can be told from a default one
// even where the timestamps agree. The closing test covers the merging of chunk headers by itself.
template <typename T>
class ResultGrid : public ::testing::Test {};
TYPED_TEST_SUITE(ResultGrid, testing::ResultTypes);

// A source whose chunks hold records at the given timestamps; the newest chunk's time record carries the
// spacing and latest timestamp that choose between the direct and the general path.
template <typename T>
std::shared_ptr<VxData<T>> sourceWith(const std::vector<std::vector<TickType>>& chunks, TickType delta = 0) {
  auto node = std::make_shared<VxData<T>>(true);
  for (const auto& records : chunks) {
    node->growBy(1);
    for (TickType t : records) {
      node->pushBackChunk(recordAt<T>(t));
    }
    // Some cases contain an empty chunk, and calling back() on an empty vector is undefined.
    if (!records.empty()) {
      node->lastDataChunk().time.lastTimestamp = records.back();
    }
  }
  // The spacing goes to the newest chunk alone, after all chunks exist. The chunk list must have
  // at least one entry, or there is no newest chunk to write to.
  node->lastDataChunk().time.timestampDelta = delta;
  return node;
}

TYPED_TEST(ResultGrid, MakeDataChunkCutsATimeWindow) {
  using T = TypeParam;
  // The empty chunk in the middle makes the window run across a chunk without records before it
  // reaches 60.
  auto source = sourceWith<T>({{10, 20, 30, 40, 50}, {}, {60}});
  struct Case {
    TickType start, end;
    bool widen;
    std::vector<TickType> expected;
  };
  // The start is inclusive and the end exclusive, so 20 to 40 yields 20 and 30. Widening adds one
  // neighbour on each side where the chunk has one, here 10 and 40. In the window from 45 to 70,
  // the first chunk contributes 50 plus its neighbour 40, and the last chunk contributes 60.
  const Case cases[] = {
      {20, 40, false, {20, 30}},    {20, 40, true, {10, 20, 30, 40}},
      {10, 30, true, {10, 20, 30}},  // no record before the first
      {45, 70, true, {40, 50, 60}},  // widening inside each chunk
      {100, 200, true, {}},          // a window after every record widens nothing
  };
  for (const Case& c : cases) {
    VxData<T> target(true);
    EXPECT_TRUE(target.makeDataChunk(source.get(), c.start, c.end, 99, c.widen));
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(timestampsOf(target.lastDataChunk().data), c.expected) << c.start << " " << c.widen;
    EXPECT_EQ(target.lastDataChunk().time.trigger, 99u);
  }
  VxData<T> fromEmpty(true);
  // The temporary shared pointer lives until the end of the full expression, so the raw pointer
  // stays valid during the call. A source without chunks still produces a new, empty chunk that
  // carries the trigger.
  EXPECT_TRUE(fromEmpty.makeDataChunk(std::make_shared<VxData<T>>(true).get(), 0, 10, 5, true));
  EXPECT_TRUE(fromEmpty.lastDataChunk().empty());
  EXPECT_EQ(fromEmpty.lastDataChunk().time.trigger, 5u);
}

TYPED_TEST(ResultGrid, AppendToDataChunkContinuesAfterTheNewestRecord) {
  using T = TypeParam;
  auto source = sourceWith<T>({{20, 30, 40, 50, 60}});
  auto target = nodeWith<T>({10, 30});
  // The window covers 30, 40 and 50, but the target already ends at 30, so just 40 and 50 are
  // added. False means that the existing chunk was continued.
  EXPECT_FALSE(target->appendToDataChunk(source.get(), 25, 60, 0, false));
  EXPECT_EQ(timestampsOf(target->lastDataChunk().data), (std::vector<TickType>{10, 30, 40, 50}));
  // Repeating the same call adds nothing, because no record in the window is newer than 50.
  EXPECT_FALSE(target->appendToDataChunk(source.get(), 25, 60, 0, false));
  EXPECT_EQ(target->lastDataChunk().data.size(), 4u);

  // The window starts at 55, after the target's newest record at 50. That leaves a gap, so a
  // second chunk is started instead of continuing the first.
  EXPECT_TRUE(target->appendToDataChunk(source.get(), 55, 70, 3, false));
  EXPECT_EQ(target->size(), 2u);
  EXPECT_EQ(timestampsOf(target->lastDataChunk().data), (std::vector<TickType>{60}));

  VxData<T> empty(true);
  // With no chunk to continue, one is created. There is no newest record to skip past either, so
  // the record at the window's start is included.
  EXPECT_TRUE(empty.appendToDataChunk(source.get(), 30, 50, 0, false));
  EXPECT_EQ(timestampsOf(empty.lastDataChunk().data), (std::vector<TickType>{30, 40}));
  if constexpr (kIsVector<T>) {
    // The target's first record is the source's second one, the record at 30, and both refer to
    // the same sample storage.
    EXPECT_EQ(empty.lastDataChunk().data[0].vectorDataPtr(), source->lastDataChunk().data[1].vectorDataPtr());
  }
}

// One scenario of the resampling table. The three cell vectors run row after row and each have
// rows times columns entries, so cell (r, c) is at index r * columns + c.
struct GridCase {
  const char* name;
  std::vector<std::vector<TickType>> source;
  // On the direct path records are placed by position and not by time: with a step of 10, the
  // records 1000, 1005, 1010 fill two columns with 1000 and 1005. The third record has no column
  // left and must not spill into the next row.
  TickType delta;  // the source's spacing; equal to the step selects the direct path
  TickType start, step;
  // One call writes a single row; the cells of the other rows keep default records and a count of
  // 0.
  size_t columns, row, rows;
  // In the table, 0 fills a row left to right, 1 fills it right to left, and 2 reverses the odd
  // rows. With two rows of three columns, reversed row 1 puts 200, 100, 0 into cells 3 to 5.
  GridDirection direction;
  // Per cell of the whole grid: the timestamp of the record placed there (0 for an untouched default record)
  // and the number of writes.
  std::vector<TickType> cellTimestamps;
  // Counts settle what a timestamp of 0 means, since a record at 0 is also used as input: a count
  // of 1 marks a real placement and 0 an untouched cell.
  std::vector<uint32_t> counts;
  std::vector<double> contents;  // -1: a default record (empty content)
};

// The table is built on the first call and lives until the program ends, so the typed tests can
// share it by reference.
const std::vector<GridCase>& gridCases() {
  // In the hole case the points 200 to 500 stay unwritten, as does 700, which has no record after
  // it. The sparse case does fill 100 and 200 from the record at 0, with the next record at 250.
  // Where many records precede a point, the cell is counted and stamped with the grid time but
  // stays empty, so its expected content is -1 despite a count of 1; with three records before the
  // point, the one at 90 is copied whole.
  static const std::vector<GridCase> cases = {
      {"sparse: copies of the record before each point",
       {{0, 250}},
       0,
       0,
       100,
       3,
       0,
       1,
       GridDirection{0},
       {0, 0, 0},
       {1, 1, 1},
       {0, 0, 0}},
      {"holes are not bridged, nothing after the last record",
       {{0, 100, 200, 600, 700}},
       0,
       0,
       100,
       8,
       0,
       1,
       GridDirection{0},
       {0, 100, 0, 0, 0, 0, 600, 0},
       {1, 1, 0, 0, 0, 0, 1, 0},
       {0, 100, -1, -1, -1, -1, 600, -1}},
      {"the record just before the window counts",
       {{500, 1200}},
       0,
       1000,
       100,
       1,
       0,
       1,
       GridDirection{0},
       {500},
       {1},
       {500}},
      {"fourth and later records: an empty record at the grid time",
       {{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160}},
       0,
       100,
       100,
       1,
       0,
       1,
       GridDirection{0},
       {100},
       {1},
       {-1}},
      {"three records before the point: no averaging",
       {{70, 80, 90, 200}},
       0,
       100,
       100,
       1,
       0,
       1,
       GridDirection{0},
       {90},
       {1},
       {90}},
      {"continuing across chunks",
       {{0, 100, 200}, {300, 400, 500}},
       0,
       0,
       100,
       5,
       0,
       1,
       GridDirection{0},
       {0, 100, 200, 300, 400},
       {1, 1, 1, 1, 1},
       {0, 100, 200, 300, 400}},
      {"after record found in the next chunk",
       {{0, 100}, {}, {200}},
       0,
       0,
       100,
       2,
       0,
       1,
       GridDirection{0},
       {0, 100},
       {1, 1},
       {0, 100}},
      {"reverse",
       {{0, 100, 200, 300}},
       0,
       0,
       100,
       3,
       0,
       1,
       GridDirection{1},
       {200, 100, 0},
       {1, 1, 1},
       {200, 100, 0}},
      {"bidirectional, odd row reversed",
       {{0, 100, 200, 300}},
       0,
       0,
       100,
       3,
       1,
       2,
       GridDirection{2},
       {0, 0, 0, 200, 100, 0},
       {0, 0, 0, 1, 1, 1},
       {-1, -1, -1, 200, 100, 0}},
      {"bidirectional, even row forward",
       {{0, 100, 200, 300}},
       0,
       0,
       100,
       3,
       0,
       2,
       GridDirection{2},
       {0, 100, 200, 0, 0, 0},
       {1, 1, 1, 0, 0, 0},
       {0, 100, 200, -1, -1, -1}},
      {"direct path",
       {{1000, 1010, 1020, 1030, 1040, 1050}},
       10,
       1000,
       10,
       5,
       0,
       1,
       GridDirection{0},
       {1000, 1010, 1020, 1030, 1040},
       {1, 1, 1, 1, 1},
       {1000, 1010, 1020, 1030, 1040}},
      {"direct path never writes past the row",
       {{1000, 1005, 1010}},
       10,
       1000,
       10,
       2,
       0,
       2,
       GridDirection{0},
       {1000, 1005, 0, 0},
       {1, 1, 0, 0},
       {1000, 1005, -1, -1}},
      {"direct path, reverse row stays in its row",
       {{1000, 1005, 1010}},
       10,
       1000,
       10,
       2,
       1,
       2,
       GridDirection{1},
       {0, 0, 1005, 1000},
       {0, 0, 1, 1},
       {-1, -1, 1005, 1000}},
  };
  return cases;
}

TYPED_TEST(ResultGrid, ResamplingPlacesWholeRecords) {
  using T = TypeParam;
  for (const GridCase& c : gridCases()) {
    auto source = sourceWith<T>(c.source, c.delta);
    // Each case needs its own grid and metadata. A grid left over with a matching shape could be
    // continued, and its counts would add up.
    VxData<T> grid(true);
    ChunkMetaData meta;
    EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, c.start, c.step, 7, c.columns, GridMode{2},
                                            GridOperation{0}, false, c.row, c.rows, c.direction))
        << c.name;
    const auto& cells = grid.lastDataChunk().data;
    // This check has to be fatal and come first, as the comparisons below assume one cell for each
    // row and column.
    ASSERT_EQ(cells.size(), c.rows * c.columns) << c.name;
    std::vector<double> contents;
    for (const T& cell : cells) {
      contents.push_back(contentOf(cell));
    }
    EXPECT_EQ(timestampsOf(cells), c.cellTimestamps) << c.name;
    EXPECT_EQ(meta.sampleCounts, c.counts) << c.name;
    EXPECT_EQ(contents, c.contents) << c.name;
    EXPECT_EQ(meta.maxSampleCount, *std::max_element(c.counts.begin(), c.counts.end())) << c.name;
    // There is one row value per grid row, including rows this call did not write.
    EXPECT_EQ(meta.rowValues.size(), c.rows) << c.name;
    EXPECT_EQ(grid.lastDataChunk().time.trigger, 7u) << c.name;
  }
}

TYPED_TEST(ResultGrid, AveragingOperationsCountButKeepDefaultRecords) {
  using T = TypeParam;
  auto source = sourceWith<T>({{0, 100, 200, 300}});
  VxData<T> grid(true);
  ChunkMetaData meta;
  // The grid and the metadata carry over into the second round, yet the counts stay at 1. The flag
  // before the row index is true here; the next test passes false and sees the counts accumulate.
  for (GridOperation operation : {GridOperation{1}, GridOperation{2}}) {
    grid.makeDataChunkResampled(source.get(), meta, 0, 100, 0, 3, GridMode{1}, operation, true, 0, 1,
                                GridDirection{0});
    EXPECT_EQ(timestampsOf(grid.lastDataChunk().data), (std::vector<TickType>{0, 0, 0}));
    // The source has a record at exactly 100, so the default content shows that these operations
    // count the cell without placing a record in it.
    EXPECT_EQ(contentOf(grid.lastDataChunk().data[1]), -1);
    EXPECT_EQ(meta.sampleCounts, (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(meta.maxSampleCount, 1u);
  }
}

TYPED_TEST(ResultGrid, AGridIsContinuedOnlyWithAMatchingShape) {
  using T = TypeParam;
  auto source = sourceWith<T>({{0, 100, 200}});
  VxData<T> grid(true);
  ChunkMetaData meta;
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 0, 100, 0, 2, GridMode{0}, GridOperation{0},
                                          false, 0, 2, GridDirection{0}));
  // The shape is again two rows of two columns, so the call continues the chunk and returns false.
  // Row 0 is written a second time, which raises its counts from 1 to 2.
  EXPECT_FALSE(grid.makeDataChunkResampled(source.get(), meta, 0, 100, 0, 2, GridMode{0}, GridOperation{0},
                                           false, 0, 2, GridDirection{0}));
  EXPECT_EQ(grid.size(), 1u);
  EXPECT_EQ(meta.sampleCounts, (std::vector<uint32_t>{2, 2, 0, 0}));
  // Three columns no longer match the existing two, so a second chunk is started and the counts
  // begin again with six cells.
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 0, 100, 0, 3, GridMode{0}, GridOperation{0},
                                          false, 0, 2, GridDirection{0}));
  EXPECT_EQ(grid.size(), 2u);
  // No record follows the last one, so the third point stays unwritten.
  EXPECT_EQ(meta.sampleCounts, (std::vector<uint32_t>{1, 1, 0, 0, 0, 0}));
}

using testing::messageOf;

TYPED_TEST(ResultGrid, GridOperationsCheckTheirPreconditionsBeforeAnyChange) {
  using T = TypeParam;
  auto source = sourceWith<T>({{0, 100}});
  VxData<CoreDouble> otherType(true);
  // The other node gets a chunk so that its type, and not a lack of data, is what gets refused.
  otherType.resize(1);
  const std::string differentTypes = "Nodes of different types cannot be transferred.";
  VxData<T> target(true);
  ChunkMetaData meta;
  EXPECT_EQ(messageOf([&] { target.makeDataChunk(&otherType, 0, 10, 0, false); }), differentTypes);
  // A null source takes the same route as a node of another type and gives the same message.
  EXPECT_EQ(messageOf([&] { target.appendToDataChunk(nullptr, 0, 10, 0, false); }), differentTypes);
  EXPECT_EQ(messageOf([&] {
              target.makeDataChunkResampled(&otherType, meta, 0, 10, 0, 2, GridMode{0}, GridOperation{0},
                                            true, 0, 1, GridDirection{0});
            }),
            differentTypes);
  // Row indices start at 0, so row 1 of a one-row grid is the first one out of range.
  EXPECT_THROW(target.makeDataChunkResampled(source.get(), meta, 0, 10, 0, 2, GridMode{0}, GridOperation{0},
                                             true, 1, 1, GridDirection{0}),
               VXAPIException);
  // Both the node and the metadata must still be empty, which shows that the checks run before a
  // chunk is created or the counts are sized.
  EXPECT_TRUE(target.empty());
  EXPECT_TRUE(meta.sampleCounts.empty());

  // A grid step of 0 is refused before the grid is touched.
  EXPECT_THROW(target.makeDataChunkResampled(source.get(), meta, 0, 0, 0, 2, GridMode{0}, GridOperation{0},
                                             true, 0, 2, GridDirection{1}),
               VXAPIException);
  EXPECT_TRUE(target.empty());
  EXPECT_TRUE(meta.sampleCounts.empty());
}

TYPED_TEST(ResultGrid, ResamplingFromASourceWithoutChunksKeepsTheStartedGrid) {
  using T = TypeParam;
  VxData<T> source(true);
  VxData<T> grid(true);
  ChunkMetaData meta;
  // Unlike the argument checks, this failure comes after the grid has been set up. A caller that
  // catches the exception finds a new chunk with two default cells and two counts in place.
  EXPECT_THROW(grid.makeDataChunkResampled(&source, meta, 0, 10, 4, 2, GridMode{0}, GridOperation{0}, true, 0,
                                           1, GridDirection{0}),
               VXAPIException);
  ASSERT_EQ(grid.size(), 1u);
  EXPECT_EQ(grid.lastDataChunk().data.size(), 2u);
  EXPECT_EQ(meta.sampleCounts.size(), 2u);
}

TEST(ResultChunkHeader, SetNonEditedHeaderFieldsKeepsEditedNameAndColor) {
  struct Case {
    uint32_t oldStatus;
    std::string name;
    uint32_t color;
    uint32_t status;
  };
  // The old status decides which fields survive: the bit of value 4 keeps the name and the bit of
  // value 2 keeps the color. Status 6 keeps both, 0 keeps neither. These bits are combined with
  // the new status, so 6 and 1 give 7.
  const Case cases[] = {{6, "old", 7, 6 | 1}, {2, "new", 7, 2 | 1}, {4, "old", 9, 4 | 1}, {0, "new", 9, 1}};
  for (const Case& c : cases) {
    VxDataChunk<CoreSignalGrid> chunk;
    chunk.header->status = c.oldStatus;
    chunk.header->name = "old";
    chunk.header->color = 7;
    auto header = std::make_shared<ChunkHeader>();
    header->name = "new";
    header->color = 9;
    header->status = 1;
    header->createdTimestamp = 55;
    // The header passed in is changed in place and then adopted by the chunk, not copied. Anyone
    // else holding the same pointer sees the merged name, color and status.
    chunk.setNonEditedHeaderFields(header);
    EXPECT_EQ(chunk.header, header);
    EXPECT_EQ(header->name, c.name) << c.oldStatus;
    EXPECT_EQ(header->color, c.color) << c.oldStatus;
    EXPECT_EQ(header->status, c.status) << c.oldStatus;
    // Fields outside the merge come from the new header unchanged.
    EXPECT_EQ(header->createdTimestamp, 55u);
  }
}

}  // namespace
}  // namespace oxmira
