#include "logging/statistics_backend.h"

#include <regex>
#include <string>

#include <boost/log/attributes/value_extraction.hpp>

namespace oxmira::logging::detail {

namespace {

const std::regex& fwLogs() {
  static const std::regex pattern("^fw_[0-9]+");
  return pattern;
}

}  // namespace

void StatisticsLoggerBackend::consume(const boost::log::record_view& record) {
  if (auto name = boost::log::extract<std::string>("tname", record)) {
    if (std::regex_match(name.get(), fwLogs())) {
      return;
    }
  }
  auto severity = boost::log::extract<Severity>("Severity", record);
  if (!severity) {
    return;
  }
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
