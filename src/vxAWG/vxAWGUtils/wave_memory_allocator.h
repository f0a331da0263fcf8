#pragma once
// Wave memory as the FIFO-playing sequencer cores see it: a ring of cache lines of physical memory behind a
// 32-bit address space. A waveform at address a occupies, while it is resident, the line
// (a mod memory size) / line size. `MemoryAllocator` places blocks first-fit between the blocks placed so
// far and records in a `CacheLineMap` which physical lines hold the leading lines of each block, so that the
// leading lines of different waveforms do not evict each other. The direct placement of the back-end wave
// table records the leading lines of its waveforms in the same map.
//
// Every search ends with a block or with an invalid one; none throws. Searches step one cache line at a time
// and stop once a whole turn of the ring has failed, so they are bounded by the ring's line count.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace oxmira {

struct DeviceConstants;

// A wave-memory byte address or byte size.
using Address32 = uint32_t;

// The largest power of two that divides both `alignment` (1 when 0) and `address`: the alignment a place at
// `address` can state when `alignment` was asked for. Cache lines need not be powers of two (48 bytes on some
// kinds), while a program file states only powers of two that divide the addresses beside them.
constexpr uint32_t powerOfTwoAlignment(Address32 address, uint32_t alignment) {
  const uint32_t bits = (alignment == 0 ? 1u : alignment) | address;
  return bits & (~bits + 1u);
}

// The entry of a free line in a cache-line map.
inline constexpr uint32_t unusedCacheLine = 0xFFFFFFFF;

struct CacheLineMap {
  CacheLineMap(uint32_t memorySize, uint32_t lineSize, uint32_t lineLimit);

  // The line holding `address` in the ring.
  std::size_t lineIndex(Address32 address) const { return (address % memorySize) / lineSize; }
  // Reserves the lines of the `span` leading bytes of a block at `address` (none when span is 0), each line
  // recording the cache-line address of the bytes it holds. Nothing happens, and the result is false, when
  // the span would pass the end of the ring or one of its lines is taken.
  bool reserve(Address32 address, uint64_t span);

  uint32_t memorySize;
  uint32_t lineSize;
  // How many leading lines of a block are reserved.
  uint32_t lineLimit;
  // Per physical line: unusedCacheLine or the cache-line address it holds.
  std::vector<uint32_t> lines;
  uint32_t freeLines;
};

struct MemoryBlock {
  Address32 start = 0;
  // start + size.
  Address32 end = 0;
  // A search that finds nothing gives a block with every field 0 or false.
  bool valid = false;
  // Placing the block reserved lines for its leading bytes.
  bool cached = false;
};

class MemoryAllocator {
 public:
  // Places blocks from `base` up to 0xFFFFFFFF; `constants` must outlive the allocator.
  MemoryAllocator(const DeviceConstants& constants, Address32 base);
  MemoryAllocator(DeviceConstants&& constants, Address32 base) = delete;

  // A block whose leading lines are reserved in the line map; a block smaller than a line first tries to
  // share a line already reserved for the same line address.
  MemoryBlock allocateCLAligned(uint32_t size);
  // A block on a line boundary whose leading lines map to no line index in `reserved`; the line map is
  // neither read nor changed.
  MemoryBlock allocateReloadingCL(uint32_t size, const std::set<unsigned long>& reserved);
  // The first gap (between placed blocks, then behind the last) for which `rule` gives a valid block; that
  // block is placed there.
  MemoryBlock allocateFirstSuitableFreeBlock(
      const std::function<MemoryBlock(Address32 start, Address32 end)>& rule);

  const std::deque<MemoryBlock>& blocks() const noexcept { return blocks_; }
  const CacheLineMap& lineMap() const noexcept { return lineMap_; }

 private:
  MemoryBlock sharedLineRule(Address32 start, Address32 end, uint32_t size) const;
  MemoryBlock ownLineRule(Address32 start, Address32 end, uint32_t size);
  MemoryBlock reloadingRule(Address32 start, Address32 end, uint32_t size,
                            const std::set<unsigned long>& reserved) const;

  const DeviceConstants& constants_;
  Address32 baseAddress_;
  Address32 limitAddress_ = 0xFFFFFFFF;
  CacheLineMap lineMap_;
  std::deque<MemoryBlock> blocks_;
};

}  // namespace oxmira
