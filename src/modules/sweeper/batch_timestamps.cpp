#include "modules/sweeper/batch_timestamps.h"

#include <cstring>

#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira::detail {

namespace {

// The timestamp word of boxcar sample `i`, the header's when the vector holds no such sample.
uint64_t boxcarSampleTimestamp(const KvtBoxcarVectorData& vector, size_t i) {
  if (i >= vector.sampleCount()) {
    return vector.header.timestamp;
  }
  uint64_t timestamp;
  std::memcpy(&timestamp, vector.vectorData().data() + i * 2 * sizeof(uint64_t), sizeof(timestamp));
  return timestamp;
}

// Timestamp of the last of `count` samples spaced `step` ticks from `first`.
uint64_t lastOfSpacedSamples(uint64_t first, uint64_t step, size_t count) {
  return count == 0 ? first : first + step * (count - 1);
}

}  // namespace

std::optional<uint64_t> firstTimestamp(const std::vector<CoreDemodSample>& batch) {
  return batch.empty() ? std::nullopt : std::optional<uint64_t>(batch.front().timestamp);
}

std::optional<uint64_t> firstTimestamp(const std::vector<CoreDouble>& batch) {
  return batch.empty() ? std::nullopt : std::optional<uint64_t>(batch.front().timestamp);
}

std::optional<uint64_t> firstTimestamp(const std::vector<KvtDemodulatorVectorData>& batch) {
  return batch.empty() ? std::nullopt : std::optional<uint64_t>(batch.front().extraHeader().timestamp);
}

std::optional<uint64_t> firstTimestamp(const std::vector<KvtPidVectorData>& batch) {
  return batch.empty() ? std::nullopt : std::optional<uint64_t>(batch.front().header.timestamp);
}

std::optional<uint64_t> firstTimestamp(const std::vector<KvtBoxcarVectorData>& batch) {
  return batch.empty() ? std::nullopt : std::optional<uint64_t>(boxcarSampleTimestamp(batch.front(), 0));
}

std::optional<uint64_t> lastTimestamp(const std::vector<CoreDemodSample>& batch) {
  return batch.empty() ? std::nullopt : std::optional<uint64_t>(batch.back().timestamp);
}

std::optional<uint64_t> lastTimestamp(const std::vector<CoreDouble>& batch) {
  return batch.empty() ? std::nullopt : std::optional<uint64_t>(batch.back().timestamp);
}

std::optional<uint64_t> lastTimestamp(const std::vector<KvtDemodulatorVectorData>& batch) {
  if (batch.empty()) {
    return std::nullopt;
  }
  const auto& header = batch.back().extraHeader();
  return lastOfSpacedSamples(header.timestamp, header.dt, batch.back().sampleCount());
}

std::optional<uint64_t> lastTimestamp(const std::vector<KvtPidVectorData>& batch) {
  if (batch.empty()) {
    return std::nullopt;
  }
  const auto& last = batch.back();
  return lastOfSpacedSamples(last.header.timestamp, last.header.timestampDiff, last.sampleCount());
}

std::optional<uint64_t> lastTimestamp(const std::vector<KvtBoxcarVectorData>& batch) {
  if (batch.empty()) {
    return std::nullopt;
  }
  const auto& last = batch.back();
  return boxcarSampleTimestamp(last, last.sampleCount() == 0 ? 0 : last.sampleCount() - 1);
}

}  // namespace oxmira::detail
