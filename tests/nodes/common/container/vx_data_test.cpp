// Chunk list, snapshots, copies, transfers, splitting, sizing and time records of the node container, shown
// on the PID sample container (a timestamped element type) and the unsigned integer container (no timestamp).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/vx_node_none.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using testing::messageOf;

using PidNode = VxData<CorePidSample>;
using PidChunk = VxDataChunk<CorePidSample>;
// Exact text expected from operations that need a last chunk. The tests compare the whole message,
// so rewording it in the container breaks them.
constexpr const char* kEmptyData = "Accessing last data chunk on empty data.";

CorePidSample sample(TickType timestamp, double value = 0.0) {
  CorePidSample s;
  s.timestamp = timestamp;
  s.value = value;
  s.shift = value;
  s.error = value;
  return s;
}

// Each element's value equals its timestamp, so a test can recognise elements by either. The time
// record is filled by hand because pushing into the data vector does not touch it; for an empty
// list it keeps its default, as back() would have nothing to read.
PidChunk chunkOf(std::vector<TickType> timestamps, TickType created = 0) {
  PidChunk chunk;
  for (TickType t : timestamps) {
    chunk.data.push_back(sample(t, static_cast<double>(t)));
  }
  chunk.header->createdTimestamp = created;
  if (!chunk.data.empty()) {
    chunk.time.lastTimestamp = timestamps.back();
  }
  return chunk;
}

// Chunks get the creation timestamps 10, 20, 30 and so on by position. Tests use these to tell
// which chunks survived an operation and in what order.
std::shared_ptr<PidNode> nodeWithChunks(const std::vector<std::vector<TickType>>& chunks) {
  auto node = std::make_shared<PidNode>(true);
  TickType created = 10;
  for (const auto& timestamps : chunks) {
    node->pushBackChunk(chunkOf(timestamps, created));
    created += 10;
  }
  return node;
}

std::vector<TickType> timestampsOf(const PidChunk& chunk) {
  std::vector<TickType> out;
  for (const auto& s : chunk.data) {
    out.push_back(s.timestamp);
  }
  return out;
}

// Reads through every chunk's header, so it must only be called on nodes whose chunks all have
// one.
std::vector<TickType> createdOf(const PidNode& node) {
  std::vector<TickType> out;
  for (const auto& chunk : node) {
    out.push_back(chunk->header->createdTimestamp);
  }
  return out;
}

TEST(VxData, NewNodeHasNoChunkAndDefaultLastValue) {
  PidNode node(true);
  EXPECT_TRUE(node.empty());
  EXPECT_TRUE(node.emptyChunks());
  EXPECT_EQ(node.size(), 0u);
  EXPECT_EQ(node.lastValue().timestamp, 0u);
  // Without chunks, last() falls back to a default element, whereas back() and lastDataChunk()
  // throw.
  EXPECT_TRUE(std::isnan(node.last().value));
  EXPECT_EQ(node.lastValue().trigIndex, 0u);
  EXPECT_TRUE(std::isnan(node.toDouble()));
  TickType t = 77;
  EXPECT_TRUE(node.alignFront(t));
  EXPECT_EQ(t, 77u);

  VxData<uint64_t> counter(false);
  EXPECT_EQ(counter.last(), 0u);  // never undefined, even before any value
}

TEST(VxData, EveryLastChunkOperationOfAnEmptyNodeThrowsAndChangesNothing) {
  PidNode node(true);
  // All operations run on the same node, so the check after each one also proves that no earlier
  // call left a chunk behind. Pushing a single sample belongs in this list because that overload
  // appends to the last chunk instead of creating one.
  const std::vector<std::function<void()>> operations = {
      [&] { node.lastDataChunk(); },
      [&] { node.lastChunkHeader(); },
      [&] { node.setLastChunkHeader(std::make_shared<ChunkHeader>()); },
      [&] { node.setLastContinuousTime(ContinuousTime{}); },
      [&] { node.timestampDelta(); },
      [&] { node.latestTimestamp(); },
      [&] { node.updateTimestamp(5); },
      [&] { node.setNodeLastTimestamp(5); },
      [&] { node.pushBackChunk(sample(1)); },
      [&] { node.back(); },
      [&] { node.previousDataChunk(); },
      [&] { node.clearLastBuffer(); },
      [&] { node.shiftBuffer(); },
      [&] {
        std::vector<CorePidSample> values{sample(1)};
        node.appendNodeData(values);
      },
  };
  for (size_t i = 0; i < operations.size(); ++i) {
    EXPECT_EQ(messageOf(operations[i]), kEmptyData) << "operation " << i;
    EXPECT_TRUE(node.empty());
  }
}

