#pragma once
// Assembly of scope records from the scope wave events of the older instrument families.
//
// An instrument streams one scope shot as one or more segments (one per trigger in segmented acquisition),
// each sent as one or more blocks. `ScopeAssembler` joins the blocks of a segment into one contiguous,
// non-interleaved wave and hands it to a `ScopeProcessor` while it grows and when it is complete. The
// processor the module mode selects writes records into the target node, the module's
// `VxData<CoreScopeWave>` of that path, one chunk per record:
// - `PassThroughScopeProcessor` (mode 0) assembles in place in the target node: a segment is a record.
// - `InPlaceScopeProcessor`, the base of the time-domain (mode 1) and FFT (mode 3) processors, assembles each
//   segment in a private chunk and keeps the bookkeeping of segment order, record start and record end in
//   the target record, into which the derived class writes the processed segment.
// `GeneralEventProcessor` turns one event into a block and feeds its assembler, made at the first event.
//
// Everything runs on the scope module's thread; nothing here locks.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/common/vx_event.h"
#include "modules/scope/scope_settings.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scope_wave.h"
#include "utils/time.h"

namespace oxmira {

class ChunkNameGenerator;
struct ChunkHeader;

using ScopeNode = VxData<CoreScopeWave>;
using ScopeChunk = VxDataChunk<CoreScopeWave>;
using ScopeChunkPtr = std::shared_ptr<ScopeChunk>;
// Device name (lower case) to the next approximate timestamp of that device (API level 1).
using ApproximateTimestamps = std::map<std::string, uint64_t>;

// Bits of a scope wave's `flags` that assembly sets.
enum ScopeWaveFlag : uint8_t {
  // a target record one of whose segments arrived out of order or invalid
  kScopeRecordIncomplete = 0x1,
  // a segment whose assembly failed
  kScopeSegmentInvalid = 0x4,
  // the sample vectors hold `totalsamples` per channel
  kScopeWaveComplete = 0x8,
};

// The most values one segment or one record may hold per node: a header that claims more is refused before
// anything is allocated for it.
inline constexpr uint64_t kMaxScopeRecordValues = uint64_t{1} << 26;

// The values of a record of `segments` segments (at least one) of `perSegment` values on `channels` channels;
// UINT64_MAX where the product overflows.
inline uint64_t scopeRecordValues(uint64_t channels, uint64_t segments, uint64_t perSegment) {
  const uint64_t factor = channels * (segments == 0 ? 1 : segments);
  if (factor != 0 && perSegment > UINT64_MAX / factor) {
    return UINT64_MAX;
  }
  return perSegment * factor;
}

// Storage of scope samples grows with the samples that arrived, never with what a header claims: a segment or
// record keeps its enabled channels one after the other, each in a room (the stride) that widens as samples
// come, at least doubling each time, until it holds the whole segment or record.

// The room per channel for `needed` values where `current` are held: at least twice `current`, at most `limit`.
inline uint64_t widenedStride(uint64_t current, uint64_t needed, uint64_t limit) {
  const uint64_t doubled = current > limit / 2 ? limit : 2 * current;
  return std::min(limit, std::max(needed, doubled));
}

// Moves the channels of `samples` (`channels` rooms of `oldStride` values) into rooms of `newStride` values, each
// channel at the front of its room and the rest zero.
template <typename T>
void widenChannelRooms(ScopeSamples<T>& samples, uint64_t channels, uint64_t oldStride, uint64_t newStride) {
  if (channels <= 1) {
    samples.resize(channels * newStride);
    return;
  }
  ScopeSamples<T> wider(channels * newStride);
  const uint64_t kept = std::min<uint64_t>(oldStride, newStride);
  for (uint64_t k = 0; k < channels && (k + 1) * oldStride <= samples.size(); ++k) {
    std::copy_n(samples.data() + k * oldStride, kept, wider.data() + k * newStride);
  }
  samples.swap(wider);
}

// Makes room for one more record: the oldest go until historyLength - 1 remain. A history length of 0 or 1
// keeps exactly one record, the newest.
void trimHistory(ScopeNode& target, uint64_t historyLength);

// What every processor needs from its module.
struct ScopeProcessorContext {
  const ScopeSettings& settings;
  ScopeStatus& status;
  std::shared_ptr<ScopeNode> target;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator;
  std::shared_ptr<TimeTracker> timeTracker;
};

class ScopeProcessor {
 public:
  explicit ScopeProcessor(const ScopeProcessorContext& context);
  virtual ~ScopeProcessor() = default;
  ScopeProcessor(const ScopeProcessor&) = delete;
  ScopeProcessor& operator=(const ScopeProcessor&) = delete;

  // The acquisition settings carried by the blocks changed.
  virtual void reset() = 0;
  // The chunk whose last wave takes the samples of the segment that `block` starts.
  virtual ScopeChunkPtr makeAssemblingChunk(const CoreScopeWave& block) = 0;
  // The segment in `chunk` is complete.
  virtual void process(const ScopeChunkPtr& chunk) = 0;
  // The segment in `chunk` grew by a block.
  virtual void partiallyProcess(const ScopeChunkPtr& /*chunk*/) {}

  double progress() const { return progress_; }
  uint64_t numRecords() const { return numRecords_; }

