#pragma once
// The records that carry one frame of the data acquisition module from the input buffer to the output grids,
// and the two queues between the module thread and the FFT worker.
//
// A `TriggerMetaData` is made on the module thread for one accepted trigger; the resampler fills one
// `NodeTrigMetaData` per input node; frames with FFT requests go through the `MetaDataProcessingQueue` to the
// FFT worker, every frame ends in the `MetaDataReadyQueue`, which the output handler polls. Ownership passes
// with the shared pointer; only the current holder writes a record. `TargetChunkMetaData` is the output side's
// bookkeeping of one grid.

#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/common/core_trigger.h"
#include "modules/common/fft_window.h"
#include "modules/daq/daq_module_signal_parser.h"
#include "utils/statistics.h"

namespace oxmira {

// The outcome of a pop.
enum class ChannelStatus : int32_t { Taken = 0, Closed = 1, TimedOut = 2 };

// A FIFO between threads without capacity limit; `close` ends every wait for good.
template <typename T>
class UnboundedChannel {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(value));
    }
    condition_.notify_one();
  }
  // Waits for an element; a closed channel leaves `out` alone.
  ChannelStatus pop(T& out) {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    return take(out);
  }
  ChannelStatus tryPopFor(T& out, std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!condition_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); })) {
      return ChannelStatus::TimedOut;
    }
    return take(out);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      closed_ = true;
    }
    condition_.notify_all();
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  ChannelStatus take(T& out) {
    if (closed_) {
      return ChannelStatus::Closed;
    }
    out = std::move(queue_.front());
    queue_.pop_front();
    return ChannelStatus::Taken;
  }

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<T> queue_;
  bool closed_ = false;
};

namespace detail {

// One FFT request of an output signal and, once the worker has run, its result.
class FftMetaData {
 public:
  FftMetaData(double timeBase, uint64_t dt, uint64_t xBufferIndex, uint64_t yBufferIndex, SourceSelector sourceSel,
              FftWindowType fftWindow, double tc, uint64_t order, double centerFrequency,
              bool windowPowerCompensation);

  double getTimeBase() const { return timeBase_; }
  uint64_t getDt() const { return dt_; }
  uint64_t getXBufferIndex() const { return xBufferIndex_; }
  uint64_t getYBufferIndex() const { return yBufferIndex_; }
  SourceSelector getSourceSel() const { return sourceSel_; }
  FftWindowType getFftWindow() const { return fftWindow_; }
  double getTc() const { return tc_; }
  uint64_t getOrder() const { return order_; }
  double getCenterFrequency() const { return centerFrequency_; }
  uint64_t getFftSize() const { return fftSize_; }
  void setFftSize(uint64_t size) { fftSize_ = size; }
  uint64_t getResultSize() const { return resultSize_; }
  void setResultSize(uint64_t size) { resultSize_ = size; }
  uint64_t getSubSampling() const { return subSampling_; }
  void setSubSampling(uint64_t value) { subSampling_ = value; }
  double getFftFactor() const { return fftFactor_; }
  void setFftFactor(double value) { fftFactor_ = value; }
  double getNenbw() const { return nenBw_; }
  void setNenbw(double value) { nenBw_ = value; }
  bool powerCompensation() const { return windowPowerCompensation_; }
  std::vector<std::complex<double>>& getFftResult() { return fftResult_; }
  const std::vector<std::complex<double>>& getFftResult() const { return fftResult_; }

  bool isComplex() const { return sourceSel_ == SourceSelector::Complex; }
  bool isPhase() const { return sourceSel_ == SourceSelector::Phase || isDeltaFreq(); }
  bool isDeltaFreq() const { return sourceSel_ == SourceSelector::FrequencyDeviation; }
  std::string debugString() const;

 private:
  double timeBase_;
  uint64_t dt_;
  uint64_t xBufferIndex_;
  uint64_t yBufferIndex_;
  SourceSelector sourceSel_;
  FftWindowType fftWindow_;
  double tc_;
  uint64_t order_;
  double centerFrequency_;
  uint64_t fftSize_ = 0;
  uint64_t resultSize_ = 0;
  uint64_t subSampling_ = 1;
  double fftFactor_ = 1.0;
  double nenBw_ = 1.0;
  bool windowPowerCompensation_;
  std::vector<std::complex<double>> fftResult_;
};

// The resampled samples of one input node in one frame: one row per buffered signal of the node.
class NodeTrigMetaData {
 public:
  NodeTrigMetaData(size_t rows, size_t cols);

