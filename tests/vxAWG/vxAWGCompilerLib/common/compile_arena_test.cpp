// The compile arena: where records come from inside and outside a scope, records that outlive their
// compilation or are freed on another thread, and the blocks going back to the store for the next
// compilation; large buffers kept for the next request of their size, within their bound.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {
namespace {

constexpr std::size_t kRecord = 96;

// Records of `kRecord` bytes enough to fill `blocks` blocks and start one more.
std::size_t recordsFilling(std::size_t blocks) {
  return blocks * (CompileArena::kBlockBytes / kRecord) + 1;
}

TEST(CompileArena, RecordsComeFromBlocksOnlyWithinAScope) {
  void* before = CompileArena::allocate(kRecord);
  void* inside = nullptr;
  void* large = nullptr;
  void* nested = nullptr;
  void* afterNested = nullptr;
  {
    const CompileArena::Scope scope;
    inside = CompileArena::allocate(kRecord);
    large = CompileArena::allocate(CompileArena::kLargestRecord + 1);
    {
      const CompileArena::Scope inner;
      nested = CompileArena::allocate(kRecord);
    }
    // The inner scope's end keeps the outer one's block.
    afterNested = CompileArena::allocate(kRecord);
  }
  void* after = CompileArena::allocate(kRecord);
  EXPECT_FALSE(CompileArena::holds(before));
  EXPECT_TRUE(CompileArena::holds(inside));
  EXPECT_FALSE(CompileArena::holds(large));
  EXPECT_TRUE(CompileArena::holds(nested));
  EXPECT_TRUE(CompileArena::holds(afterNested));
  EXPECT_FALSE(CompileArena::holds(after));
  // Aligned for any record, one after the other.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(inside) % alignof(std::max_align_t), 0u);
  EXPECT_NE(inside, nested);
  for (void* record : {before, inside, nested, afterNested, after}) CompileArena::deallocate(record, kRecord);
  CompileArena::deallocate(large, CompileArena::kLargestRecord + 1);
  CompileArena::deallocate(nullptr, kRecord);
}

// A compilation's records freed after its scope, on another thread, give its blocks back, the last record
// of a block giving it back; the next compilation takes those blocks again.
TEST(CompileArena, BlocksGoBackWhenTheirLastRecordIsFreedAnywhere) {
  std::vector<void*> records(recordsFilling(3));
  std::thread([&records] {
    const CompileArena::Scope scope;
    for (void*& record : records) record = CompileArena::allocate(kRecord);
  }).join();
  const std::size_t stored = CompileArena::storedBlocks();
  void* last = records.back();
  records.pop_back();
  std::thread([&records] {
    for (void* record : records) CompileArena::deallocate(record, kRecord);
  }).join();
  // The three full blocks are free; the fourth holds a record still.
  EXPECT_EQ(CompileArena::storedBlocks(), stored + 3);
  CompileArena::deallocate(last, kRecord);
  EXPECT_EQ(CompileArena::storedBlocks(), stored + 4);
  EXPECT_LE(CompileArena::keptBlocks() * CompileArena::kBlockBytes, CompileArena::kKeptBytes);

  {
    const CompileArena::Scope scope;
    void* reused = CompileArena::allocate(kRecord);
    EXPECT_TRUE(CompileArena::holds(reused));
    EXPECT_EQ(CompileArena::storedBlocks(), stored + 3);
    CompileArena::deallocate(reused, kRecord);
  }
  EXPECT_EQ(CompileArena::storedBlocks(), stored + 4);
}

// Short-lived records made between lasting ones come from blocks of their own: once they end, and their scope
// with them, their blocks go back to the store although the lasting records made among them live on. Within
// the scope their thread keeps the ones it frees for its next short-lived records of their size.
TEST(CompileArena, TransientRecordsDoNotHoldTheBlocksOfLastingOnes) {
  std::vector<void*> lasting;
  std::vector<void*> transient;
  std::size_t storedInScope = 0;
  {
    const CompileArena::Scope scope;
    for (std::size_t i = 0; i < recordsFilling(2); ++i) {
      transient.push_back(CompileArena::allocateTransient(kRecord));
      if (i % 1000 == 0) lasting.push_back(CompileArena::allocate(kRecord));
    }
    storedInScope = CompileArena::storedBlocks();
    for (void* record : transient) {
      EXPECT_TRUE(CompileArena::holds(record));
      CompileArena::deallocate(record, kRecord);
    }
    // The last freed comes first, then the one before; a record of another size is new.
    void* again = CompileArena::allocateTransient(kRecord);
    void* before = CompileArena::allocateTransient(kRecord - 1);
    void* other = CompileArena::allocateTransient(2 * kRecord);
    EXPECT_EQ(again, transient.back());
    EXPECT_EQ(before, transient[transient.size() - 2]);
    EXPECT_NE(other, transient[transient.size() - 3]);
    for (void* record : {again, before}) CompileArena::deallocate(record, kRecord);
    CompileArena::deallocate(other, 2 * kRecord);
    EXPECT_EQ(CompileArena::storedBlocks(), storedInScope);
  }
  // The two full blocks of transient records and the lane's current one are back.
  EXPECT_EQ(CompileArena::storedBlocks(), storedInScope + 3);
  const auto blockOf = [](const void* record) {
    return reinterpret_cast<std::uintptr_t>(record) & ~(CompileArena::kBlockBytes - 1);
  };
  for (void* record : lasting) {
    EXPECT_TRUE(CompileArena::holds(record));
    EXPECT_EQ(blockOf(record), blockOf(lasting.front()));
    EXPECT_NE(blockOf(record), blockOf(transient.front()));
    EXPECT_NE(blockOf(record), blockOf(transient.back()));
  }
  // Once the scope has ended, only the block of the lasting records is held.
  const std::size_t storedWithLasting = CompileArena::storedBlocks();
  for (void* record : lasting) CompileArena::deallocate(record, kRecord);
  EXPECT_EQ(CompileArena::storedBlocks(), storedWithLasting + 1);
  // Outside a scope a transient record is operator new's.
  void* outside = CompileArena::allocateTransient(kRecord);
  EXPECT_FALSE(CompileArena::holds(outside));
  CompileArena::deallocate(outside, kRecord);
}

// A tree's records come from blocks of their own: freed in the order they were made while lasting records
// made among them live on, each full block of them goes back to the store within the scope, for the records
// made after it. Outside a scope they are operator new's.
TEST(CompileArena, TreeRecordsFreedInOrderGiveTheirBlocksBackWithinTheScope) {
  const auto blockAt = [](const void* record) {
    return reinterpret_cast<std::uintptr_t>(record) & ~(CompileArena::kBlockBytes - 1);
  };
  std::vector<void*> tree;
  std::vector<void*> lasting;
  {
    const CompileArena::Scope scope;
    for (std::size_t i = 0; i < recordsFilling(2); ++i) {
      tree.push_back(CompileArena::allocateTree(kRecord));
      if (i % 1000 == 0) lasting.push_back(CompileArena::allocate(kRecord));
    }
    for (void* record : lasting) EXPECT_NE(blockAt(record), blockAt(tree.front()));
    const std::size_t stored = CompileArena::storedBlocks();
    const std::size_t firstBlock = CompileArena::kBlockBytes / kRecord - 1;
    for (std::size_t i = 0; i < firstBlock; ++i) CompileArena::deallocate(tree[i], kRecord);
    EXPECT_EQ(CompileArena::storedBlocks(), stored + 1);
    for (std::size_t i = firstBlock; i < tree.size(); ++i) CompileArena::deallocate(tree[i], kRecord);
    EXPECT_EQ(CompileArena::storedBlocks(), stored + 2);
  }
  for (void* record : lasting) CompileArena::deallocate(record, kRecord);
  void* outside = CompileArena::allocateTree(kRecord);
  EXPECT_FALSE(CompileArena::holds(outside));
  CompileArena::deallocate(outside, kRecord);
}

// Two compilations at once: the first thread in a scope finds its lanes without thread-local storage, the
// second through it; each takes its records one after the other from blocks of its own and reuses the list
// buffers it frees, a thread outside any scope meanwhile gets operator new's, and every block goes back once
// its records are freed.
struct TakenRecords {
  std::vector<void*> lasting;
  std::vector<void*> transient;
  void* buffer = nullptr;
  bool bufferReused = false;
};

constexpr std::size_t kTakenBuffer = 480;

constexpr std::size_t kTakenSizes[] = {1, 16, 17, 96, 1000, CompileArena::kLargestRecord};

TakenRecords takeRecords() {
  TakenRecords taken;
  for (const std::size_t bytes : kTakenSizes) {
    taken.lasting.push_back(CompileArena::allocate(bytes));
    taken.transient.push_back(CompileArena::allocateTransient(bytes));
  }
  taken.buffer = CompileArena::allocateRecycled(kTakenBuffer);
  CompileArena::deallocateRecycled(taken.buffer, kTakenBuffer);
  taken.bufferReused = CompileArena::allocateRecycled(kTakenBuffer) == taken.buffer;
  return taken;
}

std::uintptr_t blockAt(const void* record) {
  return reinterpret_cast<std::uintptr_t>(record) & ~(CompileArena::kBlockBytes - 1);
}

TEST(CompileArena, ConcurrentScopesTakeRecordsFromBlocksOfTheirOwn) {
  std::promise<void> firstTook;
  std::promise<void> secondDone;
  TakenRecords first;
  std::thread firstThread([&] {
    const CompileArena::Scope scope;
    first = takeRecords();
    firstTook.set_value();
    secondDone.get_future().wait();
  });
  firstTook.get_future().wait();
  void* outside = CompileArena::allocate(kRecord);
  void* outsideTransient = CompileArena::allocateTransient(kRecord);
  TakenRecords second;
  std::size_t storedWhileTaken = 0;
  std::thread([&] {
    const CompileArena::Scope scope;
    second = takeRecords();
    storedWhileTaken = CompileArena::storedBlocks();
  }).join();
  secondDone.set_value();
  firstThread.join();

  EXPECT_FALSE(CompileArena::holds(outside));
  EXPECT_FALSE(CompileArena::holds(outsideTransient));
  std::vector<std::uintptr_t> blocks;
  for (const TakenRecords* taken : {&first, &second}) {
    EXPECT_TRUE(CompileArena::holds(taken->buffer));
    EXPECT_EQ(blockAt(taken->buffer), blockAt(taken->lasting.front()));
    EXPECT_TRUE(taken->bufferReused);
    for (const std::vector<void*>* lane : {&taken->lasting, &taken->transient}) {
      for (std::size_t i = 0; i < lane->size(); ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>((*lane)[i]);
        EXPECT_TRUE(CompileArena::holds((*lane)[i])) << i;
        EXPECT_EQ(address % alignof(std::max_align_t), 0u) << i;
        EXPECT_EQ(blockAt((*lane)[i]), blockAt(lane->front())) << i;
        if (i > 0) {
          const std::size_t previous =
              (kTakenSizes[i - 1] + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
          EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>((*lane)[i - 1]) + previous) << i;
        }
      }
      blocks.push_back(blockAt(lane->front()));
    }
  }
  // Four lanes, four blocks.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t j = i + 1; j < blocks.size(); ++j) EXPECT_NE(blocks[i], blocks[j]) << i << " " << j;
  }

