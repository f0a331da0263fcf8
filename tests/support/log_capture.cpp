/*
 * Captures the text of log records in a string stream for as long as a LogCapture lives. The
 * constructor turns logging on and adds a sink with a level of its own; the destructor removes the
 * sink and puts the enabled flag back, and text() and lines() read what has arrived.
 */
#include "logging/log_capture.h"

#include <atomic>
#include <sstream>

#include <boost/log/core/core.hpp>

#include "logging/formatters.h"

namespace oxmira::logging::testing {

struct LogCapture::State {
  // Read by the sink's filter on whichever thread logs.
  std::atomic<Severity> level;
  bool wasEnabled = false;
  std::ostringstream stream;
  boost::shared_ptr<detail::TextStreamSink> sink;
};

LogCapture::LogCapture(LogFormatConfig config, Severity level) : state_(std::make_unique<State>()) {
  state_->level = level;
  state_->wasEnabled = boost::log::core::get()->get_logging_enabled();
  detail::addLoggerAttributes();
  boost::log::core::get()->set_logging_enabled(true);
  state_->sink = detail::makeOstreamSink(state_->stream);
  State* state = state_.get();
  // The getter holds a plain pointer into the state, so the sink has to be removed before `state_`
  // is freed; the destructor's body runs first and does that.
  const LevelGetter sinkLevel = [state] { return state->level.load(); };
  detail::configureSink(*state_->sink, sinkLevel, config);
  detail::addSink(state_->sink, sinkLevel);
}

LogCapture::~LogCapture() {
  detail::removeSink(state_->sink);
  boost::log::core::get()->set_logging_enabled(state_->wasEnabled);
}

void LogCapture::setLevel(Severity level) {
  state_->level = level;
  detail::refreshSinkLevels();
}

std::string LogCapture::text() {
  // Read under the backend's lock: the stream may be written by another thread at the same moment.
  const auto backend = state_->sink->locked_backend();
  // `backend` holds the lock until the return value has been built.
  backend->flush();
  return state_->stream.str();
}

std::vector<std::string> LogCapture::lines() {
  std::vector<std::string> result;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

}  // namespace oxmira::logging::testing
