#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <vector>

namespace oxmira {
namespace {

// Address space for blocks: far more than the compilations of a process hold at once (a compilation's cost
// is bounded well below a gigabyte), and only address space until a block is used.
using detail::kArenaRangeBytes;
constexpr std::size_t kRecordAlignment = alignof(std::max_align_t);
// The count of a block's records at its start; records follow from here.
constexpr std::size_t kBlockHeaderBytes = 64;

using BlockHeader = detail::ArenaBlockHeader;

BlockHeader* headerOf(char* block) noexcept {
  return std::launder(reinterpret_cast<BlockHeader*>(block));
}

char* blockOf(void* record) noexcept {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(record) & ~(CompileArena::kBlockBytes - 1));
}

// kArenaRangeBytes of address space aligned to a block, reserved without access (a part is made writable when
// first used, so only memory in use counts against the system's commit limit) and advised to be backed by
// large pages; null when the system refuses it.
char* reserveRange() noexcept {
  void* reserved = ::mmap(nullptr, kArenaRangeBytes + CompileArena::kBlockBytes, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return nullptr;
  auto* range =
      reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(reserved) + CompileArena::kBlockBytes - 1) &
                              ~(CompileArena::kBlockBytes - 1));
#ifdef MADV_HUGEPAGE
  // Advice only: memory the system cannot back with large pages works as well.
  (void)::madvise(range, kArenaRangeBytes, MADV_HUGEPAGE);
#endif
  return range;
}

// A store of the process, made when first asked and never destroyed, since what it holds may be freed during
// the process's exit. A child of fork() must not find the store's mutex locked by a thread it does not have.
template <class Store>
class ProcessStore {
 public:
  static Store& instance() {
    static auto* store = [] {
      auto* made = new Store;
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().mutex_.unlock(); });
      return made;
    }();
    return *store;
  }

 protected:
  std::mutex mutex_;
};

// The process's blocks.
class BlockStore : public ProcessStore<BlockStore> {
 public:
  // A free block, its memory kept if any has; null when the range is used up or was never reserved.
  char* take() noexcept {
    std::lock_guard lock(mutex_);
    for (std::vector<char*>* free : {&kept_, &bare_}) {
      if (!free->empty()) {
        char* block = free->back();
        free->pop_back();
        return block;
      }
    }
    if (range_ == nullptr || used_ + CompileArena::kBlockBytes > kArenaRangeBytes) return nullptr;
    char* block = range_ + used_;
    if (::mprotect(block, CompileArena::kBlockBytes, PROT_READ | PROT_WRITE) != 0) return nullptr;
    used_ += CompileArena::kBlockBytes;
    return block;
  }

  void give(char* block) noexcept {
    std::lock_guard lock(mutex_);
    try {
      if ((kept_.size() + 1) * CompileArena::kBlockBytes <= CompileArena::kKeptBytes) {
        kept_.push_back(block);
        return;
      }
      // Room for every block of the range was reserved up front: these cannot fail.
      bare_.push_back(block);
    } catch (...) {
      return;
    }
    (void)::madvise(block, CompileArena::kBlockBytes, MADV_DONTNEED);
  }

  std::size_t stored() {
    std::lock_guard lock(mutex_);
    return kept_.size() + bare_.size();
  }
  std::size_t kept() {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  friend class ProcessStore<BlockStore>;
  BlockStore() {
    range_ = reserveRange();
    if (range_ == nullptr) return;
    try {
      kept_.reserve(CompileArena::kKeptBytes / CompileArena::kBlockBytes);
      bare_.reserve(kArenaRangeBytes / CompileArena::kBlockBytes);
    } catch (...) {
      range_ = nullptr;
      return;
    }
    detail::arenaRangeBegin.store(reinterpret_cast<uintptr_t>(range_), std::memory_order_release);
  }

  char* range_ = nullptr;
  std::size_t used_ = 0;
  // Free blocks with their memory, the one freed last at the back (the likeliest still in the caches).
  std::vector<char*> kept_;
  // Free blocks whose memory went back to the system.
  std::vector<char*> bare_;
};

// The large blocks: carved from a range of their own, a list of free ones per power of two.
class LargeStore : public ProcessStore<LargeStore> {
 public:
  // The class of `bytes`: its block's size is the smallest power of two at least `bytes`; -1 for sizes the
  // store does not serve.
  static int classOf(std::size_t bytes) noexcept {
    if (bytes < CompileArena::kSmallestKept || bytes > CompileArena::kLargestKept) return -1;
    return std::bit_width(bytes - 1) - kSmallestShift;
  }
  static std::size_t blockBytes(int sizeClass) noexcept {
    return std::size_t{1} << (sizeClass + kSmallestShift);
  }

