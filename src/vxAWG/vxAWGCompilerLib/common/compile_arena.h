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
// the next request of their size. A kept block joins its freed twin into one of twice the size, and a request
// that finds none of its size splits a larger kept block, so that a compilation's lists, which double through
// every size, work in memory it has touched before. A compilation's lists double into memory that the last
// compilation used instead of pages the system hands out afresh each time (faulting in fresh pages took about
// half of a 10,000-line compile's time, these lists the largest part). New blocks are cut from a range of their own
// backed by large pages as the records' blocks are, so that a process's first compilation, too, touches its
// lists' memory in few steps. Other sizes are operator new's.
//
// `allocate`, `allocateTransient` and `deallocate` are made by the hundred thousand per compilation, so their
// usual case is inline: the next bytes of the lane's block, or a record's block counted down. The lanes of
// one thread with a scope (the first to open one while no other thread has) are found from the thread's own
// pointer without a look-up of thread-local storage, which from a shared object loaded at run time is a call
// into the dynamic linker; other threads, a full block and every other case take the path out of line.

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

namespace oxmira {

namespace detail {

// One of a thread's blocks and how far it is used.
struct ArenaLane {
  char* next = nullptr;
  char* end = nullptr;
  char* block = nullptr;
  int64_t made = 0;
};

// Size classes of records, a class per alignment step up to the largest record.
inline constexpr std::size_t kArenaRecordAlignment = alignof(std::max_align_t);
inline constexpr std::size_t kArenaRecordClasses = (std::size_t{4} << 10) / kArenaRecordAlignment;

// A thread's lanes: records that last (graphs, scopes), short-lived ones (evaluation results) and those of a
// tree freed in the order it was built (the syntax tree), each from blocks of its own, so that a block of
// short-lived or freed tree records goes back soon after they end instead of staying held by a long-lived
// record made between them. A short-lived record the thread frees within its scope
// waits in `freed` (a list through the records themselves, by size class) for the thread's next one of its
// size: a compilation's results, made and freed by the ten thousand, then stay in a few cache lines instead
// of running through a block after block of fresh memory.
struct ArenaLanes {
  ArenaLane lasting;
  ArenaLane transient;
  // The records of a tree freed a part at a time in the order it was built (see allocateTree).
  ArenaLane tree;
  void* freed[kArenaRecordClasses] = {};
};

// At the start of each block.
struct ArenaBlockHeader {
  // Records freed less records made, until the thread moves on and adds what it made; the block is free
  // when the count then comes to zero. A record waiting in a freed list counts as made.
  std::atomic<int64_t> live{0};
  // The lanes of a block of short-lived records, whose thread keeps the records it frees; null for others.
  std::atomic<ArenaLanes*> keptBy{nullptr};
};

// The range the blocks lie in: a record's block is found from its address.
inline constexpr std::size_t kArenaRangeBytes = std::size_t{8} << 30;
// The range's start until one is reserved: the top of the address space, where no record lies (and no
// address but those of the range lies within kArenaRangeBytes of a reserved start, null included).
inline constexpr uintptr_t kNoArenaRange = ~uintptr_t{0} - kArenaRangeBytes + 1;
[[gnu::visibility("hidden")]] inline std::atomic<uintptr_t> arenaRangeBegin{kNoArenaRange};

// The thread whose lanes are found without thread-local storage (0: none) and its lanes. Only the thread
// itself writes its own pointer there or finds it there, so it reads the lanes only while it owns them.
[[gnu::visibility("hidden")]] inline std::atomic<uintptr_t> arenaOwner{0};
[[gnu::visibility("hidden")]] inline std::atomic<ArenaLanes*> arenaOwnerLanes{nullptr};

// The calling thread's own pointer, distinct for every live thread and never 0, where the compiler reads it;
// elsewhere no thread owns the lanes.
#if defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define OXMIRA_ARENA_THREAD_POINTER 1
#endif
#endif
#ifdef OXMIRA_ARENA_THREAD_POINTER
inline constexpr bool kArenaLanesOwned = true;
[[gnu::always_inline]] inline uintptr_t arenaThreadId() noexcept {
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
}
#else
inline constexpr bool kArenaLanesOwned = false;
[[gnu::always_inline]] inline uintptr_t arenaThreadId() noexcept {
  return 0;
}
#endif

// Whether the calling thread owns the lanes found without thread-local storage (then in arenaOwnerLanes).
[[gnu::always_inline]] inline bool ownsArenaLanes() noexcept {
  return kArenaLanesOwned && arenaOwner.load(std::memory_order_relaxed) == arenaThreadId();
}

inline std::size_t arenaRecordBytes(std::size_t bytes) noexcept {
  return (bytes + kArenaRecordAlignment - 1) & ~(kArenaRecordAlignment - 1);
}

// The freed list of records of `bytes` (1 to the largest record).
inline void*& freedRecordsOf(ArenaLanes& lanes, std::size_t bytes) noexcept {
  return lanes.freed[(bytes - 1) / kArenaRecordAlignment];
}

// `record` put at the head of a freed list, its `bytes` poisoned under AddressSanitizer once linked.
inline void pushFreed(void*& list, void* record, std::size_t bytes) noexcept {
  *static_cast<void**>(record) = list;
  list = record;
  ASAN_POISON_MEMORY_REGION(record, bytes);
}

// The head of a freed list that is not empty, taken off it with `bytes` for use (poisoned again but for
// those under AddressSanitizer).
inline void* popFreed(void*& list, std::size_t bytes) noexcept {
  void* record = list;
  ASAN_UNPOISON_MEMORY_REGION(record, std::max(bytes, sizeof(void*)));
  list = *static_cast<void**>(record);
  if (bytes < sizeof(void*)) ASAN_POISON_MEMORY_REGION(static_cast<char*>(record) + bytes, sizeof(void*) - bytes);
  return record;
}

// Whether the lane's block has room for `bytes` (at most a block's records); takeFromLane takes them.
inline bool laneHasRoom(const ArenaLane& lane, std::size_t bytes) noexcept {
  return static_cast<std::size_t>(lane.end - lane.next) >= arenaRecordBytes(bytes);
}

inline void* takeFromLane(ArenaLane& lane, std::size_t bytes) noexcept {
  void* record = lane.next;
  // Under AddressSanitizer a block's records are poisoned until handed out and again once freed.
  ASAN_UNPOISON_MEMORY_REGION(record, bytes);
  lane.next += arenaRecordBytes(bytes);
  ++lane.made;
  return record;
}

}  // namespace detail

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
  // As `allocate`, for the records of a tree that goes a part at a time in the order it was built (the
  // syntax tree, whose statements are freed once evaluated): they come from blocks of their own, so that a
  // block goes back as soon as the part in it is freed, for the records made after it, instead of staying
  // held to the compilation's end by a lasting record made among them. Freed by `deallocate`.
  static void* allocateTree(std::size_t bytes);
  // As `allocate`, for the small buffers of lists that grow and shrink by the thousand (a statement's
  // instructions): a buffer freed on the thread within its scope is kept for the thread's next buffer of its
  // size (until the outermost scope ends), instead of leaving its bytes unused in a block held by lasting
  // records. Freed by `deallocateRecycled`, on any thread.
  static void* allocateRecycled(std::size_t bytes);
  static void deallocateRecycled(void* buffer, std::size_t bytes) noexcept;
  // Frees what `allocate` or `allocateTransient` gave, whichever thread it was on; `bytes` as asked.
  static void deallocate(void* record, std::size_t bytes) noexcept;
  // Whether `record` lies in a block.
  static bool holds(const void* record) noexcept {
    return reinterpret_cast<uintptr_t>(record) - detail::arenaRangeBegin.load(std::memory_order_acquire) <
           detail::kArenaRangeBytes;
  }
  // Large buffers: `bytes` from a kept block of the size class `bytes` falls in, or from operator new.
  static constexpr std::size_t kSmallestKept = std::size_t{64} << 10;
  static constexpr std::size_t kLargestKept = std::size_t{64} << 20;
  static constexpr std::size_t kKeptLargeBytes = std::size_t{64} << 20;
  static void* allocateLarge(std::size_t bytes);
  static void deallocateLarge(void* buffer, std::size_t bytes) noexcept;
  // The large buffers as a memory resource, for the pools of a pass (a std::pmr::monotonic_buffer_resource
  // on it grows into kept blocks instead of fresh pages). Alignments beyond a record's go to the default.
  static std::pmr::memory_resource* keptResource() noexcept;
  // The bytes of the large blocks kept free.
  static std::size_t keptLargeBytes() noexcept;

