#pragma once
// Text names of enumerations read from documents: a specialisation of `EnumStringMapping<T>` lists the
// (value, text) pairs once, and `doFromString` / `enumToString` look them up. Matching is exact and
// case-sensitive.
//
//   template <> struct EnumStringMapping<Colour> {
//     static std::span<const std::pair<Colour, std::string_view>> get();
//   };

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace oxmira {

template <class T>
struct EnumStringMapping;

// The value whose text equals `text`; none when no text matches.
template <class T>
std::optional<T> doFromString(std::string_view text) {
  for (const auto& [value, name] : EnumStringMapping<T>::get()) {
    if (name == text) {
      return value;
    }
  }
  return std::nullopt;
}

// The text of the first pair holding `value`; empty when none does.
template <class T>
std::string_view enumToString(T value) {
  for (const auto& [candidate, name] : EnumStringMapping<T>::get()) {
    if (candidate == value) {
      return name;
    }
  }
  return {};
}

}  // namespace oxmira
