#pragma once
// Validated node paths.
//
// Every call that names a node turns the caller's text into a `NodePath` first. The text is
// lower-cased and validated: only a-z, 0-9, '/', '.', '*' and '_', no "//", a leading '/'
// (added when missing, except for the lone wildcard "*"), no trailing '/' (removed), and a
// '.' only in the last level. An illegal text raises VXIllegalPathException before anything
// is sent to a server. `NodePaths` is the list form, built from a list or a comma-separated
// expression. `TokensVector` is the path carried by each node of a token tree.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/typed_value.h"

namespace oxmira {

class NodePath {
 public:
  // Lower-cases and normalises `text` in place; throws VXIllegalPathException.
  explicit NodePath(std::string text);
  explicit NodePath(const char* text);

  const std::string& string() const noexcept { return text_; }
  operator const std::string&() const noexcept { return text_; }
  operator TypedValue<std::string, PathTag>() const { return TypedValue<std::string, PathTag>(text_); }

  friend bool operator==(const NodePath& a, const NodePath& b) noexcept { return a.text_ == b.text_; }
  // Byte-wise order of the texts (std::string compares chars as unsigned via char_traits).
  friend bool operator<(const NodePath& a, const NodePath& b) noexcept { return a.text_ < b.text_; }

 private:
  std::string text_;
};

class NodePaths {
 public:
  explicit NodePaths(std::vector<NodePath> paths);
  explicit NodePaths(const std::vector<std::string>& paths);
  // Splits at every ',' (empty pieces stay and become "/"; nothing is trimmed).
  explicit NodePaths(std::string_view expression);
  explicit NodePaths(const std::string& expression) : NodePaths(std::string_view(expression)) {}
  explicit NodePaths(const char* expression) : NodePaths(std::string_view(expression)) {}
  explicit NodePaths(NodePath path);

  auto begin() const noexcept { return paths_.begin(); }
  auto end() const noexcept { return paths_.end(); }
  size_t size() const noexcept { return paths_.size(); }
  bool empty() const noexcept { return paths_.empty(); }
  const std::vector<NodePath>& paths() const noexcept { return paths_; }

  // The paths joined with ","; "/" for an empty list. Built on first request without a lock:
  // request it before sharing the list between threads.
  const std::string& string() const;
  operator const std::string&() const { return string(); }

 private:
  std::vector<NodePath> paths_;
  mutable std::optional<std::string> text_;
};

// The path value of a node of a token tree; the default value is the tree's root.
class TokensVector {
 public:
  TokensVector() = default;
  TokensVector(const TokensVector& parent, TypedValue<std::string_view, PathTokenViewTag> token);

  uint64_t size() const noexcept { return size_; }
  const std::string& lastToken() const noexcept { return lastToken_; }
  const std::string& asString() const noexcept { return path_; }

 private:
  uint64_t size_ = 0;
  std::string lastToken_;
  std::string path_;
};

// The maximal runs of characters other than '/' of a path, in order: leading, trailing and
// repeated slashes give no empty tokens. The views point into `text`.
std::vector<std::string_view> tokenizePath(std::string_view text);

}  // namespace oxmira

template <>
struct std::hash<oxmira::NodePath> {
  size_t operator()(const oxmira::NodePath& path) const noexcept {
    return std::hash<std::string>{}(path.string());
  }
};
