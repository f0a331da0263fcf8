/*
 * Stores name and value pairs and replaces $name$ placeholders in a single left-to-right pass. arg
 * keeps each key with its dollar signs, so expand can compare a found placeholder with the keys
 * directly.
 */
#include "utils/pather.h"

#include <algorithm>

namespace oxmira {

void Pather::arg(const std::string& name, const std::string& value) {
  const std::string key = "$" + name + "$";
  const auto it = std::find_if(substitutions_.begin(), substitutions_.end(),
                               [&key](const auto& pair) { return pair.first == key; });
  if (it != substitutions_.end()) {
    it->second = value;
  } else {
    substitutions_.emplace_back(key, value);
  }
}

std::string Pather::expand(const std::string& text) const {
  // A placeholder is the shortest match of \$.+?\$: a dollar sign, at least one character and
  // the nearest following dollar sign. Matches never overlap.
  std::string result;
  size_t position = 0;
  while (true) {
    const auto open = text.find('$', position);
    // Searching from open + 2 forces a name of at least one character, so "$$" alone is no
    // placeholder.
    const auto close =
        open == std::string::npos || open + 2 > text.size() ? std::string::npos : text.find('$', open + 2);
    if (close == std::string::npos) break;
    result.append(text, position, open - position);
    const std::string_view placeholder(text.data() + open, close - open + 1);
    const auto it = std::find_if(substitutions_.begin(), substitutions_.end(),
                                 [placeholder](const auto& pair) { return pair.first == placeholder; });
    result += it != substitutions_.end() ? std::string_view(it->second) : placeholder;
    // The closing dollar sign is consumed and cannot open another placeholder: in "$a$b$" only
    // "$a$" is looked up.
    position = close + 1;
  }
  // Copies the rest, including a dollar sign that was never closed.
  result.append(text, position);
  return result;
}

void Pather::clear() {
  substitutions_.clear();
  template_.clear();
}

}  // namespace oxmira