  // A block of the class for `bytes`, of which the first `bytes` are for use (the rest stays poisoned under
  // AddressSanitizer, so that a write past them is reported as one past an allocation would be).
  void* take(int sizeClass, std::size_t bytes) {
    void* block = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto index = static_cast<std::size_t>(sizeClass);
      if (!kept_[index].empty()) {
        block = kept_[index].back();
        kept_[index].pop_back();
        keptBytes_ -= blockBytes(sizeClass);
      } else if ((block = splitKept(sizeClass)) != nullptr) {
        // Memory already touched, rather than fresh pages of a bare block.
      } else if (!bare_[index].empty()) {
        block = bare_[index].back();
        bare_[index].pop_back();
      } else {
        block = carve(sizeClass);
      }
    }
    if (block == nullptr) block = ::operator new(blockBytes(sizeClass));
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    return block;
  }

  void give(void* block, int sizeClass) noexcept {
    const std::size_t bytes = blockBytes(sizeClass);
    const bool carved = carvedHere(block);
    ASAN_POISON_MEMORY_REGION(block, bytes);
    {
      std::lock_guard lock(mutex_);
      const auto index = static_cast<std::size_t>(sizeClass);
      if (keptBytes_ + bytes <= CompileArena::kKeptLargeBytes) {
        try {
          int joined = sizeClass;
          if (carved) block = joinKeptTwins(block, joined);
          kept_[static_cast<std::size_t>(joined)].push_back(block);
          keptBytes_ += bytes;
          return;
        } catch (...) {
          // No room in the list: as a block beyond the bound.
        }
      }
      if (carved) {
        // Its memory goes back; its address space waits for the next block of its class (unused for good
        // when the list has no room).
        (void)::madvise(block, bytes, MADV_DONTNEED);
        try {
          bare_[index].push_back(block);
        } catch (...) {
        }
        return;
      }
    }
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    ::operator delete(block);
  }

  std::size_t kept() {
    std::lock_guard lock(mutex_);
    return keptBytes_;
  }

 private:
  friend class ProcessStore<LargeStore>;
  LargeStore() : range_(reserveRange()) {}

  static constexpr int kSmallestShift = std::countr_zero(CompileArena::kSmallestKept);
  static constexpr int kClasses = std::countr_zero(CompileArena::kLargestKept) - kSmallestShift + 1;

  bool carvedHere(const void* block) const noexcept {
    return range_ != nullptr && static_cast<const char*>(block) >= range_ &&
           static_cast<const char*>(block) < range_ + kArenaRangeBytes;
  }

  // The block a block of the range of the class was split from shares it with its twin: the other half.
  // Blocks of a class lie at multiples of their size from the range's start (carve keeps them there).
  char* twinOf(void* block, int sizeClass) const noexcept {
    const auto offset = static_cast<std::size_t>(static_cast<char*>(block) - range_);
    return range_ + (offset ^ blockBytes(sizeClass));
  }

  // The freed `block` of the range joined with its twins as long as they are kept free, the class raised
  // to the joined block's; the twins leave their lists. Few blocks are kept at a time: a look through a
  // class's list costs less than a table of them would.
  void* joinKeptTwins(void* block, int& sizeClass) noexcept {
    while (sizeClass + 1 < kClasses) {
      char* twin = twinOf(block, sizeClass);
      std::vector<void*>& free = kept_[static_cast<std::size_t>(sizeClass)];
      const auto found = std::find(free.begin(), free.end(), twin);
      if (found == free.end()) break;
      free.erase(found);
      block = std::min(static_cast<char*>(block), twin);
      ++sizeClass;
    }
    return block;
  }

