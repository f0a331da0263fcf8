// The end of a recorder window: the ready trigger events become frames (one chunk per event and node) or rows
// of grids (one chunk per grid and node), finished recordings stop, continuous data moves to the output, and
// the next window starts.

#include <algorithm>
#include <cmath>

#include "errors/exception.h"
#include "logging/throttle.h"
#include "modules/common/chunk_name_generator.h"
#include "modules/recorder/recorder_module.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/vx_node.h"
#include "utils/time.h"

namespace oxmira {

namespace detail::recorder_window {

constexpr uint32_t kFinishedFlag = 1;
// Trigger bits 18 and up carry the AWG's row number.
constexpr unsigned kAwgRowShift = 18;

bool holdsData(const VxNode& node) {
  return node.size() != 0 && !node.empty();
}

// The header of the node's last chunk, a fresh one where the chunk has none.
std::shared_ptr<ChunkHeader> lastHeader(const VxNode& node) {
  auto header = node.lastChunkHeader();
  return header ? header : std::make_shared<ChunkHeader>();
}

}  // namespace detail::recorder_window

namespace rw = detail::recorder_window;

namespace detail {

size_t dropTriggersBeforeData(std::deque<TriggerTime>& pending, uint64_t oldest, int64_t delayTicks) {
  size_t dropped = 0;
  while (!pending.empty() &&
         deltaTimestamp(oldest, pending.front().timestamp + static_cast<uint64_t>(delayTicks)) < 0) {
    pending.pop_front();
    ++dropped;
  }
  if (dropped != 0) {
    logging::detail::ThrottledLogRecord(logging::detail::SeverityWithLocation(logging::Severity::warning), 5)
        << "Dropped " << dropped << " trigger events whose frames begin before the oldest recorded sample.";
  }
  return dropped;
}

}  // namespace detail

std::shared_ptr<ChunkHeader> RecorderModule::frameHeader(uint64_t timestamp) const {
  auto header = std::make_shared<ChunkHeader>(timestamp, chunkNameGenerator()->get(timestamp));
  header->triggerNumber = frameCount_;
  header->gridMode = static_cast<GridMode>(trigger_.setting.gridMode);
  header->gridRepetitions = 1;
  return header;
}

void RecorderModule::processWindow(std::chrono::steady_clock::time_point now) {
  const TriggerSetting& s = trigger_.setting;
  copyLowpassValues();
  const auto delayTicks = castDoubleTimestamp(s.delay / timeBase_);
  const auto marginTicks = castDoubleTimestamp(kMinBufferSize / timeBase_);
  auto& pending = trigger_.pendingTriggers;
  detail::dropTriggersBeforeData(pending, inputStart_, static_cast<int64_t>(delayTicks));
  size_t ready = 0;
  // Compared as a signed distance: an event near the start of the device's clock would otherwise wrap around
  // and block the queue for good.
  while (ready < pending.size() &&
         deltaTimestamp(processedUpTo_, pending[ready].timestamp + delayTicks - marginTicks / 2) <= 0) {
    ++ready;
  }
  const uint64_t limit = static_cast<uint64_t>(std::max(s.gridRows, 1)) * historyLength;
  if (ready > limit) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(ready - limit));
    ready = static_cast<size_t>(limit);
  }
  for (size_t i = 0; i < ready; ++i) {
    const TriggerTime entry = pending.front();
    const auto [complete, created] = cutFrames(entry, i == 0);
    activeRow_ = activeRow_.load() + 1;
    pending.pop_front();
    if (created) {
      ++trigger_.chunkCount;
      ++frameCount_;
    }
    resultTimestamp_ = latestTimestamp_;
    if (complete) {
      if (completedCount_.load() < frameCount_) {
        completedCount_ = completedCount_.load() + 1;
      }
      if (!s.endless && completedCount_.load() >= s.count) {
        setFinished(true);
        break;
      }
    }
  }
  shiftChunks(inputData_);
  if (s.type == 0 && s.gridMode == 0) {
    moveContinuousWindow();
  }
  windowStart_ = windowDeadline_;
  windowDeadline_ = deadlineFrom(now);
  // The shift dropped the window that ended where the one before it ended.
  inputStart_ = processedUpTo_;
  processedUpTo_ = latestTimestamp_;
  triggeredParam_->setWithoutCallback(int64_t{triggeredInWindow_ ? 1 : 0});
  triggeredInWindow_ = false;
}

void RecorderModule::copyLowpassValues() {
  const std::string path = lowpassPath();
  if (path.empty()) {
    return;
  }
  const auto found = inputData_.find(path);
  if (found == inputData_.end()) {
    return;
  }
  auto* node = dynamic_cast<VxData<CoreDouble>*>(found->second.get());
  for (const auto& [triggerPath, trigger] : triggers_) {
    if (node != nullptr) {
      trigger->appendLowpass(node->lastDataChunk());
    }
  }
  found->second->updateTimestamp(latestTimestamp_);
}

