/*
 * Runs a sweep as a chain of callbacks driven by a task queue. A polling task fetches a batch and
 * pushes it through the sync filter and the path dispatcher into one transform per subscribed
 * path, and a shared collector receives the results. Once it has statistics of every path, it
 * passes them to the sink and has the executor write the next point's settings. The count of
 * remaining points links the two ends: the collector lowers it, and the polling task queues itself
 * again until it is zero.
 */
#include "modules/sweeper/sweep_strategy.h"

#include <map>
#include <variant>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/node_data_dispatcher.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/node_data_sync.h"
#include "modules/sweeper/statistics_sink.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "utils/path/path_expressions.h"

namespace oxmira::detail {

namespace {

// Holds a reference to the remaining count, which must outlive the queued task. Each run moves the
// stream into a successor, so a task object is good for one execution.
class PollSource final : public Task {
 public:
  PollSource(StreamingDataSource stream, SweepTasks& tasks, const uint64_t& remaining)
      : stream_(std::move(stream)), tasks_(tasks), remaining_(remaining) {}

 private:
  void doExecute() override {
    stream_.poll();
    if (remaining_ != 0) {
      tasks_.addTask(std::make_unique<PollSource>(std::move(stream_), tasks_, remaining_));
    }
  }

  StreamingDataSource stream_;
  SweepTasks& tasks_;
  const uint64_t& remaining_;
};

// Waits for every path's statistics of a grid point, then hands them on and moves to the next point.
class SweeperStatisticsCollector {
 public:
  SweeperStatisticsCollector(size_t pathCount, StatisticsSink& sink, uint64_t& remaining,
                             std::unique_ptr<SweeperGridSequenceExecutor> executor)
      : pathCount_(pathCount), sink_(sink), remaining_(remaining), executor_(std::move(executor)) {}

  void operator()(PathStatistics value) {
    if (remaining_ == 0) {
      return;
    }
    pending_.insert_or_assign(std::move(value.first), std::move(value.second));
    // Results are held back until all paths have reported. A second result for a path replaces its
    // first: with two paths, a, a, b passes on the later a and b.
    if (pending_.size() < pathCount_) {
      return;
    }
    // The sink gets the records before `next()` moves the grid point index, so the index still
    // names the measured point.
    for (const auto& [path, statistics] : pending_) {
      sink_.push(path.string(), statistics);
    }
    pending_.clear();
    --remaining_;
    executor_->next();
  }

