#pragma once
// Version numbers. Product versions of client and server are calendar versions (`CalVer`:
// year, month, patch, build, e.g. 26.7.2.5), written as text, packed as a decimal number or a
// 32-bit word. Schema and format versions are semantic versions (`SemVer`: major.minor.patch).

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace oxmira {

using VersionTriple = std::array<uint64_t, 3>;

class CalVer {
 public:
  constexpr CalVer() = default;
  constexpr CalVer(uint64_t year, uint64_t month, uint64_t patch, uint64_t build = 0)
      : year_(year), month_(month), patch_(patch), build_(build) {}
  // "year.month.patch[.build]"; unreadable parts are 0, except an unreadable build after
  // exactly three dots, which raises boost::bad_lexical_cast.
  explicit CalVer(const std::string& text);

  uint64_t year() const noexcept { return year_; }
  uint64_t month() const noexcept { return month_; }
  uint64_t patch() const noexcept { return patch_; }
  uint64_t build() const noexcept { return build_; }
  VersionTriple triple() const noexcept { return {year_, month_, patch_}; }

  friend bool operator==(const CalVer&, const CalVer&) = default;
  friend auto operator<=>(const CalVer&, const CalVer&) = default;

 private:
  uint64_t year_ = 0;
  uint64_t month_ = 0;
  uint64_t patch_ = 0;
  uint64_t build_ = 0;
};

bool isSet(const CalVer& version) noexcept;
// "year.month.patch" without leading zeros; the build is not written.
std::string toString(const CalVer& version);
std::ostream& operator<<(std::ostream& out, const CalVer& version);
// (year%100)*10^7 + (month%100)*10^5 + (patch%10)*10^4 + build%10^4.
uint32_t asDecimal(const CalVer& version) noexcept;
CalVer fromDecimal(uint32_t number) noexcept;
// Empty text gives the unset version; throws Exception "Invalid revision '<text>'." when the
// text holds no number in range.
CalVer fromDecimal(const std::string& text);
// Bits 31-24 year, 23-16 month, 15-12 patch, 11-0 build.
uint32_t asBinary(const CalVer& version) noexcept;
CalVer fromBinary(uint32_t word) noexcept;

// The system's own product version, and the same text with the build's commit id.
CalVer getKestroVersion();
std::string getKestroVersionWithCommitHash();

class SemVer {
 public:
  SemVer() = default;
  constexpr SemVer(uint64_t major, uint64_t minor, uint64_t patch)
      : major_(major), minor_(minor), patch_(patch) {}
  // The whole trimmed text must be a Semantic Versioning 2.0.0 version (pre-release and build
  // suffixes are accepted and dropped); otherwise throws Exception
  // "Invalid version expression: '<text>'.".
  explicit SemVer(const std::string& text);

  uint64_t major() const noexcept { return major_; }
  uint64_t minor() const noexcept { return minor_; }
  uint64_t patch() const noexcept { return patch_; }

  friend bool operator==(const SemVer&, const SemVer&) = default;
  friend auto operator<=>(const SemVer&, const SemVer&) = default;

 private:
  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  uint64_t patch_ = 0;
};

bool isSet(const SemVer& version) noexcept;
std::string toString(const SemVer& version);
std::ostream& operator<<(std::ostream& out, const SemVer& version);

// Up to three dot-separated numbers; any unreadable used piece gives 0.0.0.
VersionTriple extractVersionTriple(const std::string& text) noexcept;
std::string toString(const VersionTriple& triple);
bool isSet(const VersionTriple& triple) noexcept;

}  // namespace oxmira

namespace oxmira {
// Registers the commit id of the build (a hexadecimal text); the module-initialisation code
// calls it with the id its build recorded. Without it the id is the one compiled in through
// OXMIRA_COMMIT, or zeros.
void setKestroCommitId(const std::string& commitId);
// The registered commit id as it was given (empty when none is known).
std::string getKestroCommitId();

namespace KestroVersion {
// The product version with patch and build, year and month two digits each: "26.07.2.5".
std::string fullVersionWithBuild();
// The build's commit id: 40 lower-case hexadecimal digits, or 40 zeros when the build has no valid one.
std::string commitHash();
}  // namespace KestroVersion
}  // namespace oxmira
