// The command formatter, beside a baseline measured in the same run:
//   FormatSetDouble:  `format` of a SetDoubleInfo in the Python style beside fmt::format of its template alone
//                     with the same path and value; counter ratio of the rates (goal: at least 0.5).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>

#include "api/common/api_command_formatter.h"
#include "api/common/api_command_info.h"

namespace {

using Clock = std::chrono::steady_clock;

void FormatSetDouble(benchmark::State& state) {
  auto formatter = oxmira::makeApiCommandFormatter(oxmira::LOG_STYLE_PYTHON);
  const oxmira::ApiCommandInfo record = oxmira::SetDoubleInfo("/dev1234/oscs/0/freq", 1234567.125);
  const std::string path = "/dev1234/oscs/0/freq";
  const double value = 1234567.125;
  constexpr int kBatch = 1000;
  double formatSeconds = 0;
  double templateSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(formatter->format(record));
    formatSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(fmt::format("daq.set('{}', {})", path, value));
    templateSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Rates per second: the formatter's over the bare template's.
  state.counters["ratio"] = templateSeconds / formatSeconds;
}

BENCHMARK(FormatSetDouble)->Iterations(200);

}  // namespace
