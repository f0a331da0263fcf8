// One AnyExecutor::execute round trip from an ordinary thread to the event loop (back to back, the loop is lent
// to the caller: its thread runs the work in place), and the CPU a blocked caller and the loop spend on calls
// that wait on the loop.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cpu_spent.h"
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

// Handed over to the loop's thread (the loop never lent), with a caller that sleeps at once instead of
// watching for the outcome first: the cost of the loop waking a sleeping caller.
void executeRoundTripSleepingCaller(benchmark::State& state) {
  auto thread = spawnKjThread("capnp_conn");
  (*thread)->setLending(std::chrono::nanoseconds::zero());
  (*thread)->setCallerWatch(std::chrono::nanoseconds::zero());
  roundTrips(state, thread);
}
BENCHMARK(executeRoundTripSleepingCaller)->UseRealTime();

// Handed over to a loop that sleeps at once after each call instead of watching for the next one: the cost of
// the caller waking the loop.
void executeRoundTripSleepingLoop(benchmark::State& state) {
  auto thread = spawnKjThread("capnp_conn");
  (*thread)->setLending(std::chrono::nanoseconds::zero());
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

namespace {

using oxmira::bench::median;
using oxmira::bench::spentPerCall;
using oxmira::bench::Spent;

// A peer in a child process that answers each byte written to it at once, as a server on the loopback does;
// its CPU is not this process's. Made before the loop's thread, so the child forks a single-threaded process
// and makes only system calls.
class EchoPeer {
 public:
  EchoPeer()
      : peer_(pair(), [](int fd) {
          char byte = 0;
          while (::read(fd, &byte, 1) == 1 && ::write(fd, &byte, 1) == 1) {
          }
        }) {}
  // The loop's end; taken once.
  int take() { return peer_.take(); }

 private:
  static std::array<int, 2> pair() {
    std::array<int, 2> fds{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
    return fds;
  }
  oxmira::bench::ChildPeer peer_;
};

// `calls` round trips whose work sends a byte to the echo peer and waits on the loop for its answer, as a get
// waits for its reply, with the caller busy for `gap` between calls as an interpreter is between two gets.
Spent waitingRoundTrips(AnyExecutor& executor, kj::AsyncIoStream& stream, int calls, std::chrono::microseconds gap) {
  static char byte = 0;
  return spentPerCall(calls, gap, [&] {
    auto result = executor.execute([&] {
      return Hopefully<void>(stream.write(&byte, 1)
                                 .then([&] { return stream.tryRead(&byte, 1, 1); })
                                 .then([](size_t) { return ok(); }));
    });
    benchmark::DoNotOptimize(result);
  });
}

// A blocked caller whose call waits on the loop for a peer's answer (a get over the network), in turns within
// one run: with the loop lent to the caller (the default), handed over to the loop's thread with its adaptive
// watches, and handed over to a loop that never watches. Counters: the process CPU per call over its wall time
// of each, the lent calls' CPU and wall over the handed-over ones' (goal: less CPU, no slower), and the CPU the
// adaptive watches add over the loop that sleeps at once (goal: at most its CPU and no slower). Argument: the
// caller's gap in us.
void executeWaitingCallCpu(benchmark::State& state) {
  const std::chrono::microseconds gap(state.range(0));
  EchoPeer peer;
  auto thread = spawnKjThread("capnp_conn");
  auto executor = makeExecutor(RunInSeparateThread{thread});
  kj::Own<kj::AsyncIoStream> stream;
  (*thread)->executeSync([&] { stream = (*thread)->wrapSocketFd(kj::AutoCloseFd(peer.take())); });
  constexpr int kCalls = 400;
  const auto lending = std::chrono::milliseconds(2);
  std::vector<double> lentWall, lentCpu, adaptiveWall, adaptiveCpu, sleepingWall, sleepingCpu;
  for (auto _ : state) {
    for (int turn = 0; turn < 10; ++turn) {
      (*thread)->setLending(lending);
      (void)waitingRoundTrips(executor, *stream, 20, gap);  // the loop's thread parks and lends its loop
      const Spent lent = waitingRoundTrips(executor, *stream, kCalls, gap);
      (*thread)->setLending(std::chrono::nanoseconds::zero());
      (*thread)->setLoopWatch(std::nullopt);
      (void)waitingRoundTrips(executor, *stream, 20, gap);  // the adaptive watches learn the pattern
      const Spent adaptive = waitingRoundTrips(executor, *stream, kCalls, gap);
      (*thread)->setLoopWatch(std::chrono::nanoseconds::zero());
      const Spent sleeping = waitingRoundTrips(executor, *stream, kCalls, gap);
      lentWall.push_back(lent.wall);
      lentCpu.push_back(lent.cpu);
      adaptiveWall.push_back(adaptive.wall);
      adaptiveCpu.push_back(adaptive.cpu);
      sleepingWall.push_back(sleeping.wall);
      sleepingCpu.push_back(sleeping.cpu);
    }
  }
  (*thread)->setLoopWatch(std::nullopt);
  (*thread)->setLending(lending);
  (*thread)->executeSync([&] { stream = nullptr; });
  const double wall = median(adaptiveWall);
  const double cpu = median(adaptiveCpu);
  state.counters["lent_wall_us"] = median(lentWall) * 1e6;
  state.counters["lent_cpu_per_wall"] = median(lentCpu) / median(lentWall);
  state.counters["lent_over_handed_over_cpu"] = median(lentCpu) / cpu;
  state.counters["lent_over_handed_over_wall"] = median(lentWall) / wall;
  state.counters["wall_us"] = wall * 1e6;
  state.counters["cpu_us"] = cpu * 1e6;
  state.counters["cpu_per_wall"] = cpu / wall;
  state.counters["sleeping_loop_wall_us"] = median(sleepingWall) * 1e6;
  state.counters["sleeping_loop_cpu_us"] = median(sleepingCpu) * 1e6;
  state.counters["cpu_over_sleeping_loop"] = cpu / median(sleepingCpu);
}
BENCHMARK(executeWaitingCallCpu)
    ->ArgName("gap_us")
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
