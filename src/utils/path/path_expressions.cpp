/*
 * Tests, splits and rewrites paths held as plain strings, and turns user wildcards into regular
 * expressions. The prefix tests search a text for a compiled pattern, while isBranch and
 * NodePathRegex need the whole path to match. normalizePath produces upper-case text, which the
 * device and server patterns still recognise because they ignore case. The free functions keep no
 * results between calls and can be used in any order; a NodePathRegex compiles its pattern in the
 * constructor and is only read afterwards.
 */
#include "utils/path/path_expressions.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <locale>

#include "utils/path/path_patterns.h"

namespace oxmira {
namespace {

constexpr auto kAnyCase = boost::regex::perl | boost::regex::icase;

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF, and
// a plain char may be negative for bytes above 127.
bool isExpressionByte(unsigned char c) {
  return c == '/' || c == '_' || c == '*' || std::isalnum(c) != 0;
}

}  // namespace

// The path patterns are never destroyed: a thread still inside a native call while the host process exits (a
// Python daemon thread in a poll, say) may match paths after the static destructors have run.
const boost::regex& isDevicePath = *new boost::regex("^/dev[0-9]+/", kAnyCase);
// The closing '/' belongs to the match, so getRelativePath removes it with the prefix, and
// "/dev12" without a further slash does not count as absolute.
const boost::regex& isDeviceOrServerPath = *new boost::regex("^(/dev[0-9]+/|/vx/)", kAnyCase);
const boost::regex& isDemodSignal = *new boost::regex("^/dev[0-9]+/demods/[0-9]+/sample", kAnyCase);
const boost::regex& isAuxInSignal = *new boost::regex("^/dev[0-9]+/auxins/[0-9]+/sample", kAnyCase);
const boost::regex& isImpSignal = *new boost::regex("^/dev[0-9]+/imps/[0-9]+/sample", kAnyCase);
const boost::regex& isCntSignal = *new boost::regex("^/dev[0-9]+/cnts/[0-9]+/sample", kAnyCase);
const boost::regex& isTriggerStreamsSignal = *new boost::regex("^/dev[0-9]+/triggers/streams/[0-9]+/sample", kAnyCase);
const boost::regex& isPid = *new boost::regex("^/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)", kAnyCase);
const boost::regex& isPidVector = *new boost::regex("/dev[0-9]+/pids/[0-9]+/stream/sample", kAnyCase);
const boost::regex& isBoxcar = *new boost::regex("^/dev[0-9]+/boxcars/[0-9]+/sample", kAnyCase);
const boost::regex& isBoxcarVector = *new boost::regex("/dev[0-9]+/boxcars/[0-9]+/stream/sample", kAnyCase);
const boost::regex& vxPathRegex = *new boost::regex("^/vx/", kAnyCase);
const boost::regex& nonZeroChannelPattern = *new boost::regex("/([1-9]{1,3})/{0,1}", boost::regex::perl);

bool isValidPathExpression(const std::string& text) {
  const auto trimmed = boost::algorithm::trim_copy(text);
  return std::all_of(trimmed.begin(), trimmed.end(),
                     [](char c) { return isExpressionByte(static_cast<unsigned char>(c)); });
}

bool isCommaSeparatedPathExpression(const std::string& text) {
  return text.find(',') != std::string::npos;
}

bool isWildcardPath(const std::string& text) {
  return text.find('*') != std::string::npos;
}

bool isBlanketWildcard(const std::string& text) {
  return text == "*" || text == "/*";
}

bool isDeviceWildcard(const std::string& text) {
  static const boost::regex pattern(R"(^\*$|^\/\*$|^\/[^\*]*\*[^\*]*\/)", boost::regex::perl);
  return boost::regex_search(text, pattern);
}

bool isWellFormedDeviceSerial(const std::string& text) {
  static const boost::regex pattern("dev[0-9]+", kAnyCase);
  return boost::regex_match(text, pattern);
}

bool isWellFormedDeviceList(const std::vector<std::string>& devices) {
  return std::all_of(devices.begin(), devices.end(), [](const std::string& d) {
    return isWellFormedDeviceSerial(boost::algorithm::trim_copy(d));
  });
}

// An empty text gives no pieces and therefore counts as well formed, but an empty piece does not:
// "dev1, dev2" passes and "dev1,,dev2" fails.
bool isWellFormedDeviceList(const std::string& devices) {
  std::vector<std::string> pieces;
  splitNonEmpty(pieces, devices, boost::algorithm::is_any_of(","));
  return isWellFormedDeviceList(pieces);
}

bool isAbsolutePath(const std::string& text) {
  return boost::regex_search(text, isDeviceOrServerPath);
}

bool isVxPath(const std::string& text) {
  return boost::regex_search(text, vxPathRegex);
}

bool isRawPath(const std::string& text) {
  static const boost::regex rawPathRegex("^/(dev[0-9]+|vx)/raw", kAnyCase);
  return boost::regex_search(text, rawPathRegex);
}

bool isRawCalibrationPath(const std::string& text) {
  static const boost::regex pattern("^/dev[0-9]+/raw/calibration", kAnyCase);
  return boost::regex_search(text, pattern);
}

bool isNonZeroChannelPattern(const std::string& text) {
  return boost::regex_search(text, nonZeroChannelPattern);
}

bool containsDemodsString(const std::string& text) {
  // Both slashes are needed, in any letter case: "/dev1/DEMODS/0" is found, "/dev1/demods" is not.
  return boost::algorithm::ifind_first(text, "/demods/");
}

// Needs the pattern to cover the whole path, unlike the searches above. A pattern that describes
// just a prefix rejects every longer path.
bool isBranch(const std::string& path, const boost::regex& pattern) {
  return boost::regex_match(path, pattern);
}

void normalizePath(std::string& text) {
  boost::algorithm::trim(text);
  // Blank texts and texts made of slashes alone become empty. This must come first: front() and
  // back() below need a non-empty string. For example, " dev1/demods/0/ " ends up as
  // "/DEV1/DEMODS/0".
  if (text.find_first_not_of('/') == std::string::npos) {
    text.clear();
    return;
  }
  if (text.front() != '/') text.insert(text.begin(), '/');
  if (text.back() == '/') text.pop_back();
  boost::algorithm::to_upper(text);
}

std::string normalizeCopyPath(std::string text) {
  normalizePath(text);
  return text;
}

// The result has no leading slash: "/dev12/demods/0" becomes "demods/0". makeAbsolutePath accepts
// that form and also one that starts with '/'.
std::string getRelativePath(const std::string& path) {
  return boost::regex_replace(path, isDeviceOrServerPath, "", boost::format_first_only);
}

std::string makeAbsolutePath(const std::string& device, const std::string& path) {
  if (!path.empty() && path.front() == '/') return "/" + device + path;
  return "/" + device + "/" + path;
}

// The first byte is dropped without being looked at, so the path must start with '/'. In
// "/dev12/demods" the next slash is at 6, which gives 5 bytes from index 1, "dev12". The empty
// check matters because substr(1) throws on an empty string.
std::string extractDeviceName(const std::string& path) {
  if (path.empty()) return {};
  const auto end = path.find('/', 1);
  return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

void replaceDeviceId(std::string& path, const std::string& id) {
  const auto rest = path.empty() ? std::string::npos : path.find('/', 1);
  path = "/" + id + (rest == std::string::npos ? std::string() : path.substr(rest));
}

std::string extractLast(const std::string& text) {
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  if (end == std::string::npos) return {};
  // The view avoids a copy and excludes trailing white space, so "/dev1/demods/0 " gives "0". A
  // text without a slash is returned whole.
  const std::string_view body(text.data(), end + 1);
  const auto slash = body.rfind('/');
  return std::string(slash == std::string_view::npos ? body : body.substr(slash + 1));
}

std::vector<std::string> splitPaths(const std::string& text) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(",\n"));
  std::vector<std::string> result;
  for (auto& piece : pieces) {
    boost::algorithm::trim(piece);
    if (!piece.empty()) result.push_back(std::move(piece));
  }
  return result;
}