 private:
  std::map<NodePath, NodeStatistics> pending_;
  size_t pathCount_;
  StatisticsSink& sink_;
  uint64_t& remaining_;
  std::unique_ptr<SweeperGridSequenceExecutor> executor_;
};

}  // namespace

void SweepTasks::pollOne() {
  if (tasks_.empty()) {
    return;
  }
  // The task leaves the queue before it runs, because it may add its successor while running.
  std::unique_ptr<Task> task = std::move(tasks_.front());
  tasks_.pop_front();
  task->execute();
}

void StreamingDataSource::poll() {
  // Group 1 is the default subscription group of a module session. After a point's sync read the queue
  // holds every batch streamed while the settings were written and the device time read; a poll takes a
  // queued batch at once and waits only on an empty queue.
  PollNodeData poll(SubscriptionGroupId(1), timeout_);
  session_->execute(poll);
  if (std::unique_ptr<NodeData> data = poll.result()) {
    output_.push(std::move(data));
  }
}

// Writes the first point's settings on construction, so creating the executor already changes the
// device.
SweeperGridSequenceExecutor::SweeperGridSequenceExecutor(ClientSession& session,
                                                         const ConstSweeperParameters& constParameters,
                                                         SweeperParameters& parameters)
    : session_(session), constParameters_(constParameters), parameters_(parameters) {
  apply(0);
  parameters_.setGridPointIndex(0);
}

void SweeperGridSequenceExecutor::apply(size_t index) {
  const GridStep& step = constParameters_.gridSequence.at(index);
  const auto write = [this, &step](const DeviceSerial& device) {
    // Settings are written in the order of the step, so an RF mode change reaches the device
    // before the center frequency that depends on it.
    for (const auto& [path, value] : step) {
      const NodePath absolute(makeAbsolutePath(device.toStringLowerCase(), path.toString()));
      if (const auto* integer = std::get_if<int64_t>(&value)) {
        session_.setInt(absolute, *integer);
      } else {
        session_.setDouble(absolute, std::get<double>(value));
      }
    }
  };
  // A frequency grid is written to all devices of the sweep, any other grid to the primary device
  // only.
  if (constParameters_.frequencyGrid) {
    for (const DeviceSerial& device : constParameters_.devices) {
      write(device);
    }
  } else {
    write(constParameters_.primaryDevice);
  }
}

void SweeperGridSequenceExecutor::next() {
  const size_t i = parameters_.gridPointIndex();
  // After the last point nothing is written, but the index still moves on, which makes
  // `finished()` true. With three points it goes 0, 1, 2, 3.
  if (i + 1 != constParameters_.gridPoints.size()) {
    apply(i + 1);
  }
  parameters_.setGridPointIndex(i + 1);
}

bool SweeperGridSequenceExecutor::finished() const {
  return parameters_.gridPointIndex() == constParameters_.gridPoints.size();
}

void SynchronousSweepStrategy::start(const ConstSweeperParameters& constParameters,
                                     SweeperParameters& parameters) {
  // Must be set before the polling task runs, since a zero count would end polling after one batch
  // and make the collector ignore its input.
  remainingGridPoints_ = constParameters.gridPoints.size();
  StreamingDataSource stream(session_, constParameters.pollTimeout);
  data_stream::Source<std::unique_ptr<NodeData>> synchronised =
      syncFilter(stream.source(), constParameters, parameters, session_);
  // Creating the collector creates the executor and so sets the first grid point before any data
  // is polled.
  auto collector = std::make_shared<SweeperStatisticsCollector>(
      constParameters.subscribedPaths.size(), sink_, remainingGridPoints_,
      std::make_unique<SweeperGridSequenceExecutor>(session_, constParameters, parameters));
  // Data of a path that is no longer subscribed may still be queued: it is dropped. Any other path has no
  // business in this stream.
  NodeDataPathDispatcher dispatcher([&constParameters](std::unique_ptr<NodeData> data) {
    if (constParameters.subscribedPaths.count(NodePath(data->path())) == 0) {
      logging::detail::LogRecord(logging::Severity::debug)
          << "Sweeper: dropped data of the unsubscribed node " << data->path() << ".";
      return;
    }
    throwWithLocation(Exception("Data received for unregistered subscription: " + data->path()));
  });
  for (const NodePath& path : constParameters.subscribedPaths) {
    data_stream::Source<PathStatistics> statistics =
        transform(dispatcher.dispatch(path), path, constParameters, parameters);
    // `std::ref` lets all paths fill the same pending map; the collector owns a unique pointer and
    // could not be copied. The referenced object must live as long as the connections, so it is
    // attached to the same source below.
    synchronised.attach(
        std::make_shared<data_stream::ScopedConnection>(statistics.connect(std::ref(*collector))));
  }
  synchronised.attach(collector);
  // The chain is connected before the polling task is queued, so the first batch already finds its
  // receiver. The handlers keep references to the parameters, which must outlive the chain.
  chain_ = synchronised.connect(std::move(dispatcher));
  tasks_.addTask(std::make_unique<PollSource>(std::move(stream), tasks_, remainingGridPoints_));
}

void SynchronousSweepStrategy::stop() {
  // Zero makes the collector ignore late results and lets a queued polling task run once more
  // without a successor. Replacing the chain then drops the connection.
  remainingGridPoints_ = 0;
  chain_ = data_stream::ScopedConnection();
}

}  // namespace oxmira::detail
