/*
 * Matches one token against a '*' pattern with two cursors and one restart point.
 */
#include "utils/path/path_index.h"

namespace oxmira {

bool wildcardMatch(std::string_view pattern, std::string_view token) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = 0;
  std::size_t restart = 0;  // 0: no '*' seen yet
  while (p < pattern.size() || t < token.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      restart = t + 1;
      ++p;
    } else if (p < pattern.size() && t < token.size() && pattern[p] == token[t]) {
      ++p;
      ++t;
    } else if (restart > 0 && restart <= token.size()) {
      // Lets the last '*' take one more byte: "a*c" on "abbc" resumes at token index 2, then 3.
      p = star;
      t = restart;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace oxmira
