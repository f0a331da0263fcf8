/*
 * Breaks a dotted selection text into path, source signal and extensions, and picks single levels
 * out of slash-separated paths. Both public constructors run parse, which fixes the path first
 * because the choice between source signal and extension depends on it. The free functions work on
 * the path text alone and mostly go through levels, which drops empty pieces, so leading, doubled
 * or trailing slashes do not shift the level numbers.
 */
#include "utils/path/path_signal_pair.h"

#include <algorithm>
#include <array>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <cctype>

#include "errors/exception.h"

namespace oxmira {
namespace {

constexpr std::array<std::string_view, 7> kExtensions = {"avg", "fft", "std", "pwr", "replace", "sd", "comp"};

// The prefix test ignores case and the extension test does not. Below /local the first piece after
// the path is therefore taken as the source signal even when it reads "avg".
bool isKnownExtension(const std::string& piece, const std::string& path) {
  if (boost::algorithm::istarts_with(path, "/local")) return false;
  return std::find(kExtensions.begin(), kExtensions.end(), piece) != kExtensions.end();
}

// Yields at least one piece, even for an empty text, which lets parse read pieces[0] unchecked.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

std::vector<std::string> levels(const std::string& path) {
  std::vector<std::string> result;
  for (auto& piece : splitKeepingEmpty(path, '/'))
    if (!piece.empty()) result.push_back(std::move(piece));
  return result;
}

// The length test must come first, as it guards level[3]. Only the first character after "dev" has
// to be a digit: "dev1234" passes, "device" does not.
bool looksLikeDevice(const std::string& level) {
  return level.size() >= 4 && boost::algorithm::istarts_with(level, "dev") &&
         std::isdigit(static_cast<unsigned char>(level[3])) != 0;
}

}  // namespace

PathSignalPair::PathSignalPair(std::string path, const std::string& signalText) : path_(std::move(path)) {
  parse(signalText, false);
}

PathSignalPair::PathSignalPair(const std::string& pathSignalText) {
  parse(pathSignalText, true);
}

void PathSignalPair::parse(const std::string& text, bool withPath) {
  const auto pieces = splitKeepingEmpty(text, '.');
  size_t next = 0;
  if (withPath) path_ = pieces[next++];
  // For "/dev1/demods/0/sample.avg" the source signal stays empty and "avg" falls through to the
  // loop; for "sample.x.avg" the source signal is "x".
  if (next < pieces.size() && !isKnownExtension(pieces[next], path_)) {
    sourceSignal_ = signal_ = pieces[next++];
  }
  // Pieces from here on count as extensions whether or not they are in kExtensions. The signal
  // grows from "x" to "x.avg"; without a source signal it starts at the extension, with no leading
  // dot.
  for (; next < pieces.size(); ++next) {
    extensions_.push_back(pieces[next]);
    if (!signal_.empty()) signal_ += '.';
    signal_ += pieces[next];
  }
}

std::string PathSignalPair::pathSignal() const {
  return signal_.empty() ? path_ : path_ + "." + signal_;
}

std::string PathSignalPair::pathSourceSignal() const {
  return sourceSignal_.empty() ? path_ : path_ + "." + sourceSignal_;
}

bool PathSignalPair::hasExtension(const std::string& name) const {
  return std::find(extensions_.begin(), extensions_.end(), name) != extensions_.end();
}

// The flag tells an assigned index 0 from the default 0.
void PathSignalPair::setColorIndex(uint64_t index) noexcept {
  colorIndex_ = index;
  colorInitialized_ = true;
}

// The empty check also prevents a modulo by zero. With four entries, index 9 picks entry 1.
Color PathSignalPair::color(const std::vector<Color>& palette) const {
  if (palette.empty()) return {};
  return palette[colorIndex_ % palette.size()];
}

std::ostream& operator<<(std::ostream& out, const PathSignalPair& pair) {
  return out << "path: " << pair.path_ << ", signal: " << pair.signal_;
}

std::list<PathSignalPair> makePathSignalList(const PathSignalPair& pair) {
  return {pair};
}

bool pathSignalPairSortCriteria(const PathSignalPair& a, const PathSignalPair& b) {
  return a.path() + a.signal() < b.path() + b.signal();
}

// In "/dev1234/demods/0/sample" level 2 gives 0. Digits too large for 64 bits pass the check below
// and raise boost::bad_lexical_cast instead of VXAPIException.
uint64_t extractIndexFromPathLevel(const std::string& path, size_t level) {
  const auto parts = levels(path);
  if (level >= parts.size()) {
    throwWithLocation(
        VXAPIException((boost::format("Index not found at level %d in path %s") % level % path).str()));
  }
  const auto& text = parts[level];
  // lexical_cast would accept a sign and wrap "-1" to a huge unsigned value, so signs are refused
  // here. The piece cannot be empty, since levels drops those.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throwWithLocation(
        VXAPIException((boost::format("Invalid index string at level %d in path %s") % level % path).str()));
  }
  return boost::lexical_cast<uint64_t>(text);
}

// The device must be level 0 here, whereas extractDeviceFromPath accepts it at any level.
std::string extractFeatureFromSignalPath(const std::string& path) {
  const auto parts = levels(path);
  if (parts.empty() || !looksLikeDevice(parts[0])) return {};
  return parts.size() > 1 ? parts[1] : std::string();
}

std::string extractDeviceFromPath(const std::string& path) {
  for (const auto& level : levels(path))
    if (looksLikeDevice(level)) return boost::algorithm::to_lower_copy(level);
  return {};
}

std::string extractMathSourceFromPath(const std::string& path) {
  if (!boost::algorithm::istarts_with(path, "/local/math/")) return {};
  // Taken by value because the piece is rewritten in place; its leading underscore becomes the
  // leading slash of the result.
  for (auto piece : splitKeepingEmpty(path, '/')) {
    if (!piece.empty() && piece.front() == '_') {
      std::replace(piece.begin(), piece.end(), '_', '/');
      std::replace(piece.begin(), piece.end(), ':', '.');
      return piece;
    }
  }
  return {};
}

}  // namespace oxmira
