/*
 * Fills one log configuration and hands it to the logging library, with a single plain, uncoloured
 * format shared by the file and console sinks.
 */
#include "api/python/core/py_logs.h"

#include "logging/logger.h"

namespace oxmira::python {

bool initLogs(const std::string& applicationName) {
  logging::LogFormatConfig format;
  format.colored = false;
  format.timeZone = logging::LogFormatConfig::TimeZone::local;
  format.timeFormat = logging::LogFormatConfig::TimeFormat::plain;
  format.format = logging::LogFormatConfig::Format::classic;

  logging::LogConfig config;
  config.appName = applicationName;
  logging::LogConfig::FileSink file;
  file.path = logging::getLogPathApplication();
  file.format = format;
  // Four files of full rotation size already reach maxTotalSize (4 * 4194304 = 16777216), so
  // maxFiles matters only when files average less than 32768.
  file.rotationSize = 4194304;
  file.maxFiles = 512;
  file.maxTotalSize = 16777216;
  file.minFreeSpace = 104857600;
  config.fileSink = file;
  config.consoleSink = logging::LogConfig::ConsoleSink{format};
  config.syslogSink = logging::getDefaultSyslogSink();

  // The logging subsystem adds sinks on every start; closing first keeps one set.
  if (logging::isLoggingEnabled()) logging::closeLogs();
  return logging::initLogs(config);
}

}  // namespace oxmira::python
