#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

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
constexpr std::size_t kArenaRangeBytes = std::size_t{8} << 30;
constexpr std::size_t kRecordAlignment = alignof(std::max_align_t);
// The count of a block's records at its start; records follow from here.
constexpr std::size_t kBlockHeaderBytes = 64;

struct BlockHeader {
  // Records freed less records made, until the thread moves on and adds what it made; the block is free
  // when the count then comes to zero.
  std::atomic<int64_t> live{0};
};

BlockHeader* headerOf(char* block) noexcept {
  return std::launder(reinterpret_cast<BlockHeader*>(block));
}

// The range's bounds, set once when the store reserves it: a record's block is found from its address.
std::atomic<uintptr_t> rangeBegin{0};
std::atomic<std::size_t> rangeBytes{0};

bool inRange(const void* record) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(record);
  return address - rangeBegin.load(std::memory_order_acquire) < rangeBytes.load(std::memory_order_acquire);
}

char* blockOf(void* record) noexcept {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(record) & ~(CompileArena::kBlockBytes - 1));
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
    // Reserved without access: a block is made writable when first taken, so only blocks in use count
    // against the system's commit limit.
    void* reserved = ::mmap(nullptr, kArenaRangeBytes + CompileArena::kBlockBytes, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return;
    const auto aligned = (reinterpret_cast<uintptr_t>(reserved) + CompileArena::kBlockBytes - 1) &
                         ~(CompileArena::kBlockBytes - 1);
    range_ = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
    // Advice only: blocks the system cannot back with large pages work as well.
    (void)::madvise(range_, kArenaRangeBytes, MADV_HUGEPAGE);
#endif
    try {
      kept_.reserve(CompileArena::kKeptBytes / CompileArena::kBlockBytes);
      bare_.reserve(kArenaRangeBytes / CompileArena::kBlockBytes);
    } catch (...) {
      range_ = nullptr;
      return;
    }
    rangeBegin.store(aligned, std::memory_order_release);
    rangeBytes.store(kArenaRangeBytes, std::memory_order_release);
  }

  char* range_ = nullptr;
  std::size_t used_ = 0;
  // Free blocks with their memory, the one freed last at the back (the likeliest still in the caches).
  std::vector<char*> kept_;
  // Free blocks whose memory went back to the system.
  std::vector<char*> bare_;
};

// The free large blocks, a list per power of two.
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

  void* take(int sizeClass) {
    {
      std::lock_guard lock(mutex_);
      std::vector<void*>& free = free_[static_cast<std::size_t>(sizeClass)];
      if (!free.empty()) {
        void* block = free.back();
        free.pop_back();
        kept_ -= blockBytes(sizeClass);
        ASAN_UNPOISON_MEMORY_REGION(block, blockBytes(sizeClass));
        return block;
      }
    }
    return ::operator new(blockBytes(sizeClass));
  }

  void give(void* block, int sizeClass) noexcept {
    const std::size_t bytes = blockBytes(sizeClass);
    {
      std::lock_guard lock(mutex_);
      if (kept_ + bytes <= CompileArena::kKeptLargeBytes) {
        try {
          free_[static_cast<std::size_t>(sizeClass)].push_back(block);
          kept_ += bytes;
          ASAN_POISON_MEMORY_REGION(block, bytes);
          return;
        } catch (...) {
        }
      }
    }
    ::operator delete(block);
  }

  std::size_t kept() {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  static constexpr int kSmallestShift = std::countr_zero(CompileArena::kSmallestKept);
  static constexpr int kClasses = std::countr_zero(CompileArena::kLargestKept) - kSmallestShift + 1;

  std::array<std::vector<void*>, kClasses> free_;
  std::size_t kept_ = 0;
};

// The calling thread's block and how far it is used.
struct ThreadBlock {
  char* block = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  int64_t made = 0;
  int scopes = 0;
};

thread_local ThreadBlock threadBlock;

void retire(ThreadBlock& current) noexcept {
  if (current.block == nullptr) return;
  if (headerOf(current.block)->live.fetch_add(current.made, std::memory_order_acq_rel) + current.made == 0) {
    BlockStore::instance().give(current.block);
  }
  current = ThreadBlock{nullptr, nullptr, nullptr, 0, current.scopes};
}

bool refill(ThreadBlock& current) noexcept {
  retire(current);
  char* block = BlockStore::instance().take();
  if (block == nullptr) return false;
  new (block) BlockHeader;
  // Under AddressSanitizer a block's records are poisoned until handed out and again once freed, so a record
  // used after its free is reported as a freed node of the general allocator would be (no-ops otherwise).
  ASAN_POISON_MEMORY_REGION(block + kBlockHeaderBytes, CompileArena::kBlockBytes - kBlockHeaderBytes);
  current.block = block;
  current.next = block + kBlockHeaderBytes;
  current.end = block + CompileArena::kBlockBytes;
  return true;
}

}  // namespace

CompileArena::Scope::Scope() noexcept {
  ++threadBlock.scopes;
}

CompileArena::Scope::~Scope() {
  ThreadBlock& current = threadBlock;
  if (--current.scopes == 0) retire(current);
}

void* CompileArena::allocate(std::size_t bytes) {
  ThreadBlock& current = threadBlock;
  if (current.scopes == 0 || bytes > kLargestRecord) return ::operator new(bytes);
  const std::size_t rounded = (bytes + kRecordAlignment - 1) & ~(kRecordAlignment - 1);
  if (static_cast<std::size_t>(current.end - current.next) < rounded && !refill(current)) {
    return ::operator new(bytes);
  }
  void* record = current.next;
  ASAN_UNPOISON_MEMORY_REGION(record, bytes);
  current.next += rounded;
  ++current.made;
  return record;
}

void CompileArena::deallocate(void* record, [[maybe_unused]] std::size_t bytes) noexcept {
  if (record == nullptr) return;
  if (!inRange(record)) {
    // Unsized: not every compiler enables sized deallocation.
    ::operator delete(record);
    return;
  }
  ASAN_POISON_MEMORY_REGION(record, bytes);
  char* block = blockOf(record);
  if (headerOf(block)->live.fetch_sub(1, std::memory_order_acq_rel) == 1) BlockStore::instance().give(block);
}

void* CompileArena::allocateLarge(std::size_t bytes) {
  const int sizeClass = LargeStore::classOf(bytes);
  if (sizeClass < 0) return ::operator new(bytes);
  return LargeStore::instance().take(sizeClass);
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

std::size_t CompileArena::keptLargeBytes() noexcept {
  return LargeStore::instance().kept();
}

bool CompileArena::holds(const void* record) noexcept {
  return inRange(record);
}

std::size_t CompileArena::storedBlocks() noexcept {
  return rangeBytes.load(std::memory_order_acquire) == 0 ? 0 : BlockStore::instance().stored();
}

std::size_t CompileArena::keptBlocks() noexcept {
  return rangeBytes.load(std::memory_order_acquire) == 0 ? 0 : BlockStore::instance().kept();
}

}  // namespace oxmira
