// Cost of a log record while logging is off, below the sinks' level, and written to a sink.

#include <ostream>
#include <streambuf>

#include <benchmark/benchmark.h>
#include <boost/log/core/core.hpp>

#include "logging/formatters.h"
#include "logging/log_record.h"

namespace {

using oxmira::logging::Severity;
using oxmira::logging::detail::LogRecord;

// A stream that drops everything, so that the benchmark measures the record, not the output.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class SinkGuard {
 public:
  explicit SinkGuard(Severity level) : stream_(&buffer_) {
    oxmira::logging::detail::addLoggerAttributes();
    boost::log::core::get()->set_logging_enabled(true);
    sink_ = oxmira::logging::detail::makeOstreamSink(stream_);
    oxmira::logging::detail::configureSink(*sink_, [level] { return level; }, {});
    boost::log::core::get()->add_sink(sink_);
  }
  ~SinkGuard() {
    boost::log::core::get()->remove_sink(sink_);
    boost::log::core::get()->set_logging_enabled(false);
  }

 private:
  NullBuffer buffer_;
  std::ostream stream_;
  boost::shared_ptr<oxmira::logging::detail::TextStreamSink> sink_;
};

void BM_RecordLoggingDisabled(benchmark::State& state) {
  boost::log::core::get()->set_logging_enabled(false);
  for (auto _ : state) {
    LogRecord(Severity::info) << "value " << 42 << " of " << 3.5;
  }
}
BENCHMARK(BM_RecordLoggingDisabled);

void BM_RecordBelowSinkLevel(benchmark::State& state) {
  SinkGuard sink(Severity::warning);
  for (auto _ : state) {
    LogRecord(Severity::info) << "value " << 42 << " of " << 3.5;
  }
}
BENCHMARK(BM_RecordBelowSinkLevel);

void BM_RecordEnabled(benchmark::State& state) {
  SinkGuard sink(Severity::trace);
  for (auto _ : state) {
    LogRecord(Severity::info) << "value " << 42 << " of " << 3.5;
  }
}
BENCHMARK(BM_RecordEnabled);

void BM_FormattedRecordEnabled(benchmark::State& state) {
  SinkGuard sink(Severity::trace);
  for (auto _ : state) {
    LogRecord(Severity::info, "value {} of {}", 42, 3.5);
  }
}
BENCHMARK(BM_FormattedRecordEnabled);

}  // namespace
