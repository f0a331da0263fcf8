#pragma once
// Tools for paths handled as plain text: user path expressions (wildcards '*', several paths
// separated by commas or line feeds), device serials, device-relative paths, the upper-case
// normal form of node tables, help-text wrapping and messages about clashing node addresses.
// The compiled patterns live in path_patterns.h.

#include <boost/algorithm/string/split.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxmira {

// Predicates on path texts; none throws.
bool isValidPathExpression(const std::string& text);
bool isCommaSeparatedPathExpression(const std::string& text);
bool isWildcardPath(const std::string& text);
bool isBlanketWildcard(const std::string& text);
bool isDeviceWildcard(const std::string& text);
bool isWellFormedDeviceSerial(const std::string& text);
bool isWellFormedDeviceList(const std::vector<std::string>& devices);
bool isWellFormedDeviceList(const std::string& devices);
bool isAbsolutePath(const std::string& text);
bool isVxPath(const std::string& text);
bool isRawPath(const std::string& text);
bool isRawCalibrationPath(const std::string& text);
bool isNonZeroChannelPattern(const std::string& text);
bool containsDemodsString(const std::string& text);

// Upper-case normal form of node tables: trimmed, leading '/', no trailing '/'; never "/".
void normalizePath(std::string& text);
std::string normalizeCopyPath(std::string text);
// The path below its /devN/ or /vx/ prefix; other texts unchanged.
std::string getRelativePath(const std::string& path);
std::string makeAbsolutePath(const std::string& device, const std::string& path);
// The first level: the bytes after the first byte up to the next '/'.
std::string extractDeviceName(const std::string& path);
// Replaces the first level of `path` by `id`; an empty path becomes "/" + id.
void replaceDeviceId(std::string& path, const std::string& id);
// The last level, trailing white space ignored; empty when the text ends in '/'.
std::string extractLast(const std::string& text);
// Pieces between ',' and line feeds, trimmed, empty pieces dropped.
std::vector<std::string> splitPaths(const std::string& text);

// Boost split of a non-empty text; an empty text gives an empty list.
template <class Predicate>
void splitNonEmpty(
    std::vector<std::string>& result, const std::string& text, Predicate separator,
    boost::algorithm::token_compress_mode_type compress = boost::algorithm::token_compress_off) {
  result.clear();
  if (text.empty()) return;
  boost::algorithm::split(result, text, separator, compress);
}

// "0x" and the address as 8 lower-case hexadecimal digits.
std::string formatNodeAddress(uint32_t address);
// Wraps a help text at blanks beyond `maxWidth` columns; see the .cpp for the exact rule.
std::string limitTextWidth(const std::string& text, size_t maxWidth, size_t indent, const std::string& name);

std::string duplicateNodeErrorMessage(const std::string& path, uint32_t address);
std::string duplicateNodeAddressErrorMessage(const std::string& path, uint32_t address,
                                             const std::string& occupyingPath);
std::string duplicateNodePathErrorMessage(const std::string& path, uint32_t address,
                                          uint32_t occupyingAddress);

}  // namespace oxmira
