#pragma once
// Attribute values of spans and resources: a boolean, a 32/64-bit signed or unsigned integer, a
// double, a string, or an array of one of these (bytes included). Values are copied when a span
// starts, so callers may pass views of temporaries.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace oxmira::tracing {

class AttributeValue {
 public:
  using Variant =
      std::variant<bool, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t, double, std::string,
                   std::vector<bool>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                   std::vector<std::uint32_t>, std::vector<std::uint64_t>, std::vector<double>,
                   std::vector<std::string>, std::vector<std::uint8_t>>;

  AttributeValue(bool value) : value_(value) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      AttributeValue(T value)
      : value_(integral(value)) {}
  AttributeValue(double value) : value_(value) {}
  AttributeValue(const char* value) : value_(std::string(value)) {}
  AttributeValue(std::string_view value) : value_(std::string(value)) {}
  AttributeValue(const std::string& value) : value_(value) {}
  // Arrays; a span of bytes becomes a byte array.
  template <typename T>
  AttributeValue(std::span<const T> values) : value_(array(values)) {}
  template <typename T>
  AttributeValue(const std::vector<T>& values) : AttributeValue(std::span<const T>(values)) {}
  AttributeValue(const std::vector<bool>& values) : value_(values) {}

  const Variant& value() const { return value_; }
  bool operator==(const AttributeValue& other) const = default;

 private:
  template <typename T>
  static Variant integral(T value) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) <= 4) {
        return static_cast<std::int32_t>(value);
      } else {
        return static_cast<std::int64_t>(value);
      }
    } else if constexpr (sizeof(T) <= 4) {
      return static_cast<std::uint32_t>(value);
    } else {
      return static_cast<std::uint64_t>(value);
    }
  }

  template <typename T>
  static Variant array(std::span<const T> values) {
    if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*>) {
      return std::vector<std::string>(values.begin(), values.end());
    } else {
      return std::vector<T>(values.begin(), values.end());
    }
  }

  Variant value_;
};

// Attributes of a span, in the order given.
using SpanAttributes = std::vector<std::pair<std::string, AttributeValue>>;
// Attributes of a resource (what produced the spans).
using ResourceAttributes = std::map<std::string, AttributeValue>;

}  // namespace oxmira::tracing