TEST(VxData, ConstructorsCopyOrShareChunks) {
  PidNode single(true, sample(5, 1.5));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single.last().value, 1.5);
  EXPECT_TRUE(std::isnan(single.lastValue().value));  // the constructor leaves the last value alone
  EXPECT_EQ(single.lastChunkHeader()->flags, 0u);

  PidChunk source = chunkOf({1, 2}, 7);
  // Building a node from a chunk copies both elements and header, so edits through the node must
  // not reach the source.
  PidNode copied(true, source);
  copied.lastDataChunk().data[0].value = 99;
  copied.lastChunkHeader()->name = "changed";
  EXPECT_EQ(source.data[0].value, 1.0);
  EXPECT_TRUE(source.header->name.empty());

  auto original = nodeWithChunks({{1, 2}});
  PidNode sharing(*original);
  // The copy constructor shares the chunk objects. The sample goes into the existing last chunk,
  // so it shows up in the original node as well: {1, 2} becomes {1, 2, 3}.
  sharing.pushBackChunk(sample(3));
  EXPECT_EQ(timestampsOf(original->lastDataChunk()), (std::vector<TickType>{1, 2, 3}));
}

TEST(VxData, SnapshotsCopyChunksAndCarrySettings) {
  auto node = nodeWithChunks({{1}, {2}, {3}});
  node->setName("/dev/pid/0");
  node->setChunked(true);
  node->setEquiSampled(true);
  node->setTimeBase(1e-6);
  node->setLastTestOnly(sample(3, 3));

  // An empty copy takes over the chunked and equi-sampled settings and the time base, but neither
  // the name nor the last value.
  auto empty = std::dynamic_pointer_cast<PidNode>(node->copyEmpty());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->isChunked() && empty->isEquiSampled());
  EXPECT_EQ(empty->timeBase(), 1e-6);
  EXPECT_TRUE(empty->name().empty());
  EXPECT_TRUE(std::isnan(empty->lastValue().value));

  auto lastCopy = std::dynamic_pointer_cast<PidNode>(node->copyLastDataChunk());
  ASSERT_TRUE(lastCopy && lastCopy->size() == 1u);
  // Both the elements and the header of the copy are altered, because a shallow copy of either one
  // would change the source node.
  lastCopy->lastDataChunk().data[0].value = -1;
  lastCopy->lastChunkHeader()->createdTimestamp = 1234;
  EXPECT_EQ(node->lastDataChunk().data[0].value, 3.0);
  EXPECT_EQ(node->lastChunkHeader()->createdTimestamp, 30u);
}

TEST(VxData, CopyDataChunksNewerThanWalksBackUntilAnOlderChunk) {
  struct Case {
    std::vector<TickType> created;
    TickType threshold;
    std::vector<TickType> expected;  // empty: a node without data
  };
  // The walk starts at the newest chunk and stops at the first one not newer than the threshold,
  // with equality counting as not newer. For {10, 40, 30} and 35 it stops at 30 at once, so chunk
  // 40 is not returned although it is newer.
  const Case cases[] = {
      {{10, 20, 30}, 15, {20, 30}},    {{10, 20, 30}, 30, {}}, {{10, 20, 30}, 40, {}},
      {{10, 20, 30}, 5, {10, 20, 30}}, {{10, 40, 30}, 35, {}}, {{}, 0, {}},
  };
  for (const Case& c : cases) {
    PidNode node(true);
    for (TickType created : c.created) {
      node.pushBackChunk(chunkOf({created}, created));
    }
    auto result = node.copyDataChunksNewerThan(c.threshold);
    auto typed = std::dynamic_pointer_cast<PidNode>(result);
    if (c.expected.empty()) {
      // When nothing qualifies, the result is a node of the none type, not a PID node without
      // chunks, so callers have to check the type before using it.
      EXPECT_TRUE(std::dynamic_pointer_cast<VxNodeNone>(result) != nullptr) << c.threshold;
    } else {
      ASSERT_TRUE(typed);
      EXPECT_EQ(createdOf(*typed), c.expected);
    }
  }
}

