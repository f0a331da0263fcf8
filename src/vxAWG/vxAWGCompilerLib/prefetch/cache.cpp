/*
 * Keeps a sorted list of address ranges that stands for the waveform cache, places new loads in it
 * and moves entries between play states. A load enters through the allocate with shares, which
 * settles between one entry and a double buffer; the allocate with a type then rounds the size,
 * getBestPosition picks an address, and memoryWrite drops what the new range overlaps and inserts
 * it. stillInMemory and reuse compare range and waveform name, while play and free compare the
 * range alone.
 */
#include "vxAWG/vxAWGCompilerLib/prefetch/cache.h"

#include <algorithm>
#include <iostream>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGUtils/waveform.h"

namespace oxmira {
namespace cache_detail {

[[noreturn]] void fail(ErrorMessageT key) {
  throw CacheException(errMsg[key]);
}

// The static empty string gives callers a reference that outlives the call when there is no
// waveform.
const std::string& nameOf(const std::shared_ptr<WaveformIR>& wave) {
  static const std::string none;
  return wave ? wave->name : none;
}

bool sameRange(const Cache::Pointer& a, const Cache::Pointer& b) {
  return a.address == b.address && a.size == b.size;
}

bool sameContent(const Cache::Pointer& a, const Cache::Pointer& b) {
  return sameRange(a, b) && nameOf(a.wave) == nameOf(b.wave);
}

// Summed in 64 bits, so a range that reaches past 4294967295 does not wrap to a small end.
uint64_t endOf(const Cache::Pointer& p) {
  return uint64_t{p.address} + p.size;
}

}  // namespace cache_detail

std::string Cache::Pointer::str() const {
  return std::to_string(address) + " - " + std::to_string(static_cast<uint32_t>(address + size - 1)) + " -> " +
         stateName(state);
}

Cache::Cache(uint32_t size, int32_t granularity, bool deviceManagedCache)
    : size_(size), granularity_(granularity), deviceManagedCache_(deviceManagedCache) {}

const char* Cache::stateName(PointerState state) {
  switch (state) {
    case PointerState::ready:
      return "ready";
    case PointerState::lastPlayed:
      return "last played";
    case PointerState::playing:
      return "playing";
    case PointerState::free:
      return "free";
  }
  return "INVALID STATE";
}

uint32_t Cache::getFreeMemory() const {
  uint32_t left = size_;
  for (const auto& entry : pointers_) {
    if (entry->state == PointerState::free) continue;
    // Stopping here keeps the unsigned subtraction from wrapping when the entries hold more than
    // is left.
    if (entry->size > left) return 0;
    left -= entry->size;
  }
  return left;
}

std::shared_ptr<Cache> Cache::getScope() const {
  // The copied list holds the same shared entries: a state changed through the snapshot shows in
  // this model too, while entries added or dropped there do not.
  return std::make_shared<Cache>(*this);
}

Cache::Pointer::Ptr Cache::allocate(const std::shared_ptr<WaveformIR>& wave, uint32_t size,
                                    const Replaceable& replaceable, int32_t shares, bool fits) {
  const uint32_t share = getFreeMemory() / static_cast<uint32_t>(std::max(shares, 1));
  if (fits || size < share) return allocate(wave, size, replaceable, CacheType::normal);
  // A double buffer: the waveform streams through two halves, each at most a share.
  const uint32_t half = size_ / 2;
  if (share == 0 || half == 0) cache_detail::fail(ErrorMessageT::cacheMemoryFull);
  // With 131072 bytes all free, one share and a request of 300000, share is 131072 and half is
  // 65536. The pieces are max(300000 / 131072 + 1, 300000 / 65536) = max(3, 4) = 4, so chunk is
  // 75000.
  const uint32_t pieces = std::max(size / share + 1, size / half);
  const uint32_t chunk = size / pieces;
  // Happens with a share of one byte: pieces is then size + 1 and the division gives 0.
  if (chunk == 0) cache_detail::fail(ErrorMessageT::cacheMemoryFull);
  Pointer::Ptr p = allocate(wave, chunk, replaceable, CacheType::doubleBuffer);
  // Taken from the rounded size, not from chunk: at granularity 32, 75000 becomes 75008, a half is
  // 37504 and fillCount is 300000 / 37504 + 1 = 8.
  const uint32_t halfSize = p->size / 2;
  // The mask has zeros just in the bits where the two start addresses differ; for address 0 and
  // halves of 4096 it is 0xFFFFEFFF.
  p->toggleMask = ~(p->address ^ (p->address + halfSize));
  p->fillCount = size / halfSize + 1;
  return p;
}

Cache::Pointer::Ptr Cache::allocate(const std::shared_ptr<WaveformIR>& wave, uint32_t size,
                                    const Replaceable& replaceable, CacheType type) {
  uint64_t unit = static_cast<uint64_t>(std::max(granularity_, 0));
  // Doubling the unit makes each half a multiple of the granularity.
  if (type == CacheType::doubleBuffer) unit *= 2;
  const uint64_t rounded = unit == 0 ? size : (uint64_t{size} + unit - 1) / unit * unit;
  // A double buffer needs two halves of at least a byte.
  if (rounded > UINT32_MAX || (type == CacheType::doubleBuffer && rounded < 2)) {
    cache_detail::fail(ErrorMessageT::cacheMemoryFull);
  }
  Pointer::Ptr p = getBestPosition(static_cast<uint32_t>(rounded), replaceable, false);
  p->state = PointerState::ready;
  p->wave = wave;
  memoryWrite(p);
  return p;
}

Cache::Pointer::Ptr Cache::getBestPosition(uint32_t size, const Replaceable& replaceable, bool exhaustive) {
  auto p = std::make_shared<Pointer>();
  p->size = size;
  if (deviceManagedCache_) return p;
  if (pointers_.empty()) {
    // When allocate goes on to memoryWrite, that finds this same entry in the list and takes it
    // out before inserting it again.
    pointers_.push_back(p);
    return p;
  }
  if (!exhaustive) {
    const uint64_t end = cache_detail::endOf(*pointers_.back());
    if (end <= size_ && size_ - end >= size) {
      p->address = static_cast<uint32_t>(end);
      return p;
    }
    return getBestPosition(size, replaceable, true);
  }
  // A waveform name missing from the map counts as locked in place; only an explicit true lets the
  // search look through an entry that is not free.
  const auto occupied = [&replaceable](const Pointer& entry) {
    if (entry.state == PointerState::free) return false;
    const auto found = replaceable.find(cache_detail::nameOf(entry.wave));
    return found == replaceable.end() || !found->second;
  };
  uint64_t prevEnd = 0;
  uint32_t bestGap = size_;
  uint32_t bestPos = size_;
  for (const auto& entry : pointers_) {
    if (!occupied(*entry)) continue;
    const uint64_t gap = entry->address > prevEnd ? entry->address - prevEnd : 0;
    // An exact fit ends the search. Otherwise the smallest larger gap wins: for 50 bytes, a gap of
    // 60 at 400 beats one of 100 at 0.
    if (gap == size) {
      bestPos = static_cast<uint32_t>(prevEnd);
      break;
    }
    if (gap > size && gap < bestGap) {
      bestGap = static_cast<uint32_t>(gap);
      bestPos = static_cast<uint32_t>(prevEnd);
    }
    prevEnd = cache_detail::endOf(*entry);
  }
  // bestPos still at size_ means no gap was large enough. With nothing occupied, lastEnd stays 0
  // and the request goes to address 0.
  if (bestPos == size_) {
    uint64_t lastEnd = 0;
    for (const auto& entry : pointers_) {
      if (occupied(*entry)) lastEnd = cache_detail::endOf(*entry);
    }
    if (lastEnd > size_ || size_ - lastEnd < size) cache_detail::fail(ErrorMessageT::cacheMemoryFull);
    bestPos = static_cast<uint32_t>(lastEnd);
  }
  p->address = bestPos;
  return p;
}

void Cache::memoryWrite(const Pointer::Ptr& p) {
  const uint64_t start = p->address;
  const uint64_t end = cache_detail::endOf(*p);
  // Ranges that only touch are kept: for a new range with start 100 and end 200, an entry at 50 of
  // 50 bytes stays, one of 51 bytes goes, and an entry at 200 stays.
  std::erase_if(pointers_, [&](const Pointer::Ptr& entry) {
    if (entry == p) return true;
    return entry->address < start ? cache_detail::endOf(*entry) > start : entry->address < end;
  });
  // Inserting before the first higher address keeps the list sorted, which the gap search relies
  // on.
  const auto at = std::find_if(pointers_.begin(), pointers_.end(),
                               [&p](const Pointer::Ptr& entry) { return entry->address > p->address; });
  pointers_.insert(at, p);
}

bool Cache::stillInMemory(const Pointer::Ptr& p) const {
  if (!p) return false;
  return std::any_of(pointers_.begin(), pointers_.end(),
                     [&p](const Pointer::Ptr& entry) { return cache_detail::sameContent(*entry, *p); });
}

void Cache::reuse(const Pointer::Ptr& p) {
  if (!p) return;
  const auto found = std::find_if(pointers_.begin(), pointers_.end(),
                                  [&p](const Pointer::Ptr& entry) { return cache_detail::sameContent(*entry, *p); });
  // The list's own entry is changed, which may be another object than p with equal content.
  if (found != pointers_.end()) (*found)->state = PointerState::ready;
}

void Cache::play(const Pointer::Ptr& p, PointerState after) {
  if (!p) cache_detail::fail(ErrorMessageT::playNullPointer);
  // Must come before the marking below; afterwards it could end the very play being started.
  resetPlay();
  const auto found = std::find_if(pointers_.begin(), pointers_.end(),
                                  [&p](const Pointer::Ptr& entry) { return cache_detail::sameRange(*entry, *p); });
  if (found != pointers_.end()) {
    (*found)->state = after == PointerState::free ? PointerState::lastPlayed : PointerState::playing;
  }
}

void Cache::resetPlay() {
  for (const auto& entry : pointers_) {
    if (entry->state == PointerState::lastPlayed) {
      entry->state = PointerState::free;
      return;
    }
    if (entry->state == PointerState::playing) {
      entry->state = PointerState::ready;
      return;
    }
  }
}

void Cache::free(const Pointer::Ptr& p) {
  if (!p) cache_detail::fail(ErrorMessageT::freeNullPointer);
  const auto found = std::find_if(pointers_.begin(), pointers_.end(),
                                  [&p](const Pointer::Ptr& entry) { return cache_detail::sameRange(*entry, *p); });
  if (found == pointers_.end()) cache_detail::fail(ErrorMessageT::freeModifiedPointer);
  // The entry leaves the list altogether, whatever its state, instead of being marked free.
  pointers_.erase(found);
}

void Cache::print() const {
  print(std::cout);
}

void Cache::print(std::ostream& out) const {
  for (const auto& entry : pointers_) out << entry->str() << "\n";
}

}  // namespace oxmira
