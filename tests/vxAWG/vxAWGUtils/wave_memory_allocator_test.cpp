// The wave-memory allocator on a ring of 256 lines of 4096 bytes (2 leading lines reserved per block): where
// blocks land, which lines they reserve, the line shared by small blocks, reloading blocks that avoid
// reserved lines, and searches at the top of the 32-bit address space.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGUtils/wave_memory_allocator.h"

namespace oxmira::testing {
namespace {

// Kind 2: 1048576 bytes of wave memory, 4096-byte lines, 2 leading lines per block, 64-byte alignment.
const DeviceConstants& ringConstants() {
  static const DeviceConstants constants = getDeviceConstants(AwgDeviceType::wkfeb);
  return constants;
}

struct Placed {
  uint32_t start;
  uint32_t end;
  bool cached;
};

void expectBlock(const MemoryBlock& block, const Placed& expected) {
  EXPECT_TRUE(block.valid);
  EXPECT_EQ(block.start, expected.start);
  EXPECT_EQ(block.end, expected.end);
  EXPECT_EQ(block.cached, expected.cached);
}

TEST(MemoryAllocator, PlacesBlocksOnTheirLinesAndSharesLinesOfSmallBlocks) {
  ASSERT_EQ(ringConstants().memorySize, 1048576u);
  ASSERT_EQ(ringConstants().blockSize, 4096u);
  ASSERT_EQ(ringConstants().blocksPerWaveformFifo, 2u);
  MemoryAllocator allocator(ringConstants(), 0);
  EXPECT_EQ(allocator.lineMap().freeLines, 256u);

  // Above one line: aligned to two lines, both reserved.
  expectBlock(allocator.allocateCLAligned(10000), {0, 10000, true});
  EXPECT_EQ(allocator.lineMap().lines[0], 0u);
  EXPECT_EQ(allocator.lineMap().lines[1], 4096u);
  EXPECT_EQ(allocator.lineMap().freeLines, 254u);
  // The line of 10048 is free, so it is shared by nobody: the block takes a line of its own.
  expectBlock(allocator.allocateCLAligned(100), {12288, 12388, true});
  EXPECT_EQ(allocator.lineMap().lines[3], 12288u);
  EXPECT_EQ(allocator.lineMap().lines[2], unusedCacheLine);
  // The line of 12416 is reserved for 12288: the block shares it and reserves nothing.
  expectBlock(allocator.allocateCLAligned(200), {12416, 12616, false});
  EXPECT_EQ(allocator.lineMap().freeLines, 253u);
  // Blocks stay in address order.
  std::vector<uint32_t> starts;
  for (const MemoryBlock& block : allocator.blocks()) starts.push_back(block.start);
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 12288, 12416}));

  // Gaps too small for the aligned block are passed over.
  expectBlock(allocator.allocateCLAligned(8192), {16384, 24576, true});
  EXPECT_EQ(allocator.lineMap().freeLines, 251u);
}

TEST(MemoryAllocator, LeadingLinesNeverPassTheEndOfTheRing) {
  CacheLineMap map(1048576, 4096, 2);
  EXPECT_FALSE(map.reserve(1044480, 8192));
  EXPECT_EQ(map.freeLines, 256u);
  EXPECT_TRUE(map.reserve(1048576, 8192));  // the next line address maps to lines 0 and 1 again
  EXPECT_EQ(map.lines[0], 1048576u);
  EXPECT_EQ(map.lines[1], 1052672u);
  EXPECT_FALSE(map.reserve(4096, 100));  // line 1 is taken
  EXPECT_FALSE(map.reserve(8192, 0));
  EXPECT_TRUE(map.reserve(1044480, 4096));
  EXPECT_EQ(map.freeLines, 253u);

  // The ring turned: after the lines at the end of the first turn, the allocator's next candidates wrap.
  MemoryAllocator allocator(ringConstants(), 1040384);
  expectBlock(allocator.allocateCLAligned(4096), {1040384, 1044480, true});
  expectBlock(allocator.allocateCLAligned(8192), {1048576, 1056768, true});
  EXPECT_EQ(allocator.lineMap().lines[0], 1048576u);
}

TEST(MemoryAllocator, ReloadingBlocksAvoidReservedLines) {
  MemoryAllocator allocator(ringConstants(), 0);
  // Candidate 0 conflicts with line 0, 4096 with line 1; 8192 is taken without looking at the line map.
  expectBlock(allocator.allocateReloadingCL(5000, {0, 1}), {8192, 13192, false});
  expectBlock(allocator.allocateReloadingCL(100, {}), {16384, 16484, false});
  EXPECT_EQ(allocator.lineMap().freeLines, 256u);

  // Every line index reserved: the search ends after a whole turn of the ring plus the candidates near the
  // end of the address space, without a block.
  std::set<unsigned long> everyLine;
  for (unsigned long line = 0; line < 256; ++line) everyLine.insert(line);
  EXPECT_FALSE(allocator.allocateReloadingCL(5000, everyLine).valid);
}

TEST(MemoryAllocator, FullLineMapAndTheTopOfTheAddressSpace) {
  MemoryAllocator full(ringConstants(), 0);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(full.allocateCLAligned(4096).cached) << i;
  EXPECT_EQ(full.lineMap().freeLines, 0u);
  // No free line: the first aligned candidate is taken, without reserved lines.
  expectBlock(full.allocateCLAligned(4096), {1048576, 1052672, false});

  // Rounding up past 2^32 - 1 finds no place; a block that ends exactly at the limit fits.
  MemoryAllocator top(ringConstants(), 0xFFFFF000u);
  EXPECT_FALSE(top.allocateCLAligned(8192).valid);
  expectBlock(top.allocateCLAligned(4095), {0xFFFFF000u, 0xFFFFFFFFu, true});
  EXPECT_FALSE(top.allocateCLAligned(1).valid);
  EXPECT_FALSE(top.allocateReloadingCL(1, {3}).valid);

  // One free line but no two neighbours: the own-line search gives up after one turn of the ring, however
  // large the gap.
  MemoryAllocator taken(ringConstants(), 0);
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(taken.allocateCLAligned(4096).valid);
  EXPECT_FALSE(taken.allocateCLAligned(8192).valid);
  expectBlock(taken.allocateCLAligned(4096), {1044480, 1048576, true});
}

}  // namespace
}  // namespace oxmira::testing