std::string formatNodeAddress(uint32_t address) {
  return fmt::format("0x{:08x}", address);
}

std::string limitTextWidth(const std::string& input, size_t maxWidth, size_t indent,
                           const std::string& name) {
  std::string text = input;
  size_t continuation = indent;
  if (!name.empty()) {
    // Recognises an input that opens with quoted keywords and a colon. With the name 1, the input
    // "on": Enabled is printed as 1 = "on": Enabled, whereas an input without keywords follows
    // "name: ".
    static const boost::regex hasKeyword(R"(^("[^"]+")(, "[^"]+")*: [\S\s]*)", boost::regex::perl);
    const char* separator = boost::regex_match(input, hasKeyword) ? " = " : ": ";
    text = std::string(indent, ' ') + name + separator + input;
    continuation = name.size() + indent + 2;
  }
  // Break at the last blank before the blank that finds the column past maxWidth. After a
  // break the scan continues at the same index of the longer text. Blanks of an indent, the
  // leading one and every inserted one, are never break points: breaking there again would
  // insert the next indent for ever when the indent is as wide as the line.
  size_t lastBlank = 0;
  size_t blankColumn = 0;
  size_t column = 0;
  size_t indentEnd = name.empty() ? 0 : indent;
  for (size_t i = 0; i < text.size(); ++i, ++column) {
    if (text[i] != ' ' || i < indentEnd) continue;
    // The width is tested only at blanks, so the last word may pass maxWidth. With maxWidth 4,
    // indent 2 and no name, "aa bb cc" notes the blank at 2, finds column 5 at the next blank and
    // becomes "aa", a line feed and "  bb cc".
    if (column > maxWidth && lastBlank != 0) {
      text.replace(lastBlank, 1, "\n" + std::string(continuation, ' '));
      indentEnd = lastBlank + 1 + continuation;
      column -= blankColumn;
      lastBlank = 0;
    } else {
      lastBlank = i;
      blankColumn = column;
    }
  }
  return text;
}

