// The module framework's costs beside their baselines, measured in one run:
// - a caller's parameter set beside TaskQueue::addTask of an empty task (goal: at most 2x);
// - demodulator chunks through SaveEngine::transfer into HDF5 beside HDF5Interface::save of the same chunks
//   (goal: at least 0.9x the throughput), with the minor page faults per cycle after warm-up (goal: 0):
//   BM_SaveEngineBesideHDF5Writer measures both in turns on one core and gives the ratio; the two single
//   benchmarks give each road alone. The saves go to memory (/dev/shm) when it has room, else to the
//   temporary folder: the label says which.
//   The engine's pause after a saving cycle is set to 0: the goal is about the path of the data, and the
//   pause only spaces the cycles of a real recording. Its idle pause ends when the producer transfers.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <boost/filesystem.hpp>
#include <thread>
#include <type_traits>
#include <vector>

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
// Cycles before the measurement: the file, the writer's buffers and the circulating chunks are set up, and a
// first file is filled to its 1 GB limit and the next one begun (70 cycles of 14.4 MB), so the measured
// cycles see a recording's steady state, roll-overs included, not the first saves of a fresh process.
constexpr int kWarmUpCycles = 80;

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

// `chunks` chunks of demodulator samples, created at first, first + 1, ... (each filled as that moment's chunk)
std::shared_ptr<VxData<CoreDemodSample>> demodNode(size_t chunks, uint64_t first = 1) {
  auto node = std::make_shared<VxData<CoreDemodSample>>(true);
  node->setChunked(true);
  for (size_t c = 0; c < chunks; ++c) {
    auto chunk = std::make_shared<VxDataChunk<CoreDemodSample>>();
    fillDemodChunk(*chunk, first + c, first + c);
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

// The folder the saves go to: in memory (/dev/shm) when it is there with room for a measurement, else the
// temporary folder. In memory, the disk's write-back (which comes and goes) stays out of the figures, and
// both roads of a comparison write to the same file system.
struct SaveFolder {
  static constexpr uintmax_t kRoom = uintmax_t{6} << 30;

  SaveFolder() {
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    const fs::path shm("/dev/shm");
    inMemory = fs::is_directory(shm, error) && fs::space(shm, error).available >= kRoom && !error;
    path = ((inMemory ? shm : fs::temp_directory_path()) / fs::unique_path("oxmira-bench-%%%%%%")).string();
    fs::create_directories(path);
  }
  ~SaveFolder() { boost::filesystem::remove_all(path); }
  SaveFolder(const SaveFolder&) = delete;
  SaveFolder& operator=(const SaveFolder&) = delete;

  std::string sub(const std::string& name) const { return (boost::filesystem::path(path) / name).string(); }
  const char* label() const { return inMemory ? "in memory (/dev/shm)" : "temporary folder"; }

  std::string path;
  bool inMemory = false;
};

// The writer as the save engine keeps it (one file, each save growing the columns of its group), fed the same
// stream of chunks: one buffer, refilled with the next recording moment.
class WriterRoad {
 public:
  explicit WriterRoad(const std::string& folder)
      : writer_(folder, "stream", 0, "", DeviceType(), 0, false, FileFormatProperties::FileStructure::OneFile),
        node_(demodNode(1)) {
    writer_.growColumns = true;
    tree_[kDemodPath] = node_;
  }

  // The next recording moment, outside the measurement.
  void produce() {
    ++created_;
    fillDemodChunk(node_->lastDataChunk(), created_, created_);
  }
  // Always writes: true, as the engine road answers.
  bool save() {
    writer_.save(tree_);
    return true;
  }

 private:
  HDF5Interface writer_;
  CoreNodeTree tree_;
  std::shared_ptr<VxData<CoreDemodSample>> node_;
  uint64_t created_ = 1;
};

// The same chunks through the engine: a transfer, then the wait until the engine publishes the bytes saved.
// The engine's pause after a saving cycle is set to 0, its idle pause ends when the producer transfers.
class EngineRoad {
 public:
  explicit EngineRoad(const std::string& folder)
      : engine_(std::dynamic_pointer_cast<SaveEngine>(
            makeModule(CoreModuleType::SaveEngine, carrier_, std::make_shared<BenchSession>(), folder, ""))),
        transitions_{StreamingTransition({{"dev1", 0}}, true, true, FileFormat::HDF5, ";", "C", folder)} {
    engine_->setCyclePauses({std::chrono::milliseconds(10), std::chrono::milliseconds(0)});
    engine_->setNodesFilter({kDemodPath});
  }
  ~EngineRoad() { engine_->stop(); }
  EngineRoad(const EngineRoad&) = delete;
  EngineRoad& operator=(const EngineRoad&) = delete;

  // The producer's next chunk: a new recording moment, as a device would stamp it.
  void produce() { source_[kDemodPath] = nextDemodNode(recycled_, ++created_); }

  // One chunk through the engine until its bytes are published; false when nothing comes. The wait sleeps
  // until the engine publishes: no looks at the parameter that would take turns with the engine thread on a
  // shared core, and no grain a nap would add.
  bool save() {
    engine_->transfer(source_, transitions_, 1, recycled_);
    const int64_t now = engine_->waitForSavedBytes(saved_, std::chrono::seconds(20));
    if (now == saved_) return false;
    saved_ = now;
    return true;
  }

 private:
  ExceptionCarrier carrier_{16};
  std::shared_ptr<SaveEngine> engine_;
  const std::vector<StreamingTransition> transitions_;
  CoreNodeTree source_;
  CoreNodeTree recycled_;
  int64_t saved_ = 0;
  uint64_t created_ = 1;
};

template <class Road>
void warmUp(Road& road) {
  for (int i = 0; i < kWarmUpCycles; ++i) {
    road.produce();
    road.save();
  }
}

// One road alone, with its own throughput and minor page faults per cycle after warm-up.
template <class Road>
void measureRoad(benchmark::State& state) {
  SaveFolder folder;
  state.SetLabel(folder.label());
  Road road(folder.path);
  warmUp(road);
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    road.produce();
    state.ResumeTiming();
    const long before = minorFaults();
    if (!road.save()) {
      state.SkipWithError("the save engine wrote nothing");
      break;
    }
    faults += minorFaults() - before;
  }
  state.counters["minflt/cycle"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamplesPerChunk * sizeof(CoreDemodSample)));
}