  for (const TakenRecords* taken : {&first, &second}) {
    for (std::size_t i = 0; i < std::size(kTakenSizes); ++i) {
      CompileArena::deallocate(taken->lasting[i], kTakenSizes[i]);
      CompileArena::deallocate(taken->transient[i], kTakenSizes[i]);
    }
    CompileArena::deallocateRecycled(taken->buffer, kTakenBuffer);
  }
  EXPECT_EQ(CompileArena::storedBlocks(), storedWhileTaken + 4);
  CompileArena::deallocate(outside, kRecord);
  CompileArena::deallocate(outsideTransient, kRecord);

  // With both scopes over, the next thread in a scope takes blocks again.
  std::thread([] {
    const CompileArena::Scope scope;
    void* record = CompileArena::allocate(kRecord);
    EXPECT_TRUE(CompileArena::holds(record));
    CompileArena::deallocate(record, kRecord);
  }).join();
}

// A list buffer freed within the scope is the next buffer of its size; what the thread still holds for reuse
// goes back to its block when the scope ends.
TEST(CompileArena, ListBuffersAreReusedWithinTheirScope) {
  constexpr std::size_t kBuffer = 960;
  std::vector<void*> buffers;
  void* other = nullptr;
  std::size_t stored = 0;
  {
    const CompileArena::Scope scope;
    void* first = CompileArena::allocateRecycled(kBuffer);
    EXPECT_TRUE(CompileArena::holds(first));
    CompileArena::deallocateRecycled(first, kBuffer);
    EXPECT_EQ(CompileArena::allocateRecycled(kBuffer), first) << "the freed buffer again";
    void* smaller = CompileArena::allocateRecycled(kBuffer / 2);
    EXPECT_NE(smaller, first) << "a size of its own";
    CompileArena::deallocateRecycled(smaller, kBuffer / 2);
    CompileArena::deallocateRecycled(first, kBuffer);
    // A block's worth and more, freed: the blocks wait with the thread until the scope ends.
    for (std::size_t i = 0; i < 2 * CompileArena::kBlockBytes / kBuffer; ++i) {
      buffers.push_back(CompileArena::allocateRecycled(kBuffer));
    }
    // Freed on another thread, a buffer goes back to its block at once.
    other = buffers.back();
    buffers.pop_back();
    std::thread([other] { CompileArena::deallocateRecycled(other, kBuffer); }).join();
    stored = CompileArena::storedBlocks();
    for (void* buffer : buffers) CompileArena::deallocateRecycled(buffer, kBuffer);
    EXPECT_EQ(CompileArena::storedBlocks(), stored);
  }
  // The scope's end handed them back: the blocks the buffers filled are in the store again.
  EXPECT_GE(CompileArena::storedBlocks(), stored + 2);
  {
    const CompileArena::Scope scope;
    void* again = CompileArena::allocateRecycled(kBuffer);
    EXPECT_TRUE(CompileArena::holds(again));
    CompileArena::deallocateRecycled(again, kBuffer);
  }
  // Outside a scope a buffer is operator new's; larger ones are large buffers.
  void* outside = CompileArena::allocateRecycled(kBuffer);
  EXPECT_FALSE(CompileArena::holds(outside));
  CompileArena::deallocateRecycled(outside, kBuffer);
  void* large = CompileArena::allocateRecycled(CompileArena::kLargestRecord + 1);
  EXPECT_FALSE(CompileArena::holds(large));
  CompileArena::deallocateRecycled(large, CompileArena::kLargestRecord + 1);
}

