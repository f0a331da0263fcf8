// Program generation from the lowered block-tree sequences of 1,000 and 10,000 blocks (block_tree_documents.h),
// and the timeline facade from document text to program text. Goals: generation of 10,000 blocks in at most
// 150 ms ("generate_ms"), its cost per block at 10,000 at most 1.2 times that at 1,000 (the two "ms_per_block"
// figures); the facade on 10,000 blocks, read to program text, at most 400 ms ("facade_ms", 0.4 of the 1 s
// a timeline may take from text to a compiled program). The figures are the thread's CPU time.

#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>
#include <ctime>
#include <memory>
#include <string>

#include "block_tree_documents.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/timeline.h"
#include "timeline/timeline/timeline2/core/fold.h"
#include "timeline/timeline/timeline2/core/lower.h"
#include "timeline/timeline/timeline2/core/timing_rules.h"
#include "timeline/timeline/timeline2/json/block_json.h"
#include "timeline/timeline/timeline2/tarv/generate_tarv.h"

namespace oxmira::timelinelib {
namespace {

double generationCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The sequence of the document, read, folded and lowered without the issue checks, which refuse a pulse in
// every block.
ir::Sequence loweredSequence(int blocks, const TimingInterface& timing) {
  const boost::json::value document = parseTimelineJson(benchmarks::blockTreeDocument(blocks));
  const block_tree::ElementsParams params(timing);
  const block_tree::Block block = block_tree::readBlockTree(document.at("block"), params, "/block");
  const block_tree::TarvTimingRules rules(timing);
  return block_tree::transformToIr(block_tree::fold(block, rules, block_tree::FoldedSectionCache(), "/block"));
}

void BM_GenerateTarv(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  const Timing timing(kvtConstants);
  const ir::Sequence sequence = loweredSequence(blocks, timing);
  const tarv::InstrumentConstants constants{timing.minNumSamples(), timing.maxNumSamplesPlayZero()};
  double generateMs = 0;
  size_t programBytes = 0;
  for (auto _ : state) {
    const double start = generationCpuMs();
    const tarv::TarvArtifacts artifacts = tarv::generateTarv(sequence, constants);
    generateMs += generationCpuMs() - start;
    programBytes = artifacts.program.size();
    benchmark::DoNotOptimize(artifacts.program.data());
  }
  state.counters["generate_ms"] = generateMs / static_cast<double>(state.iterations());
  state.counters["ms_per_block"] = generateMs / static_cast<double>(state.iterations()) / blocks;
  state.counters["program_bytes"] = static_cast<double>(programBytes);
}
BENCHMARK(BM_GenerateTarv)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// 10,000 blocks that pass the issue checks: a demodulator measurement in every block, a pulse and a trigger
// gate in every twentieth, a delay sweep every tenth.
std::string facadeDocument(int blocks) {
  const std::string measured = R"("demod0": [{"type": "measurement", "rate": 1e6, "duration": 1e-5}])";
  const std::string played =
      R"("sigout0": [{"type": "delay", "duration": 1e-7}, {"type": "pulse", "waveform": "gauss", "amplitude": 0.5,
         "peak": 0.5, "width": 0.2, "duration": 6.4e-8}], "trigout0": [{"type": "delay", "duration": 1e-7},
         {"type": "triggerGate", "duration": 6.4e-8}], )";
  return benchmarks::blockTreeDocument(blocks, [&](int i) {
    return R"({"type": "section", "signals": {)" + (i % 20 == 0 ? played : std::string()) + measured + "}}";
  });
}

void BM_FacadeReadToProgram(benchmark::State& state) {
  const std::string text = facadeDocument(10000);
  Timeline timeline(true, std::make_unique<Timing>(kvtConstants));
  double facadeMs = 0;
  size_t programBytes = 0;
  for (auto _ : state) {
    const double start = generationCpuMs();
    timeline.readJson(text);
    const std::string program = timeline.getTarv();
    facadeMs += generationCpuMs() - start;
    programBytes = program.size();
    benchmark::DoNotOptimize(program.data());
  }
  state.counters["facade_ms"] = facadeMs / static_cast<double>(state.iterations());
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["program_bytes"] = static_cast<double>(programBytes);
}
BENCHMARK(BM_FacadeReadToProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace oxmira::timelinelib
