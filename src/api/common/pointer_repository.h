#pragma once
// A set of raw heap blocks that remembers every block until it is given back, so that its owner can free
// whatever is left when it ends and report the leak. Event allocators and module event repositories take
// their memory from one.

#include <cstddef>
#include <set>

namespace oxmira {

class PointerRepository {
 public:
  PointerRepository() = default;
  PointerRepository(const PointerRepository&) = delete;
  PointerRepository& operator=(const PointerRepository&) = delete;
  // Logs an error naming the number of blocks still handed out and frees them.
  ~PointerRepository();

  // A new uninitialised block of `bytes` bytes, recorded until deallocate.
  void* allocate(size_t bytes);
  // Frees a recorded block; an unrecorded address throws Exception "Attempt to free untracked memory.".
  void deallocate(void* block);
  bool contains(void* block) const { return blocks_.count(block) != 0; }
  size_t size() const { return blocks_.size(); }

 private:
  std::set<void*> blocks_;
};

}  // namespace oxmira
