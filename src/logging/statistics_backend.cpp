/*
 * Counts log records by severity, using the severity's value as the index into counters_. consume
 * filters and counts, and countersJson reads every counter back through counter under the names
 * that forEachSeverity supplies.
 */
#include "logging/statistics_backend.h"

#include <string>
#include <string_view>

#include <boost/log/attributes/value_extraction.hpp>

#include "utils/string_utils.h"

namespace oxmira::logging::detail {

namespace {

// Firmware threads are named "fw_<digits>"; their records are not counted.
bool isFirmwareThread(std::string_view name) {
  constexpr std::string_view kPrefix = "fw_";
  return name.starts_with(kPrefix) && isAsciiDigits(name.substr(kPrefix.size()));
}

}  // namespace

void StatisticsLoggerBackend::consume(const boost::log::record_view& record) {
  // A record without a "tname" string is not filtered out here and goes on to be counted.
  if (auto name = boost::log::extract<std::string>("tname", record)) {
    if (isFirmwareThread(name.get())) {
      return;
    }
  }
  auto severity = boost::log::extract<Severity>("Severity", record);
  if (!severity) {
    return;
  }
  // A negative severity turns into a large unsigned value, so the bound check below rejects it
  // too.
  const auto value = static_cast<std::uint32_t>(severity.get());
  if (value < counters_.size()) {
    ++counters_[value];
  }
}

std::uint64_t StatisticsLoggerBackend::counter(Severity severity) const {
  const auto value = static_cast<std::uint32_t>(severity);
  return value < counters_.size() ? counters_[value] : 0;
}

boost::json::object StatisticsLoggerBackend::countersJson() const {
  boost::json::object counters;
  forEachSeverity([&](Severity severity, std::string_view name) { counters[name] = counter(severity); });
  return counters;
}

}  // namespace oxmira::logging::detail