// The trees a compilation builds come from the arena, and a parse tree handed out of the compile thread
// stays whole after its compilation.
std::size_t nodesIn(const Expression* node) {
  if (node == nullptr) return 0;
  std::size_t count = 1;
  for (const auto& child : node->children) count += nodesIn(child.get());
  return count;
}

std::size_t nodesIn(const TarvAstNode* node) {
  if (node == nullptr) return 0;
  std::size_t count = 1;
  for (const TarvAstNode* child : node->children()) count += nodesIn(child);
  return count;
}

TEST(CompileArena, ParseTreesOutliveTheirCompilation) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::dxren;
  Compiler compiler(config, getDeviceConstants(config.deviceType), nullptr);
  std::string text = "var a = 1;\n";
  for (int line = 0; line < 2000; ++line) text += "a = a * 2 + " + std::to_string(line) + ";\n";
  std::shared_ptr<Expression> tree = compiler.parse(text);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(CompileArena::holds(tree.get()));
  const std::size_t parsedNodes = nodesIn(tree.get());
  EXPECT_GT(parsedNodes, 2000u * 5);
  // Used and freed outside any compilation.
  std::thread([&tree, parsedNodes] {
    const std::shared_ptr<Expression> copy = copyExpression(tree);
    EXPECT_FALSE(CompileArena::holds(copy.get()));
    EXPECT_EQ(nodesIn(copy.get()), parsedNodes);
  }).join();
  const TarvAstNode::Ptr outside = toTarvAst(tree);
  TarvAstNode::Ptr syntaxTree;
  runOnCompileThread([&] { syntaxTree = toTarvAst(tree); });
  tree.reset();
  ASSERT_TRUE(syntaxTree);
  EXPECT_FALSE(CompileArena::holds(outside.get()));
  EXPECT_TRUE(CompileArena::holds(syntaxTree.get()));
  EXPECT_GT(nodesIn(outside.get()), 2000u * 5);
  EXPECT_EQ(nodesIn(syntaxTree.get()), nodesIn(outside.get()));
}

