#pragma once
// The synchronous sweep strategy of the lock-in sweeper: one pass over the grid as a chain of stream stages
// on the module thread. `start` writes the settings of grid point 0 and builds the chain
//
//   poll of the session -> device synchronisation -> split by path -> per-path processor -> collector -> sink
//
// and queues a poll task; each `SweepTasks::pollOne` of the module loop polls one node's data and pushes it
// down the chain. When every subscribed path has delivered its statistics for the point, the collector hands
// them to the sink in path order and the grid sequence executor writes the next point's settings and advances
// the grid point index. `stop` releases the chain; the owner then cancels the queued poll task.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "modules/sweeper/data_stream.h"
#include "nodes/common/node_data.h"
#include "threading/task_queue.h"

namespace oxmira {

class ClientSession;

namespace detail {

struct ConstSweeperParameters;
class StatisticsSink;
class SweeperParameters;

// The module's pending work; module thread only.
class SweepTasks {
 public:
  void addTask(std::unique_ptr<Task> task) { tasks_.push_back(std::move(task)); }
  void cancelPendingTasks() { tasks_.clear(); }
  // Runs and destroys the first task, if any; its exception reaches the caller.
  void pollOne();
  bool empty() const { return tasks_.empty(); }

 private:
  std::deque<std::unique_ptr<Task>> tasks_;
};

// One node's data of the session's default subscription group per `poll`, pushed into the chain: taken
// from the queue when one is there, otherwise waited for up to the time-out.
class StreamingDataSource {
 public:
  StreamingDataSource(ClientSession& session, std::chrono::milliseconds timeout)
      : session_(&session), timeout_(timeout) {}

  data_stream::Source<std::unique_ptr<NodeData>> source() const { return output_.source(); }
  void poll();

 private:
  ClientSession* session_;
  data_stream::SourceDefinition<std::unique_ptr<NodeData>> output_;
  std::chrono::milliseconds timeout_;
};

// Writes each grid point's node settings: a frequency grid on every device of the sweep, other grids on the
// primary device. Construction writes point 0 and sets the grid point index to 0.
class SweeperGridSequenceExecutor {
 public:
  SweeperGridSequenceExecutor(ClientSession& session, const ConstSweeperParameters& constParameters,
                              SweeperParameters& parameters);
  // Writes the next point's settings (none after the last) and advances the grid point index.
  void next();
  bool finished() const;

 private:
  void apply(size_t index);

  ClientSession& session_;
  const ConstSweeperParameters& constParameters_;
  SweeperParameters& parameters_;
};

class SweepStrategy {
 public:
  virtual ~SweepStrategy() = default;
  virtual void start(const ConstSweeperParameters& constParameters, SweeperParameters& parameters) = 0;
  virtual void stop() = 0;
};

class SynchronousSweepStrategy final : public SweepStrategy {
 public:
  SynchronousSweepStrategy(ClientSession& session, SweepTasks& tasks, StatisticsSink& sink)
      : session_(session), tasks_(tasks), sink_(sink) {}
  ~SynchronousSweepStrategy() override { stop(); }

  // Precondition: stopped. If a step throws, nothing of the chain stays; point 0 may have been written.
  void start(const ConstSweeperParameters& constParameters, SweeperParameters& parameters) override;
  void stop() override;
  uint64_t remainingGridPoints() const { return remainingGridPoints_; }

 private:
  uint64_t remainingGridPoints_ = 0;
  ClientSession& session_;
  SweepTasks& tasks_;
  StatisticsSink& sink_;
  data_stream::ScopedConnection chain_;
};

}  // namespace detail
}  // namespace oxmira
