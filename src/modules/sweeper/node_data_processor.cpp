/*
 * Turns the raw batches of one node path into statistics for the current grid point. `transform()`
 * chooses a processor by the kind of path and connects it between the input and the returned
 * stream. For each batch the processor lets its extractor drop unsettled data and accumulate the
 * rest, then publishes once enough samples are in. A change of the grid point index empties the
 * extractor, and the timestamps it finds go back into the sweep parameters that the processors
 * share.
 */
#include "modules/sweeper/node_data_processor.h"

#include <algorithm>
#include <optional>

#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "modules/sweeper/batch_timestamps.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/relative_path.h"
#include "modules/sweeper/sweep_timing.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "utils/path/path_expressions.h"
#include "utils/regex.h"

namespace oxmira::detail {

namespace {

bool isDemodPath(const std::string& relative) {
  static const boost::regex pattern("demods/[0-9]+/sample", boost::regex::icase);
  return boost::regex_match(relative, pattern);
}

bool isPidPath(const std::string& relative) {
  static const boost::regex pattern("pids/[0-9]+/stream/(shift|value|error|sample)", boost::regex::icase);
  return boost::regex_match(relative, pattern);
}

// Accepts both "boxcars/0/sample" and "boxcars/0/stream/sample".
bool isBoxcarPath(const std::string& relative) {
  static const boost::regex pattern("boxcars/[0-9]+(?:/stream)?/sample", boost::regex::icase);
  return boost::regex_match(relative, pattern);
}

// Decides which batches count for the current point and accumulates them.
class NodeDataExtractor final : public NodeDataVisitor {
 public:
  NodeDataExtractor(const ConstSweeperParameters& constParameters, SweeperParameters& parameters,
                    double timeBase)
      : constParameters_(constParameters), parameters_(parameters), timeBase_(timeBase) {
    // The callback holds `this`, so the extractor must stay at its address while subscribed. The
    // subscription is the last member and is thus destroyed first, before the state that the
    // callback resets.
    gridPointSubscription_ =
        parameters_.subscribeToGridPointIndex([this](size_t) { reset(); }, EvalGroup::Default);
  }

  void visit(std::vector<CoreDemodSample>& batch) override { take<DemodStatistics>(batch); }
  void visit(std::vector<CoreDouble>& batch) override { take<Statistics>(batch); }
  void visit(std::vector<KvtDemodulatorVectorData>& batch) override { take<KvtDemodStatistics>(batch); }
  void visit(std::vector<KvtPidVectorData>& batch) override { take<KvtPidStatistics>(batch); }
  void visit(std::vector<KvtBoxcarVectorData>& batch) override { take<KvtBoxcarStatistics>(batch); }

  // Tells that the batch had a type that `take()` handles, even if it was empty or dropped as
  // unsettled.
  bool hasData = false;
  std::optional<NodeStatistics> statistics;

 private:
  // The statistics object is emptied but kept, so the kind chosen by the first batch stays in
  // force for later points.
  void reset() {
    settledTimestamp_.reset();
    firstTimestamp_.reset();
    lastTimestamp_.reset();
    if (statistics) {
      statistics->reset(constParameters_.phaseUnwrap);
    }
  }

  template <typename Kind, typename T>
  void take(std::vector<T>& batch) {
    if (!statistics) {
      statistics.emplace();
      statistics->init<Kind>(constParameters_.phaseUnwrap);
    }
    hasData = true;
    const std::optional<uint64_t> t0 = firstTimestamp(batch);
    if (!t0) {
      return;  // nothing to count
    }
    if (!settledTimestamp_) {
      // The first batch of a point may have begun before the change took effect; the device time read at the
      // change bounds where the settling starts.
      settledTimestamp_ = std::max(*t0, parameters_.gridPointDeviceTime()) +
                          ceilToCount(parameters_.settlingTime() / timeBase_) +
                          ceilToCount(parameters_.measurementDelay() / timeBase_);
    }
    // A batch counts as a whole or not at all. If 1206 is the limit, one that starts at 1205 is
    // dropped even if its later samples lie beyond it.
    if (*t0 < *settledTimestamp_) {
      return;
    }
    for (const T& element : batch) {
      statistics->addData(element);
    }
    // Done once per point. The maximum keeps the latest start among all paths: starts at 1206 and
    // 1210 leave 1210, whichever comes first.
    if (!firstTimestamp_) {
      firstTimestamp_ = t0;
      parameters_.setLastGridPointSettingTimestamp(
          std::max(*t0, parameters_.lastGridPointSettingTimestamp()));
    }
    // The batch cannot be empty here, since `t0` was found.
    lastTimestamp_ = lastTimestamp(batch);
    parameters_.setLastMeasuredTimestamp(*lastTimestamp_);
  }