TEST(VxData, RemovingChunks) {
  struct Case {
    TickType created;
    bool result;
    std::vector<TickType> left;
  };
  // The result does not say whether a chunk was removed. Removing 10 takes the chunk out and still
  // returns false, just like 15, which matches nothing; removing the last chunk, 30, returns true.
  const Case cases[] = {{30, true, {10, 20}}, {10, false, {20, 30}}, {15, false, {10, 20, 30}}};
  for (const Case& c : cases) {
    auto node = nodeWithChunks({{1}, {2}, {3}});
    EXPECT_EQ(node->removeChunk(c.created), c.result) << c.created;
    EXPECT_EQ(createdOf(*node), c.left);
  }

  auto node = nodeWithChunks({{1}, {}, {3}});
  node->removeEmptyChunks();
  EXPECT_EQ(createdOf(*node), (std::vector<TickType>{10, 30}));

  // Only the last chunk is examined for being finished.
  node = nodeWithChunks({{1}, {2}});
  // The first chunk does not have the bit set in either step. It survives both, which shows that
  // an unfinished chunk ahead of the last one is left in place.
  setFlags(*node->lastChunkHeader(), 0x1, true);
  node->removeUnfinishedChunks();
  EXPECT_EQ(node->size(), 2u);
  setFlags(*node->lastChunkHeader(), 0x1, false);
  node->removeUnfinishedChunks();
  EXPECT_EQ(createdOf(*node), (std::vector<TickType>{10}));
}

TEST(VxData, ShiftBufferRecyclesTheOldestChunk) {
  auto node = nodeWithChunks({{1, 2}, {3}, {4, 5}});
  node->detectHoles(true);
  // 500 differs from the newest element's timestamp, 5, so the later check can tell that the
  // recycled chunk inherits the time record of the former last chunk rather than a value derived
  // from its data.
  node->lastDataChunk().time.lastTimestamp = 500;
  // The raw address is kept to show that the same chunk object moves from the front to the back
  // instead of being replaced by a new allocation.
  const PidChunk* oldest = node->begin()->get();
  node->shiftBuffer();
  ASSERT_EQ(node->size(), 3u);
  EXPECT_EQ(node->back().get(), oldest);
  EXPECT_TRUE(node->lastDataChunk().empty());
  EXPECT_EQ(node->lastChunkHeader()->createdTimestamp, 0u);
  EXPECT_TRUE(node->lastDataChunk().time.detectHoles);
  EXPECT_EQ(node->lastDataChunk().time.lastTimestamp, 500u);
  EXPECT_EQ(createdOf(*node), (std::vector<TickType>{20, 30, 0}));
}

TEST(VxData, ShiftBufferShrinksTheRecycledChunkToTheNewestChunksCount) {
  logging::testing::LogCapture capture;
  struct Case {
    size_t held;      // records of the oldest chunk before the shift, in room for 100
    size_t newest;    // records of the newest chunk
    size_t room;      // room of the recycled chunk after the shift
    bool logged;      // "Buffer shrinking from 100 to <newest>" at debug
  };
  // Room for 100 shrinks to 25, 21 or 40, but not to 50, because 100 is not more than twice 50,
  // nor to 20, which is too small a request. The first case holds 30 records and still ends with
  // room for 25, so the old records must be gone before the storage is cut.
  const Case cases[] = {
      {30, 25, 25, true}, {30, 50, 100, false}, {64, 20, 100, false}, {10, 21, 21, true}, {0, 40, 40, true}};
  for (const Case& c : cases) {
    std::vector<TickType> oldTimes(c.held), newTimes(c.newest);
    for (size_t i = 0; i < c.held; ++i) oldTimes[i] = i + 1;
    for (size_t i = 0; i < c.newest; ++i) newTimes[i] = c.held + i + 1;
    // The room is reserved only once the chunk is inside the node, since a copied vector need not
    // keep the capacity of its source.
    auto node = nodeWithChunks({oldTimes, newTimes});
    (*node->begin())->data.reserve(100);
    // The capture keeps collecting over all cases, so each case compares against the number of
    // lines present before its own shift.
    const size_t before = capture.lines().size();
    node->shiftBuffer();
    const PidChunk& recycled = node->lastDataChunk();
    EXPECT_TRUE(recycled.empty());
    EXPECT_EQ(recycled.data.capacity(), c.room) << c.held << " " << c.newest;
    const auto lines = capture.lines();
    const std::string expected = "[debug] Buffer shrinking from 100 to " + std::to_string(c.newest);
    EXPECT_EQ(lines.size(), before + (c.logged ? 1 : 0)) << capture.text();
    // For cases that log nothing, the && stops before lines.back(), which would be undefined if no
    // line had been captured yet.
    EXPECT_EQ(c.logged && lines.back().ends_with(expected), c.logged) << capture.text();
  }
}

