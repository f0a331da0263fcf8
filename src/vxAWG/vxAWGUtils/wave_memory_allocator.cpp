#include "vxAWG/vxAWGUtils/wave_memory_allocator.h"

#include <algorithm>
#include <numeric>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace oxmira {
namespace allocator_detail {

// `value` rounded up to a multiple of `alignment`; nothing when the result passes the 32-bit range.
std::optional<Address32> roundUp(Address32 value, uint32_t alignment) {
  if (alignment <= 1) return value;
  const uint64_t rounded = (uint64_t{value} + alignment - 1) / alignment * alignment;
  if (rounded > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<Address32>(rounded);
}

// After this many consecutive candidates one line apart, the candidates' places in the ring repeat.
uint64_t ringPeriod(uint32_t memorySize, uint32_t lineSize) {
  if (memorySize == 0 || lineSize == 0) return 1;
  return memorySize / std::gcd(memorySize, lineSize);
}

}  // namespace allocator_detail

CacheLineMap::CacheLineMap(uint32_t memorySize, uint32_t lineSize, uint32_t lineLimit)
    : memorySize(memorySize),
      lineSize(lineSize),
      lineLimit(lineLimit),
      lines(lineSize == 0 || lineSize > memorySize ? 0 : memorySize / lineSize, unusedCacheLine),
      freeLines(static_cast<uint32_t>(lines.size())) {}

bool CacheLineMap::reserve(Address32 address, uint64_t span) {
  if (span == 0 || lines.empty()) return false;
  const uint64_t place = address % memorySize;
  if (place + span > memorySize) return false;
  const std::size_t first = place / lineSize;
  const std::size_t last = (place + span - 1) / lineSize;
  if (last >= lines.size()) return false;
  for (std::size_t line = first; line <= last; ++line) {
    if (lines[line] != unusedCacheLine) return false;
  }
  const Address32 lineAddress = address - address % lineSize;
  for (std::size_t line = first; line <= last; ++line) {
    lines[line] = lineAddress + static_cast<Address32>((line - first) * lineSize);
  }
  freeLines -= std::min<uint32_t>(freeLines, static_cast<uint32_t>(last - first + 1));
  return true;
}

MemoryAllocator::MemoryAllocator(const DeviceConstants& constants, Address32 base)
    : constants_(constants),
      baseAddress_(base),
      lineMap_(constants.memorySize, constants.blockSize, constants.blocksPerWaveformFifo) {}

MemoryBlock MemoryAllocator::allocateFirstSuitableFreeBlock(
    const std::function<MemoryBlock(Address32 start, Address32 end)>& rule) {
  const auto place = [&](Address32 start, Address32 end, std::size_t at) {
    MemoryBlock block = rule(start, end);
    if (block.valid) blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at), block);
    return block;
  };
  if (blocks_.empty()) return place(baseAddress_, limitAddress_, 0);
  for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) {
    if (const MemoryBlock block = place(blocks_[i].end, blocks_[i + 1].start, i + 1); block.valid)
      return block;
  }
  return place(blocks_.back().end, limitAddress_, blocks_.size());
}

MemoryBlock MemoryAllocator::allocateCLAligned(uint32_t size) {
  if (size < constants_.blockSize) {
    const MemoryBlock shared = allocateFirstSuitableFreeBlock(
        [&](Address32 start, Address32 end) { return sharedLineRule(start, end, size); });
    if (shared.valid) return shared;
  }
  return allocateFirstSuitableFreeBlock(
      [&](Address32 start, Address32 end) { return ownLineRule(start, end, size); });
}

MemoryBlock MemoryAllocator::allocateReloadingCL(uint32_t size, const std::set<unsigned long>& reserved) {
  return allocateFirstSuitableFreeBlock(
      [&](Address32 start, Address32 end) { return reloadingRule(start, end, size, reserved); });
}

