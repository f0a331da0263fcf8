// The dynamic event allocator: heap blocks, the spare nominal-size block and the byte gauge.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "api/common/event_allocator.h"
#include "telemetry/metrics/metrics.h"
#include "telemetry/metrics/metrics_registry.h"

namespace oxmira {
namespace {

// Checks the life of records from DynamicVxEventAllocator through two readings: size(), the number
// of blocks it holds, and the gauge, their bytes. A block counts its payload capacity plus 272
// bytes, so a nominal one is 4194304 + 272 = 4194576. Handles return their record when they are
// destroyed or assigned over, which is why many tests use an inner scope and read the counters
// after it.
constexpr uint64_t kFull = 4194576;

TEST(DynamicAllocator, SpareNominalBlockIsReused) {
  auto allocator = DynamicVxEventAllocator::create();
  const auto& gauge = *allocator->gauge();
  VXEvent* first = nullptr;
  {
    auto holder = allocateNominalSizeEvent(*allocator);
    // The address is kept to recognise the block later; it is only compared, not followed, once
    // the holder is gone.
    first = &holder.mutableRawEvent();
    EXPECT_EQ(first->payload, first->inlinePayload);
    EXPECT_EQ(gauge.value(), kFull);
    EXPECT_EQ(allocator->size(), 1u);
  }
  EXPECT_EQ(gauge.value(), kFull);  // kept as the spare
  auto again = allocateNominalSizeEvent(*allocator);
  EXPECT_EQ(&again.rawEvent(), first);
  EXPECT_EQ(gauge.value(), kFull);
  EXPECT_EQ(allocator->size(), 1u);
}

TEST(DynamicAllocator, OnlyOneSpareIsKept) {
  auto allocator = DynamicVxEventAllocator::create();
  {
    auto a = allocateNominalSizeEvent(*allocator);
    auto b = allocateNominalSizeEvent(*allocator);
    EXPECT_EQ(allocator->gauge()->value(), 2 * kFull);
  }
  EXPECT_EQ(allocator->gauge()->value(), kFull);
  // The spare counts in size() although no handle refers to it.
  EXPECT_EQ(allocator->size(), 1u);
}

TEST(DynamicAllocator, SmallRecordsComeAndGo) {
  auto allocator = DynamicVxEventAllocator::create();
  {
    auto event = allocator->allocate(2000);
    EXPECT_EQ(event.payloadSize(), 2000u);
    // 2000 + 272 = 2272. The request is above the smallest capacity of 1024, so it is not raised.
    EXPECT_EQ(allocator->gauge()->value(), 2272u);
  }
  // A block of another size than nominal is freed at once and not kept as a spare.
  EXPECT_EQ(allocator->gauge()->value(), 0u);
  EXPECT_EQ(allocator->size(), 0u);
}

TEST(DynamicAllocator, HolderKeepsAllocatorAlive) {
  VxEventHolder holder;
  std::weak_ptr<DynamicVxEventAllocator> weak;
  {
    auto allocator = DynamicVxEventAllocator::create();
    weak = allocator;
    // The only shared pointer ends with this scope, so from then on the record's handle alone
    // keeps the allocator alive.
    holder = VxEventHolder(allocator->allocate(10));
  }
  EXPECT_FALSE(weak.expired());
  holder = VxEventHolder();
  EXPECT_TRUE(weak.expired());
}

TEST(DynamicAllocator, MustLiveInASharedPointer) {
  DynamicVxEventAllocator onStack(std::make_shared<Gauge<uint64_t>>("g"));
  // A record needs a shared pointer to its allocator, which an object on the stack cannot give.
  // The size of 0 afterwards shows that no block was left counted.
  EXPECT_THROW(onStack.allocate(10), std::bad_weak_ptr);
  EXPECT_EQ(onStack.size(), 0u);
}

TEST(DynamicAllocator, AllocatorsOfOneRegistryShareTheGauge) {
  MetricsRegistry registry;
  auto a = DynamicVxEventAllocator::create(registry);
  auto b = DynamicVxEventAllocator::create(registry);
  EXPECT_EQ(a->gauge(), b->gauge());
  auto ea = a->allocate(0);
  auto eb = b->allocate(1000);
  // Requests of 0 and 1000 bytes are both raised to 1024, giving 1024 + 272 = 1296 each. The gauge
  // read through one allocator includes the other's block.
  EXPECT_EQ(a->gauge()->value(), 2 * 1296u);
}

TEST(DynamicAllocator, MoveAssignmentGivesTheOldRecordBack) {
  auto allocator = DynamicVxEventAllocator::create();
  auto first = allocator->allocate(10);
  auto second = allocator->allocate(10);
  EXPECT_EQ(allocator->size(), 2u);
  first = std::move(second);
  EXPECT_EQ(allocator->size(), 1u);
  EXPECT_FALSE(second.holdsEvent());
}

// A record whose payload lies in storage of another owner keeps that owner until it goes back; a caller's
// own record refuses, and a record released from its handle takes its payload in first.
TEST(DynamicAllocator, APayloadOwnerIsKeptWithItsRecord) {
  auto allocator = DynamicVxEventAllocator::create();
  auto storage = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{7, 8, 9});
  const std::weak_ptr<std::vector<uint64_t>> watch = storage;
  // storage is captured by reference, so the second use hands over the new vector assigned further
  // down.
  auto pointAt = [&](VxEventHolder& holder) {
    VXEvent& event = holder.mutableRawEvent();
    event.valueType = VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA;
    event.count = 3;
    event.payload = reinterpret_cast<uint8_t*>(storage->data());
    return holder.keepPayloadOwner(storage);
  };
  {
    VxEventHolder holder = allocateNominalSizeEvent(*allocator);
    ASSERT_TRUE(pointAt(holder));
    VxEventHolder moved = std::move(holder);
    // This drops the test's own reference; the vector now lives only through the moved holder.
    storage.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "let go with the record";

  storage = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{7, 8, 9});
  VxEventHolder held = allocateNominalSizeEvent(*allocator);
  ASSERT_TRUE(pointAt(held));
  storage.reset();
  // The released record no longer has a handle to keep the owner, so the three values must be
  // copied into the inline payload before the owner goes. The third value, 9, is then read at byte
  // 16.
  VXEvent* released = std::move(held).release();
  EXPECT_EQ(released->payload, released->inlinePayload);
  uint64_t last = 0;
  std::memcpy(&last, released->payload + 2 * sizeof last, sizeof last);
  EXPECT_EQ(last, 9u);
  // After release the caller holds the raw record and has to give it back by hand.
  allocator->deallocate(released);

  auto own = std::make_unique<VXEvent>();  // full size: too large for the stack
  StaticallySizedVxEventAllocator caller(*own);
  VxEventHolder record = allocateNominalSizeEvent(caller);
  storage = std::make_shared<std::vector<uint64_t>>(3);
  EXPECT_FALSE(record.keepPayloadOwner(storage)) << "a caller's own record may outlive any owner";
}

}  // namespace
}  // namespace oxmira
