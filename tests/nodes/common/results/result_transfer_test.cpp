// Transfer, copy and split of the whole-record containers.

#include <gtest/gtest.h>

#include <limits>

#include "errors/exception.h"
#include "nodes/common/chunk_header.h"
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

// The fixture holds no state. Each TYPED_TEST below runs once per type in ResultTypes, with that
// type as TypeParam, so an expectation has to hold for scalar and vector results alike unless it
// sits behind kIsVector.
template <typename T>
class ResultTransfer : public ::testing::Test {};
TYPED_TEST_SUITE(ResultTransfer, testing::ResultTypes);

// The timestamp is filed under "dev1", the same name the tests pass to split. With opensSegment
// set the transition begins a segment at that time, otherwise it ends one there.
StreamingTransition transition(TickType timestamp, bool opensSegment, bool endsStream = false) {
  return StreamingTransition({{"dev1", timestamp}}, opensSegment, endsStream, FileFormat{}, ";", "C", "");
}

// Turns split output back into one timestamp list per node, in output order. Each node must hold
// exactly one chunk, because the last chunk is the one read here.
template <typename T>
std::vector<std::vector<TickType>> segmentsOf(const std::vector<std::shared_ptr<VxNode>>& nodes) {
  std::vector<std::vector<TickType>> segments;
  for (const auto& node : nodes) {
    auto typed = std::dynamic_pointer_cast<VxData<T>>(node);
    EXPECT_TRUE(typed);
    EXPECT_EQ(typed->size(), 1u);
    segments.push_back(testing::timestampsOf(typed->lastDataChunk().data));
  }
  return segments;
}

using testing::messageOf;

// Thirteen ticks before 3 on the wrapped counter: 2^64 - 10 + 13 = 3. As a plain number it is far
// larger than 3.
constexpr TickType kWrapped = std::numeric_limits<TickType>::max() - 9;  // 2^64 - 10

TYPED_TEST(ResultTransfer, SplitCutsWholeRecordsAtTransitions) {
  using T = TypeParam;
  struct Case {
    const char* name;
    // Record timestamps of the single source chunk.
    std::vector<TickType> records;
    StreamingTransitions transitions;
    // Expected timestamps, one inner list per node that split appends. An empty inner list means a
    // node with an empty chunk, not a missing node.
    std::vector<std::vector<TickType>> segments;
  };
  // An end at t keeps records before t, and a start at t takes those from t on: with 10, 20, 30 an
  // end at 20 gives {10} and a start at 20 gives {20, 30}. An end leaves the segment start where
  // it was, so ends at 15 and 25 give {10} and {10, 20}. The search resumes from the last cut:
  // after a start at 25 it stands at record 30, and an end at 15 yields an empty segment.
  // Timestamps compare across the wrap, otherwise the first record would already count as later
  // than 5.
  const std::vector<Case> cases = {
      {"segment ends", {10, 20, 30}, {transition(20, false)}, {{10}}},
      {"segment starts", {10, 20, 30}, {transition(20, true)}, {{20, 30}}},
      {"start then end", {10, 20, 30}, {transition(15, true), transition(25, false)}, {{20}}},
      {"end before all records", {10, 20, 30}, {transition(5, false)}, {{}}},
      {"two ends share the start",
       {10, 20, 30},
       {transition(15, false), transition(25, false)},
       {{10}, {10, 20}}},
      {"search never moves back", {10, 20, 30}, {transition(25, true), transition(15, false)}, {{}}},
      {"across the counter wrap", {kWrapped, 3, 8}, {transition(5, false)}, {{kWrapped, 3}}},
      {"empty chunk", {}, {transition(5, false), transition(6, true)}, {{}, {}}},
  };
  for (const Case& c : cases) {
    auto node = nodeWith<T>(c.records);
    // Non-zero flags on the source make the check for zero below meaningful: the new chunks must
    // not inherit them.
    node->lastDataChunk().header->flags = 0x21;
    node->setTimeBase(1e-3);
    // The value 77 occurs in no record list, so finding it in the results shows that the last
    // value comes from the source node and not from the copied records.
    node->setLastTestOnly(recordAt<T>(77));
    std::vector<std::shared_ptr<VxNode>> out;
    node->split(out, c.transitions, "dev1");
    EXPECT_EQ(segmentsOf<T>(out), c.segments) << c.name;
    for (const auto& made : out) {
      auto typed = std::dynamic_pointer_cast<VxData<T>>(made);
      EXPECT_EQ(typed->lastDataChunk().header->flags, 0u) << c.name;
      EXPECT_EQ(typed->lastValue().timestamp, 77u) << c.name;
      EXPECT_DOUBLE_EQ(typed->timeBase(), 1e-3) << c.name;
    }
    // Split copies records; the source chunk must keep its full length.
    EXPECT_EQ(node->lastDataChunk().data.size(), c.records.size()) << c.name;
  }
}

