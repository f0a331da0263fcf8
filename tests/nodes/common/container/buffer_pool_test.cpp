// The store of large element buffers, and the appends of decoded values that take and give its buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "nodes/common/container/buffer_pool.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {
namespace {

// An element type of its own, so that no other test shares its store.
struct Block {
  uint64_t value = 0;
};
using Pool = BufferPool<Block>;
constexpr size_t kLarge = Pool::kMinBytes / sizeof(Block);  // elements of the smallest kept buffer

std::vector<Block> withCapacity(size_t n) {
  std::vector<Block> buffer;
  buffer.reserve(n);
  buffer.resize(1);  // untouched pages stay cheap
  return buffer;
}

class BufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { Pool::instance().clear(); }
  void TearDown() override { Pool::instance().clear(); }
};

TEST_F(BufferPoolTest, KeptBuffersComeBackEmptyWithTheirStorage) {
  auto& pool = Pool::instance();
  auto buffer = withCapacity(2 * kLarge);
  const Block* storage = buffer.data();
  pool.give(std::move(buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(pool.keptBuffers(), 1u);
  EXPECT_EQ(pool.keptBytes(), 2 * kLarge * sizeof(Block));
  auto again = pool.take(kLarge);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 2 * kLarge);
  EXPECT_EQ(pool.keptBuffers(), 0u);
  EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST_F(BufferPoolTest, WhatIsKeptAndWhatIsHandedOut) {
  auto& pool = Pool::instance();
  // Too small to keep.
  pool.give(withCapacity(kLarge - 1));
  EXPECT_EQ(pool.keptBuffers(), 0u);
  // At most kMaxBuffers, and at most kMaxBytes in all.
  for (size_t i = 0; i < Pool::kMaxBuffers + 2; ++i) pool.give(withCapacity(kLarge));
  EXPECT_EQ(pool.keptBuffers(), Pool::kMaxBuffers);
  pool.clear();
  pool.give(withCapacity(Pool::kMaxBytes / sizeof(Block)));
  pool.give(withCapacity(kLarge));
  EXPECT_EQ(pool.keptBuffers(), 1u);
  pool.clear();
  // A full store makes room for a larger buffer by freeing its smallest ones, never for a smaller one.
  for (size_t i = 0; i < Pool::kMaxBuffers; ++i) pool.give(withCapacity(kLarge));
  pool.give(withCapacity(kLarge / 2 * 3));
  EXPECT_EQ(pool.keptBuffers(), Pool::kMaxBuffers);
  EXPECT_EQ(pool.keptBytes(), ((Pool::kMaxBuffers - 1) * kLarge + kLarge / 2 * 3) * sizeof(Block));
  pool.give(withCapacity(Pool::kMaxBytes / sizeof(Block) - kLarge));
  EXPECT_EQ(pool.keptBuffers(), 1u);  // every smaller one made room
  EXPECT_EQ(pool.keptBytes(), Pool::kMaxBytes - kLarge * sizeof(Block));
  pool.clear();

  // A request is served by the largest kept buffer that fits it and exceeds it at most kMaxOversize times.
  pool.give(withCapacity(kLarge));
  pool.give(withCapacity(4 * kLarge));
  pool.give(withCapacity(64 * kLarge));
  EXPECT_EQ(pool.take(kLarge / 2).capacity(), 4 * kLarge);
  EXPECT_EQ(pool.take(kLarge / 2).capacity(), kLarge);
  // Nothing fits: a new buffer of the size asked, the large one stays.
  const auto fresh = pool.take(kLarge / 2);
  EXPECT_EQ(fresh.capacity(), kLarge / 2);
  EXPECT_EQ(pool.keptBuffers(), 1u);
  EXPECT_EQ(pool.take(65 * kLarge).capacity(), 65 * kLarge);
  EXPECT_EQ(pool.keptBuffers(), 1u);
  // Small requests never reach the store.
  EXPECT_EQ(pool.take(1).capacity(), 1u);
  EXPECT_EQ(pool.keptBuffers(), 1u);
  pool.clear();

  // Storage that outgrew its buffer takes the largest kept buffer that fits, however much larger, else a
  // new one of the preferred size.
  pool.give(withCapacity(2 * kLarge));
  pool.give(withCapacity(64 * kLarge));
  EXPECT_EQ(pool.takeToGrow(kLarge, 2 * kLarge).capacity(), 64 * kLarge);
  EXPECT_EQ(pool.takeToGrow(3 * kLarge, 6 * kLarge).capacity(), 6 * kLarge) << "none fits";
  EXPECT_EQ(pool.takeToGrow(2 * kLarge, 4 * kLarge).capacity(), 2 * kLarge);
  EXPECT_EQ(pool.keptBuffers(), 0u);
  // Storage of kLargeBytes and more grows into new buffers of at least kLargeGrowthBytes, the size that any
  // later poll of the same stream can take again.
  constexpr size_t kLargeCount = Pool::kLargeBytes / sizeof(Block);
  EXPECT_EQ(pool.takeToGrow(kLargeCount - 1, kLargeCount / 2).capacity(), kLargeCount - 1) << "below kLargeBytes";
  EXPECT_EQ(pool.takeToGrow(kLargeCount, 2 * kLargeCount).capacity(), Pool::kLargeGrowthBytes / sizeof(Block));
  EXPECT_EQ(pool.takeToGrow(kLargeCount, 20 * kLargeCount).capacity(), 20 * kLargeCount);
  EXPECT_EQ(pool.take(kLargeCount).capacity(), kLargeCount) << "nothing was kept";
  pool.give(withCapacity(Pool::kLargeGrowthBytes / sizeof(Block)));
  EXPECT_EQ(pool.take(kLargeCount).capacity(), Pool::kLargeGrowthBytes / sizeof(Block));
}

// A burst of two streams: each poll's chunks grow once beyond the large-growth size, and the caller still
// holds the previous poll's while the next fills. Every one of those buffers is kept and taken again, so
// that the polls after the first fault in no fresh pages.
TEST_F(BufferPoolTest, KeepsTheBuffersOfABurstInFlight) {
  auto& pool = Pool::instance();
  constexpr size_t kGrown = 2 * Pool::kLargeGrowthBytes / sizeof(Block);
  constexpr size_t kInFlight = 4;  // two streams, two polls
  std::vector<const Block*> storage;
  for (size_t i = 0; i < kInFlight; ++i) {
    auto buffer = withCapacity(kGrown);
    storage.push_back(buffer.data());
    pool.give(std::move(buffer));
  }
  ASSERT_EQ(pool.keptBuffers(), kInFlight);
  std::vector<std::vector<Block>> taken;
  for (size_t i = 0; i < kInFlight; ++i) {
    taken.push_back(pool.takeToGrow(kGrown / 2 + 1, kGrown));
    EXPECT_EQ(taken.back().capacity(), kGrown);
    EXPECT_NE(std::find(storage.begin(), storage.end(), taken.back().data()), storage.end()) << "fresh storage";
  }
  EXPECT_EQ(pool.keptBuffers(), 0u);
}

// Storage kept idle for longer than the limit goes back to the system; storage taken and given again within
// it stays, and so does storage given back just now.
TEST_F(BufferPoolTest, StorageKeptIdleForLongGoesBack) {
  using namespace std::chrono_literals;
  auto& pool = Pool::instance();
  pool.give(withCapacity(kLarge));
  pool.give(withCapacity(2 * kLarge));
  // Read after the gives, so that a slow give (a sanitizer build) cannot place them past the margin below.
  const auto given = detail::IdleClock::now();
  EXPECT_TRUE(pool.releaseIdle(given));
  EXPECT_EQ(pool.keptBuffers(), 2u);
  auto inUse = pool.take(2 * kLarge);
  EXPECT_FALSE(pool.releaseIdle(given + kIdleReleaseDefault + 1ms)) << "nothing left kept";
  EXPECT_EQ(pool.keptBytes(), 0u);
  pool.give(std::move(inUse));
  EXPECT_TRUE(pool.releaseIdle(detail::IdleClock::now() + kIdleReleaseDefault / 2));
  EXPECT_EQ(pool.keptBuffers(), 1u);

  // The store's own thread, with a short limit: a buffer cycled through every 10 ms is never freed, and it
  // goes once it has been left alone.
  setIdleRelease(300ms);
  struct Restore {
    ~Restore() { setIdleRelease(kIdleReleaseDefault); }
  } restore;
  for (int i = 0; i < 30; ++i) {
    auto buffer = pool.take(kLarge);
    ASSERT_GE(buffer.capacity(), 2 * kLarge) << "the kept buffer was freed while in use, cycle " << i;
    pool.give(std::move(buffer));
    std::this_thread::sleep_for(10ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.keptBuffers() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.keptBuffers(), 0u);
  EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST_F(BufferPoolTest, ThreadsTakeAndGiveConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto buffer = Pool::instance().take(kLarge);
        buffer.resize(kLarge, Block{uint64_t(i)});
        Pool::instance().give(std::move(buffer));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(Pool::instance().keptBuffers(), Pool::kMaxBuffers);
  EXPECT_LE(Pool::instance().keptBytes(), Pool::kMaxBytes);
}

// Decoded samples appended to a node: the first values of a chunk become its storage, later ones are copied
// behind them in order, growing the chunk into kept buffers; what the chunk no longer needs is kept.
TEST(AppendNodeData, FirstValuesBecomeTheChunkAndLaterOnesFollowInOrder) {
  using Samples = BufferPool<CoreDemodSample>;
  Samples::instance().clear();
  const size_t n = 2 * Samples::kMinBytes / sizeof(CoreDemodSample);
  auto batch = [](size_t count, TickType first) {
    std::vector<CoreDemodSample> values(count);
    for (size_t i = 0; i < count; ++i) {
      values[i].timestamp = first + i;
      values[i].x = static_cast<double>(first + i);
    }
    return values;
  };
  VxData<CoreDemodSample> node(true);
  node.resize(1);
  auto first = batch(n, 0);
  const CoreDemodSample* storage = first.data();
  node.appendNodeData(first);
  EXPECT_EQ(node.lastDataChunk().data.data(), storage);
  for (TickType start : {n, 2 * n, 3 * n}) {
    auto more = batch(n, start);
    node.appendNodeData(more);
    EXPECT_TRUE(more.empty());
  }
  const auto& data = node.lastDataChunk().data;
  ASSERT_EQ(data.size(), 4 * n);
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(data[i].timestamp, i);
    ASSERT_EQ(data[i].x, static_cast<double>(i));
  }
  EXPECT_EQ(node.lastDataChunk().time.lastTimestamp, 4 * n - 1);
  EXPECT_EQ(node.latestTimestamp(), 4 * n - 1);
  // The copied batches and the outgrown storage were kept for the next poll.
  EXPECT_GE(Samples::instance().keptBuffers(), 2u);
  Samples::instance().clear();
}

// Records decoded straight into a node's chunk: the first ones into a kept buffer, later ones behind them,
// growing the chunk into kept buffers; nothing is decoded for a count of 0.
TEST(AppendNodeData, DecodedRecordsGoStraightIntoTheChunk) {
  using Samples = BufferPool<CoreDemodSample>;
  Samples::instance().clear();
  const size_t n = 2 * Samples::kMinBytes / sizeof(CoreDemodSample);
  std::vector<CoreDemodSample> kept;
  kept.reserve(3 * n);
  const CoreDemodSample* keptStorage = kept.data();
  Samples::instance().give(std::move(kept));
  auto decodeFrom = [](TickType first, size_t count) {
    return [first, count](std::vector<CoreDemodSample>& out) {
      ASSERT_GE(out.capacity() - out.size(), count) << "room is made before the decoding";
      for (size_t i = 0; i < count; ++i) {
        CoreDemodSample& sample = out.emplace_back();
        sample.timestamp = first + i;
      }
    };
  };
  VxData<CoreDemodSample> node(true);
  node.resize(1);
  node.appendNodeData(n, decodeFrom(0, n));
  EXPECT_EQ(node.lastDataChunk().data.data(), keptStorage) << "the kept buffer holds the first records";
  for (TickType start : {n, 2 * n, 3 * n}) node.appendNodeData(n, decodeFrom(start, n));
  const auto& data = node.lastDataChunk().data;
  ASSERT_EQ(data.size(), 4 * n);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i].timestamp, i);
  EXPECT_EQ(node.lastDataChunk().time.lastTimestamp, 4 * n - 1);
  EXPECT_EQ(node.lastValue().timestamp, 4 * n - 1);
  EXPECT_EQ(Samples::instance().keptBuffers(), 1u) << "the outgrown buffer was kept";

  bool called = false;
  node.appendNodeData(0, [&](std::vector<CoreDemodSample>&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(node.lastDataChunk().data.size(), 4 * n);
  Samples::instance().clear();
}

// Elements that are not plain bytes are moved in, without the store.
TEST(AppendNodeData, OtherElementsAreMovedBehindTheFirst) {
  VxData<CoreString> node(true);
  node.resize(1);
  std::vector<CoreString> first{CoreString(1, "a"), CoreString(2, "b")};
  node.appendNodeData(first);
  std::vector<CoreString> second{CoreString(3, std::string(100, 'c'))};
  node.appendNodeData(second);
  const auto& data = node.lastDataChunk().data;
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].value, "a");
  EXPECT_EQ(data[2].value, std::string(100, 'c'));
}

}  // namespace
}  // namespace oxmira