TEST(VxData, ShiftBufferOnOneChunkThrowsAndKeepsTheChunk) {
  auto node = nodeWithChunks({{1, 2}});
  // With one chunk, the oldest is also the newest, so there is no other chunk to take settings
  // from. The call throws the same message as on an empty node and must do so before it detaches
  // or clears anything.
  EXPECT_EQ(messageOf([&] { node->shiftBuffer(); }), kEmptyData);
  ASSERT_EQ(node->size(), 1u);
  EXPECT_EQ(timestampsOf(node->lastDataChunk()), (std::vector<TickType>{1, 2}));
}

TEST(VxData, ClearLastBufferKeepsSettingsAndTheNewestValue) {
  auto node = nodeWithChunks({{1, 2, 3, 4, 5}});
  auto& time = node->lastDataChunk().time;
  // These three fields separate settings from state: fillHoles is a setting and survives the
  // clearing, while timestampDelta and dataLoss describe the dropped data and return to their
  // defaults. The last timestamp is kept as well, so later data can still be related to it.
  time.fillHoles = true;
  time.timestampDelta = 8;
  time.dataLoss = true;
  node->lastChunkHeader()->name = "old";
  node->clearLastBuffer();
  const auto& chunk = node->lastDataChunk();
  EXPECT_TRUE(chunk.empty());
  EXPECT_TRUE(chunk.time.fillHoles);
  EXPECT_EQ(chunk.time.timestampDelta, 0u);
  EXPECT_FALSE(chunk.time.dataLoss);
  EXPECT_EQ(chunk.time.lastTimestamp, 5u);
  EXPECT_TRUE(chunk.header->name.empty());
  // The newest element has to be saved as the last value before the data is cleared; afterwards it
  // could not be recovered from the chunk.
  EXPECT_EQ(node->lastValue().timestamp, 5u);
}

TEST(VxData, AppendNodeDataMovesValuesIn) {
  // The node needs one chunk, even an empty one, because appending to a node without chunks
  // throws.
  auto node = nodeWithChunks({{}});
  std::vector<CorePidSample> values{sample(100, 1), sample(110, 2), sample(120, 3)};
  node->appendNodeData(values);
  EXPECT_TRUE(values.empty());  // handed over
  EXPECT_EQ(timestampsOf(node->lastDataChunk()), (std::vector<TickType>{100, 110, 120}));
  // Appending also brings the chunk's last timestamp and the node's last value up to the final
  // element, 120 and 3.0 here.
  EXPECT_EQ(node->latestTimestamp(), 120u);
  EXPECT_EQ(node->lastValue().value, 3.0);

  std::vector<CorePidSample> none;
  node->appendNodeData(none);  // logged, nothing changes
  EXPECT_EQ(node->lastDataChunk().data.size(), 3u);
}

TEST(VxData, HeaderAccessChecksThePosition) {
  auto node = nodeWithChunks({{1}, {2}});
  EXPECT_EQ(node->getChunkHeader(1)->createdTimestamp, 20u);
  // Positions count from zero, so 2 is the first invalid one in a node with two chunks.
  EXPECT_THROW(node->getChunkHeader(2), VXAPIException);
  EXPECT_EQ(node->latestTimestampOfChunkAt(0), 1u);
  EXPECT_EQ(messageOf([&] { node->latestTimestampOfChunkAt(2); }),
            "index would cause out of bounds access to the chunks in node.");
  {
    PidNode::iterator position;
    EXPECT_TRUE(node->findChunkByCreatedTS(20, position));
    EXPECT_FALSE(node->findChunkByCreatedTS(25, position));
  }
}