  std::vector<uint64_t>& getResampledTS() { return timestamps_; }
  std::vector<std::vector<double>>& getResampledBuffer() { return buffer_; }
  std::map<std::string, FftMetaData>& getFftReqs() { return fftReqs_; }
  // The first request of a frame for a name wins.
  void addFftReq(const std::string& name, double timeBase, uint64_t dt, uint64_t xBufferIndex, uint64_t yBufferIndex,
                 SourceSelector sourceSel, FftWindowType fftWindow, double tc, uint64_t order,
                 double centerFrequency, bool windowPowerCompensation);
  bool isExactSampling() const { return exactSampling_; }
  // Once false, false for the whole frame.
  void setExactSampling(bool exact) { exactSampling_ = exactSampling_ && exact; }
  bool isPreview() const { return preview_; }
  void setPreview(bool preview) { preview_ = preview; }
  uint64_t getPreviewLength() const { return previewLength_; }
  void setPreviewLength(uint64_t length) { previewLength_ = length; }
  bool hasDataLoss() const { return dataLoss_; }
  void setDataLoss(bool loss) { dataLoss_ = loss; }

 private:
  std::vector<uint64_t> timestamps_;
  std::vector<std::vector<double>> buffer_;
  std::map<std::string, FftMetaData> fftReqs_;
  bool exactSampling_ = true;
  bool preview_ = false;
  uint64_t previewLength_ = 0;
  bool dataLoss_ = false;
};

// One frame: its trigger, the column spacing in ticks, the delay in columns, and its input nodes by path.
class TriggerMetaData {
 public:
  TriggerMetaData(TriggerTime triggerTime, uint64_t delta, double shiftSamples);

  const TriggerTime& triggerTime() const { return triggerTime_; }
  uint64_t delta() const { return delta_; }
  double shiftSamples() const { return shiftSamples_; }
  std::map<std::string, std::shared_ptr<NodeTrigMetaData>>& getNodesMap() { return nodes_; }
  // The node's record, made with these dimensions when the path has none yet.
  NodeTrigMetaData& getByPath(const std::string& path, size_t rows, size_t cols);

 private:
  TriggerTime triggerTime_;
  uint64_t delta_;
  double shiftSamples_;
  std::map<std::string, std::shared_ptr<NodeTrigMetaData>> nodes_;
};

// One output grid's per-cell timestamps and statistics; cell (r, c) is entry r * cols + c.
class TargetChunkMetaData {
 public:
  TargetChunkMetaData(uint64_t rows, uint64_t cols);

  uint64_t getRows() const { return rows_; }
  uint64_t getCols() const { return cols_; }
  std::vector<uint64_t>& timestamps() { return timestamps_; }
  std::vector<Statistics>& statistics() { return statistics_; }
  void clear();

 private:
  uint64_t rows_;
  uint64_t cols_;
  uint64_t size_;
  std::vector<uint64_t> timestamps_;
  std::vector<Statistics> statistics_;
};

// Output grids by output node name (path, "." and signal name when there is one).
class TargetChunkMetaDataMap {
 public:
  // An existing record keeps its dimensions; `reset` clears it first.
  TargetChunkMetaData& getByPathSignal(const std::string& key, uint64_t rows, uint64_t cols, bool reset);
  void clear() { records_.clear(); }

 private:
  std::map<std::string, TargetChunkMetaData> records_;
};

using TriggerMetaDataPtr = std::shared_ptr<TriggerMetaData>;

// Module thread to FFT worker.
class MetaDataProcessingQueue {
 public:
  // Drops the oldest frames first so that at most `limit` remain, with a throttled warning.
  void push(const TriggerMetaDataPtr& frame, size_t limit);
  // True when at least `limit` frames were pending; leaves fewer than `limit`.
  bool dropOldTriggers(size_t limit);
  ChannelStatus pop(TriggerMetaDataPtr& frame) { return channel_.pop(frame); }
  void clear() { channel_.clear(); }
  void close() { channel_.close(); }
  size_t size() const { return channel_.size(); }

 private:
  UnboundedChannel<TriggerMetaDataPtr> channel_;
};

// FFT worker or module thread to the output handler; polled, never blocks.
class MetaDataReadyQueue {
 public:
  void push(const TriggerMetaDataPtr& frame);
  // The oldest frame, or empty.
  TriggerMetaDataPtr pop();
  // Drops leading frames triggered before `timestamp`; 0 drops nothing.
  void dropOldTriggers(uint64_t timestamp);
  void clear();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<TriggerMetaDataPtr> frames_;
};

}  // namespace detail

}  // namespace oxmira
