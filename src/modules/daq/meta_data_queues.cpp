/*
 * Builds and fills the records of a frame and moves finished frames between threads. Records are
 * created on first request under a path or name, and later requests get the same record back
 * whatever dimensions they pass. Both queues hold shared pointers, so dropping a frame here
 * releases only the queue's share of it. The processing queue relies on its channel for locking,
 * while the ready queue takes its own mutex in every method.
 */
#include "modules/daq/meta_data_queues.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "logging/throttle.h"

namespace oxmira::detail {

// Sizes start at 0, and the subsampling and both factors at 1, until their setters are called.
FftMetaData::FftMetaData(double timeBase, uint64_t dt, uint64_t xBufferIndex, uint64_t yBufferIndex,
                         SourceSelector sourceSel, FftWindowType fftWindow, double tc, uint64_t order,
                         double centerFrequency, bool windowPowerCompensation)
    : timeBase_(timeBase),
      dt_(dt),
      xBufferIndex_(xBufferIndex),
      yBufferIndex_(yBufferIndex),
      sourceSel_(sourceSel),
      fftWindow_(fftWindow),
      tc_(tc),
      order_(order),
      centerFrequency_(centerFrequency),
      windowPowerCompensation_(windowPowerCompensation) {}

std::string FftMetaData::debugString() const {
  return fmt::format(
      "timeBase: {}, dt: {}, xBufferIndex: {}, yBufferIndex: {}, sourceSel: {}, fftWindow: {}, tc: {}, order: {}, "
      "centerFrequency: {}, windowPowerCompensation: {}, resultSize: {}, fftSize: {}, fftFactor: {}, nenBw: {}, "
      "subSampling: {}",
      timeBase_, dt_, xBufferIndex_, yBufferIndex_, static_cast<int32_t>(sourceSel_),
      static_cast<int32_t>(fftWindow_), tc_, order_, centerFrequency_, windowPowerCompensation_, resultSize_,
      fftSize_, fftFactor_, nenBw_, subSampling_);
}

// Cells nobody writes stay NaN, which keeps them distinct from a measured 0; unwritten timestamps
// stay 0.
NodeTrigMetaData::NodeTrigMetaData(size_t rows, size_t cols)
    : timestamps_(cols, 0), buffer_(rows, std::vector<double>(cols, std::numeric_limits<double>::quiet_NaN())) {}

void NodeTrigMetaData::addFftReq(const std::string& name, double timeBase, uint64_t dt, uint64_t xBufferIndex,
                                 uint64_t yBufferIndex, SourceSelector sourceSel, FftWindowType fftWindow, double tc,
                                 uint64_t order, double centerFrequency, bool windowPowerCompensation) {
  // For a name already present, try_emplace changes nothing and ignores the new parameters.
  fftReqs_.try_emplace(name, timeBase, dt, xBufferIndex, yBufferIndex, sourceSel, fftWindow, tc, order,
                       centerFrequency, windowPowerCompensation);
}

TriggerMetaData::TriggerMetaData(TriggerTime triggerTime, uint64_t delta, double shiftSamples)
    : triggerTime_(std::move(triggerTime)), delta_(delta), shiftSamples_(shiftSamples) {}

NodeTrigMetaData& TriggerMetaData::getByPath(const std::string& path, size_t rows, size_t cols) {
  // The lookup inserts an empty pointer for a new path, which the check below replaces at once.
  std::shared_ptr<NodeTrigMetaData>& record = nodes_[path];
  if (!record) {
    record = std::make_shared<NodeTrigMetaData>(rows, cols);
  }
  return *record;
}

// The vectors take their length from size_, so it must stay declared before them: 2 rows by 3
// columns give 6 entries.
TargetChunkMetaData::TargetChunkMetaData(uint64_t rows, uint64_t cols)
    : rows_(rows), cols_(cols), size_(rows * cols), timestamps_(size_, 0), statistics_(size_) {}

void TargetChunkMetaData::clear() {
  timestamps_.assign(size_, 0);
  statistics_.assign(size_, Statistics());
}

TargetChunkMetaData& TargetChunkMetaDataMap::getByPathSignal(const std::string& key, uint64_t rows, uint64_t cols,
                                                             bool reset) {
  // Map nodes do not move, so the reference outlasts later insertions, until the map is cleared.
  TargetChunkMetaData& record = records_.try_emplace(key, rows, cols).first->second;
  if (reset) {
    record.clear();
  }
  return record;
}

void MetaDataProcessingQueue::push(const TriggerMetaDataPtr& frame, size_t limit) {
  // Making room before the push keeps the new frame: with limit 3 and 3 pending, one goes and the
  // push makes 3 again.
  if (dropOldTriggers(limit)) {
    logging::detail::ThrottledLogRecord({logging::Severity::warning}, 5)
        << "Too many triggers accumulated on processing queue. Excessive triggers dropped.";
  }
  channel_.push(frame);
}

bool MetaDataProcessingQueue::dropOldTriggers(size_t limit) {
  const size_t pending = channel_.size();
  // A closed channel never empties by pops: it holds nothing anyway.
  while (channel_.size() >= limit && channel_.size() > 0) {
    TriggerMetaDataPtr dropped;
    // The worker may empty the channel after the size check, so a zero timeout ends the loop
    // instead of blocking.
    if (channel_.tryPopFor(dropped, std::chrono::microseconds(0)) != ChannelStatus::Taken) {
      break;
    }
  }
  return pending >= limit;
}

void MetaDataReadyQueue::push(const TriggerMetaDataPtr& frame) {
  std::lock_guard lock(mutex_);
  frames_.push_back(frame);
}

TriggerMetaDataPtr MetaDataReadyQueue::pop() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) {
    return nullptr;
  }
  TriggerMetaDataPtr frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void MetaDataReadyQueue::dropOldTriggers(uint64_t timestamp) {
  if (timestamp == 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  // Stops at the first frame that is recent enough: with 10, 20, 15 queued and timestamp 18, only
  // 10 goes.
  while (!frames_.empty() && frames_.front()->triggerTime().timestamp < timestamp) {
    frames_.pop_front();
  }
}

void MetaDataReadyQueue::clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

size_t MetaDataReadyQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace oxmira::detail