TEST(CompileArena, LargeBuffersAreKeptForTheNextRequestOfTheirSize) {
  const std::size_t keptBefore = CompileArena::keptLargeBytes();
  // A request takes the block of the next power of two; freed, the block waits for the next of its class.
  void* first = CompileArena::allocateLarge(100 << 10);
  static_cast<char*>(first)[(100 << 10) - 1] = 1;
  CompileArena::deallocateLarge(first, 100 << 10);
  EXPECT_EQ(CompileArena::keptLargeBytes(), keptBefore + (128 << 10));
  void* second = CompileArena::allocateLarge(120 << 10);
  EXPECT_EQ(second, first);
  EXPECT_EQ(CompileArena::keptLargeBytes(), keptBefore);
  CompileArena::deallocateLarge(second, 120 << 10);

  // A record larger than the blocks' records (a long list of children) is a large buffer as well.
  void* list = CompileArena::allocate(100 << 10);
  EXPECT_EQ(list, first);
  CompileArena::deallocate(list, 100 << 10);
  EXPECT_EQ(CompileArena::keptLargeBytes(), keptBefore + (128 << 10));
  EXPECT_EQ(CompileArena::allocateLarge(128 << 10), first);
  CompileArena::deallocateLarge(first, 128 << 10);

  // Sizes outside the classes are the general allocator's and are not kept.
  const std::size_t keptNow = CompileArena::keptLargeBytes();
  for (const std::size_t bytes :
       {std::size_t{1} << 10, CompileArena::kSmallestKept - 1, CompileArena::kLargestKept + 1}) {
    void* buffer = CompileArena::allocateLarge(bytes);
    static_cast<char*>(buffer)[bytes - 1] = 1;
    CompileArena::deallocateLarge(buffer, bytes);
    EXPECT_EQ(CompileArena::keptLargeBytes(), keptNow) << bytes;
  }

  // More freed than the bound keeps: the rest goes back to the general allocator.
  std::vector<void*> buffers(CompileArena::kKeptLargeBytes / CompileArena::kSmallestKept + 8);
  for (void*& buffer : buffers) buffer = CompileArena::allocateLarge(CompileArena::kSmallestKept);
  for (void* buffer : buffers) CompileArena::deallocateLarge(buffer, CompileArena::kSmallestKept);
  EXPECT_LE(CompileArena::keptLargeBytes(), CompileArena::kKeptLargeBytes);
  EXPECT_GT(CompileArena::keptLargeBytes(), CompileArena::kKeptLargeBytes - CompileArena::kSmallestKept);
}