TEST(VxData, SetNonEditedHeaderFieldsKeepsEditedNameAndColour) {
  PidChunk chunk;
  // With these bits set in the old header, its name, colour and status are written into the
  // incoming one. The bit 0x4 alone is enough to keep the name, as the test of moveFirstChunkData
  // shows.
  chunk.header->status = 0x4 | 0x2;
  chunk.header->name = "mine";
  chunk.header->color = 7;
  auto incoming = std::make_shared<ChunkHeader>();
  incoming->name = "theirs";
  chunk.setNonEditedHeaderFields(incoming);
  // The chunk adopts the incoming header object itself, so the edited fields become visible to
  // everyone else who holds that pointer.
  EXPECT_EQ(chunk.header.get(), incoming.get());
  EXPECT_EQ(incoming->name, "mine");
  EXPECT_EQ(incoming->color, 7u);
  EXPECT_EQ(incoming->status, 0x6u);

  PidChunk plain;
  auto other = std::make_shared<ChunkHeader>();
  other->name = "kept";
  plain.setNonEditedHeaderFields(other);
  EXPECT_EQ(other->name, "kept");
}

TEST(VxData, CopyOperationsCheckCountThenTypeAndCopyDeeply) {
  auto node = nodeWithChunks({{1}, {2}});
  node->setChunked(true);
  std::shared_ptr<VxNode> wrongType = std::make_shared<VxData<uint64_t>>(false);
  // Both the count, 3 of 2 chunks, and the type are wrong here, so the message proves that the
  // count is checked first. With a valid count, a null target is reported as a type mismatch.
  EXPECT_EQ(messageOf([&] { node->copyTo(wrongType, 3); }),
            "Not enough or too many chunks available to copy.");
  EXPECT_EQ(messageOf([&] { node->copyTo(nullptr, 2); }), "Nodes of different types cannot be transferred.");

  auto target = std::make_shared<PidNode>(true);
  node->copyTo(target, 2);
  EXPECT_TRUE(target->isChunked());
  ASSERT_EQ(target->size(), 2u);
  target->lastDataChunk().data[0].value = -5;
  target->lastChunkHeader()->name = "x";
  EXPECT_EQ(node->lastDataChunk().data[0].value, 2.0);
  EXPECT_TRUE(node->lastChunkHeader()->name.empty());

  struct Case {
    void (PidNode::*copy)(std::shared_ptr<VxNode>, size_t) const;
    std::vector<TickType> expected;
  };
  node->getChunkHeader(0)->status = 0x1;           // selected
  setFlags(*node->getChunkHeader(1), 0x20, true);  // displayed
  // The count of 2 refers to the chunks of the source, not to those that pass the filter; one
  // chunk per case arrives and nothing is thrown.
  const Case cases[] = {{&PidNode::copySelectedTo, {10}}, {&PidNode::copyDisplayedTo, {20}}};
  for (const Case& c : cases) {
    auto receiver = std::make_shared<PidNode>(true);
    (node.get()->*c.copy)(receiver, 2);
    EXPECT_EQ(createdOf(*receiver), c.expected);
  }

  // A node copied into itself gains one copy of each chunk.
  node->copyTo(node, 2);
  // Two chunks become four: the copying is bounded by the requested count, so the newly added
  // copies are not copied again.
  EXPECT_EQ(node->size(), 4u);
}

