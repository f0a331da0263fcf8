#include "modules/common/module_handover.h"

#include "errors/exception.h"

namespace oxmira {

void ModuleMutex::lock() {
  if (heldByThisThread()) {
    throwWithLocation(VXInternalException("Module mutex taken twice on one thread."));
  }
  mutex_.lock();
  owner_ = std::this_thread::get_id();
}

void ModuleMutex::unlock() {
  owner_ = std::thread::id();
  mutex_.unlock();
}

bool ModuleMutex::try_lock() {
  if (heldByThisThread() || !mutex_.try_lock()) {
    return false;
  }
  owner_ = std::this_thread::get_id();
  return true;
}

}  // namespace oxmira
