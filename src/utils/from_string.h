#pragma once
// Conversion of text into a value of type T: specialisations provide
//   static std::optional<T> fromString(std::string_view text);
// answering an empty optional for text that names no value.

#include <optional>
#include <string_view>

namespace oxmira {

template <class T>
struct FromStringConverter;

template <class T>
std::optional<T> fromString(std::string_view text) {
  return FromStringConverter<T>::fromString(text);
}

}  // namespace oxmira
