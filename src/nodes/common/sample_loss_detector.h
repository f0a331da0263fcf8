#pragma once
// Detection of lost samples in equisampled streams.
//
// Consecutive samples of a streamed signal lie a fixed number of clock ticks apart. The detector finds lost
// samples, lost blocks, rate changes and corrupt timestamps from the timestamps alone and writes its findings
// into the time record of the chunk that receives the data, so they travel with the chunk; the detector
// itself only remembers the last timestamp it has seen. When holes are to be filled it lists the missing
// timestamps, so the appending code can insert a filler element for each.
//
// A gap that is no whole multiple of the spacing cannot be filled: the detector marks `invalidTimestamp`,
// logs a throttled warning, takes the event's last timestamp as its new reference (so that later events are
// judged against the stream as it now runs) and raises `InvalidTimeDeltaException` with what it listed before
// the gap.

#include <cstddef>
#include <optional>
#include <vector>

#include "errors/exception.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/fwd.h"

namespace oxmira::detail {

// A gap that is not a whole multiple of the expected spacing. Carries the missing timestamps listed before
// the failing gap and its position: 0 for the gap from the previous event, i for the gap before timestamp i.
class InvalidTimeDeltaException : public Exception {
 public:
  InvalidTimeDeltaException(std::vector<TickType> missing, size_t index)
      : missingTimestamps_(std::move(missing)), index_(index) {}

  const std::vector<TickType>& missingTimestamps() const { return missingTimestamps_; }
  size_t index() const { return index_; }

 private:
  std::vector<TickType> missingTimestamps_;
  size_t index_;
};

class SampleLossDetector {
 public:
  // Tolerances of the spacing comparison, in ticks: a deviation above them is a mismatch.
  static constexpr TickType kToleranceBetweenEvents = 15;
  static constexpr TickType kToleranceInsideEvent = 16;
  // A gap, and all gaps of one event together, list at most this many timestamps minus one.
  static constexpr TickType kMaxFilledGap = 10000;

  // Entry point of the equisampled append, once per event: updates the loss indicators of `time` and returns
  // the ascending missing timestamps for which fillers are wanted. May throw InvalidTimeDeltaException.
  std::vector<TickType> missingTimestamps(const std::vector<TickType>& timestamps, ContinuousTime& time);
  // Compares the first timestamp of an event with the last one seen.
  void checkAgainstPreviousEvent(TickType first, ContinuousTime& time) const;
  // Lists the missing timestamps of an event without testing the switches or remembering anything.
  std::vector<TickType> detectMissingTimestamps(const std::vector<TickType>& timestamps,
                                                ContinuousTime& time) const;
  // Vector blocks: a start timestamp, a spacing and a sample count instead of per-sample timestamps.
  void detectVectorTransferGap(TickType start, TickType spacing, size_t count, ContinuousTime& time);
  void doDetectVectorTransferGap(TickType start, TickType spacing, ContinuousTime& time) const;
  void clearLastTimestamp() { lastTimestamp_.reset(); }
  const std::optional<TickType>& lastTimestamp() const { return lastTimestamp_; }

 private:
  std::optional<TickType> lastTimestamp_;
};

}  // namespace oxmira::detail