TYPED_TEST(ResultTransfer, SplitOfANodeWithoutTimestampsCopiesTheWholeChunkUnlessTheStreamEnds) {
  using T = TypeParam;
  // Without timestamps there is no place to cut, so the end at 15 does not separate 10 from 20 and
  // both records come back.
  auto node = nodeWith<T>({10, 20}, /*hasTimestamp=*/false);
  std::vector<std::shared_ptr<VxNode>> out;
  node->split(out, {transition(15, false, false)}, "dev1");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(segmentsOf<T>(out)[0], (std::vector<TickType>{10, 20}));
  // Emptied so that the check after the second call sees just what that call adds.
  out.clear();
  // Same transition, but it also ends the stream: now not even the whole-chunk copy is made.
  node->split(out, {transition(15, false, true)}, "dev1");
  EXPECT_TRUE(out.empty());
}

TYPED_TEST(ResultTransfer, SplitWithoutTransitionsOrChunksFails) {
  using T = TypeParam;
  std::vector<std::shared_ptr<VxNode>> out;
  auto node = nodeWith<T>({10});
  // An empty transition list and a node without chunks are refused with the same message, and
  // neither call may leave a node in the output.
  EXPECT_EQ(messageOf([&] { node->split(out, {}, "dev1"); }), "No chunk available to split.");
  VxData<T> empty(true);
  EXPECT_EQ(messageOf([&] { empty.split(out, {transition(1, true)}, "dev1"); }),
            "No chunk available to split.");
  EXPECT_TRUE(out.empty());
}

TYPED_TEST(ResultTransfer, TransferMovesChunkObjectsAndReportsAShortSource) {
  using T = TypeParam;
  auto source = nodeWith<T>({1});
  // The source now has two chunks, one fewer than the transfer below asks for.
  source->growBy(1);
  source->setLastTestOnly(recordAt<T>(42));
  // The raw address identifies the chunk object, so the later comparison tells a moved chunk from
  // an equal copy.
  const auto* first = source->begin()->get();
  auto target = std::make_shared<VxData<T>>(true);

  // A count of zero moves no chunk, yet the last value is already handed over.
  source->transfer(target, 0);
  EXPECT_EQ(target->lastValue().timestamp, 42u);
  EXPECT_EQ(target->size(), 0u);

  // The shortage is reported after the available chunks have moved: three are asked for, two
  // arrive, then the exception is thrown. A caller that catches it has to expect a changed target
  // and an empty source.
  EXPECT_EQ(messageOf([&] { source->transfer(target, 3); }), "Not enough chunks available to transfer.");
  EXPECT_EQ(target->size(), 2u);
  EXPECT_EQ(target->begin()->get(), first);
  EXPECT_TRUE(source->empty());
}

TYPED_TEST(ResultTransfer, TransferRecycleEmptiesMovedChunksAndGrowsTheRest) {
  using T = TypeParam;
  auto source = nodeWith<T>({1, 2});
  const auto* moved = source->lastDataChunkPtr().get();
  auto target = nodeWith<T>({5});
  // The time state of the target's last chunk is set to recognisable values, because the chunks
  // arriving behind it are expected to continue from it.
  target->lastDataChunk().time.detectHoles = true;
  target->lastDataChunk().time.lastTimestamp = 5;
  // A weak pointer watches the vector payload without keeping it alive, so it expires once the
  // recycled chunk lets go of its records.
  std::weak_ptr<const void> payload;
  if constexpr (kIsVector<T>) {
    payload = source->lastDataChunk().data[0].vectorDataPtr();
  }
  // One chunk is available and three are asked for. Unlike transfer, this does not fail: the
  // target ends with its own chunk, the moved one and two new ones, four in all.
  source->transferRecycle(target, 3);
  ASSERT_EQ(target->size(), 4u);
  // The moved chunk sits directly behind the target's original one. It is the same object,
  // emptied, with detectHoles and timestamp 5 taken from the chunk before it.
  auto it = std::next(target->begin());
  EXPECT_EQ(it->get(), moved);
  EXPECT_TRUE((*it)->empty());
  EXPECT_TRUE((*it)->time.detectHoles);
  EXPECT_EQ((*it)->time.lastTimestamp, 5u);
  EXPECT_EQ(target->lastValue().timestamp, 0u);
  if constexpr (kIsVector<T>) {
    EXPECT_TRUE(payload.expired());
  }
}

