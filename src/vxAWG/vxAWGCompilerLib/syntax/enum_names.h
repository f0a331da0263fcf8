#pragma once
// Names of the compiler's enumerations by value; a value outside the list has the empty name.

#include <initializer_list>
#include <string>

namespace oxmira {

inline std::string enumName(int value, std::initializer_list<const char*> names) {
  return value >= 0 && static_cast<std::size_t>(value) < names.size() ? names.begin()[value] : "";
}

}  // namespace oxmira