  // A block of the class cut from the smallest larger kept block (its other halves kept in their classes),
  // null when none is kept.
  char* splitKept(int sizeClass) noexcept {
    for (int from = sizeClass + 1; from < kClasses; ++from) {
      std::vector<void*>& larger = kept_[static_cast<std::size_t>(from)];
      if (larger.empty()) continue;
      auto* block = static_cast<char*>(larger.back());
      larger.pop_back();
      keptBytes_ -= blockBytes(from);
      for (int half = from - 1; half >= sizeClass; --half) {
        try {
          kept_[static_cast<std::size_t>(half)].push_back(block + blockBytes(half));
          keptBytes_ += blockBytes(half);
        } catch (...) {
          // No room in the list: that half stays unused.
        }
      }
      return block;
    }
    return nullptr;
  }

  // A new block of the class, null when the range is used up or was never reserved: half of a free block of
  // the next larger class, whose other half waits in its class's list, or else the start of a new stretch of
  // the range of at least a large page, at a multiple of its size (the space skipped to get there waits as
  // bare blocks). The range stays one writable stretch without gaps, which the system can back with large
  // pages throughout; the small blocks a list passes through as it doubles (64 KiB to 1 MiB) share one large
  // page, so that a first compilation touches little more than its lists' memory.
  char* carve(int sizeClass) {
    if (range_ == nullptr) return nullptr;
    char* block = nullptr;
    int from = sizeClass + 1;
    for (; from < kClasses && block == nullptr; ++from) {
      std::vector<void*>& larger = bare_[static_cast<std::size_t>(from)];
      if (!larger.empty()) {
        block = static_cast<char*>(larger.back());
        larger.pop_back();
      }
    }
    if (block == nullptr) {
      const std::size_t chunk = std::max(blockBytes(sizeClass), CompileArena::kBlockBytes);
      const std::size_t start = (used_ + chunk - 1) & ~(chunk - 1);
      if (start + chunk > kArenaRangeBytes) return nullptr;
      if (::mprotect(range_ + used_, start + chunk - used_, PROT_READ | PROT_WRITE) != 0) return nullptr;
      ASAN_POISON_MEMORY_REGION(range_ + used_, start + chunk - used_);
      // The space skipped, as the largest blocks that lie at multiples of their size.
      while (used_ < start) {
        int skipped = std::min(std::countr_zero(used_), static_cast<int>(std::bit_width(start - used_)) - 1) - kSmallestShift;
        skipped = std::min(skipped, kClasses - 1);
        try {
          bare_[static_cast<std::size_t>(skipped)].push_back(range_ + used_);
        } catch (...) {
          // No room in the list: that space stays unused.
        }
        used_ += blockBytes(skipped);
      }
      block = range_ + start;
      used_ = start + chunk;
      from = std::countr_zero(chunk) - kSmallestShift + 1;
    }
    // Halves down to the class: each upper half is a free block of its own class.
    for (int half = from - 2; half >= sizeClass; --half) {
      bare_[static_cast<std::size_t>(half)].push_back(block + blockBytes(half));
    }
    return block;
  }

  char* const range_;
  std::size_t used_ = 0;
  // Free blocks with their memory, the one freed last at the back.
  std::array<std::vector<void*>, kClasses> kept_;
  // Free blocks of the range whose memory went back to the system or was never touched.
  std::array<std::vector<void*>, kClasses> bare_;
  std::size_t keptBytes_ = 0;
};

using Lane = detail::ArenaLane;

// Buffers of the thread's scope that it freed, by size class (a class per kRecordAlignment bytes), for its
// next buffer of their size. The lists are kept apart from the buffers, so that handing them back reads no
// freed buffer and under AddressSanitizer a freed buffer stays poisoned whole.
constexpr std::size_t kRecordClasses = CompileArena::kLargestRecord / kRecordAlignment;
using RecycledLists = std::array<std::vector<void*>, kRecordClasses>;
thread_local RecycledLists recycled;

// The calling thread's lanes, how many scopes it is in and, within a scope, its recycled buffers (so that
// the thread that owns its lanes reaches them without thread-local storage too).
struct ThreadBlocks : detail::ArenaLanes {
  int scopes = 0;
  RecycledLists* recycled = nullptr;
};

thread_local ThreadBlocks threadBlocks;

// The calling thread's blocks: the owner's found from its thread pointer.
ThreadBlocks& ownThreadBlocks() noexcept {
  if (detail::ownsArenaLanes()) {
    return *static_cast<ThreadBlocks*>(detail::arenaOwnerLanes.load(std::memory_order_relaxed));
  }
  return threadBlocks;
}

