#pragma once
// Test sink: switches the logging core on and collects formatted lines in a string stream. The core is
// switched back to what it was when the capture ends, so later tests of the process see it unchanged.

#include <sstream>
#include <string>
#include <vector>

#include <boost/log/core/core.hpp>

#include "logging/formatters.h"
#include "logging/log_record.h"

namespace oxmira::logging::testing {

class LogCapture {
 public:
  explicit LogCapture(LogFormatConfig config = {}, Severity level = Severity::trace)
      : level_(level), wasEnabled_(boost::log::core::get()->get_logging_enabled()) {
    detail::addLoggerAttributes();
    boost::log::core::get()->set_logging_enabled(true);
    sink_ = detail::makeOstreamSink(stream_);
    detail::configureSink(
        *sink_, [this] { return level_; }, config);
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    boost::log::core::get()->set_logging_enabled(wasEnabled_);
  }

  void setLevel(Severity level) { level_ = level; }
  std::string text() {
    sink_->flush();
    return stream_.str();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

 private:
  Severity level_;
  bool wasEnabled_;
  std::ostringstream stream_;
  boost::shared_ptr<detail::TextStreamSink> sink_;
};

}  // namespace oxmira::logging::testing
