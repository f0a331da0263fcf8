/*
 * Builds the pieces of text and the names that go into saved files. Number formatting runs through
 * one Boost.Format helper, which the date fields use too: a time in seconds first becomes calendar
 * fields, then a placeholder table that template filling can look names up in. Claiming file names
 * stands apart as the one part with state, since the key a path gets depends on the paths claimed
 * before it.
 */
#include "modules/common/save_text_helpers.h"

#include <array>
#include <exception>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <locale>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/save_interface_commons.h"

namespace oxmira {
namespace save_text_detail {
namespace {

// The classic locale keeps the decimal point a "." whatever the global locale is. `format` must
// take exactly one argument, otherwise Boost.Format throws.
template <typename T>
std::string formatWithBoost(const char* format, const T& value) {
  return boost::str(boost::format(format, std::locale::classic()) % value);
}

// The names a stem occupies, in the form the file system gets them (counter and extension left out, as they
// are the same for all files of one writer).
std::vector<std::string> occupiedNames(const std::string& stem, const std::vector<std::string>& suffixes) {
  // The bare stem stands for the data file, so an empty suffix is skipped below rather than listed
  // twice.
  std::vector<std::string> names{makeFileName(stem, 0, "")};
  for (const auto& suffix : suffixes) {
    if (!suffix.empty()) {
      names.push_back(makeFileName(stem + suffix, 0, ""));
    }
  }
  return names;
}

}  // namespace
}  // namespace save_text_detail

std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values) {
  return fillPlaceholdersBy(text, [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : values) {
      if (key == name) {
        return value;
      }
    }
    return std::nullopt;
  });
}

std::string printfFormat(const char* format, double value) {
  return save_text_detail::formatWithBoost(format, value);
}

std::string printfFormat(const char* format, uint64_t value) {
  return save_text_detail::formatWithBoost(format, value);
}

std::string printfFormat(const char* format, int64_t value) {
  return save_text_detail::formatWithBoost(format, value);
}

std::string printfFormat(const char* format, const std::string& value) {
  return save_text_detail::formatWithBoost(format, value);
}

LocalDateTime toLocalDateTime(int64_t unixSeconds) {
  // The date library holds the years 1400 to 9999; beyond them its conversion overflows or raises
  // std::out_of_range, and the local time of the very first or last hours may still leave them.
  constexpr int64_t kFirstSecond = -17987443200;  // 1400-01-01 00:00:00 UTC
  constexpr int64_t kEndSecond = 253402300800;    // 10000-01-01 00:00:00 UTC
  if (unixSeconds >= kFirstSecond && unixSeconds < kEndSecond) {
    try {
      using boost::posix_time::ptime;
      const ptime utc = boost::posix_time::from_time_t(static_cast<std::time_t>(unixSeconds));
      // The range test above is in UTC, so this step can still leave the range: 1400-01-01 00:30
      // UTC in a zone one hour behind falls into 1399, which the date type refuses by throwing.
      const ptime local = boost::date_time::c_local_adjustor<ptime>::utc_to_local(utc);
      const auto date = local.date();
      const auto time = local.time_of_day();
      return {static_cast<int>(date.year()),  static_cast<int>(date.month()),   static_cast<int>(date.day()),
              static_cast<int>(time.hours()), static_cast<int>(time.minutes()), static_cast<int>(time.seconds())};
    } catch (const std::exception&) {
      // Reported below, as for a time outside the range.
    }
  }
  throwError(VX_ERROR_INVALID_ARGUMENT,
             "The time {} s after 1970-01-01 UTC has no local date and time in the years 1400 to 9999.",
             unixSeconds);
}

PlaceholderValues dateTimePlaceholders(const LocalDateTime& time) {
  // The fields are int, which converts equally well to double, uint64_t and int64_t; without the
  // explicit int64_t the overloaded call would be ambiguous.
  return {{"year", printfFormat("%d", int64_t{time.year})},       {"month", printfFormat("%02d", int64_t{time.month})},
          {"day", printfFormat("%02d", int64_t{time.day})},       {"hours", printfFormat("%02d", int64_t{time.hours})},
          {"minutes", printfFormat("%02d", int64_t{time.minutes})},
          {"seconds", printfFormat("%02d", int64_t{time.seconds})}};
}

std::string_view monthAbbreviation(int month) {
  static constexpr std::array<std::string_view, 12> kNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The view points to static text, so it stays valid after the return.
  return month >= 1 && month <= 12 ? kNames[static_cast<size_t>(month - 1)] : std::string_view();
}

WallClock systemWallClock() {
  return [] { return static_cast<int64_t>(std::time(nullptr)); };
}

std::string SaveFileNames::claim(const std::string& nodePath, const std::vector<std::string>& suffixes) {
  // A repeated claim returns here, so its `suffixes` have no effect.
  if (const auto known = keys_.find(nodePath); known != keys_.end()) {
    return known->second;
  }
  const std::string stem = devicePathToFsName(nodePath);
  auto isFree = [&](const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (claimed_.contains(name)) {
        return false;
      }
    }
    return true;
  };
  std::string key = nodePath;
  auto names = save_text_detail::occupiedNames(stem, suffixes);
  // All names of a candidate must be free together. With "_header", /dev1/a occupies dev1_a and
  // dev1_a_header; a later /dev1/a/header folds to dev1_a_header, finds it taken and becomes
  // dev1_a_header-2. The number goes before the suffix, so a node's files keep a common stem.
  for (uint64_t n = 2; !isFree(names); ++n) {
    key = stem + "-" + std::to_string(n);
    names = save_text_detail::occupiedNames(key, suffixes);
  }
  if (key != nodePath) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "The files of node '" << nodePath << "' would have the name of another node's files; they are named "
        << key << " instead.";
  }
  claimed_.insert(names.begin(), names.end());
  keys_.emplace(nodePath, key);
  return key;
}

}  // namespace oxmira
