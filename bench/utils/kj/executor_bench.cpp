// One AnyExecutor::execute round trip from an ordinary thread to the event-loop thread.
#include <benchmark/benchmark.h>

#include "utils/kj/executors/any_executor.h"
#include "utils/kj/kj_io_context_thread.h"

namespace {

using namespace oxmira;
using namespace oxmira::kj_asio;

void roundTrips(benchmark::State& state, SharedRunnable<KjIoContextThread> thread) {
  auto executor = makeExecutor(RunInSeparateThread{std::move(thread)});
  int value = 0;
  for (auto _ : state) {
    auto result = executor.execute([&] { return Hopefully<int>(ExceptionOr<int>(++value)); });
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

void executeRoundTrip(benchmark::State& state) {
  roundTrips(state, spawnKjThread("capnp_conn"));
}
BENCHMARK(executeRoundTrip)->UseRealTime();

// The same with a caller that sleeps at once instead of watching for the outcome first: the cost of the
// loop waking a sleeping caller.
void executeRoundTripSleepingCaller(benchmark::State& state) {
  auto thread = spawnKjThread("capnp_conn");
  (*thread)->setCallerWatch(std::chrono::nanoseconds::zero());
  roundTrips(state, thread);
}
BENCHMARK(executeRoundTripSleepingCaller)->UseRealTime();

// The same with a loop that sleeps at once after each call instead of watching for the next one: the cost of
// the caller waking the loop.
void executeRoundTripSleepingLoop(benchmark::State& state) {
  auto thread = spawnKjThread("capnp_conn");
  (*thread)->setLoopWatch(std::chrono::nanoseconds::zero());
  roundTrips(state, thread);
}
BENCHMARK(executeRoundTripSleepingLoop)->UseRealTime();

void executeRoundTripWithLoopTurn(benchmark::State& state) {
  auto executor = makeExecutor(RunInSeparateThread{spawnKjThread("capnp_conn")});
  for (auto _ : state) {
    auto result = executor.execute([] { return Hopefully<void>(kj::evalLater([] { return ok(); })); });
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(executeRoundTripWithLoopTurn)->UseRealTime();

}  // namespace
