// The dynamic event allocator: heap blocks, the spare nominal-size block and the byte gauge.

#include <gtest/gtest.h>

#include <memory>

#include "api/common/event_allocator.h"
#include "telemetry/metrics/metrics.h"
#include "telemetry/metrics/metrics_registry.h"

namespace oxmira {
namespace {

constexpr uint64_t kFull = 4194576;

TEST(DynamicAllocator, SpareNominalBlockIsReused) {
  auto allocator = DynamicVxEventAllocator::create();
  const auto& gauge = *allocator->gauge();
  VXEvent* first = nullptr;
  {
    auto holder = allocateNominalSizeEvent(*allocator);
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
  EXPECT_EQ(allocator->size(), 1u);
}

TEST(DynamicAllocator, SmallRecordsComeAndGo) {
  auto allocator = DynamicVxEventAllocator::create();
  {
    auto event = allocator->allocate(2000);
    EXPECT_EQ(event.payloadSize(), 2000u);
    EXPECT_EQ(allocator->gauge()->value(), 2272u);
  }
  EXPECT_EQ(allocator->gauge()->value(), 0u);
  EXPECT_EQ(allocator->size(), 0u);
}

TEST(DynamicAllocator, HolderKeepsAllocatorAlive) {
  VxEventHolder holder;
  std::weak_ptr<DynamicVxEventAllocator> weak;
  {
    auto allocator = DynamicVxEventAllocator::create();
    weak = allocator;
    holder = VxEventHolder(allocator->allocate(10));
  }
  EXPECT_FALSE(weak.expired());
  holder = VxEventHolder();
  EXPECT_TRUE(weak.expired());
}

TEST(DynamicAllocator, MustLiveInASharedPointer) {
  DynamicVxEventAllocator onStack(std::make_shared<Gauge<uint64_t>>("g"));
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

}  // namespace
}  // namespace oxmira
