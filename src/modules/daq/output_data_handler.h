#pragma once
// The output of the data acquisition module: finished frames become rows of grids. Every externally subscribed
// signal has one output node of timestamped doubles (name: the node path, "." and the signal name when there
// is one); each chunk of it is one grid of rows x columns, and each frame fills one row of it. Only a trigger
// fills a row: a grid waits for its triggers however long they take, and a reader meanwhile gets it unfinished.
// The one exception are triggers the instrument counted whose data did not come: between two frames whose
// relative trigger indices leave a gap, their rows are NaN.
//
// Module thread only, except the progress counters, which callers read.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/module_signals.h"
#include "modules/daq/daq_settings.h"
#include "modules/daq/input_buffer_handler.h"
#include "modules/daq/meta_data_queues.h"
#include "modules/daq/output_sample_handler.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_node_tree.h"

namespace oxmira {

class ChunkNameGenerator;

namespace detail {

class OutputDataHandler {
 public:
  struct SignalProperties {
    bool preview = false;
    uint64_t filterOrder = 1;
    double colOffset = 0;
    double center = 0;
    bool writeThrough = false;
    double nenbw = 0;
    double colDelta = 0;
    double tc = std::numeric_limits<double>::quiet_NaN();
  };

  OutputDataHandler(std::shared_ptr<ChunkNameGenerator> names, const ModuleSettings& settings,
                    const PathSubscriptions& subscriptions, const double& timeBase, const uint64_t& historyLength);

  // Outputs the ready frames; true when the requested number of grids is complete. `now` is the newest
  // timestamp the input buffer holds.
  bool outputData(MetaDataReadyQueue& ready, uint64_t now);
  bool outputOneTriggerMetaData(TriggerMetaData& frame, uint64_t now);
  bool finalizeLastChunk(uint64_t timestamp, bool finished);

  CoreNodeTree& nodeTree() { return tree_; }
  void resizeNodeTree(size_t count);
  // After a hand-over left a copy of every node's last grid here: only the unfinished grids stay (every one when
  // endless overwriting), so acquisition goes on in them and no finished grid is handed over twice.
  void retainUnfinishedLastChunks();
  void clearCurrentChunk() { targets_.clear(); }
  // The end of a recording: the grid that its last frames filled only in part is finished as far as they filled
  // it (the cells after the last filled one go, a grid with none goes whole).
  void finishPartialGrids();
  // The timestamp of the newest sample in a finished grid; 0 when no grid holds one.
  uint64_t newestFinishedTimestamp() const;

  double progress() const;
  bool anyResultGenerated() const { return finishedRows_.load() != 0 || totalChunks_ != 0; }
  uint64_t totalChunks() const { return totalChunks_; }
  uint64_t finishedRows() const { return finishedRows_.load(); }
  uint64_t finishedChunks() const { return finishedChunks_.load(); }
  uint64_t lastChunkModifiedTs() const { return lastChunkModified_.load(); }

 private:
  void fillMissedTriggers(TriggerMetaData& frame, uint64_t durationTicks, std::vector<TriggerMetaDataPtr>& out);
  bool outputOneSignal(const SignalSubscriptionInfo& signal, bool preview, const std::string& path, size_t chunkCount,
                       bool newChunk, NodeTrigMetaData& node, const PathSubscriptionInfo& subscription,
                       TriggerMetaData& frame, uint64_t chunkTimestamp, uint64_t now);
  VxData<CoreDouble>& makeOutputNode(const std::string& name, size_t chunkCount);
  std::shared_ptr<ChunkHeader> makeChunkHeader(uint64_t chunkTimestamp, const DataAcquisitionModuleSigInfo& signal,
                                               uint64_t columns, uint32_t moduleFlags) const;
  void updateChunkHeader(ChunkHeader& header, const DataAcquisitionModuleSigInfo& signal, TriggerMetaData& frame,
                         NodeTrigMetaData& node, const SignalProperties& properties, TargetChunkMetaData& target,
                         uint64_t now) const;

  CoreNodeTree tree_;
  TransferFunctionRepo repository_;
  std::shared_ptr<ChunkNameGenerator> names_;
  const PathSubscriptions& subscriptions_;
  const ModuleSettings& settings_;
  const double& timeBase_;
  uint64_t totalChunks_ = 0;
  std::atomic<uint64_t> finishedRows_{0};
  std::atomic<double> partialRowProgress_{0};
  std::atomic<uint64_t> finishedChunks_{0};
  uint64_t currentRow_ = 0;
  bool repetitionsComplete_ = true;
  std::atomic<uint64_t> lastChunkModified_{0};
  TargetChunkMetaDataMap targets_;
  const uint64_t& historyLength_;
  TriggerMetaDataPtr lastFrame_;
};

// A frame of NaN rows in the shape of `model`, triggered at `timestamp` one trigger later than the model.
TriggerMetaDataPtr createTriggerMetaDataWithNan(uint64_t timestamp, uint64_t sampleInterval,
                                                TriggerMetaData& model);

}  // namespace detail

}  // namespace oxmira
