// Filling and inspecting the whole-record containers: received records, error events and chunk state.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "nodes/common/results/result_containers.h"
#include "result_records.h"

namespace oxmira {
namespace {

using testing::contentOf;
using testing::nodeWith;
using testing::recordAt;
using testing::recordsAt;
using testing::timestampsOf;

// Puts records into nodes and checks what the newest chunk and the node itself report afterwards.
// The typed tests work on ready-made records, added through appendNodeData or pushBackChunk, and
// run for each type in the shared type list. The plain tests build raw error events and pass them
// to appendData or its equisampled and non-equisampled variants. Appending needs an existing
// chunk, which nodeWith supplies and a directly constructed VxData lacks until it is resized or
// grown.
template <typename T>
class ResultFill : public ::testing::Test {};
TYPED_TEST_SUITE(ResultFill, testing::ResultTypes);

TYPED_TEST(ResultFill, AppendNodeDataTakesTheRecordsAsTheyCome) {
  using T = TypeParam;
  auto node = nodeWith<T>({});
  // The timestamps fall from 30 to 20, which shows that appending neither sorts nor filters. The
  // time record and the last value follow the record appended last, so they read 20 and not the
  // maximum of 30.
  auto records = recordsAt<T>({30, 20});
  node->appendNodeData(records);
  EXPECT_EQ(timestampsOf(node->lastDataChunk().data), (std::vector<TickType>{30, 20}));
  EXPECT_EQ(node->lastDataChunk().time.lastTimestamp, 20u);
  EXPECT_EQ(node->last().timestamp, 20u);
  EXPECT_EQ(contentOf(node->lastValue()), 20);
}

TYPED_TEST(ResultFill, AppendNodeDataWithoutChunksThrowsUnlessThereIsNothingToAppend) {
  using T = TypeParam;
  VxData<T> node(true);
  node.setName("/dev1234/demods/0/sample");
  std::vector<T> none;
  // With an empty vector the call returns before it needs a chunk. A single record is enough to
  // make the missing chunk an error.
  EXPECT_NO_THROW(node.appendNodeData(none));
  EXPECT_TRUE(node.empty());
  auto records = recordsAt<T>({1});
  try {
    node.appendNodeData(records);
    // FAIL records a fatal failure and returns from the test body; it does not throw, so the
    // handler below cannot swallow it.
    FAIL() << "no exception";
  } catch (const VXAPIException& e) {
    EXPECT_STREQ(e.what(), "Accessing last data chunk on empty data.");
  }
  EXPECT_TRUE(node.empty());
  // The refused append must not touch the last value either, which still has the default timestamp
  // of 0.
  EXPECT_EQ(node.lastValue().timestamp, 0u);
}

TYPED_TEST(ResultFill, RecordsHaveNoNumericReadingAndNeverCountAsInvalid) {
  using T = TypeParam;
  auto node = nodeWith<T>({1, 2});
  node->growBy(1);
  // The second chunk holds a default record, so the checks below cover both filled and default
  // records.
  node->pushBackChunk(T{});
  EXPECT_TRUE(std::isnan(node->toDouble()));
  EXPECT_FALSE(node->hasNans());
  uint64_t timestamp = 17;
  // alignFront reports success without moving the timestamp to a record: 17 stays 17 although the
  // first chunk holds 1 and 2, and both chunks remain.
  EXPECT_TRUE(node->alignFront(timestamp));
  EXPECT_EQ(timestamp, 17u);
  EXPECT_EQ(node->size(), 2u);
}

TYPED_TEST(ResultFill, UpdateTimestampRewritesTheNewestRecord) {
  using T = TypeParam;
  auto node = nodeWith<T>({1, 2});
  // Just the last record of the newest chunk is restamped, so {1, 2} becomes {1, 9}. The chunk
  // header's changedTimestamp and latestTimestamp() have to follow.
  node->updateTimestamp(9);
  EXPECT_EQ(node->lastDataChunk().data.back().timestamp, 9u);
  EXPECT_EQ(node->lastDataChunk().data.front().timestamp, 1u);
  EXPECT_EQ(node->lastDataChunk().header->changedTimestamp, 9u);
  EXPECT_EQ(node->latestTimestamp(), 9u);
}

TYPED_TEST(ResultFill, ChunkStateNeedsAChunk) {
  using T = TypeParam;
  VxData<T> node(true);
  EXPECT_THROW(node.timestampDelta(), VXAPIException);
  EXPECT_THROW(node.lastChunkHeader(), VXAPIException);
  EXPECT_THROW(node.setLastContinuousTime(ContinuousTime{}), VXAPIException);
  EXPECT_THROW(node.latestTimestamp(), VXAPIException);
  EXPECT_THROW(node.dataLoss(), VXAPIException);
  // One chunk is enough for the per-chunk state to be written and read. Index 1 equals the chunk
  // count and is therefore the first index to be refused.
  node.resize(1);
  node.setNodeLastTimestamp(44);
  EXPECT_EQ(node.latestTimestampOfChunkAt(0), 44u);
  try {
    node.latestTimestampOfChunkAt(1);
    FAIL() << "no exception";
  } catch (const VXAPIException& e) {
    EXPECT_STREQ(e.what(), "index would cause out of bounds access to the chunks in node.");
  }
}

// An error event of records at the given timestamps, for the path /DEV1/ERRORS.
std::unique_ptr<VXEvent> errorEvent(const std::vector<TickType>& timestamps, uint32_t code = 7) {
  // The caller owns the event. The payload is written after initEvent has been given the record
  // count, because the loop fills one slot per timestamp.
  auto event = std::make_unique<VXEvent>();
  initEvent(*event, "/DEV1/ERRORS", static_cast<uint32_t>(timestamps.size()), VX_VALUE_TYPE_ERROR);
  for (size_t i = 0; i < timestamps.size(); ++i) {
    VXError record{};
    record.timestamp = timestamps[i];
    std::strcpy(record.path, "/DEV1/DEMODS/0/RATE");
    std::strcpy(record.category, "vx:api");
    record.code = code;
    // The message is copied without a terminator, so its length has to be given here; the tests
    // expect exactly "bad" to be read back.
    record.messageLength = 3;
    std::memcpy(record.message, "bad", 3);
    // Records are laid out at a fixed stride of 296 bytes, so the second one starts at byte 296.
    // The stride is a literal while the copy uses sizeof, so a change to VXError's layout has to
    // be matched here.
    std::memcpy(event->payload + i * 296, &record, sizeof record);
  }
  return event;
}

TEST(ResultErrorEvents, EquisampledAppendWithoutHoleSettingsIsThePlainAppend) {
  auto plain = nodeWith<CoreError>({});
  auto equisampled = nodeWith<CoreError>({});
  auto event = errorEvent({100, 300});
  plain->appendDataNonEquisampled(*event);
  equisampled->appendDataEquisampled(*event);
  // Both nodes must give identical results. The path is expected in lower case although the event
  // carries it in upper case.
  for (const auto* node : {plain.get(), equisampled.get()}) {
    EXPECT_EQ(timestampsOf(node->lastDataChunk().data), (std::vector<TickType>{100, 300}));
    EXPECT_EQ(node->lastDataChunk().time.lastTimestamp, 300u);
    EXPECT_EQ(node->lastValue().timestamp, 300u);
    EXPECT_EQ(node->lastValue().path, "/dev1/demods/0/rate");
    EXPECT_EQ(node->lastValue().code.message, "bad");
  }
}

TEST(ResultErrorEvents, HoleFillingInsertsADefaultErrorAtTheMissingTimestamp) {
  auto node = nodeWith<CoreError>({});
  // Both switches are set before the first event, since the gap can be recognised only while the
  // second one is being appended.
  node->detectHoles(true);
  node->fillHoles(true);
  auto first = errorEvent({100, 200});
  node->appendDataEquisampled(*first);
  // The first event sets a spacing of 100 and ends at 200, so the next record is due at 300. This
  // event starts at 400, which leaves one timestamp to fill and turns four received records into
  // five.
  auto second = errorEvent({400, 500});
  node->appendDataEquisampled(*second);
  const auto& data = node->lastDataChunk().data;
  ASSERT_EQ(timestampsOf(data), (std::vector<TickType>{100, 200, 300, 400, 500}));
  // The inserted record carries a timestamp and otherwise default fields, so an empty path and
  // message distinguish it from a received error.
  EXPECT_TRUE(data[2].path.empty());
  EXPECT_TRUE(data[2].code.message.empty());
  EXPECT_EQ(data[2].code.value, 0u);
  EXPECT_EQ(data[3].code.message, "bad");
  EXPECT_EQ(node->lastValue().timestamp, 500u);
  EXPECT_EQ(node->lastDataChunk().time.lastTimestamp, 500u);
}

TEST(ResultErrorEvents, ErrorNodesTakeEventsOnlyWhenWatchingAndRaiseWhenAsked) {
  auto event = errorEvent({100, 200}, 0x8009);

  // Without poll flags the event is dropped silently and the chunk stays empty.
  auto ignoring = nodeWith<CoreError>({});
  ignoring->appendData(*event);
  EXPECT_TRUE(ignoring->lastDataChunk().empty());

  auto watching = nodeWith<CoreError>({});
  watching->setPollFlags(PollFlags::DETECT);
  watching->appendData(*event);
  EXPECT_EQ(timestampsOf(watching->lastDataChunk().data), (std::vector<TickType>{100, 200}));
  EXPECT_EQ(watching->lastValue().timestamp, 200u);
  // nodeWith gives the node no name, so this one comes from the event's path, in lower case.
  EXPECT_EQ(watching->name(), "/dev1/errors");

  auto raising = nodeWith<CoreError>({});
  raising->setPollFlags(PollFlags::DETECT | PollFlags::THROW);
  EXPECT_THROW(raising->appendData(*event), ApiServerException);
  // The exception interrupts the append: the first of the two records is already stored, while the
  // last value has not been updated and still reads 0.
  EXPECT_EQ(raising->lastDataChunk().data.size(), 1u);
  EXPECT_EQ(raising->lastValue().timestamp, 0u);
}

TEST(ResultSignalGrids, GridNodesIgnoreEvents) {
  auto node = nodeWith<CoreSignalGrid>({5}, false);
  auto event = errorEvent({1});
  node->appendData(*event);
  // The count of 1 is the record the node started with; the error event adds nothing and raises
  // nothing.
  EXPECT_EQ(node->lastDataChunk().data.size(), 1u);
}

}  // namespace
}  // namespace oxmira
