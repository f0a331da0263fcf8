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

  // Joins two objects, as when several servers answer one listing: the members of `other` follow the members
  // of this object (a member of the same name takes the value of `other`). A side without members leaves the
  // other unchanged, and a text that is no JSON object counts as having none (logged at warning), so the
  // merge never produces invalid JSON.
  JsonString& operator+=(const JsonString& other);

  const std::string& string() const noexcept { return text_; }
  operator const std::string&() const noexcept { return text_; }

  friend bool operator==(const JsonString&, const JsonString&) = default;

 private:
  std::string text_;
};

}  // namespace oxmira