TYPED_TEST(ResultTransfer, TransferAndClearReportsAShortSourceAfterMoving) {
  using T = TypeParam;
  auto source = nodeWith<T>({1});
  auto target = std::make_shared<VxData<T>>(true);
  // One chunk is moved and cleared before the second is found missing. Where transferRecycle would
  // grow the target, this call throws and leaves the target with that one empty chunk.
  EXPECT_EQ(messageOf([&] { source->transferAndClear(target, 2); }),
            "Not enough chunks available to transfer.");
  ASSERT_EQ(target->size(), 1u);
  EXPECT_TRUE(target->lastDataChunk().empty());
  EXPECT_TRUE(source->empty());
}

TYPED_TEST(ResultTransfer, CopyAndTransferRejectOtherTargets) {
  using T = TypeParam;
  auto source = nodeWith<T>({1});
  std::shared_ptr<VxNode> otherType = std::make_shared<VxData<CoreDouble>>(true);
  const std::string differentTypes = "Nodes of different types cannot be transferred.";
  // The target type is wrong here as well, but the message is about the count: copyTo checks the
  // count first.
  EXPECT_EQ(messageOf([&] { source->copyTo(otherType, 2); }),
            "Not enough or too many chunks available to copy.");
  // A null target is reported like a target of another type, for copying as for moving.
  EXPECT_EQ(messageOf([&] { source->copyTo(nullptr, 1); }), differentTypes);
  EXPECT_EQ(messageOf([&] { source->copySelectedTo(otherType, 1); }), differentTypes);
  EXPECT_EQ(messageOf([&] { source->transfer(otherType, 1); }), differentTypes);
  EXPECT_EQ(messageOf([&] { source->transferRecycle(nullptr, 1); }), differentTypes);
  EXPECT_EQ(messageOf([&] { source->transferAndClear(otherType, 1); }), differentTypes);
  // The type is checked before a chunk leaves the source, so the refused transfers cost no data.
  EXPECT_EQ(source->size(), 1u);
}

TYPED_TEST(ResultTransfer, CopiesTakeSelectedOrDisplayedChunksWithTheirOwnHeaders) {
  using T = TypeParam;
  auto source = nodeWith<T>({1});
  source->lastDataChunk().header->status = 1;  // selected
  source->growBy(1);
  // Goes into the chunk just grown, so chunk one holds record 1 and is selected, and chunk two
  // holds record 2 and is displayed.
  source->pushBackChunk(recordAt<T>(2));
  source->lastDataChunk().header->flags = 0x20;  // displayed
  source->setChunked(true);
  source->setEquiSampled(true);

  struct Case {
    // A member pointer lets the three copy variants share the checks below.
    void (VxData<T>::*copy)(std::shared_ptr<VxNode>, size_t) const;
    std::vector<double> contents;
  };
  // With the same count of 2, copyTo takes both chunks, copySelectedTo the first and
  // copyDisplayedTo the second.
  const Case cases[] = {
      {&VxData<T>::copyTo, {1, 2}}, {&VxData<T>::copySelectedTo, {1}}, {&VxData<T>::copyDisplayedTo, {2}}};
  for (const Case& c : cases) {
    auto target = std::make_shared<VxData<T>>(true);
    ((*source).*c.copy)(target, 2);
    EXPECT_TRUE(target->isChunked());
    EXPECT_TRUE(target->isEquiSampled());
    std::vector<double> contents;
    for (auto it = target->begin(); it != target->end(); ++it) {
      contents.push_back(contentOf((*it)->data.at(0)));
      // A copied chunk needs its own header object, otherwise changing flags on the copy would
      // also change the source.
      EXPECT_NE((*it)->header, source->lastChunkHeader());
    }
    EXPECT_EQ(contents, c.contents);
  }

  // Nothing selected: the flags are still set.
  auto plain = nodeWith<T>({1});
  plain->setChunked(true);
  auto target = std::make_shared<VxData<T>>(true);
  plain->copySelectedTo(target, 1);
  EXPECT_TRUE(target->empty());
  EXPECT_TRUE(target->isChunked());
}

TYPED_TEST(ResultTransfer, CopiedVectorPayloadsOutliveTheirSource) {
  using T = TypeParam;
  // Scalar types have no separate payload to share, so the body is compiled for vector types
  // alone.
  if constexpr (kIsVector<T>) {
    auto source = nodeWith<T>({1, 2});
    auto target = std::make_shared<VxData<T>>(true);
    source->copyTo(target, 1);
    // The copy refers to the same buffer as the source instead of duplicating it, which is why
    // destroying the source afterwards is the interesting case.
    EXPECT_EQ(target->lastDataChunk().data[1].vectorDataPtr(),
              source->lastDataChunk().data[1].vectorDataPtr());
    source.reset();
    EXPECT_EQ(contentOf(target->lastDataChunk().data[1]), 2);
  }
}

}  // namespace
}  // namespace oxmira