TEST(CompileArena, KeptBlocksSplitForSmallerRequestsAndJoinAgainWhenFreed) {
  // Classes no other buffer of these tests takes, and room for them among the kept bytes.
  constexpr std::size_t kHalf = std::size_t{16} << 20;
  if (CompileArena::keptLargeBytes() + 2 * kHalf > CompileArena::kKeptLargeBytes) {
    GTEST_SKIP() << "the kept bytes are taken";
  }
  const std::size_t keptBefore = CompileArena::keptLargeBytes();
  void* whole = CompileArena::allocateLarge(2 * kHalf);
  CompileArena::deallocateLarge(whole, 2 * kHalf);
  // Two halves of the kept block, not fresh memory.
  void* low = CompileArena::allocateLarge(kHalf);
  void* high = CompileArena::allocateLarge(kHalf);
  EXPECT_EQ(low, whole);
  EXPECT_EQ(high, static_cast<char*>(whole) + kHalf);
  EXPECT_EQ(CompileArena::keptLargeBytes(), keptBefore);
  // A quarter cut from the kept half; the rest of that half kept as the quarter's twin.
  CompileArena::deallocateLarge(high, kHalf);
  void* quarter = CompileArena::allocateLarge(kHalf / 2);
  EXPECT_EQ(quarter, high);
  EXPECT_EQ(CompileArena::keptLargeBytes(), keptBefore + kHalf / 2);
  // Freed in any order, the pieces join into the whole block again.
  CompileArena::deallocateLarge(quarter, kHalf / 2);
  CompileArena::deallocateLarge(low, kHalf);
  EXPECT_EQ(CompileArena::keptLargeBytes(), keptBefore + 2 * kHalf);
  void* again = CompileArena::allocateLarge(2 * kHalf);
  EXPECT_EQ(again, whole);
  CompileArena::deallocateLarge(again, 2 * kHalf);
}

TEST(CompileArena, AListGrownOnOneThreadIsFreedOnAnother) {
  std::vector<int64_t, KeptAllocator<int64_t>> values;
  for (int64_t value = 0; value < 100000; ++value) values.push_back(value);
  const std::size_t bytes = values.capacity() * sizeof(int64_t);
  const std::size_t keptBefore = CompileArena::keptLargeBytes();
  const bool room = keptBefore + bytes <= CompileArena::kKeptLargeBytes;
  std::thread([moved = std::move(values)]() mutable {
    EXPECT_EQ(moved.back(), 99999);
    moved = {};
  }).join();
  // Kept unless the store was full (another test's buffers), then taken again by the next list of its size:
  // the same block, or its twin when the two joined.
  if (room) {
    EXPECT_EQ(CompileArena::keptLargeBytes(), keptBefore + bytes);
  }
  std::vector<int64_t, KeptAllocator<int64_t>> again;
  again.reserve(100000);
  if (room) {
    EXPECT_EQ(CompileArena::keptLargeBytes(), keptBefore);
  }
}

}  // namespace
}  // namespace oxmira