std::size_t roundedRecordBytes(std::size_t bytes) noexcept {
  return (bytes + kRecordAlignment - 1) & ~(kRecordAlignment - 1);
}

std::vector<void*>& recycledOf(ThreadBlocks& current, std::size_t bytes) noexcept {
  return (*current.recycled)[roundedRecordBytes(bytes) / kRecordAlignment - 1];
}

// `count` records of `block` freed: the block goes back to the store with its last record.
void release(char* block, int64_t count) noexcept {
  if (headerOf(block)->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    BlockStore::instance().give(block);
  }
}

// Records handed back to their blocks a run of records of one block at a time (the last run when it ends).
class BlockRuns {
 public:
  BlockRuns() = default;
  BlockRuns(const BlockRuns&) = delete;
  BlockRuns& operator=(const BlockRuns&) = delete;
  ~BlockRuns() { endRun(); }

  void add(void* record) noexcept {
    if (char* of = blockOf(record); of != block_) {
      endRun();
      block_ = of;
    }
    ++count_;
  }

 private:
  void endRun() noexcept {
    if (block_ != nullptr) release(block_, count_);
    block_ = nullptr;
    count_ = 0;
  }

  char* block_ = nullptr;
  int64_t count_ = 0;
};

// Hands the thread's recycled buffers back to their blocks.
void releaseRecycled(RecycledLists& lists) noexcept {
  for (std::vector<void*>& list : lists) {
    BlockRuns runs;
    for (void* buffer : list) runs.add(buffer);
    list.clear();
  }
}

void retire(Lane& current) noexcept {
  if (current.block == nullptr) return;
  if (headerOf(current.block)->live.fetch_add(current.made, std::memory_order_acq_rel) + current.made == 0) {
    BlockStore::instance().give(current.block);
  }
  current = Lane{};
}

// `keptBy`: the lanes that keep the records they free of the new block (the transient lane's), else null.
bool refill(Lane& current, detail::ArenaLanes* keptBy) noexcept {
  retire(current);
  char* block = BlockStore::instance().take();
  if (block == nullptr) return false;
  new (block) BlockHeader;
  headerOf(block)->keptBy.store(keptBy, std::memory_order_relaxed);
  // Under AddressSanitizer a block's records are poisoned until handed out and again once freed, so a record
  // used after its free is reported as a freed node of the general allocator would be (no-ops otherwise).
  ASAN_POISON_MEMORY_REGION(block + kBlockHeaderBytes, CompileArena::kBlockBytes - kBlockHeaderBytes);
  current.block = block;
  current.next = block + kBlockHeaderBytes;
  current.end = block + CompileArena::kBlockBytes;
  return true;
}

// `bytes` from the lane's block (a new one when it is used up), or from operator new.
void* allocateIn(Lane& current, std::size_t bytes, detail::ArenaLanes* keptBy = nullptr) {
  if (!detail::laneHasRoom(current, bytes) && !refill(current, keptBy)) return ::operator new(bytes);
  return detail::takeFromLane(current, bytes);
}

// Hands the short-lived records the thread kept back to their blocks.
void releaseFreed(detail::ArenaLanes& lanes) noexcept {
  for (void*& head : lanes.freed) {
    BlockRuns runs;
    while (head != nullptr) {
      void* record = detail::popFreed(head, 0);
      runs.add(record);
    }
  }
}

}  // namespace

