// Block-tree timelines of 1,000 and 10,000 blocks, each block a section with a pulse, a trigger gate and a
// demodulator measurement, every tenth block a delay sweep, taken from the parsed document to the
// intermediate sequence: read, folded, checked and lowered. Goals: at 10,000 blocks at most 250 ms
// ("road_ms"); the cost per block at 10,000 at most 1.2 times that at 1,000 (the two "ms_per_block" figures);
// writing the tree back at most twice Boost.JSON's serialisation of the same document, timed in the same run
// ("write_vs_serialize"). The figures are the thread's CPU time.

#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <ctime>
#include <string>

#include "block_tree_documents.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/timeline2/core/fold.h"
#include "timeline/timeline/timeline2/core/issues.h"
#include "timeline/timeline/timeline2/core/lower.h"
#include "timeline/timeline/timeline2/core/timing_rules.h"
#include "timeline/timeline/timeline2/json/block_json.h"
#include "timeline/timeline/timeline2/json/timeline.h"

namespace oxmira::timelinelib::block_tree {
namespace {

// The calling thread's CPU time in milliseconds: on a machine shared with other work, wall time would count the
// time the thread waits for a core.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double blockTreeMs(double start) {
  return threadCpuMs() - start;
}

void BM_BlockTreeRoad(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  const Timing timing(kvtConstants);
  const boost::json::value document = parseTimelineJson(benchmarks::blockTreeDocument(blocks));
  double roadMs = 0;
  size_t issues = 0;
  for (auto _ : state) {
    const double start = threadCpuMs();
    const ElementsParams params(timing);
    const Block block = readBlockTree(document.at("block"), params, "/block");
    const TarvTimingRules rules(timing);
    const FoldedBlock folded = fold(block, rules, FoldedSectionCache(), "/block");
    // A pulse per block exceeds the waveform memory: the checks report it, the road goes on to measure lowering.
    issues = checkForIssues(folded, timing).size();
    const ir::Sequence sequence = transformToIr(folded);
    roadMs += blockTreeMs(start);
    benchmark::DoNotOptimize(sequence.segments.data());
  }
  state.counters["road_ms"] = roadMs / static_cast<double>(state.iterations());
  state.counters["ms_per_block"] = roadMs / static_cast<double>(state.iterations()) / blocks;
  state.counters["issues"] = static_cast<double>(issues);
}
BENCHMARK(BM_BlockTreeRoad)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Writing a read tree back and serialising the same document in turn, so that both meet the same machine load.
void BM_BlockTreeWriteVersusSerialize(benchmark::State& state) {
  const Timing timing(kvtConstants);
  const boost::json::value document = parseTimelineJson(benchmarks::blockTreeDocument(10000));
  const ElementsParams params(timing);
  const Block block = readBlockTree(document.at("block"), params, "/block");
  double writeMs = 0;
  double writeTextMs = 0;
  double serializeMs = 0;
  for (auto _ : state) {
    double start = threadCpuMs();
    const auto written = getTimelineJson(block, timing);
    writeMs += blockTreeMs(start);
    const std::string text = boost::json::serialize(written);
    writeTextMs += blockTreeMs(start);
    start = threadCpuMs();
    const std::string serialized = boost::json::serialize(document);
    serializeMs += blockTreeMs(start);
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(serialized.data());
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["write_ms"] = writeMs / passes;
  state.counters["serialize_ms"] = serializeMs / passes;
  state.counters["write_vs_serialize"] = writeMs / serializeMs;
  state.counters["write_text_vs_serialize"] = writeTextMs / serializeMs;
}
BENCHMARK(BM_BlockTreeWriteVersusSerialize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace oxmira::timelinelib::block_tree
