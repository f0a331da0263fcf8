// The module framework's costs beside their baselines, measured in one run:
// - a caller's parameter set beside TaskQueue::addTask of an empty task (goal: at most 2x);
// - demodulator chunks through SaveEngine::transfer into HDF5 beside HDF5Interface::save of the same chunks
//   (goal: at least 0.9x the throughput), with the minor page faults per cycle after warm-up (goal: 0).
//   The engine's pause after a saving cycle is set to 0: the goal is about the path of the data, and the
//   pause only spaces the cycles of a real recording. Its idle pause ends when the producer transfers.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <thread>

#include "device/types/device_type.h"
#include "modules/common/basic_core_module.h"
#include "modules/common/hdf5_interface/hdf5_interface.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/save_engine.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "telemetry/metrics/counter_set.h"
#include "threading/task_queue.h"

namespace oxmira {
namespace {

class BenchSession : public ModuleSession {
 public:
  void subscribe(const std::string&) override {}
  void unsubscribe(const std::string&) override {}
  std::vector<std::string> listNodes(const std::string& path, uint32_t) override { return {path}; }
  CounterSet& counterSet() override { return *counters_; }
  DeviceType getDeviceType(const std::string&) override { return DeviceType(); }

 private:
  std::unique_ptr<CounterSet> counters_ = CounterSet::makeUnique();
};

class BenchModule : public BasicCoreModule, public SharedOnly<BenchModule> {
 protected:
  void run() override {
    handleExternalRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double doProgress() const override { return 0; }

 private:
  friend class SharedOnly<BenchModule>;
  BenchModule(ExceptionCarrier& carrier)
      : BasicCoreModule("bench", carrier, std::make_shared<BenchSession>(), "/tmp", "", kJoinTimeout) {
    paramFactory().makeParam(rate_, "rate", 1.0, ParamLimits<double>(), ModuleParamTraits::Normal);
  }
  std::shared_ptr<ModuleParamDouble> rate_;
};

class EmptyTask : public Task {
  void doExecute() override {}
};

// Baseline: the queue of a set, drained by a thread in the same rhythm as a module thread.
void BM_TaskQueueAddEmptyTask(benchmark::State& state) {
  TaskQueue queue;
  std::atomic<bool> running{true};
  std::thread drain([&] {
    while (running) {
      queue.executeAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) {
    queue.addTask(std::make_unique<EmptyTask>());
  }
  running = false;
  drain.join();
  queue.executeAll();
  queue.rethrowException();
}
BENCHMARK(BM_TaskQueueAddEmptyTask);

void BM_ModuleParameterSet(benchmark::State& state) {
  ExceptionCarrier carrier(16);
  auto module = BenchModule::makeShared(carrier);
  module->start();
  double value = 0;
  for (auto _ : state) {
    module->set("/bench/rate", value);
    value += 1.0;
  }
  module->getDouble("/rate");
  module->stop();
}
BENCHMARK(BM_ModuleParameterSet);

constexpr size_t kSamplesPerChunk = 200000;

constexpr const char* kDemodPath = "/dev1/demods/0/sample";
// Cycles before the measurement: the file, the writer's buffers and the circulating chunks are set up.
constexpr int kWarmUpCycles = 3;

// Fills chunk number `c` of a recording with demodulator samples, created at `created`.
void fillDemodChunk(VxDataChunk<CoreDemodSample>& chunk, size_t c, uint64_t created) {
  chunk.data.resize(kSamplesPerChunk);
  for (size_t i = 0; i < kSamplesPerChunk; ++i) {
    chunk.data[i].timestamp = c * kSamplesPerChunk + i;
    chunk.data[i].x = static_cast<double>(i);
    chunk.data[i].y = -static_cast<double>(i);
  }
  chunk.header->createdTimestamp = created;
}

// `chunks` chunks of demodulator samples, created at first, first + 1, ...
std::shared_ptr<VxData<CoreDemodSample>> demodNode(size_t chunks, uint64_t first = 1) {
  auto node = std::make_shared<VxData<CoreDemodSample>>(true);
  node->setChunked(true);
  for (size_t c = 0; c < chunks; ++c) {
    auto chunk = std::make_shared<VxDataChunk<CoreDemodSample>>();
    fillDemodChunk(*chunk, c, first + c);
    node->pushBackChunk(chunk);
  }
  return node;
}

// The producer's next chunk, created at `created`: as a real producer does, it refills a buffer that the
// engine handed back when there is one, and takes a new one only while none has come back.
std::shared_ptr<VxData<CoreDemodSample>> nextDemodNode(CoreNodeTree& recycled, uint64_t created) {
  const auto spare = recycled.find(kDemodPath);
  if (spare == recycled.end() || !spare->second || spare->second->empty()) {
    return demodNode(1, created);
  }
  auto node = std::make_shared<VxData<CoreDemodSample>>(true);
  node->setChunked(true);
  spare->second->transfer(node, 1);
  fillDemodChunk(node->lastDataChunk(), created, created);
  return node;
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct TempDir {
  TempDir() : path((boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("oxmira-bench-%%%%%%")).string()) {
    boost::filesystem::create_directories(path);
  }
  ~TempDir() { boost::filesystem::remove_all(path); }
  std::string path;
};

// The writer as the save engine keeps it (one file, each save in the next chunk groups), fed the same
// stream of chunks: one buffer, refilled with the next recording moment outside the measurement.
void BM_HDF5InterfaceSaveDemodChunk(benchmark::State& state) {
  TempDir dir;
  HDF5Interface writer(dir.path, "stream", 0, "", DeviceType(), 0, false, FileFormatProperties::FileStructure::OneFile);
  CoreNodeTree tree;
  auto node = demodNode(1);
  tree[kDemodPath] = node;
  uint64_t created = 1;
  const auto produce = [&] {
    ++created;
    fillDemodChunk(node->lastDataChunk(), created, created);
  };
  for (int i = 0; i < kWarmUpCycles; ++i) {
    produce();
    writer.groupOffset += writer.save(tree);
  }
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    produce();
    state.ResumeTiming();
    const long before = minorFaults();
    writer.groupOffset += writer.save(tree);
    faults += minorFaults() - before;
  }
  state.counters["minflt/cycle"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamplesPerChunk * sizeof(CoreDemodSample)));
}
BENCHMARK(BM_HDF5InterfaceSaveDemodChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveEngineTransferDemodChunk(benchmark::State& state) {
  TempDir dir;
  ExceptionCarrier carrier(16);
  auto engine = std::dynamic_pointer_cast<SaveEngine>(
      makeModule(CoreModuleType::SaveEngine, carrier, std::make_shared<BenchSession>(), dir.path, ""));
  engine->setCyclePauses({std::chrono::milliseconds(10), std::chrono::milliseconds(0)});
  engine->setNodesFilter({kDemodPath});
  CoreNodeTree source;
  CoreNodeTree recycled;
  const std::vector<StreamingTransition> transitions{
      StreamingTransition({{"dev1", 0}}, true, true, FileFormat::HDF5, ";", "C", dir.path)};
  int64_t saved = 0;
  uint64_t created = 1;
  // The producer's next chunk: a new recording moment, as a device would stamp it.
  const auto produce = [&] { source[kDemodPath] = nextDemodNode(recycled, ++created); };
  // One chunk through the engine until its bytes are published; false when nothing comes.
  const auto cycle = [&] {
    engine->transfer(source, transitions, 1, recycled);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine->getInt("/savedbytes") == saved) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A short nap instead of a spin: the engine thread keeps its core on a loaded machine.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    saved = engine->getInt("/savedbytes");
    return true;
  };
  for (int i = 0; i < kWarmUpCycles; ++i) {
    produce();
    cycle();
  }
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    produce();
    state.ResumeTiming();
    const long before = minorFaults();
    if (!cycle()) {
      state.SkipWithError("the save engine wrote nothing");
      break;
    }
    faults += minorFaults() - before;
  }
  state.counters["minflt/cycle"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamplesPerChunk * sizeof(CoreDemodSample)));
  engine->stop();
}
BENCHMARK(BM_SaveEngineTransferDemodChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace oxmira
