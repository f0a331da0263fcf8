#include "version/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "errors/exception.h"
#include "utils/regex.h"

namespace oxmira {
namespace {

// The system's own product version; the text form below writes the month with two digits.
constexpr CalVer kKestroVersion{26, 7, 2, 5};
constexpr const char* kKestroVersionText = "26.07.2.5";

#ifdef OXMIRA_COMMIT
constexpr const char* kCompiledCommit = OXMIRA_COMMIT;
#else
constexpr const char* kCompiledCommit = "";
#endif

// Only the first 12 characters of the id are shown.
constexpr size_t kCommitIdLength = 12;

std::mutex commitMutex;
std::string& commitId() {
  static std::string id = kCompiledCommit;
  return id;
}

// An optional '+' or '-' (a '-' negates modulo 2^64), then one or more digits, nothing else,
// no overflow.
std::optional<uint64_t> readNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? 0 - value : value;
}

std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    pieces.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

}  // namespace

VersionTriple extractVersionTriple(const std::string& text) noexcept {
  try {
    const auto pieces = splitDots(text);
    VersionTriple triple{0, 0, 0};
    for (size_t i = 0; i < 3 && i < pieces.size(); ++i) {
      const auto number = readNumber(pieces[i]);
      if (!number) return {0, 0, 0};
      triple[i] = *number;
    }
    return triple;
  } catch (...) {
    return {0, 0, 0};
  }
}

std::string toString(const VersionTriple& triple) {
  return fmt::format("{}.{}.{}", triple[0], triple[1], triple[2]);
}

bool isSet(const VersionTriple& triple) noexcept {
  return triple[0] != 0 || triple[1] != 0 || triple[2] != 0;
}

CalVer::CalVer(const std::string& text) {
  const auto dots = std::count(text.begin(), text.end(), '.');
  VersionTriple triple;
  if (dots == 3) {
    const auto last = text.rfind('.');
    triple = extractVersionTriple(text.substr(0, last));
    const auto build = readNumber(std::string_view(text).substr(last + 1));
    if (!build) throw boost::bad_lexical_cast(typeid(std::string), typeid(uint64_t));
    build_ = *build;
  } else {
    triple = extractVersionTriple(text);
  }
  year_ = triple[0];
  month_ = triple[1];
  patch_ = triple[2];
}

bool isSet(const CalVer& v) noexcept {
  return v.year() != 0 || v.month() != 0 || v.patch() != 0 || v.build() != 0;
}

std::string toString(const CalVer& v) {
  return fmt::format("{}.{}.{}", v.year(), v.month(), v.patch());
}

std::ostream& operator<<(std::ostream& out, const CalVer& version) {
  return out << toString(version);
}

uint32_t asDecimal(const CalVer& v) noexcept {
  return static_cast<uint32_t>((v.year() % 100) * 10'000'000 + (v.month() % 100) * 100'000 +
                               (v.patch() % 10) * 10'000 + v.build() % 10'000);
}

CalVer fromDecimal(uint32_t number) noexcept {
  return CalVer(number / 10'000'000 % 100, number / 100'000 % 100, number / 10'000 % 10, number % 10'000);
}

CalVer fromDecimal(const std::string& text) {
  if (text.empty()) return {};
  try {
    return fromDecimal(static_cast<uint32_t>(std::stoul(text, nullptr, 10)));
  } catch (const std::logic_error&) {
    throwWithLocation(Exception("Invalid revision '" + text + "'."));
  }
}

uint32_t asBinary(const CalVer& v) noexcept {
  return static_cast<uint32_t>(((v.year() & 0xFF) << 24) | ((v.month() & 0xFF) << 16) |
                               ((v.patch() & 0xF) << 12) | (v.build() & 0xFFF));
}

CalVer fromBinary(uint32_t word) noexcept {
  return CalVer(word >> 24, (word >> 16) & 0xFF, (word >> 12) & 0xF, word & 0xFFF);
}

CalVer getKestroVersion() {
  return kKestroVersion;
}

void setKestroCommitId(const std::string& id) {
  std::lock_guard lock(commitMutex);
  commitId() = id;
}

std::string getKestroCommitId() {
  std::lock_guard lock(commitMutex);
  return commitId();
}

std::string KestroVersion::fullVersionWithBuild() {
  return kKestroVersionText;
}

std::string KestroVersion::commitHash() {
  const std::string id = getKestroCommitId();
  const bool valid = id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  return valid ? id : std::string(40, '0');
}

std::string getKestroVersionWithCommitHash() {
  std::string id = getKestroCommitId();
  // Always 12 characters, so the text has a fixed length of 24.
  id.resize(kCommitIdLength, '0');
  return fmt::format("{} ({})", kKestroVersionText, id);
}

SemVer::SemVer(const std::string& text) {
  if (text.empty()) return;
  const auto trimmed = boost::algorithm::trim_copy(text);
  if (trimmed.empty()) return;
  static const boost::regex semVerRegex(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)",
      boost::regex::perl);
  boost::smatch match;
  // The whole text must be the version: a version on one line of a longer text is refused.
  if (!boost::regex_match(trimmed, match, semVerRegex, boost::match_single_line)) {
    throwWithLocation(Exception("Invalid version expression: '" + text + "'."));
  }
  // Numbers beyond 64 bits are refused like any other invalid text.
  const auto number = [&](int index) {
    const auto value = readNumber(std::string_view(match[index].first, match[index].second));
    if (!value) {
      throwWithLocation(Exception("Invalid version expression: '" + text + "'."));
    }
    return *value;
  };
  major_ = number(1);
  minor_ = number(2);
  patch_ = number(3);
}

bool isSet(const SemVer& v) noexcept {
  return v.major() != 0 || v.minor() != 0 || v.patch() != 0;
}

std::string toString(const SemVer& v) {
  return fmt::format("{}.{}.{}", v.major(), v.minor(), v.patch());
}

std::ostream& operator<<(std::ostream& out, const SemVer& version) {
  return out << toString(version);
}

}  // namespace oxmira
