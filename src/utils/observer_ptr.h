#pragma once
// ObserverPtr<T>: a pointer that does not own what it points at, handed to code that works on someone else's
// object for a bounded time (a module thread filling a reader's tree). Using one that points nowhere raises
// Exception "Attempt to use uninitialized ObserverPtr" instead of dereferencing null.

#include "errors/exception.h"

namespace oxmira {

template <typename T>
class ObserverPtr {
 public:
  ObserverPtr() = default;
  explicit ObserverPtr(T* pointer) : pointer_(pointer) {}

  T& operator*() const { return *checked(); }
  T* operator->() const { return checked(); }
  T* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  bool operator==(const ObserverPtr& other) const = default;

 private:
  T* checked() const {
    if (pointer_ == nullptr) {
      throwWithLocation(Exception("Attempt to use uninitialized ObserverPtr"));
    }
    return pointer_;
  }

  T* pointer_ = nullptr;
};

}  // namespace oxmira
