#pragma once
// The text of one JSON object, such as the node descriptions of a listing.

#include <string>

namespace oxmira {

class JsonString {
 public:
  // The empty object, "{\n}\n".
  JsonString();
  // A copy of a zero-terminated text; a null pointer gives the empty object.
  explicit JsonString(const char* text);

  // Joins two objects without parsing them: the members of `other` are appended behind the members of this
  // object. Relies on every member value ending with a closing brace, as node descriptions do; an object
  // with fewer than two closing braces (the empty object) is replaced by `other`.
  JsonString& operator+=(const JsonString& other);

  const std::string& string() const noexcept { return text_; }
  operator const std::string&() const noexcept { return text_; }

  friend bool operator==(const JsonString&, const JsonString&) = default;

 private:
  std::string text_;
};

}  // namespace oxmira