std::string duplicateNodeErrorMessage(const std::string& path, uint32_t address) {
  return "The node with the path '" + normalizeCopyPath(path) + "' and address " +
         formatNodeAddress(address) + " has already been assigned.";
}

std::string duplicateNodeAddressErrorMessage(const std::string& path, uint32_t address,
                                             const std::string& occupyingPath) {
  return "Cannnot assign a node with the path '" + normalizeCopyPath(path) +
         "' to the already occupied address " + formatNodeAddress(address) + " with path '" +
         normalizeCopyPath(occupyingPath) +
         "'. Please make sure that the firmware installed on the device is compatible with this Kestro "
         "version.";
}

std::string duplicateNodePathErrorMessage(const std::string& path, uint32_t address,
                                          uint32_t occupyingAddress) {
  return "Cannot assign a node with address " + formatNodeAddress(address) + " to the occupied path '" +
         normalizeCopyPath(path) + "' using address " + formatNodeAddress(occupyingAddress);
}

// Each '*' becomes one or more bytes within a level; other characters enter the regular expression
// unescaped. With openEnd, deeper paths match as well.
boost::regex makePathRegex(const std::string& path, bool openEnd) {
  static constexpr std::string_view kLevel = "[^\\/]+";
  std::string text;
  for (char c : path) {
    if (c == '*') {
      text += kLevel;
    } else {
      text += c;
    }
  }
  if (openEnd) {
    if (text.ends_with(kLevel)) {
      text.replace(text.size() - kLevel.size(), kLevel.size(), ".*");
    } else {
      text += ".*";
    }
  }
  return boost::regex(text, kAnyCase);
}

boost::regex makePathRegexReplaceDeviceWildcard(const std::string& path, const std::string& device,
                                                bool openEnd) {
  static const boost::regex wildcardFirstLevel(R"(^\/[^\*\/]*\*[^\*\/]*\/)", boost::regex::perl);
  const std::string replaced =
      path == "*" ? "/" + device + "/*"
                  : boost::regex_replace(path, wildcardFirstLevel, "/" + device + "/",
                                         boost::format_first_only | boost::regex_constants::format_literal);
  return makePathRegex(replaced, openEnd);
}

NodePathRegex::NodePathRegex(const std::string& patternText) : leaf_(extractLast(patternText)) {
  std::string body = patternText;
  if (!body.empty()) {
    boost::algorithm::replace_all(body, "*/", "[^/]+/");
    // Remaining wildcards stand for any bytes of one level; a trailing one needs at least one.
    boost::algorithm::replace_all(body, "*", "[^/]*");
    if (body.back() == '*') body.back() = '+';
  }
  // The optional second group accepts everything below the matched node.
  regex_ = boost::regex("^(" + body + ")(/.*)?", kAnyCase);
}

bool NodePathRegex::match(const std::string& path) const {
  return boost::regex_match(path, regex_);
}

bool NodePathRegex::match(const std::string& path, boost::smatch& results) const {
  return boost::regex_match(path, results, regex_);
}

// Compares the last levels byte by byte: unlike match, case counts and a '*' in the pattern stands
// only for itself.
bool NodePathRegex::leavesMatch(const std::string& path) const {
  return extractLast(path) == leaf_;
}

}  // namespace oxmira
