/*
 * Allocates event blocks of any size from a pointer repository and keeps one returned full-size
 * block as a spare, so that a steady give-and-take of such events skips the repository. `sizes_`
 * remembers each block's size, which the return path needs for the gauge and to recognise a
 * full-size block.
 */
#include <limits>
#include <utility>

#include "api/common/event_allocator.h"
#include "api/common/pointer_repository.h"
#include "telemetry/metrics/metrics.h"
#include "telemetry/metrics/metrics_registry.h"

namespace oxmira {

namespace {
constexpr const char* kGaugeName = "event_allocator_size_bytes";
}  // namespace

std::shared_ptr<DynamicVxEventAllocator> DynamicVxEventAllocator::create(MetricsRegistry& registry) {
  return std::make_shared<DynamicVxEventAllocator>(registry.addMetric<Gauge<uint64_t>>(kGaugeName));
}

std::shared_ptr<DynamicVxEventAllocator> DynamicVxEventAllocator::create() {
  return std::make_shared<DynamicVxEventAllocator>(std::make_shared<Gauge<uint64_t>>(kGaugeName));
}

DynamicVxEventAllocator::DynamicVxEventAllocator(std::shared_ptr<Gauge<uint64_t>> gauge)
    : repository_(std::make_unique<PointerRepository>()), gauge_(std::move(gauge)) {}

DynamicVxEventAllocator::~DynamicVxEventAllocator() {
  for (const auto& [block, size] : sizes_) {
    // The spare is covered too, since it keeps its entry in `sizes_`.
    detail::untrackPayloadCapacity(static_cast<VXEvent*>(block));  // the repository frees what is left
  }
  if (spare_ != nullptr) {
    gauge_->subtract(kFullEventSize);
    try {
      repository_->deallocate(spare_);
    } catch (...) {
    }
  }
}

ByteSize DynamicVxEventAllocator::maxAvailableSize() const {
  return std::numeric_limits<ByteSize>::max();
}

size_t DynamicVxEventAllocator::size() const {
  return repository_->size();
}

void* DynamicVxEventAllocator::doAllocate(ByteSize size) {
  if (size == kFullEventSize && spare_ != nullptr) {
    // Its size entry and its share of the gauge were never removed, so nothing is recorded again.
    return std::exchange(spare_, nullptr);
  }
  void* block = repository_->allocate(size);
  sizes_[block] = size;
  gauge_->add(size);
  return block;
}

void DynamicVxEventAllocator::doDeallocate(void* block) {
  const auto it = sizes_.find(block);
  // An unknown block counts as size 0: it cannot become the spare, leaves the gauge unchanged and
  // is left to the repository to judge.
  const ByteSize size = it != sizes_.end() ? it->second : 0;
  if (spare_ == nullptr && size == kFullEventSize) {
    spare_ = block;
    return;
  }
  detail::untrackPayloadCapacity(static_cast<VXEvent*>(block));
  gauge_->subtract(size);
  if (it != sizes_.end()) {
    sizes_.erase(it);
  }
  repository_->deallocate(block);
}

}  // namespace oxmira
