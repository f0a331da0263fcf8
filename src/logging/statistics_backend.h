#pragma once
// Sink backend that writes nothing and counts the records of each severity. Records of firmware
// log relay threads (named "fw_" followed by digits) are not counted.

#include <array>
#include <cstdint>

#include <boost/json/object.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "logging/severity.h"

namespace oxmira::logging::detail {

class StatisticsLoggerBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  // Counts one record; the synchronous frontend serialises the calls.
  void consume(const boost::log::record_view& record);
  // The counter of a severity; 0 for a value outside 0 to 6.
  std::uint64_t counter(Severity severity) const;
  // The seven counters as a JSON object {"trace": n, ..., "fatal": n}; the caller holds the
  // backend lock so that the values come from one moment.
  boost::json::object countersJson() const;

 private:
  std::array<std::uint64_t, kSeverityCount> counters_{};
};

using StatisticsSink = boost::log::sinks::synchronous_sink<StatisticsLoggerBackend>;

}  // namespace oxmira::logging::detail
