#pragma once
// The one numeric narrowing for values that come from outside (device vectors, API values): a
// conversion between arithmetic types that never reaches undefined behaviour and never wraps.

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace oxmira {

// `value` as `To`:
// - integer to integer: clamped to the range of `To` (300 as uint8_t is 255, -1 is 0);
// - floating point to integer: truncated toward zero, clamped to the range of `To`, NaN gives 0;
// - to floating point: the ordinary conversion (rounded to nearest; beyond the range it is infinite).
template <typename To, typename From>
constexpr To saturatingCast(From value) noexcept {
  static_assert(std::is_arithmetic_v<To> && std::is_arithmetic_v<From>);
  static_assert(!std::is_same_v<To, bool>, "saturatingCast does not convert to bool");
  // Plain char is a character type to the integer comparisons: go through its signed or unsigned twin.
  using CharTwin = std::conditional_t<std::is_signed_v<char>, signed char, unsigned char>;
  if constexpr (std::is_same_v<From, char>) {
    return saturatingCast<To>(static_cast<CharTwin>(value));
  } else if constexpr (std::is_same_v<To, char>) {
    return static_cast<char>(saturatingCast<CharTwin>(value));
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(value);
  } else if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(value)) {
      return To{0};
    }
    // Both limits of an integer type are 0 or a power of two (minus one for the maximum): the bound
    // below is exact and the bound above rounds up to the power of two, so every value strictly
    // between them truncates to a value of `To`.
    if (value <= static_cast<From>(std::numeric_limits<To>::min())) {
      return std::numeric_limits<To>::min();
    }
    if (value >= static_cast<From>(std::numeric_limits<To>::max())) {
      return std::numeric_limits<To>::max();
    }
    return static_cast<To>(value);
  } else {
    if (std::cmp_less(value, std::numeric_limits<To>::min())) {
      return std::numeric_limits<To>::min();
    }
    if (std::cmp_greater(value, std::numeric_limits<To>::max())) {
      return std::numeric_limits<To>::max();
    }
    return static_cast<To>(value);
  }
}

}  // namespace oxmira