TEST(VxData, TransfersMoveChunkObjects) {
  auto source = nodeWithChunks({{1}, {2}, {3}});
  source->setLastTestOnly(sample(3, 3));
  const PidChunk* first = source->begin()->get();
  auto target = std::make_shared<PidNode>(true);
  // Asking for 5 of 3 chunks throws only after the available ones have moved, together with the
  // last value. A caller that catches this must not assume that the source is unchanged.
  EXPECT_EQ(messageOf([&] { source->transfer(target, 5); }), "Not enough chunks available to transfer.");
  EXPECT_TRUE(source->empty());
  ASSERT_EQ(target->size(), 3u);
  EXPECT_EQ(target->begin()->get(), first);
  EXPECT_EQ(target->lastValue().value, 3.0);

  // Unlike a count that is too large, a wrong type is detected before anything moves, so the
  // source keeps its three chunks.
  EXPECT_EQ(messageOf([&] { target->transfer(std::make_shared<VxData<uint64_t>>(false), 1); }),
            "Nodes of different types cannot be transferred.");
  EXPECT_EQ(target->size(), 3u);

  // Recycled chunks arrive empty with the settings of the target's former last chunk.
  auto receiver = nodeWithChunks({{9}});
  receiver->fillHoles(true);
  // 900 is set apart from the element's timestamp, 9, so that the inherited time record can be
  // recognised in the arriving chunks.
  receiver->lastDataChunk().time.lastTimestamp = 900;
  target->transferRecycle(receiver, 5);
  EXPECT_TRUE(target->empty());
  // One chunk of its own plus the five requested makes six, although the source held only three.
  // The shortfall is filled with further empty chunks, and unlike transfer() nothing is thrown.
  ASSERT_EQ(receiver->size(), 6u);
  // The loop skips the receiver's own first chunk, which still holds its element.
  for (auto it = std::next(receiver->begin()); it != receiver->end(); ++it) {
    EXPECT_TRUE((*it)->empty());
    EXPECT_TRUE((*it)->time.fillHoles);
    EXPECT_EQ((*it)->time.lastTimestamp, 900u);
    EXPECT_EQ((*it)->header->createdTimestamp, 0u);
  }

  auto giver = nodeWithChunks({{1}, {2}});
  auto taker = std::make_shared<PidNode>(true);
  giver->transferAndClear(taker, 1);
  EXPECT_EQ(giver->size(), 1u);
  ASSERT_EQ(taker->size(), 1u);
  EXPECT_TRUE(taker->lastDataChunk().empty());
}

TEST(VxData, MoveFirstChunkDataSwapsElementsAndSharesTheHeader) {
  auto source = nodeWithChunks({{1, 2}, {3}});
  auto target = std::make_shared<PidNode>(true);
  source->moveFirstChunkData(target);  // target without chunks: nothing happens
  EXPECT_EQ(source->size(), 2u);

  // The data needs an existing chunk to land in, so the target is grown first; without one the
  // call above did nothing.
  target->growBy(1);
  target->lastChunkHeader()->status = 0x4;
  target->lastChunkHeader()->name = "user";
  // Holding the pointer keeps the header alive and comparable after the source has dropped its
  // first chunk.
  auto givenHeader = source->getChunkHeader(0);
  source->moveFirstChunkData(target);
  EXPECT_EQ(source->size(), 1u);
  EXPECT_EQ(timestampsOf(target->lastDataChunk()), (std::vector<TickType>{1, 2}));
  EXPECT_EQ(target->lastChunkHeader().get(), givenHeader.get());
  EXPECT_EQ(givenHeader->name, "user");

  auto all = source->transferAllDataChunks();
  EXPECT_TRUE(source->empty());
  EXPECT_EQ(all->size(), 1u);
}

TEST(VxData, SizingKeepsTheNewestChunksAndCarriesSettings) {
  auto node = nodeWithChunks({{1}, {2}, {3}, {4}, {5}});
  node->resize(2);
  EXPECT_EQ(createdOf(*node), (std::vector<TickType>{40, 50}));
  node->resizeGrowAtFront(1);
  EXPECT_EQ(createdOf(*node), (std::vector<TickType>{50}));

  node->fillHoles(true);
  // The delta is set on the existing chunk only. The chunks added at the front must start with 0
  // again, although they inherit fillHoles and the last timestamp.
  node->lastDataChunk().time.timestampDelta = 3;
  node->resizeGrowAtFront(4);
  ASSERT_EQ(node->size(), 4u);
  // The loop leaves out the last chunk, which is the original one and keeps its delta of 3.
  for (auto it = node->begin(); it != std::prev(node->end()); ++it) {
    EXPECT_TRUE((*it)->time.fillHoles);
    EXPECT_EQ((*it)->time.lastTimestamp, 5u);
    EXPECT_EQ((*it)->time.timestampDelta, 0u);
  }
  node->detectHoles(true);
  node->growBy(2);
  EXPECT_TRUE(node->lastDataChunk().time.detectHoles);
  node->resize(0);
  EXPECT_TRUE(node->empty());

  PidNode fresh(true);
  fresh.resize(3);
  EXPECT_EQ(fresh.size(), 3u);
  // Each new chunk must own a separate header; a shared one would make an edit to one chunk show
  // up in the others.
  EXPECT_NE(fresh.getChunkHeader(0).get(), fresh.getChunkHeader(1).get());
}