std::pair<bool, bool> RecorderModule::cutFrames(const TriggerTime& entry, bool firstInWindow) {
  const TriggerSetting& s = trigger_.setting;
  const uint64_t frameStart = entry.timestamp + castDoubleTimestamp(s.delay / timeBase_);
  bool complete = false;
  bool created = false;
  for (const auto& [path, input] : inputData_) {
    std::shared_ptr<VxNode>& output = outputData_[path];
    if (!output) {
      output = input->copyEmpty();
      output->resize(trigger_.chunkCount);
      output->setChunked(true);
      output->setEquiSampled(true);
    }
    if (s.gridMode == 0) {
      activeRow_ = 0;
      const uint64_t frameEnd = frameStart + castDoubleTimestamp(s.duration / timeBase_);
      const bool made =
          firstInWindow || !s.retrigger
              ? output->makeDataChunk(input.get(), frameStart, frameEnd, entry.timestamp, true)
              : output->appendToDataChunk(input.get(), frameStart, frameEnd, entry.timestamp, true);
      complete = true;
      created = true;
      if (made) {
        auto header = frameHeader(frameStart);
        header->flags |= rw::kFinishedFlag;
        output->setLastChunkHeader(header);
      }
    } else if (cutGridRow(path, *input, *output, entry, complete)) {
      created = true;
    }
    if (rw::holdsData(*output)) {
      output->setNodeLastTimestamp(processedUpTo_);
    }
  }
  return {complete, created};
}

bool RecorderModule::cutGridRow(const std::string& path, VxNode& input, VxNode& output,
                                const TriggerTime& entry, bool& complete) {
  const TriggerSetting& s = trigger_.setting;
  const uint64_t frameStart = entry.timestamp + castDoubleTimestamp(s.delay / timeBase_);
  const uint64_t colTicks = castDoubleTimestamp(s.duration / (s.gridCols * timeBase_));
  const double offset = s.gridCols * (s.delay / s.duration) * static_cast<double>(colTicks);
  const uint64_t gridStart = castDoubleTimestamp(offset) + entry.timestamp;
  if (awgControl_) {
    activeRow_ = entry.triggerBits >> rw::kAwgRowShift;
  } else if (!rw::holdsData(output)) {
    activeRow_ = 0;
  }
  if (s.gridRows != 0 && activeRow_.load() >= static_cast<uint64_t>(s.gridRows)) {
    activeRow_ = activeRow_.load() % static_cast<uint64_t>(s.gridRows);
  }
  const auto [state, newGrid] = gridStates_.try_emplace(path);
  ChunkMetaData& meta = state->second;
  if (activeRow_.load() == 0 && meta.maxSampleCount >= static_cast<uint32_t>(s.gridRepetitions)) {
    complete = true;
  }
  if (complete) {
    if (rw::holdsData(output)) {
      const auto header = rw::lastHeader(output);
      header->flags |= rw::kFinishedFlag;
      header->changedTimestamp = frameStart;
      output.setLastChunkHeader(header);
    }
    if (!s.endless && completedCount_.load() + 1 >= s.count) {
      return false;
    }
  }
  const bool made = output.makeDataChunkResampled(
      &input, meta, gridStart, colTicks, entry.timestamp, static_cast<size_t>(s.gridCols),
      static_cast<GridMode>(s.gridMode), static_cast<GridOperation>(s.gridOperation), newGrid || complete,
      static_cast<size_t>(activeRow_.load()), static_cast<size_t>(s.gridRows),
      static_cast<GridDirection>(s.gridDirection));
  if (made) {
    auto header = frameHeader(frameStart);
    header->gridRows = static_cast<uint32_t>(s.gridRows);
    header->gridCols = static_cast<uint32_t>(s.gridCols);
    header->gridOperation = static_cast<GridOperation>(s.gridOperation);
    header->gridDirection = static_cast<GridDirection>(s.gridDirection);
    header->gridRepetitions = static_cast<uint32_t>(s.gridRepetitions);
    header->gridColDelta = static_cast<double>(colTicks) * timeBase_;
    header->gridColOffset = offset * timeBase_;
    header->gridRowDelta = 1.0;
    header->gridRowOffset = 0.0;
    output.setLastChunkHeader(header);
  }
  if (output.size() == 0) {
    return made;
  }
  const auto header = rw::lastHeader(output);
  header->changedTimestamp = frameStart;
  header->activeRow = static_cast<uint32_t>(activeRow_.load());
  output.setLastChunkHeader(header);
  return made;
}

void RecorderModule::moveContinuousWindow() {
  transferTo(inputData_, outputData_, 1);
  appendChunks(inputData_);
  auto header = frameHeader(latestTimestamp_);
  header->flags |= rw::kFinishedFlag;
  for (const auto& [path, node] : outputData_) {
    if (node->size() != 0) {
      node->setLastChunkHeader(std::make_shared<ChunkHeader>(*header));
    }
  }
  resultTimestamp_ = latestTimestamp_;
}

}  // namespace oxmira