  // Channels without scaling of their own get externalScaling / full scale of the sample format.
  void preprocessRawSegment(CoreScopeWave& wave) const;
  // Trims the target's history (`trimHistory`), then appends a chunk with `header` and returns it.
  ScopeChunkPtr makeNewChunk(const std::shared_ptr<ChunkHeader>& header);
  // Marks the target's last chunk finished and counts the record.
  void completeRecord();
  // Sets the target's latest timestamp, at most every 10 s unless forced.
  void updateTargetNodeTimestamp(uint64_t timestamp, bool force);
  void beginRecords() { numRecords_ = 0; }

 protected:
  const ScopeSettings& settings_;
  ScopeStatus& status_;
  std::shared_ptr<ScopeNode> target_;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator_;
  double progress_ = 0;

 private:
  IntervalTimer timestampTimer_;
  uint64_t numRecords_ = 0;
};

class PassThroughScopeProcessor final : public ScopeProcessor {
 public:
  using ScopeProcessor::ScopeProcessor;

  void reset() override {}
  ScopeChunkPtr makeAssemblingChunk(const CoreScopeWave& block) override;
  void process(const ScopeChunkPtr& chunk) override;
  void partiallyProcess(const ScopeChunkPtr& chunk) override;
};

class InPlaceScopeProcessor : public ScopeProcessor {
 public:
  explicit InPlaceScopeProcessor(const ScopeProcessorContext& context);

  void reset() override;
  ScopeChunkPtr makeAssemblingChunk(const CoreScopeWave& block) override;

 protected:
  // The record bookkeeping for the segment in `chunk` (the target record holds samplesPerSegment values per
  // segment and channel); false when the derived processor must not write the segment.
  bool prepareProcessing(const ScopeChunkPtr& chunk, uint64_t samplesPerSegment);
  // Refreshes the target's timestamp and completes the record after its last segment.
  void finalizeTargetRecording(const ScopeChunkPtr& chunk);
  // The record the segments are written into: the last wave of the target's last chunk.
  CoreScopeWave& record();

 private:
  void startRecord(const ScopeChunkPtr& chunk, const CoreScopeWave& segment, uint64_t samplesPerSegment);
  // Widens the record's channel rooms to take `segment`; false when its number lies beyond twice the segments
  // received for the record.
  bool roomForSegment(const CoreScopeWave& segment, uint64_t samplesPerSegment);
  // The record's rooms hold `stride` values each: complete (flag 8, samplecount 0) once they hold totalsamples,
  // else samplecount gives their size.
  static void setRoom(CoreScopeWave& target, uint64_t stride);

  ScopeChunkPtr assemblingChunk_;
  bool startNewRecord_ = true;
  uint32_t expectedSegment_ = 0;
  bool skipUntilNextRecord_ = false;
  // Segments accepted into the record being filled.
  uint64_t receivedSegments_ = 0;
};

class ScopeAssembler {
 public:
  explicit ScopeAssembler(std::shared_ptr<ScopeProcessor> processor) : processor_(std::move(processor)) {}

  // Adds one block; true when a segment ended with it (processed or dropped).
  bool appendScopeBlock(const CoreScopeWave& block);
  double progress() const { return processor_->progress(); }
  uint64_t numRecords() const { return processor_->numRecords(); }

 private:
  bool startSegment(const CoreScopeWave& block);
  // Copies the block's samples into the segment; false (segment invalid) when they do not fit.
  bool copyBlock(const CoreScopeWave& block, CoreScopeWave& segment);
  // Widens the channel rooms of the segment to hold `needed` values each.
  void widenRooms(CoreScopeWave& segment, uint64_t needed);
  // Gives up the segment under assembly: marked invalid, so that a pass-through record left unfinished in the
  // target never reads as a whole one.
  void abandonSegment();

  std::shared_ptr<ScopeProcessor> processor_;
  ScopeChunkPtr chunk_;
  int64_t lastBlockNumber_ = -1;
  uint64_t assembledSamples_ = 0;
  // Values per channel room of the segment under assembly; totalsamples once the segment is complete.
  uint64_t stride_ = 0;
  std::optional<CoreScopeWave> referenceHeader_;
};

// The processor of the module mode: 0 pass-through, 1 time domain, 3 FFT; any other mode throws Exception
// "Unsupported scope module mode.".
std::shared_ptr<ScopeProcessor> makeScopeProcessor(const ScopeProcessorContext& context);

class GeneralEventProcessor {
 public:
  GeneralEventProcessor(const ScopeProcessorContext& context, ApproximateTimestamps& approximateTimestamps,
                        VXAPIVersion_enum apiLevel);

  // One scope wave event (value types 4, 35, 36); true when a segment ended with it. Other value types throw
  // Exception "Unexpected event type.".
  bool process(const VXEvent& event, double timebase);
  double progress() const { return assembler_ ? assembler_->progress() : 0.0; }
  uint64_t numRecords() const { return assembler_ ? assembler_->numRecords() : 0; }
  ScopeAssembler& assembler();

  // The block an event holds; it refers to the event's samples (bounded by its payload capacity).
  CoreScopeWave getScopeBlock(const VXEvent& event, double timebase, const std::string& path);

 private:
  ScopeProcessorContext context_;
  ApproximateTimestamps& approximateTimestamps_;
  VXAPIVersion_enum apiLevel_;
  std::optional<ScopeAssembler> assembler_;
};

}  // namespace oxmira