CompileArena::Scope::Scope() noexcept {
  ThreadBlocks& current = threadBlocks;
  if (current.scopes++ != 0) return;
  current.recycled = &recycled;
  // The first thread in a scope while no other is finds its lanes without thread-local storage. A child of
  // fork() has the forking thread only: lanes that another thread owned are nobody's there, lest a thread
  // of the child that happens to get the same thread pointer takes them for its own.
  static const bool forgetsOwnerInChild = [] {
    return pthread_atfork(nullptr, nullptr, [] {
             if (!detail::ownsArenaLanes()) detail::arenaOwner.store(0, std::memory_order_relaxed);
           }) == 0;
  }();
  (void)forgetsOwnerInChild;
  uintptr_t none = 0;
  if (detail::kArenaLanesOwned &&
      detail::arenaOwner.compare_exchange_strong(none, detail::arenaThreadId(), std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
    detail::arenaOwnerLanes.store(&current, std::memory_order_relaxed);
  }
}

CompileArena::Scope::~Scope() {
  ThreadBlocks& current = threadBlocks;
  if (--current.scopes == 0) {
    retire(current.lasting);
    retire(current.transient);
    retire(current.tree);
    releaseFreed(current);
    releaseRecycled(*current.recycled);
    if (detail::ownsArenaLanes()) detail::arenaOwner.store(0, std::memory_order_release);
  }
}

void* CompileArena::allocateOther(std::size_t bytes, Lane lane) {
  if (bytes > kLargestRecord) return allocateLarge(bytes);
  ThreadBlocks& current = threadBlocks;
  if (current.scopes == 0) return ::operator new(bytes);
  switch (lane) {
    case Lane::transient:
      return allocateIn(current.transient, bytes, &current);
    case Lane::tree:
      return allocateIn(current.tree, bytes);
    case Lane::lasting:
      break;
  }
  return allocateIn(current.lasting, bytes);
}

void* CompileArena::allocateRecycled(std::size_t bytes) {
  if (bytes > kLargestRecord) return allocateLarge(bytes);
  ThreadBlocks& current = ownThreadBlocks();
  if (current.scopes == 0) return ::operator new(bytes);
  if (std::vector<void*>& freed = recycledOf(current, bytes); !freed.empty()) {
    void* buffer = freed.back();
    freed.pop_back();
    ASAN_UNPOISON_MEMORY_REGION(buffer, bytes);
    return buffer;
  }
  return allocateIn(current.lasting, bytes);
}

void CompileArena::deallocateRecycled(void* buffer, std::size_t bytes) noexcept {
  if (buffer == nullptr || bytes > kLargestRecord || !CompileArena::holds(buffer)) {
    deallocate(buffer, bytes);
    return;
  }
  ThreadBlocks& current = ownThreadBlocks();
  if (current.scopes == 0) {
    deallocate(buffer, bytes);
    return;
  }
  ASAN_POISON_MEMORY_REGION(buffer, bytes);
  try {
    recycledOf(current, bytes).push_back(buffer);
  } catch (...) {
    // No room in the list: the buffer goes back to its block now.
    release(blockOf(buffer), 1);
  }
}

void CompileArena::deallocateOther(void* record, std::size_t bytes) noexcept {
  if (record == nullptr) return;
  if (bytes > kLargestRecord) {
    deallocateLarge(record, bytes);
    return;
  }
  // Outside the range (the inline path frees the records of blocks): unsized, since not every compiler
  // enables sized deallocation.
  ::operator delete(record);
}

void CompileArena::giveBack(char* block) noexcept {
  BlockStore::instance().give(block);
}

void* CompileArena::allocateLarge(std::size_t bytes) {
  const int sizeClass = LargeStore::classOf(bytes);
  if (sizeClass < 0) return ::operator new(bytes);
  return LargeStore::instance().take(sizeClass, bytes);
}

void CompileArena::deallocateLarge(void* buffer, std::size_t bytes) noexcept {
  if (buffer == nullptr) return;
  const int sizeClass = LargeStore::classOf(bytes);
  if (sizeClass < 0) {
    ::operator delete(buffer);
    return;
  }
  LargeStore::instance().give(buffer, sizeClass);
}

namespace {

class KeptResource final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment > alignof(std::max_align_t)) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    return CompileArena::allocateLarge(bytes);
  }
  void do_deallocate(void* buffer, std::size_t bytes, std::size_t alignment) override {
    if (alignment > alignof(std::max_align_t)) {
      std::pmr::new_delete_resource()->deallocate(buffer, bytes, alignment);
      return;
    }
    CompileArena::deallocateLarge(buffer, bytes);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* CompileArena::keptResource() noexcept {
  // Never destroyed, as the stores it takes from: a pool may end during the process's exit.
  static auto* resource = new KeptResource;
  return resource;
}

std::size_t CompileArena::keptLargeBytes() noexcept {
  return LargeStore::instance().kept();
}

std::size_t CompileArena::storedBlocks() noexcept {
  return detail::arenaRangeBegin.load(std::memory_order_acquire) == detail::kNoArenaRange
             ? 0
             : BlockStore::instance().stored();
}

std::size_t CompileArena::keptBlocks() noexcept {
  return detail::arenaRangeBegin.load(std::memory_order_acquire) == detail::kNoArenaRange
             ? 0
             : BlockStore::instance().kept();
}

}  // namespace oxmira