TEST(VxDataChunk, ShrinkGivesBackStorageOnlyWhenMuchLarger) {
  struct Case {
    size_t reserved;
    size_t held;
    size_t request;
    size_t capacityAfter;
  };
  // Storage is given back only if the request is above 20 and the capacity is more than twice the
  // request. For 21 the limit is 42, so a capacity of 42 stays and 43 drops to 21; a request of 20
  // keeps all 100.
  const Case cases[] = {
      {100, 10, 20, 100}, {42, 10, 21, 42}, {43, 10, 21, 21}, {100, 30, 40, 40}, {100, 30, 50, 100}};
  for (const Case& c : cases) {
    VxDataChunk<uint64_t> chunk;
    chunk.data.reserve(c.reserved);
    chunk.data.assign(c.held, 7);
    // The standard lets reserve() allocate more than asked. The cases depend on exact capacities,
    // so this stops the test if the library rounds up.
    ASSERT_EQ(chunk.data.capacity(), c.reserved);
    chunk.shrink(c.request);
    EXPECT_EQ(chunk.data.capacity(), c.capacityAfter) << c.reserved << " " << c.request;
    EXPECT_EQ(chunk.data.size(), c.held);
  }
}

TEST(VxDataChunk, OneValueChunkOwnsAZeroedHeader) {
  const PidChunk first(sample(42, 1.5));
  const PidChunk second(sample(7));
  ASSERT_EQ(first.data.size(), 1u);
  EXPECT_EQ(first.data[0].timestamp, 42u);
  EXPECT_EQ(first.data[0].value, 1.5);
  // The constructor does not derive the time record from the element: the last timestamp stays 0
  // although the sample is at tick 42.
  EXPECT_EQ(first.time.lastTimestamp, 0u);
  EXPECT_FALSE(first.time.detectHoles);
  ASSERT_NE(first.header, nullptr);
  EXPECT_EQ(first.header->flags, 0u);
  EXPECT_EQ(first.header->createdTimestamp, 0u);
  EXPECT_TRUE(first.header->name.empty());
  EXPECT_NE(first.header, second.header);
  const VxDataChunk<uint64_t> plain(uint64_t{5});
  EXPECT_EQ(plain.data, std::vector<uint64_t>{5});
}

TEST(VxData, UpdateTimestampRewritesTheNewestElement) {
  auto node = nodeWithChunks({{1, 2}});
  node->updateTimestamp(500);
  EXPECT_EQ(node->last().timestamp, 500u);
  EXPECT_EQ(node->lastChunkHeader()->changedTimestamp, 500u);
  EXPECT_EQ(node->latestTimestamp(), 500u);

  VxData<uint64_t> plain(false, uint64_t{4});
  // Elements without a timestamp cannot be rewritten, so only the chunk's last timestamp moves,
  // and the header's changed timestamp stays 0.
  plain.updateTimestamp(500);
  EXPECT_EQ(plain.last(), 4u);
  EXPECT_EQ(plain.lastChunkHeader()->changedTimestamp, 0u);
  EXPECT_EQ(plain.latestTimestamp(), 500u);
}

// The device name has to match the one passed to split(), which is why both use "dev1".
StreamingTransition transitionAt(TickType t, bool opens, bool ends = false) {
  return StreamingTransition({{"dev1", t}}, opens, ends, FileFormat::HDF5, ",", "C", "/tmp");
}

