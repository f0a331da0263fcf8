#pragma once
// Memory for the small records a compilation makes by the hundred thousand (parse-tree and syntax-tree
// nodes, evaluation results): taken from large blocks one after the other instead of from the general
// allocator, and given back a block at a time.
//
// While a `CompileArena::Scope` lives on a thread, `allocate` on that thread hands out the next bytes of the
// thread's current block; outside any scope it is `operator new`. A record may be freed on any thread at
// any time, also after its compilation: each block counts its records, and a block goes back to the process's
// store once the thread has moved on from it and its last record is freed. The store keeps the blocks of the
// last compilations ready for the next (up to kKeptBytes, the rest given back to the system), so that a
// compilation works in memory that is already there.
//
// The blocks lie in one range of address space the process reserves when first asked, each a large page of
// its own where the system offers them: a process's first compilation touches its memory in a few hundred
// steps instead of tens of thousands of small-page faults. Without the range (address space refused) every
// allocation is `operator new`.
//
// Usage: a class whose objects come from the arena declares
//   static void* operator new(std::size_t bytes) { return CompileArena::allocate(bytes); }
//   static void operator delete(void* p, std::size_t bytes) noexcept { CompileArena::deallocate(p, bytes); }
// and records made by std::allocate_shared take an `ArenaAllocator` (a `TransientAllocator` for records that
// end soon after they are made, a `RecyclingAllocator` for the small buffers of lists that come and go).
//
// The large buffers a compilation grows (its instruction lists) take a `KeptAllocator`: blocks of a power of
// two bytes, from kSmallestKept to kLargestKept, that are kept when freed (up to kKeptLargeBytes in all) for
// the next request of their size. A compilation's lists double into memory that the last compilation used
// instead of pages the system hands out afresh each time (faulting in fresh pages took about half of a
// 10,000-line compile's time, these lists the largest part). New blocks are cut from a range of their own
// backed by large pages as the records' blocks are, so that a process's first compilation, too, touches its
// lists' memory in few steps. Other sizes are operator new's.

#include <cstddef>
#include <new>
#include <vector>

namespace oxmira {

class CompileArena {
 public:
  // Records larger than this (a long list of children, say) are large buffers (allocateLarge), in a scope
  // too.
  static constexpr std::size_t kLargestRecord = std::size_t{4} << 10;
  static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
  // Free blocks the store keeps with their memory; the memory of any further ones goes back to the system.
  static constexpr std::size_t kKeptBytes = std::size_t{128} << 20;

  // Makes the thread's allocations come from its blocks until the outermost scope ends.
  class Scope {
   public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // `bytes` aligned for any record: from the thread's block within a scope, else from operator new (more
  // than kLargestRecord: allocateLarge's). Throws std::bad_alloc as operator new does.
  static void* allocate(std::size_t bytes);
  // As `allocate`, for records that end soon after they are made (a node's evaluation results): they come
  // from blocks of their own, which go back to the store once their records end instead of staying held by
  // a lasting record among them. Freed by `deallocate`.
  static void* allocateTransient(std::size_t bytes);
  // As `allocate`, for the small buffers of lists that grow and shrink by the thousand (a statement's
  // instructions): a buffer freed on the thread within its scope is kept for the thread's next buffer of its
  // size (until the outermost scope ends), instead of leaving its bytes unused in a block held by lasting
  // records. Freed by `deallocateRecycled`, on any thread.
  static void* allocateRecycled(std::size_t bytes);
  static void deallocateRecycled(void* buffer, std::size_t bytes) noexcept;
  // Frees what `allocate` or `allocateTransient` gave, whichever thread it was on; `bytes` as asked.
  static void deallocate(void* record, std::size_t bytes) noexcept;
  // Whether `record` lies in a block (a test's look at where a record came from).
  static bool holds(const void* record) noexcept;
  // Large buffers: `bytes` from a kept block of the size class `bytes` falls in, or from operator new.
  static constexpr std::size_t kSmallestKept = std::size_t{64} << 10;
  static constexpr std::size_t kLargestKept = std::size_t{64} << 20;
  static constexpr std::size_t kKeptLargeBytes = std::size_t{64} << 20;
  static void* allocateLarge(std::size_t bytes);
  static void deallocateLarge(void* buffer, std::size_t bytes) noexcept;
  // The bytes of the large blocks kept free.
  static std::size_t keptLargeBytes() noexcept;

  // Blocks in the store, and those of them whose memory is kept.
  static std::size_t storedBlocks() noexcept;
  static std::size_t keptBlocks() noexcept;
};

// An allocator whose storage comes from `Allocate` and goes back through `Deallocate`.
template <class T, void* (*Allocate)(std::size_t), void (*Deallocate)(void*, std::size_t) noexcept>
struct CompileAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = CompileAllocator<U, Allocate, Deallocate>;
  };
  CompileAllocator() noexcept = default;
  template <class U>
  CompileAllocator(const CompileAllocator<U, Allocate, Deallocate>& /*other*/) noexcept {}  // NOLINT
  T* allocate(std::size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
  void deallocate(T* storage, std::size_t n) noexcept { Deallocate(storage, n * sizeof(T)); }
  template <class U>
  bool operator==(const CompileAllocator<U, Allocate, Deallocate>& /*other*/) const noexcept {
    return true;
  }
};

// Records from the thread's blocks.
template <class T>
using ArenaAllocator = CompileAllocator<T, &CompileArena::allocate, &CompileArena::deallocate>;
// Small list buffers reused within the thread's scope.
template <class T>
using RecyclingAllocator = CompileAllocator<T, &CompileArena::allocateRecycled, &CompileArena::deallocateRecycled>;
// Short-lived records from the thread's blocks of such records.
template <class T>
using TransientAllocator = CompileAllocator<T, &CompileArena::allocateTransient, &CompileArena::deallocate>;
// Large buffers from the kept blocks.
template <class T>
using KeptAllocator = CompileAllocator<T, &CompileArena::allocateLarge, &CompileArena::deallocateLarge>;
// A list that grows in kept blocks: the tables a pass makes with an element per instruction.
template <class T>
using KeptVector = std::vector<T, KeptAllocator<T>>;

}  // namespace oxmira