  // Blocks in the store, and those of them whose memory is kept.
  static std::size_t storedBlocks() noexcept;
  static std::size_t keptBlocks() noexcept;

 private:
  // The lane a record comes from.
  enum class Lane { lasting, transient, tree };
  // The cases the inline paths leave: a record outside its lane's block.
  [[gnu::visibility("hidden")]] static void* allocateOther(std::size_t bytes, Lane lane);
  [[gnu::visibility("hidden")]] static void deallocateOther(void* record, std::size_t bytes) noexcept;
  // A block whose last record was freed.
  [[gnu::visibility("hidden")]] static void giveBack(char* block) noexcept;
};

// Inlined even into large callers: the call would cost as much as the bytes it takes.
[[gnu::always_inline]] inline void* CompileArena::allocate(std::size_t bytes) {
  if (bytes <= kLargestRecord && detail::ownsArenaLanes()) {
    detail::ArenaLane& lane = detail::arenaOwnerLanes.load(std::memory_order_relaxed)->lasting;
    if (detail::laneHasRoom(lane, bytes)) return detail::takeFromLane(lane, bytes);
  }
  return allocateOther(bytes, Lane::lasting);
}

[[gnu::always_inline]] inline void* CompileArena::allocateTree(std::size_t bytes) {
  if (bytes <= kLargestRecord && detail::ownsArenaLanes()) {
    detail::ArenaLane& lane = detail::arenaOwnerLanes.load(std::memory_order_relaxed)->tree;
    if (detail::laneHasRoom(lane, bytes)) return detail::takeFromLane(lane, bytes);
  }
  return allocateOther(bytes, Lane::tree);
}

