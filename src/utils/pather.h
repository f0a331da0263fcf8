#pragma once
// Fills named placeholders in text: templates such as "/$device$/pids/$pid$/p" are expanded
// with the values registered for each name. Unregistered placeholders stay as they are;
// values are inserted literally and never expanded again.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace oxmira {

class Pather {
 public:
  Pather(const std::string& name, const std::string& value) { arg(name, value); }

  // Registers the value of placeholder $name$; a second registration replaces the value.
  void arg(const std::string& name, const std::string& value);
  void arg(const std::string& name, const char* value) { arg(name, std::string(value)); }
  template <class T>
  void arg(const std::string& name, T value) requires std::is_integral_v<T> {
    arg(name, std::to_string(value));
  }
  template <class T>
  void multipleArgs(const std::string& name, const T& value) {
    arg(name, std::to_string(value));
  }

  std::string expand(const std::string& text) const;
  std::string expandPartial(const std::string& text) const { return expand(text); }
  std::string str(const std::string& text) const { return expand(text); }
  // Expansion of the stored template (empty unless a copy carried one).
  std::string str() const { return expand(template_); }
  void clear();

 private:
  std::vector<std::pair<std::string, std::string>> substitutions_;
  std::string template_;
};

}  // namespace oxmira