void BM_HDF5InterfaceSaveDemodChunk(benchmark::State& state) { measureRoad<WriterRoad>(state); }
BENCHMARK(BM_HDF5InterfaceSaveDemodChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveEngineTransferDemodChunk(benchmark::State& state) { measureRoad<EngineRoad>(state); }
BENCHMARK(BM_SaveEngineTransferDemodChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU time of all threads of the process: the engine's thread and the producer's.
double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double medianOf(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

// Keeps this thread, and the threads it starts meanwhile (the engine's), on the core it runs on now, and
// gives the thread its former cores back at the end. On a virtual machine the same work runs up to 1.4 times
// faster on one core than on another, and which cores the scheduler picks for the engine's two threads
// differs from run to run: on one core both roads run where the other ran, and the engine road pays its
// hand-overs between threads in full.
class OneCore {
 public:
  OneCore() {
    CPU_ZERO(&former_);
    pinned_ = sched_getaffinity(0, sizeof(former_), &former_) == 0;
    const int cpu = sched_getcpu();
    if (pinned_ && cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
  }
  ~OneCore() {
    if (pinned_) {
      sched_setaffinity(0, sizeof(former_), &former_);
    }
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t former_;
  bool pinned_ = false;
};

// Both roads in one run, on one core, cycle by cycle and in turns (each goes first every other cycle), into
// sibling folders of one file system, warmed up in the same turns: counter ratio, the median over the cycle pairs of
// the engine's throughput over the writer's (goal: at least 0.9; a pair shares the machine's load of its
// moment); cpu_ratio, the same from the process's CPU time (both threads): the engine road's extra work,
// without the waits for a core that a loaded machine adds to either road; the throughput of each road from
// its median cycle; the engine road's minor page faults per cycle after warm-up (goal: 0) and the writer's.
void BM_SaveEngineBesideHDF5Writer(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const OneCore core;
  SaveFolder folder;
  state.SetLabel(folder.label());
  WriterRoad writer(folder.sub("writer"));
  EngineRoad engine(folder.sub("engine"));
  std::vector<double> writerSeconds;
  std::vector<double> engineSeconds;
  long writerFaults = 0;
  long engineFaults = 0;
  std::vector<double> writerCpu;
  std::vector<double> engineCpu;
  const auto timeWriter = [&] {
    writer.produce();
    const long faults = minorFaults();
    const double cpu = processCpuSeconds();
    const auto start = Clock::now();
    writer.save();
    writerSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    writerCpu.push_back(processCpuSeconds() - cpu);
    writerFaults += minorFaults() - faults;
  };
  const auto timeEngine = [&] {
    engine.produce();
    const long faults = minorFaults();
    const double cpu = processCpuSeconds();
    const auto start = Clock::now();
    const bool saved = engine.save();
    engineSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    engineCpu.push_back(processCpuSeconds() - cpu);
    engineFaults += minorFaults() - faults;
    return saved;
  };
  // One pair of cycles; false when the engine wrote nothing.
  bool engineFirst = false;
  const auto pair = [&] {
    engineFirst = !engineFirst;
    if (engineFirst) {
      if (!timeEngine()) return false;
      timeWriter();
      return true;
    }
    timeWriter();
    return timeEngine();
  };
  for (int i = 0; i < kWarmUpCycles; ++i) {
    if (!pair()) {
      state.SkipWithError("the save engine wrote nothing");
      return;
    }
  }
  writerSeconds.clear();
  engineSeconds.clear();
  writerCpu.clear();
  engineCpu.clear();
  writerFaults = 0;
  engineFaults = 0;
  for (auto _ : state) {
    if (!pair()) {
      state.SkipWithError("the save engine wrote nothing");
      return;
    }
    state.SetIterationTime(writerSeconds.back() + engineSeconds.back());
  }
  const auto pairRatio = [](const std::vector<double>& writerSide, const std::vector<double>& engineSide) {
    std::vector<double> ratios(writerSide.size());
    for (size_t i = 0; i < ratios.size(); ++i) {
      ratios[i] = writerSide[i] / engineSide[i];
    }
    return medianOf(ratios);
  };
  constexpr double kBytes = kSamplesPerChunk * sizeof(CoreDemodSample);
  state.counters["ratio"] = pairRatio(writerSeconds, engineSeconds);
  state.counters["cpu_ratio"] = pairRatio(writerCpu, engineCpu);
  state.counters["engine_GB/s"] = kBytes / medianOf(engineSeconds) / 1e9;
  state.counters["writer_GB/s"] = kBytes / medianOf(writerSeconds) / 1e9;
  const auto cycles = static_cast<double>(engineSeconds.size());
  state.counters["minflt/cycle"] = static_cast<double>(engineFaults) / cycles;
  state.counters["writer_minflt/cycle"] = static_cast<double>(writerFaults) / cycles;
}
// 60 pairs: enough for steady medians on a loaded machine, 1.7 GB of files at most.
BENCHMARK(BM_SaveEngineBesideHDF5Writer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

}  // namespace
}  // namespace oxmira
