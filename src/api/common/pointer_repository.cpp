/*
 * Hands out malloc blocks and keeps each address in a set until it is given back; the destructor
 * frees the rest.
 */
#include "api/common/pointer_repository.h"

#include <cstdlib>
#include <new>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira {

PointerRepository::~PointerRepository() {
  if (!blocks_.empty()) {
    try {
      logging::detail::LogRecord(logging::Severity::error)
          << "Memory leak detected: " << blocks_.size()
          << " pointers are still in repository on lifecycle end. They will be forcibly freed.";
    } catch (...) {
    }
  }
  for (void* block : blocks_) {
    std::free(block);
  }
}

void* PointerRepository::allocate(size_t bytes) {
  // malloc(0) may return null, which the check below would take for exhausted memory.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  try {
    // Inserting allocates a set node and can throw; the block would then leak, as nothing else
    // holds its address.
    blocks_.insert(block);
  } catch (...) {
    std::free(block);
    throw;
  }
  return block;
}

void PointerRepository::deallocate(void* block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    throwWithLocation(Exception("Attempt to free untracked memory."));
  }
  blocks_.erase(it);
  std::free(block);
}

}  // namespace oxmira
