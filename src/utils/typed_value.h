#pragma once
// A value of type T made a distinct type by an empty tag, so that values of different
// meaning (paths, addresses, counts) cannot be mixed up. Converts explicitly to and from T
// and prints (also through fmt, honouring width and fill) as T.

#include <fmt/format.h>

#include <functional>
#include <ostream>
#include <utility>

namespace oxmira {

template <class T, class Tag>
class TypedValue {
 public:
  using ValueType = T;

  TypedValue() = default;
  explicit TypedValue(T value) : value_(std::move(value)) {}

  const T& value() const& noexcept { return value_; }
  T& value() & noexcept { return value_; }
  T&& value() && noexcept { return std::move(value_); }
  explicit operator const T&() const noexcept { return value_; }

  friend auto operator<=>(const TypedValue&, const TypedValue&) = default;
  friend bool operator==(const TypedValue&, const TypedValue&) = default;

  friend std::ostream& operator<<(std::ostream& out, const TypedValue& v) { return out << v.value_; }

 private:
  T value_{};
};

// A read-only view of a value of type T made distinct by a tag, for arguments that must not be mixed up
// (a node path and a device list are both texts). It refers to the caller's value and must not outlive it.
template <class T, class Tag>
class ConstRefTypedValue {
 public:
  using ValueType = T;

  explicit ConstRefTypedValue(const T& value) noexcept : value_(&value) {}
  // A temporary would leave the view dangling.
  explicit ConstRefTypedValue(const T&& value) = delete;

  const T& value() const noexcept { return *value_; }
  explicit operator const T&() const noexcept { return *value_; }

  friend std::ostream& operator<<(std::ostream& out, const ConstRefTypedValue& v) { return out << *v.value_; }

 private:
  const T* value_;
};

// Tag of node-path texts.
struct PathTag {};
// Tag of device-list texts ("dev1234,dev5678").
struct DevicesTag {};
// Tag of the index of a demodulator on its device.
struct DemodulatorIndexTag {};
// Tag of one token (level) of a node path.
struct PathTokenViewTag {};

}  // namespace oxmira

template <class T, class Tag>
struct fmt::formatter<oxmira::TypedValue<T, Tag>> : fmt::formatter<T> {
  template <class Context>
  auto format(const oxmira::TypedValue<T, Tag>& v, Context& ctx) const {
    return fmt::formatter<T>::format(v.value(), ctx);
  }
};

template <class T, class Tag>
struct std::hash<oxmira::TypedValue<T, Tag>> {
  size_t operator()(const oxmira::TypedValue<T, Tag>& v) const noexcept { return std::hash<T>{}(v.value()); }
};