  const ConstSweeperParameters& constParameters_;
  SweeperParameters& parameters_;
  double timeBase_;
  std::optional<uint64_t> settledTimestamp_;
  std::optional<uint64_t> firstTimestamp_;
  std::optional<uint64_t> lastTimestamp_;
  ScopedSubscription gridPointSubscription_;
};

class NodeDataProcessor {
 public:
  // Members are initialised in the order of their declaration: the serial must precede the
  // extractor, which needs its time base, and `path_` comes last because it moves the path that
  // the serial is read from.
  NodeDataProcessor(NodePath path, const ConstSweeperParameters& constParameters,
                    SweeperParameters& parameters)
      : parameters_(parameters),
        deviceSerial_(DeviceSerial::fromPath(path.string())),
        extractor_(constParameters, parameters, constParameters.deviceProps.timebase(deviceSerial_)),
        path_(std::move(path)) {
    // Starts the maximum built in `take()` afresh, so that no value from an earlier chain outlasts
    // it.
    parameters_.setLastGridPointSettingTimestamp(0);
  }
  virtual ~NodeDataProcessor() = default;

  data_stream::Source<PathStatistics> output() const { return output_.source(); }

  void operator()(std::unique_ptr<NodeData> data) {
    extractor_.hasData = false;
    data->accept(extractor_);
    if (!extractor_.hasData) {
      throwWithLocation(VXAPIException("Unsupported data format in the sweeper."));
    }
    // With 100 samples required and batches of 64, nothing is pushed at 64 and the statistics go
    // out at 128. Every further batch pushes again until the index changes.
    if (extractor_.statistics->size() >= numSamples()) {
      output_.push(PathStatistics(path_, *extractor_.statistics));
    }
  }

 protected:
  // Asked anew for every batch, so a changed averaging count applies at once.
  virtual size_t numSamples() const = 0;

  SweeperParameters& parameters_;
  DeviceSerial deviceSerial_;

 private:
  NodeDataExtractor extractor_;
  data_stream::SourceDefinition<PathStatistics> output_;
  NodePath path_;
};

class NodeDataProcessorDemods final : public NodeDataProcessor {
 public:
  // The base class gets a copy, not a move, because the index is read from `path` afterwards.
  NodeDataProcessorDemods(NodePath path, const ConstSweeperParameters& constParameters,
                          SweeperParameters& parameters)
      : NodeDataProcessor(path, constParameters, parameters), demodulatorIndex_(getDemodulatorIndex(path)) {}

 protected:
  // A demodulator without its own count (one the averaging has not seen, or an index beyond one digit) takes
  // the count of the other data.
  size_t numSamples() const override {
    if (demodulatorIndex_) {
      const auto& counts = parameters_.numAveragingSamplesForDemods();
      const auto found = counts.find(DemodulatorKey{deviceSerial_, DemodulatorIndex(*demodulatorIndex_)});
      if (found != counts.end()) {
        return found->second;
      }
    }
    return parameters_.numAveragingSamples();
  }

 private:
  std::optional<uint64_t> demodulatorIndex_;
};

class NodeDataProcessorNonDemods final : public NodeDataProcessor {
 public:
  using NodeDataProcessor::NodeDataProcessor;

 protected:
  size_t numSamples() const override { return parameters_.numAveragingSamples(); }
};

}  // namespace

data_stream::Source<PathStatistics> transform(data_stream::Source<std::unique_ptr<NodeData>> input,
                                              const NodePath& path,
                                              const ConstSweeperParameters& constParameters,
                                              SweeperParameters& parameters) {
  const std::string relative = getRelativePath(path.string());
  std::unique_ptr<NodeDataProcessor> processor;
  if (isDemodPath(relative)) {
    processor = std::make_unique<NodeDataProcessorDemods>(path, constParameters, parameters);
  } else if (isPidPath(relative) || isBoxcarPath(relative)) {
    processor = std::make_unique<NodeDataProcessorNonDemods>(path, constParameters, parameters);
  } else {
    // Thrown while the chain is being built, before any data flows.
    throwWithLocation(VXAPIException("The sweeper only supports demodulator, pid, or boxcar data."));
  }
  // Must be taken before the processor is moved into the callback below, which leaves the local
  // pointer null.
  data_stream::Source<PathStatistics> result = processor->output();
  // The callback owns the processor and the connection is attached to the result. A scoped
  // connection kept as a local would disconnect on return.
  result.attach(std::make_shared<data_stream::ScopedConnection>(input.connect(
      [owned = std::move(processor)](std::unique_ptr<NodeData> data) { (*owned)(std::move(data)); })));
  return result;
}

}  // namespace oxmira::detail
