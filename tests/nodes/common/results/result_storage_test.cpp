// Construction and chunk storage of the whole-record containers: vector results, errors and signal grids.

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "nodes/common/results/result_containers.h"
#include "nodes/common/vx_node_none.h"
#include "result_records.h"

namespace oxmira {
namespace {

using testing::contentOf;
using testing::kIsVector;
using testing::nodeWith;
using testing::recordAt;

// Creates, copies, recycles, hands over and drops chunks, and checks what survives each operation.
// Chunks run from the oldest at begin() to the newest, the one lastDataChunk() returns. Many tests
// compare chunk addresses, which tells a chunk that was moved from one that was rebuilt. Two kinds
// of state outlast a chunk's records: the node's last value, and time settings that are passed on
// to a new or emptied chunk. The plain tests cover default records, full copies of errors and
// grids, and the trimming of spare capacity.
template <typename T>
class ResultStorage : public ::testing::Test {};
TYPED_TEST_SUITE(ResultStorage, testing::ResultTypes);

// Lists the creation times from oldest to newest chunk, so that both the selection and the order
// of copied chunks can be compared in one step.
template <typename T>
std::vector<TickType> createdOf(const VxData<T>& node) {
  std::vector<TickType> created;
  for (auto it = node.begin(); it != node.end(); ++it) {
    created.push_back((*it)->header->createdTimestamp);
  }
  return created;
}

// Each chunk gets one record stamped with the chunk's own creation time, so the content alone
// identifies the chunk after copying. The header is set after growBy because lastDataChunk() then
// refers to the chunk just added.
template <typename T>
std::shared_ptr<VxData<T>> nodeWithCreated(const std::vector<TickType>& created) {
  auto node = std::make_shared<VxData<T>>(true);
  for (TickType c : created) {
    node->growBy(1);
    node->lastDataChunk().header->createdTimestamp = c;
    node->pushBackChunk(recordAt<T>(c));
  }
  return node;
}

// The pointers do not own the chunks. They are meant for comparing identity while some node still
// keeps the chunks alive.
template <typename T>
std::vector<const VxDataChunk<T>*> chunkObjects(const VxData<T>& node) {
  std::vector<const VxDataChunk<T>*> chunks;
  for (auto it = node.begin(); it != node.end(); ++it) {
    chunks.push_back(it->get());
  }
  return chunks;
}

TYPED_TEST(ResultStorage, ValueConstructorCopiesTheRecordAndKeepsTheDefaultLastValue) {
  using T = TypeParam;
  const T record = recordAt<T>(70);
  VxData<T> node(true, record);
  ASSERT_EQ(node.size(), 1u);
  ASSERT_EQ(node.lastDataChunk().data.size(), 1u);
  // Constructing from a record fills the chunk but not the separately stored last value: last()
  // reads 70 from the chunk while lastValue() still has its default.
  EXPECT_EQ(node.lastValue().timestamp, 0u);
  EXPECT_EQ(node.last().timestamp, 70u);
  EXPECT_EQ(node.lastDataChunk().header->flags, 0u);
  EXPECT_FALSE(node.isChunked());
  EXPECT_FALSE(node.isEquiSampled());
  if constexpr (kIsVector<T>) {
    // Vector records share their payload instead of copying samples.
    EXPECT_EQ(node.lastDataChunk().data.front().vectorDataPtr(), record.vectorDataPtr());
  }
}

TYPED_TEST(ResultStorage, CopyLastDataChunkHasItsOwnHeaderButSharesVectorPayloads) {
  using T = TypeParam;
  auto node = nodeWith<T>({10, 20});
  node->setChunked(true);
  // The copy comes back through a more general pointer. The cast gives null for any other node
  // type, so the assertion has to precede the first use.
  auto copy = std::dynamic_pointer_cast<VxData<T>>(node->copyLastDataChunk());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->isChunked());
  ASSERT_EQ(copy->size(), 1u);
  // Writing to the copy's header and then reading the original's is what proves that the two
  // headers are separate objects.
  copy->lastDataChunk().header->flags |= 1;
  EXPECT_EQ(node->lastDataChunk().header->flags, 0u);
  EXPECT_NE(copy->lastDataChunkPtr(), node->lastDataChunkPtr());
  ASSERT_EQ(copy->lastDataChunk().data.size(), 2u);
  EXPECT_EQ(contentOf(copy->lastDataChunk().data[1]), 20);
  if constexpr (kIsVector<T>) {
    EXPECT_EQ(copy->lastDataChunk().data[1].vectorDataPtr(), node->lastDataChunk().data[1].vectorDataPtr());
  }
}

TYPED_TEST(ResultStorage, CopyDataChunksNewerThanStopsAtTheFirstOlderChunk) {
  using T = TypeParam;
  struct Case {
    std::vector<TickType> created;
    TickType threshold;
    std::vector<TickType> expected;  // empty: a node without data
  };
  // The search runs from the newest chunk backwards and ends at the first one that is not newer
  // than the threshold. For {30, 10, 20} and 15 it takes 20 and stops at 10, so 30 is never
  // reached although it is newer. Equality does not count as newer, which leaves nothing for a
  // threshold of 20.
  const Case cases[] = {
      {{10, 30, 20}, 15, {30, 20}},
      {{30, 10, 20}, 15, {20}},
      {{10, 20}, 20, {}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    auto node = nodeWithCreated<T>(c.created);
    auto result = node->copyDataChunksNewerThan(c.threshold);
    auto copy = std::dynamic_pointer_cast<VxData<T>>(result);
    if (c.expected.empty()) {
      // When nothing qualifies, the result is a VxNodeNone and not a typed node without chunks, so
      // the cast to VxData would give null.
      EXPECT_TRUE(std::dynamic_pointer_cast<VxNodeNone>(result)) << c.threshold;
      continue;
    }
    ASSERT_TRUE(copy);
    EXPECT_EQ(createdOf(*copy), c.expected);
    EXPECT_EQ(contentOf(copy->lastDataChunk().data.front()), static_cast<double>(c.expected.back()));
  }
}

TYPED_TEST(ResultStorage, ResizeTakesTheSettingsOfTheNewestChunkAndKeepsItOnReduction) {
  using T = TypeParam;
  VxData<T> node(true);
  node.resize(1);
  node.lastDataChunk().time.detectHoles = true;
  node.lastDataChunk().time.lastTimestamp = 500;
  node.lastDataChunk().time.timestampDelta = 7;
  // Both added chunks start without records. The newest one takes over hole detection and the last
  // timestamp of 500, while the spacing of 7 is not passed on and starts at 0.
  node.resize(3);
  ASSERT_EQ(node.size(), 3u);
  const auto& added = node.lastDataChunk();
  EXPECT_TRUE(added.time.detectHoles);
  EXPECT_EQ(added.time.lastTimestamp, 500u);
  EXPECT_EQ(added.time.timestampDelta, 0u);
  EXPECT_TRUE(added.empty());

  const auto* newest = node.lastDataChunkPtr().get();
  // Shrinking from three chunks to one drops them from the old end, so the newest chunk object
  // survives.
  node.resize(1);
  EXPECT_EQ(node.lastDataChunkPtr().get(), newest);

  const auto* only = node.lastDataChunkPtr().get();
  // The two new chunks go in front of the existing one, which stays the newest. The chunk at the
  // front also receives its last timestamp.
  node.resizeGrowAtFront(3);
  ASSERT_EQ(node.size(), 3u);
  EXPECT_EQ(node.lastDataChunkPtr().get(), only);
  EXPECT_EQ(node.begin()->get()->time.lastTimestamp, 500u);
}

TYPED_TEST(ResultStorage, ShiftBufferOnASingleChunkThrowsAndLeavesTheNodeUnchanged) {
  using T = TypeParam;
  auto node = nodeWith<T>({10, 20});
  const auto* chunk = node->lastDataChunkPtr().get();
  try {
    node->shiftBuffer();
    FAIL() << "no exception";
  } catch (const VXAPIException& e) {
    EXPECT_STREQ(e.what(), "Accessing last data chunk on empty data.");
  }
  ASSERT_EQ(node->size(), 1u);
  // The address, the chunk count and the records are all checked, because a shift that failed
  // halfway could have moved or emptied the only chunk.
  EXPECT_EQ(node->lastDataChunkPtr().get(), chunk);
  EXPECT_EQ(node->lastDataChunk().data.size(), 2u);

  VxData<T> empty(true);
  EXPECT_THROW(empty.shiftBuffer(), VXAPIException);
  EXPECT_TRUE(empty.empty());
}

TYPED_TEST(ResultStorage, ShiftBufferRecyclesTheOldestChunkAsTheNewest) {
  using T = TypeParam;
  auto node = nodeWith<T>({1, 2, 3});
  node->growBy(1);
  node->pushBackChunk(recordAt<T>(9));
  // These settings are put on the newer chunk alone, so finding them on the recycled chunk shows
  // that they were copied across.
  node->lastDataChunk().time.fillHoles = true;
  node->lastDataChunk().time.lastTimestamp = 9;
  const auto before = chunkObjects(*node);
  node->shiftBuffer();
  const auto after = chunkObjects(*node);
  ASSERT_EQ(after.size(), 2u);
  // Two chunks A, B become B, A. No chunk object is allocated or dropped; A is emptied and reused
  // at the new end.
  EXPECT_EQ(after[0], before[1]);
  EXPECT_EQ(after[1], before[0]);
  const auto& recycled = node->lastDataChunk();
  EXPECT_TRUE(recycled.empty());
  EXPECT_TRUE(recycled.time.fillHoles);
  EXPECT_EQ(recycled.time.lastTimestamp, 9u);
  EXPECT_EQ(recycled.header->createdTimestamp, 0u);
}

TYPED_TEST(ResultStorage, ClearLastBufferKeepsTheNewestRecordAsLastValue) {
  using T = TypeParam;
  auto node = nodeWith<T>({10, 20});
  node->lastDataChunk().time.detectHoles = true;
  node->lastDataChunk().time.lastTimestamp = 20;
  node->lastDataChunk().time.timestampDelta = 10;
  node->lastDataChunk().header->flags = 1;
  // A weak pointer watches the payload without keeping it alive. A shared pointer here would
  // itself prevent the release that the test looks for.
  std::weak_ptr<const void> payload;
  if constexpr (kIsVector<T>) {
    payload = node->lastDataChunk().data[1].vectorDataPtr();
  }
  // The newest record has to reach the last value before the chunk is emptied, otherwise the
  // record at 20 would be lost.
  node->clearLastBuffer();
  const auto& chunk = node->lastDataChunk();
  EXPECT_TRUE(chunk.empty());
  EXPECT_TRUE(chunk.time.detectHoles);
  EXPECT_EQ(chunk.time.lastTimestamp, 20u);
  // Of the time record, hole detection and the last timestamp stay, while the spacing returns to 0
  // and the header flags are cleared.
  EXPECT_EQ(chunk.time.timestampDelta, 0u);
  EXPECT_EQ(chunk.header->flags, 0u);
  EXPECT_EQ(node->lastValue().timestamp, 20u);
  EXPECT_EQ(contentOf(node->lastValue()), 20);
  if constexpr (kIsVector<T>) {
    // The payload of the destroyed record lives on through the last value.
    EXPECT_FALSE(payload.expired());
  }
  // An empty chunk leaves the last value alone.
  node->clearLastBuffer();
  EXPECT_EQ(node->lastValue().timestamp, 20u);
}

TYPED_TEST(ResultStorage, MoveFirstChunkDataHandsRecordsToTheTargetsNewestChunk) {
  using T = TypeParam;
  auto source = nodeWith<T>({1, 2});
  // The timestamp is set by hand on the oldest chunk so that its transfer, along with the records,
  // can be checked on the target.
  source->begin()->get()->time.lastTimestamp = 2;
  source->growBy(1);
  source->pushBackChunk(recordAt<T>(5));
  auto target = nodeWith<T>({90});
  const auto* k9 = target->lastDataChunkPtr().get();
  // The target's own record at 90 is replaced, not extended: its chunk ends up with two records
  // and not three. The chunk object stays the same, and the source loses its oldest chunk.
  source->moveFirstChunkData(target);
  ASSERT_EQ(source->size(), 1u);
  EXPECT_EQ(contentOf(source->lastDataChunk().data.front()), 5);
  EXPECT_EQ(target->lastDataChunkPtr().get(), k9);
  ASSERT_EQ(k9->data.size(), 2u);
  EXPECT_EQ(contentOf(k9->data[1]), 2);
  EXPECT_EQ(k9->time.lastTimestamp, 2u);
}

TEST(ResultStorageTypes, MoveFirstChunkDataToAnotherElementTypeChangesNothing) {
  auto grids = testing::nodeWith<CoreSignalGrid>({1});
  auto errors = testing::nodeWith<CoreError>({2});
  // A mismatched element type is ignored without an exception, and so is a null target. Neither
  // side may lose or gain a record.
  grids->moveFirstChunkData(errors);
  grids->moveFirstChunkData(nullptr);
  EXPECT_EQ(grids->lastDataChunk().data.size(), 1u);
  EXPECT_EQ(errors->lastDataChunk().data.size(), 1u);
  EXPECT_EQ(errors->lastDataChunk().data[0].timestamp, 2u);
}

TYPED_TEST(ResultStorage, RemoveUnfinishedChunksLooksOnlyAtTheNewestChunk) {
  using T = TypeParam;
  VxData<T> node(true);
  node.resize(2);
  node.lastDataChunk().header->flags = 1;  // finished
  // The older chunk is not flagged as finished, yet it stays, because the newest chunk is and no
  // other chunk is examined.
  node.removeUnfinishedChunks();
  EXPECT_EQ(node.size(), 2u);
  node.growBy(1);
  // The chunk just added has no finished flag, so it alone is removed and the count returns to 2.
  node.removeUnfinishedChunks();
  EXPECT_EQ(node.size(), 2u);
}

TYPED_TEST(ResultStorage, TransferAllDataChunksHandsOverTheSameChunkObjects) {
  using T = TypeParam;
  auto node = nodeWith<T>({1});
  node->growBy(2);
  // 33 differs from the record at 1, so the check below can tell the stored last value from one
  // read out of a chunk.
  node->setLastTestOnly(recordAt<T>(33));
  node->setName("/dev1/x");
  node->setTimeBase(1e-6);
  const auto chunks = chunkObjects(*node);
  auto moved = node->transferAllDataChunks();
  EXPECT_EQ(chunkObjects(*moved), chunks);
  EXPECT_EQ(moved->lastValue().timestamp, 33u);
  EXPECT_EQ(moved->name(), "/dev1/x");
  EXPECT_DOUBLE_EQ(moved->timeBase(), 1e-6);
  EXPECT_TRUE(node->empty());
  // The chunks leave the source node, but its last value is copied and so remains readable there.
  EXPECT_EQ(node->lastValue().timestamp, 33u);
}

TEST(ResultStorageDefaults, NewContainersStartFromCompleteDefaultRecords) {
  VxData<KvtScopeVectorData> scope(false);
  EXPECT_TRUE(scope.empty());
  EXPECT_FALSE(scope.hasTimestamp());
  // No chunk exists yet, but the last value can already be read. It therefore needs usable
  // defaults, such as a scaling of 1 instead of 0.
  const auto& header = scope.lastValue().header;
  EXPECT_EQ(header.scaling, 1.0);
  EXPECT_EQ(header.numSegments, 1u);
  EXPECT_EQ(header.numTotalSegments, 1u);
  EXPECT_EQ(header.timestamp, 0u);
  EXPECT_FALSE(scope.lastValue().headerDecoded);

  VxData<KvtResultLoggerVectorData> logger(true);
  EXPECT_EQ(logger.lastValue().header.scaling, 1.0);
  EXPECT_EQ(logger.lastValue().header.numSamples, 0u);

  VxData<CoreError> errors(true);
  EXPECT_TRUE(errors.lastValue().path.empty());
  EXPECT_EQ(errors.lastValue().code.value, 0u);

  VxData<CoreSignalGrid> grids(false);
  EXPECT_EQ(grids.lastValue(), CoreSignalGrid{});
}

TEST(ResultStorageCopies, ErrorAndGridRecordsAreCopiedInFull) {
  CoreError error = recordAt<CoreError>(4);
  VxData<CoreError> errors(true, error);
  // The original is changed after construction. The node must still report "error 4", so its text
  // cannot be shared with the caller, unlike the payload of vector records.
  error.code.message = "changed";
  EXPECT_EQ(errors.last().code.message, "error 4");

  CoreSignalGrid grid = recordAt<CoreSignalGrid>(4);
  VxData<CoreSignalGrid> grids(false, grid);
  // The change is made inside a vector within the map, so a copy that shared the inner storage
  // would be caught as well.
  grid.signals["x"][0] = -1;
  EXPECT_EQ(grids.last().signals.at("x")[0], 4);
}

TEST(ResultStorageShrink, ShrinkTrimsOnlyStorageFarBeyondTheRequest) {
  struct Case {
    size_t capacity;
    size_t records;
    size_t request;
    size_t expectedCapacity;
  };
  // Capacity 42 is exactly twice the request of 21 and is kept, while 43 exceeds it and is cut to
  // 21. A request of 20 leaves even a capacity of 100 untouched.
  const Case cases[] = {{100, 5, 20, 100}, {42, 5, 21, 42}, {43, 5, 21, 21}};
  for (const Case& c : cases) {
    VxDataChunk<CoreError> chunk;
    chunk.data.reserve(c.capacity);
    for (size_t i = 0; i < c.records; ++i) {
      chunk.data.push_back(recordAt<CoreError>(i));
    }
    // The standard lets reserve allocate more than requested. The limits above depend on exact
    // values, so the starting capacity is confirmed first.
    ASSERT_EQ(chunk.data.capacity(), c.capacity);
    chunk.shrink(c.request);
    EXPECT_EQ(chunk.data.capacity(), c.expectedCapacity) << c.capacity;
    // Trimming changes the storage and not the contents: all five records have to survive the move
    // into the smaller block.
    ASSERT_EQ(chunk.data.size(), c.records);
    EXPECT_EQ(chunk.data.back().code.message, "error " + std::to_string(c.records - 1));
  }
}

}  // namespace
}  // namespace oxmira