// In the line already reserved for this very cache-line address, when the block fits there.
MemoryBlock MemoryAllocator::sharedLineRule(Address32 start, Address32 end, uint32_t size) const {
  const std::optional<Address32> candidate = allocator_detail::roundUp(start, constants_.waveformAlignment);
  // A candidate past the gap's end is no place in it.
  if (!candidate || *candidate > end || end - *candidate < size || lineMap_.lines.empty()) return {};
  const Address32 c = *candidate;
  const uint32_t lineSize = lineMap_.lineSize;
  if (lineMap_.lines[lineMap_.lineIndex(c)] != c - c % lineSize) return {};
  const uint64_t nextLine = (uint64_t{c} / constants_.blockSize + 1) * constants_.blockSize;
  if (nextLine < end && nextLine - c < size) return {};
  return {c, c + size, true, false};
}

// On a line boundary (several lines for a block above one line), its leading lines reserved when they are
// free; otherwise one line further.
MemoryBlock MemoryAllocator::ownLineRule(Address32 start, Address32 end, uint32_t size) {
  const uint32_t lineSize = constants_.blockSize;
  const uint32_t alignment = size <= lineSize ? lineSize : constants_.blocksPerWaveformFifo * lineSize;
  const std::optional<Address32> first = allocator_detail::roundUp(start, alignment);
  if (!first || *first >= end) return {};
  uint64_t c = *first;
  const uint64_t span = std::min<uint64_t>(uint64_t{lineMap_.lineLimit} * lineMap_.lineSize, size);
  const uint64_t period = allocator_detail::ringPeriod(lineMap_.memorySize, lineSize);
  for (uint64_t tried = 0;; ++tried) {
    if (end - c < size) return {};
    const auto address = static_cast<Address32>(c);
    if (size == 0 || lineMap_.freeLines == 0) return {address, address + size, true, lineMap_.freeLines != 0};
    if (lineMap_.reserve(address, span)) return {address, address + size, true, true};
    // A whole turn of the ring failed: every later candidate lies on a place that failed already.
    if (tried >= period || end - c < lineSize || lineSize == 0) return {};
    c += lineSize;
    if (c >= end) return {};
  }
}

// On a line boundary, its leading lines mapping to no reserved line index.
MemoryBlock MemoryAllocator::reloadingRule(Address32 start, Address32 end, uint32_t size,
                                           const std::set<unsigned long>& reserved) const {
  const uint32_t lineSize = constants_.blockSize;
  const uint32_t leading = constants_.blocksPerWaveformFifo;
  const std::optional<Address32> first = allocator_detail::roundUp(start, lineSize);
  if (!first || *first >= end) return {};
  uint64_t c = *first;
  const uint64_t period = allocator_detail::ringPeriod(lineMap_.memorySize, lineSize);
  // Candidates whose every leading line lies before the gap's end; their conflicts repeat with the ring.
  const uint64_t fullyInside =
      leading == 0 ? end : end - std::min<uint64_t>(end, uint64_t{leading - 1} * lineSize);
  uint64_t conflicts = 0;
  for (;;) {
    if (end - c < size) return {};
    const auto address = static_cast<Address32>(c);
    if (leading == 0 || reserved.empty()) return {address, address + size, true, false};
    bool conflict = false;
    for (uint64_t k = 0; k < leading && c + k * lineSize < end && !conflict; ++k) {
      conflict =
          lineSize != 0 && reserved.contains(lineMap_.lineIndex(static_cast<Address32>(c + k * lineSize)));
    }
    if (!conflict) return {address, address + size, true, false};
    if (end - c < lineSize || lineSize == 0) return {};
    c += lineSize;
    if (c >= end) return {};
    // After a whole turn of conflicting candidates the next to differ are those near the gap's end.
    if (c < fullyInside && ++conflicts > period) {
      c += (fullyInside - c + lineSize - 1) / lineSize * lineSize;
      conflicts = 0;
      if (c >= end) return {};
    }
  }
}

}  // namespace oxmira
