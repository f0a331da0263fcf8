/*
 * Times construction of path objects from fixed strings, one object built and destroyed per
 * iteration, with the text itself made outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include "utils/path/node_path.h"

namespace {

// Path checks sit on every API call; this measures building a NodePath from caller text.
void BM_NodePathFromText(benchmark::State& state) {
  const std::string text = "/DEV1234/demods/0/sample";
  for (auto _ : state) {
    oxmira::NodePath path(text);
    benchmark::DoNotOptimize(path.string().data());
  }
}
BENCHMARK(BM_NodePathFromText);

// Differs from the text above only in the case of "dev", so comparing both rows isolates what
// capitals cost.
void BM_NodePathAlreadyNormal(benchmark::State& state) {
  const std::string text = "/dev1234/demods/0/sample";
  for (auto _ : state) {
    oxmira::NodePath path(text);
    benchmark::DoNotOptimize(path.string().data());
  }
}
BENCHMARK(BM_NodePathAlreadyNormal);

void BM_NodePathsFromExpression(benchmark::State& state) {
  // Three comma-separated paths, so divide the time by three before comparing with the single-path
  // rows.
  const std::string text = "/dev1234/demods/0/sample,/dev1234/demods/1/sample,/dev1234/auxins/0/sample";
  for (auto _ : state) {
    oxmira::NodePaths paths(text);
    benchmark::DoNotOptimize(paths.string().data());
  }
}
BENCHMARK(BM_NodePathsFromExpression);

}  // namespace
