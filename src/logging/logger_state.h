#pragma once
// Logger state shared by the logger configuration and the log history/report functions
// (internal to logging).

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "logging/statistics_backend.h"

namespace oxmira::logging::detail {

// The statistics sink of the latest initLogs; empty when logging never started or was closed.
boost::shared_ptr<StatisticsSink> statisticsSink();
// The log folder (empty when none is known).
boost::filesystem::path logPathApplication();

}  // namespace oxmira::logging::detail
