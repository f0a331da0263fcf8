#pragma once
// Strict reading of the members of the play graph's JSON forms: a missing member throws std::out_of_range,
// a member of another kind or out of range std::invalid_argument. Included by .cpp files only.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace oxmira::json_fields {

// A JSON integer within the signed 64-bit range (no fraction, no exponent), cut to 32 bits.
inline int32_t integer(const boost::json::object& object, std::string_view key) {
  return static_cast<int32_t>(object.at(key).as_int64());
}

// A non-negative JSON integer, or a number holding an exact non-negative whole number below 2^64, cut to
// 32 bits.
inline uint32_t nonNegative(const boost::json::object& object, std::string_view key) {
  const boost::json::value& member = object.at(key);
  if (member.is_uint64()) return static_cast<uint32_t>(member.get_uint64());
  if (member.is_int64()) {
    if (member.get_int64() < 0) throw std::invalid_argument("negative value of a non-negative member");
    return static_cast<uint32_t>(member.get_int64());
  }
  const double number = member.as_double();
  if (!(number >= 0.0) || number >= 18446744073709551616.0 || std::trunc(number) != number) {
    throw std::invalid_argument("not a non-negative whole number");
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(number));
}

inline bool boolean(const boost::json::object& object, std::string_view key) {
  return object.at(key).as_bool();
}

}  // namespace oxmira::json_fields
