#pragma once
// The process-wide Boost.Log logger and core access. Only the logging implementation and code that
// builds sinks include this header: it pulls in Boost.Log.

#include <boost/log/core/core.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include "logging/severity.h"

namespace oxmira::logging {

// The logger every LogRecord is opened on; its severity attribute is named "Severity".
using VxLogger = boost::log::sources::severity_logger_mt<Severity>;

BOOST_LOG_GLOBAL_LOGGER(vx_logger, VxLogger)

// The Boost.Log logging core.
boost::shared_ptr<boost::log::core> getLogger();

}  // namespace oxmira::logging