[[gnu::always_inline]] inline void* CompileArena::allocateTransient(std::size_t bytes) {
  if (bytes - 1 < kLargestRecord && detail::ownsArenaLanes()) {
    detail::ArenaLanes& lanes = *detail::arenaOwnerLanes.load(std::memory_order_relaxed);
    if (void*& freed = detail::freedRecordsOf(lanes, bytes); freed != nullptr) return detail::popFreed(freed, bytes);
    if (detail::laneHasRoom(lanes.transient, bytes)) return detail::takeFromLane(lanes.transient, bytes);
  }
  return allocateOther(bytes, Lane::transient);
}

[[gnu::always_inline]] inline void CompileArena::deallocate(void* record, std::size_t bytes) noexcept {
  if (bytes > kLargestRecord || !holds(record)) {
    deallocateOther(record, bytes);
    return;
  }
  char* block = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(record) & ~(kBlockBytes - 1));
  auto* header = std::launder(reinterpret_cast<detail::ArenaBlockHeader*>(block));
  // A short-lived record freed by the thread that keeps its block's records waits for its next one.
  if (detail::ArenaLanes* keptBy = header->keptBy.load(std::memory_order_relaxed);
      keptBy != nullptr && bytes != 0 && detail::ownsArenaLanes() &&
      keptBy == detail::arenaOwnerLanes.load(std::memory_order_relaxed)) {
    detail::pushFreed(detail::freedRecordsOf(*keptBy, bytes), record, bytes);
    return;
  }
  ASAN_POISON_MEMORY_REGION(record, bytes);
  if (header->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    giveBack(block);
  }
}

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
using RecyclingAllocator =
    CompileAllocator<T, &CompileArena::allocateRecycled, &CompileArena::deallocateRecycled>;
// Short-lived records from the thread's blocks of such records.
template <class T>
using TransientAllocator = CompileAllocator<T, &CompileArena::allocateTransient, &CompileArena::deallocate>;
// Large buffers from the kept blocks.
template <class T>
using KeptAllocator = CompileAllocator<T, &CompileArena::allocateLarge, &CompileArena::deallocateLarge>;
// A list that grows in kept blocks: the tables a pass makes with an element per instruction.
template <class T>
using KeptVector = std::vector<T, KeptAllocator<T>>;
// A text that grows in kept blocks: the long texts a compilation makes and drops (its listing, the copy of
// its program, the sections of its image), which from the general allocator would be pages the system
// takes back after each compilation and hands out afresh to the next.
using KeptString = std::basic_string<char, std::char_traits<char>, KeptAllocator<char>>;

}  // namespace oxmira
