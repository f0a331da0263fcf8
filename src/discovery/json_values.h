#pragma once
// Tolerant reading of discovery JSON: a missing key or a value of an unexpected JSON type gives the
// field's default and nothing is thrown. Numbers may arrive as JSON integers or as decimal strings;
// booleans travel as the numbers 0 and 1.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace oxmira {

// Unsigned rule for 16, 32 and 64 bits, boolean rule for bool (see json_values.cpp); the default when
// the key is absent or its value cannot be read.
template <typename T>
T getValueFromJson(const boost::json::object& object, const char* key, T defaultValue);

// String-list rule: an array gives one text per element ("" for elements that are not strings);
// an absent key or a non-array gives the default.
std::vector<std::string> getVectorFromJson(const boost::json::object& object, const char* key,
                                           const std::vector<std::string>& defaultValue);

namespace detail {
// String rule: a JSON string gives its text up to the first NUL character.
std::string getValue(const boost::json::value& value, const char* defaultValue);
std::string getValue(const boost::json::value& value, const std::string& defaultValue);
// Real rule: a JSON real, or a string spelling a number, "nan(...)", "inf" or "infinity".
double getValue(const boost::json::value& value, double defaultValue);
std::vector<std::string> getVectorValue(const boost::json::value& value,
                                        const std::vector<std::string>& defaultValue);

// Version rule: only a JSON string counts; leading blanks, a sign and digits are read and the rest
// ignored, '-' negates modulo 2^64, the result is cut to 32 bits; no digits or a 64-bit overflow give 0.
std::uint32_t readVersion(const boost::json::value* value);
// The string rule on an object key; the default when absent.
std::string getStringFromJson(const boost::json::object& object, const char* key,
                              const std::string& defaultValue = {});
}  // namespace detail

}  // namespace oxmira
