#pragma once
// Base of classes whose objects must only live in a std::shared_ptr: `makeShared` builds the
// object inside a shared owner (binding its enable_shared_from_this reference, if any) and
// then calls the virtual hook `init()`, where the object may hand out references to itself.
// Derived classes keep their constructors protected and befriend SharedOnly<T>.

#include <memory>
#include <utility>

namespace oxmira {

template <class T>
class SharedOnly {
 public:
  virtual ~SharedOnly() = default;

  template <class... Args>
  static std::shared_ptr<T> makeShared(Args&&... args) {
    std::shared_ptr<T> object(new T(std::forward<Args>(args)...));
    static_cast<SharedOnly&>(*object).init();
    return object;
  }

 protected:
  SharedOnly() = default;
  SharedOnly(const SharedOnly&) = default;
  SharedOnly& operator=(const SharedOnly&) = default;

  // Runs once the shared owner exists; empty unless overridden.
  virtual void init() {}
};

}  // namespace oxmira
