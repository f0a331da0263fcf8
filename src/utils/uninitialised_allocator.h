#pragma once
// An allocator whose default construction leaves trivial elements uninitialised, so that growing a vector of
// bytes that are overwritten at once (received data, say) does not write every byte twice:
//
//   std::vector<uint8_t, UninitialisedAllocator<uint8_t>> bytes;
//   bytes.resize(n);  // no zero fill
//   const auto got = ::recv(fd, bytes.data(), n, 0);

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace oxmira {

template <class T>
class UninitialisedAllocator : public std::allocator<T> {
 public:
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };

  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>& /*other*/) noexcept {}

  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

}  // namespace oxmira
