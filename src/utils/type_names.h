#pragma once
// Printable names of the integer types, and a lock type that does nothing.

#include <cstdint>
#include <string>

namespace oxmira::utils {

template <class T>
struct PrettyName;

#define OXMIRA_PRETTY_NAME(Type)               \
  template <>                                  \
  struct PrettyName<Type> {                    \
    static std::string get() { return #Type; } \
  };
OXMIRA_PRETTY_NAME(uint8_t)
OXMIRA_PRETTY_NAME(int8_t)
OXMIRA_PRETTY_NAME(uint16_t)
OXMIRA_PRETTY_NAME(int16_t)
OXMIRA_PRETTY_NAME(uint32_t)
OXMIRA_PRETTY_NAME(int32_t)
OXMIRA_PRETTY_NAME(uint64_t)
OXMIRA_PRETTY_NAME(int64_t)
#undef OXMIRA_PRETTY_NAME

namespace detail {
// Fills the lock parameter of templates that need no locking.
struct NullMutex {
  void lock() noexcept {}
  void unlock() noexcept {}
  bool try_lock() noexcept { return true; }
};
}  // namespace detail

}  // namespace oxmira::utils