TEST(VxData, SplitCutsTheFirstChunkAtTransitions) {
  struct Case {
    std::vector<std::pair<TickType, bool>> transitions;
    std::vector<std::vector<TickType>> expected;
  };
  // An opening transition starts a segment and a closing one ends it. A close without an open
  // takes everything from the start of the chunk, so closes at 15 and 35 give {10} and {10, 20,
  // 30}. An element exactly at a closing tick is left out: 20 gives {10}. A segment without
  // elements still produces a node, as closing at 5 does.
  const Case cases[] = {
      {{{25, false}}, {{10, 20}}},
      {{{5, false}}, {{}}},
      {{{25, true}}, {{30, 40}}},
      {{{15, true}, {35, false}}, {{20, 30}}},
      {{{15, false}, {35, false}}, {{10}, {10, 20, 30}}},
      {{{20, false}}, {{10}}},
      {{{35, true}, {15, false}}, {{}}},
  };
  for (const Case& c : cases) {
    // The second chunk, {50}, must not appear in any segment, not even in one left open to the
    // end.
    auto node = nodeWithChunks({{10, 20, 30, 40}, {50}});
    node->setTimeBase(1e-3);
    node->setLastTestOnly(sample(40, 4));
    StreamingTransitions transitions;
    for (const auto& [t, opens] : c.transitions) {
      transitions.push_back(transitionAt(t, opens));
    }
    std::vector<std::shared_ptr<VxNode>> nodes;
    node->split(nodes, transitions, "dev1");
    ASSERT_EQ(nodes.size(), c.expected.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto segment = std::dynamic_pointer_cast<PidNode>(nodes[i]);
      ASSERT_TRUE(segment && segment->size() == 1u);
      EXPECT_EQ(timestampsOf(segment->lastDataChunk()), c.expected[i]);
      EXPECT_EQ(segment->lastChunkHeader()->createdTimestamp, 0u);
      // Segments carry the last timestamp of the source chunk, 40, even if their own elements end
      // earlier. The creation timestamp is not carried over.
      EXPECT_EQ(segment->lastDataChunk().time.lastTimestamp, 40u);
      EXPECT_EQ(segment->timeBase(), 1e-3);
      EXPECT_EQ(segment->lastValue().value, 4.0);
    }
  }

  PidNode empty(true);
  std::vector<std::shared_ptr<VxNode>> nodes;
  EXPECT_EQ(messageOf([&] { empty.split(nodes, {transitionAt(1, false)}, "dev1"); }),
            "No chunk available to split.");
  auto node = nodeWithChunks({{1}});
  EXPECT_EQ(messageOf([&] { node->split(nodes, {}, "dev1"); }), "No chunk available to split.");
  // Both failures must occur before anything is added to the output list.
  EXPECT_TRUE(nodes.empty());

  // A node of a timestamped type without the has-timestamp flag yields its whole first chunk, unless the
  // stream ends.
  PidNode untimed(false, chunkOf({1, 2}));
  untimed.split(nodes, {transitionAt(0, false, false)}, "dev1");
  untimed.split(nodes, {transitionAt(0, false, true)}, "dev1");
  // split() appends to the list it is given, so the single entry comes from the first call and the
  // one that ends the stream added none.
  ASSERT_EQ(nodes.size(), 1u);
}

TEST(VxData, SplitOfNodesWithoutTimestampsMakesWholeCopies) {
  VxData<uint64_t> node(false, uint64_t{5});
  for (size_t k : {0u, 1u, 2u, 3u, 4u}) {
    StreamingTransitions transitions(k, transitionAt(0, false));
    std::vector<std::shared_ptr<VxNode>> nodes;
    node.split(nodes, transitions, "dev1");
    // Transitions count in pairs, with an unpaired one still giving a copy: 0 to 4 transitions
    // yield 0, 1, 1, 2, 2 nodes. An empty transition list is accepted here, whereas the
    // timestamped node throws.
    EXPECT_EQ(nodes.size(), (k + 1) / 2) << k;
  }
}

// A chunk may have no header (a copy of it gets an all-zero one): every reader of chunk headers copes.
TEST(VxData, ChunkWithoutHeaderReadsAsAllZero) {
  auto node = nodeWithChunks({{1}, {2}});
  // Passing null replaces the header with nothing, which is how the test obtains a chunk without
  // one.
  node->lastDataChunk().setNonEditedHeaderFields(nullptr);
  ASSERT_EQ(node->lastChunkHeader(), nullptr);
  for (auto copy : {&PidNode::copySelectedTo, &PidNode::copyDisplayedTo, &PidNode::copyTo}) {
    auto receiver = std::make_shared<PidNode>(true);
    (node.get()->*copy)(receiver, 2);
    if (copy == &PidNode::copyTo) {
      ASSERT_EQ(receiver->size(), 2u);
      ASSERT_NE(receiver->lastChunkHeader(), nullptr);
      EXPECT_EQ(receiver->lastChunkHeader()->createdTimestamp, 0u);
    }
  }
  EXPECT_NO_THROW(node->copyDataChunksNewerThan(5));
  node->removeUnfinishedChunks();  // an all-zero header is not finished
  // The chunk without a header has to be removed before this line, because createdOf()
  // dereferences every header.
  EXPECT_EQ(createdOf(*node), std::vector<TickType>{10});
}

}  // namespace
}  // namespace oxmira
