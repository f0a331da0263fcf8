// Cost of a log record while logging is off, below the sinks' level, and written to a sink.
// BM_BelowSinkLevelBesideDisabled measures a record below the sinks' level beside a record while logging is
// switched off (with the same sink present, and a severity the sink would take), in turns in one run:
// counters below_ns, disabled_ns and their ratio (goal: below_ns at most 30).

#include <chrono>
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
    const oxmira::logging::LevelGetter levelGetter = [level] { return level; };
    oxmira::logging::detail::configureSink(*sink_, levelGetter, {});
    oxmira::logging::detail::addSink(sink_, levelGetter);
  }
  ~SinkGuard() {
    oxmira::logging::detail::removeSink(sink_);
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

void BM_BelowSinkLevelBesideDisabled(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 10000;
  SinkGuard sink(Severity::warning);
  const auto batchNanoseconds = [](bool enabled, Severity severity) {
    boost::log::core::get()->set_logging_enabled(enabled);
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      LogRecord(severity) << "value " << 42 << " of " << 3.5;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  double below = 0;
  double disabled = 0;
  for (auto _ : state) {
    below += batchNanoseconds(true, Severity::info);
    disabled += batchNanoseconds(false, Severity::error);
  }
  boost::log::core::get()->set_logging_enabled(true);
  const double records = static_cast<double>(state.iterations()) * kBatch;
  state.counters["below_ns"] = below / records;
  state.counters["disabled_ns"] = disabled / records;
  state.counters["ratio"] = below / disabled;
}
BENCHMARK(BM_BelowSinkLevelBesideDisabled)->Iterations(200);

}  // namespace
