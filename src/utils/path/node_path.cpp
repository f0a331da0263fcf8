#include "utils/path/node_path.h"

#include <fmt/format.h>

#include <locale>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira {
namespace {

bool isAllowedPathByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '*' || c == '_';
}

// Leftmost match of "[^a-z0-9/.*_]|//": an offending byte, or two slashes in a row. Written as
// a scan because paths are checked on every API call.
std::optional<std::string_view> findDisallowed(std::string_view text) noexcept {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isAllowedPathByte(text[i])) return text.substr(i, 1);
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') return text.substr(i, 2);
  }
  return std::nullopt;
}

void toLowerInPlace(std::string& text) {
  if (text.empty()) return;
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  ctype.tolower(text.data(), text.data() + text.size());
}

void checkDotsOnlyInLeaf(const std::string& text) {
  const auto dot = text.find('.');
  if (dot != std::string::npos && text.find('/', dot) != std::string::npos) {
    throwWithLocation(VXIllegalPathException(
        fmt::format("Path: '{}' is an illegal node path: Dots are only allowed in leaf nodes", text)));
  }
}

}  // namespace

NodePath::NodePath(std::string text) : text_(std::move(text)) {
  // A text of allowed bytes only has nothing to lower: the locale's lowering (a facet look-up per call) is
  // spared for the paths that callers usually pass.
  if (findDisallowed(text_)) toLowerInPlace(text_);
  if (const auto bad = findDisallowed(text_)) {
    throwWithLocation(VXIllegalPathException(
        fmt::format("Path: '{}' is an illegal node path. '{}' is disallowed.", text_, *bad)));
  }
  if ((text_.empty() || text_.front() != '/') && text_ != "*") {
    logging::detail::LogRecord(logging::Severity::debug) << "Paths should start with leading '/': " << text_;
    text_.insert(text_.begin(), '/');
  }
  if (text_.size() > 1 && text_.back() == '/') {
    logging::detail::LogRecord(logging::Severity::debug)
        << "Paths should not end with a trailing '/': " << text_;
    text_.pop_back();
  }
  checkDotsOnlyInLeaf(text_);
}

NodePath::NodePath(const char* text) : NodePath(std::string(text == nullptr ? "" : text)) {}

NodePaths::NodePaths(std::vector<NodePath> paths) : paths_(std::move(paths)) {}

NodePaths::NodePaths(const std::vector<std::string>& paths) {
  paths_.reserve(paths.size());
  for (const auto& path : paths) paths_.emplace_back(path);
}

NodePaths::NodePaths(std::string_view expression) {
  size_t start = 0;
  while (true) {
    const auto comma = expression.find(',', start);
    paths_.emplace_back(std::string(expression.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

NodePaths::NodePaths(NodePath path) {
  paths_.push_back(std::move(path));
}

const std::string& NodePaths::string() const {
  if (!text_) {
    std::string joined;
    if (paths_.empty()) {
      joined = "/";
    } else {
      joined = paths_.front().string();
      for (size_t i = 1; i < paths_.size(); ++i) {
        joined += ',';
        joined += paths_[i].string();
      }
    }
    text_ = std::move(joined);
  }
  return *text_;
}

TokensVector::TokensVector(const TokensVector& parent, TypedValue<std::string_view, PathTokenViewTag> token)
    : size_(parent.size_ + 1), lastToken_(token.value()), path_(parent.path_ + "/" + lastToken_) {}

std::vector<std::string_view> tokenizePath(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == '/') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != '/') ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

}  // namespace oxmira
