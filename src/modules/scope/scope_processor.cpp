/*
 * Turns scope segments into records at the end of a target node's bounded history. Pass-through
 * puts its chunk into the history at the first block and marks it finished in process. In-place
 * processing assembles outside the history: makeAssemblingChunk hands out a reused chunk,
 * prepareProcessing checks the segment and starts or continues a record, and
 * finalizeTargetRecording finishes the record at its last segment. These calls must keep that
 * order, because record() simply takes the last chunk of the node.
 */
#include "modules/scope/scope_processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "logging/log_record.h"
#include "logging/throttle.h"
#include "modules/common/chunk_name_generator.h"
#include "nodes/common/chunk_header.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// The shortest time between two unforced updates of the node's timestamp.
constexpr std::chrono::seconds kTimestampRefresh{10};

double fullScaleOf(uint8_t sampleformat) {
  switch (sampleformat) {
    case 0:
    case 4:
      return 32768.0;
    case 1:
    case 5:
      return 2147483648.0;
    default:
      return 1.0;
  }
}

}  // namespace

// Makes room for one record that is about to be added: with a length of 3 and 3 records present, 2
// stay. A length of 0 counts as 1, which also keeps keep - 1 from wrapping around.
void trimHistory(ScopeNode& target, uint64_t historyLength) {
  const uint64_t keep = std::max<uint64_t>(historyLength, 1);
  if (target.size() >= keep) {
    target.resize(keep - 1);
  }
}

ScopeProcessor::ScopeProcessor(const ScopeProcessorContext& context)
    : settings_(context.settings),
      status_(context.status),
      target_(context.target),
      chunkNameGenerator_(context.chunkNameGenerator),
      timestampTimer_(context.timeTracker->startIntervalTimer(kTimestampRefresh, 0)) {}

void ScopeProcessor::preprocessRawSegment(CoreScopeWave& wave) const {
  // An external scaling of 2 with sample format 0 gives 2 / 32768, about 0.000061.
  const auto scaling = static_cast<float>(settings_.externalScaling / fullScaleOf(wave.sampleformat));
  for (size_t channel = 0; channel < 4; ++channel) {
    // NaN marks a channel without a scaling of its own. Once replaced it is no longer NaN, so a
    // second call for the same wave does not scale twice.
    if (wave.channelenable[channel] != 0 && std::isnan(wave.channelscaling[channel])) {
      wave.channelscaling[channel] = scaling;
    }
  }
}

ScopeChunkPtr ScopeProcessor::makeNewChunk(const std::shared_ptr<ChunkHeader>& header) {
  // Trimming before growing keeps the node within its history length even for a moment.
  trimHistory(*target_, settings_.historyLength);
  target_->growBy(1);
  ScopeChunkPtr& chunk = target_->lastDataChunkPtr();
  // The header is shared, not copied: what the caller changes in it later shows in the stored
  // chunk as well.
  chunk->header = header;
  return chunk;
}

void ScopeProcessor::completeRecord() {
  target_->lastChunkHeader()->flags |= kChunkFinished;
  ++numRecords_;
}

void ScopeProcessor::updateTargetNodeTimestamp(uint64_t timestamp, bool force) {
  if (!force && !timestampTimer_.expired()) {
    return;
  }
  // A forced update restarts the timer too, so the next unforced one waits the full interval
  // again.
  timestampTimer_.restart();
  target_->setNodeLastTimestamp(timestamp);
}

// ---- pass-through ----

ScopeChunkPtr PassThroughScopeProcessor::makeAssemblingChunk(const CoreScopeWave& block) {
  const uint64_t start = block.firstsampletimestamp;
  ScopeChunkPtr chunk = makeNewChunk(std::make_shared<ChunkHeader>(start, chunkNameGenerator_->get(start)));
  chunk->data.emplace_back(block, HeaderOnly{});
  progress_ = 0;
  return chunk;
}

void PassThroughScopeProcessor::partiallyProcess(const ScopeChunkPtr& chunk) {
  CoreScopeWave& wave = chunk->data.back();
  preprocessRawSegment(wave);
  chunk->header->chunkSizeBytes = sizeInBytes(*chunk);
  updateTargetNodeTimestamp(wave.timestamp, false);
  // Once a record is complete, progress stays at 1. Before that, 250 of 1000 samples give 0.25; a
  // total of 0 counts as done and avoids the division.
  progress_ = numRecords() > 0 || wave.totalsamples == 0
                  ? 1.0
                  : static_cast<double>(wave.samplecount) / static_cast<double>(wave.totalsamples);
}

void PassThroughScopeProcessor::process(const ScopeChunkPtr& chunk) {
  // A segment of one block never passed partial processing: it gets its default scaling here.
  CoreScopeWave& wave = chunk->data.back();
  preprocessRawSegment(wave);
  chunk->header->chunkSizeBytes = sizeInBytes(*chunk);
  completeRecord();
  progress_ = 1.0;
}

// ---- in place ----

InPlaceScopeProcessor::InPlaceScopeProcessor(const ScopeProcessorContext& context)
    : ScopeProcessor(context), assemblingChunk_(std::make_shared<ScopeChunk>()) {}

void InPlaceScopeProcessor::reset() {
  startNewRecord_ = true;
  expectedSegment_ = 0;
  skipUntilNextRecord_ = false;
  beginRecords();
}

ScopeChunkPtr InPlaceScopeProcessor::makeAssemblingChunk(const CoreScopeWave& block) {
  // The chunk is reused but its header is not: startRecord gives the header to the stored record,
  // so a reused one would let later segments change records already in the history.
  auto header = std::make_shared<ChunkHeader>();
  header->createdTimestamp = block.firstsampletimestamp;
  assemblingChunk_->header = std::move(header);
  if (assemblingChunk_->data.empty()) {
    assemblingChunk_->data.emplace_back(block, HeaderOnly{});
  } else {
    assemblingChunk_->data.front().reset(block);
  }
  return assemblingChunk_;
}

// Needs a node with at least one record; prepareProcessing sees to that by starting one when the
// node is empty.
CoreScopeWave& InPlaceScopeProcessor::record() {
  return target_->lastDataChunk().data.back();
}

// Returns whether the segment's values may go into record(). A refused segment can still update
// the record's timestamps and flags, so that the gap is visible there.
bool InPlaceScopeProcessor::prepareProcessing(const ScopeChunkPtr& chunk, uint64_t samplesPerSegment) {
  CoreScopeWave& segment = chunk->data.back();
  bool inSequence = segment.segmentnumber == expectedSegment_;
  bool accepted = true;
  const auto advance = [&] {
    skipUntilNextRecord_ = false;
    // After the last segment the count wraps: with 4 segments, number 2 makes 3 the expected one,
    // and number 3 makes it 0.
    expectedSegment_ = segment.segmentnumber + 1 < segment.totalsegments ? segment.segmentnumber + 1 : 0;
  };
  if (inSequence) {
    advance();
  } else if (skipUntilNextRecord_) {
    // While skipping, the expected segment is 0, so everything up to the next first segment is
    // refused without another warning.
    accepted = false;
  } else {
    LogRecord(Severity::warning) << "Segments lost: received segment " << segment.segmentnumber << ", expected "
                                 << expectedSegment_;
    // Picks up the sequence at the segment that did arrive. Its values are still taken, but
    // inSequence stays false and marks the record incomplete.
    advance();
  }
  if (segment.segmentnumber >= segment.totalsegments) {
    LogRecord(Severity::warning)
        << "Scope segment number higher than configured segments - skipping until next record. Using API level "
           "larger than 4 may resolve this issue.";
    // Overrides what advance has just set, so that only a segment 0 is taken next.
    expectedSegment_ = 0;
    skipUntilNextRecord_ = true;
    accepted = false;
    inSequence = false;
  }
  if (segment.flags != 0) {
    logging::detail::ThrottledLogRecord(logging::detail::SeverityWithLocation(Severity::warning), 5)
        << "Invalid scope segment - skipping";
    status_.reportError(segment.flags);
    accepted = false;
    inSequence = false;
  }
  preprocessRawSegment(segment);
  // A read may have taken every record away: the next segment then starts a record of its own.
  if ((!settings_.lastReplace && segment.segmentnumber == 0) || target_->empty()) {
    startNewRecord_ = true;
  }
  if (startNewRecord_) {
    // Processors that make more values per segment than they receive are held to the record bound as well.
    if (scopeRecordValues(segment.enabledchannels, segment.totalsegments, samplesPerSegment) > kMaxScopeRecordValues) {
      LogRecord(Severity::error) << "Scope record larger than a scope record can be (" << segment.enabledchannels
                                 << " channels of " << samplesPerSegment << " values in " << segment.totalsegments
                                 << " segments), segment ignored.";
      // startNewRecord_ stays set, so the next segment is again tried as the start of a record and
      // the history is left as it was.
      return false;
    }
    startRecord(chunk, segment, samplesPerSegment);
  } else if (segment.segmentnumber == 0) {
    // Only with lastreplace: the last record is filled again, in the rooms it has.
    CoreScopeWave& again = record();
    // Keeps only the bit that tells how the room size is stored, since the rooms stay; error flags
    // of the previous filling are dropped.
    again.flags &= kScopeWaveComplete;
    receivedSegments_ = 0;
    status_.reportError(segment.flags);
    // The record counts as unfinished until finalizeTargetRecording sees its last segment again.
    target_->lastChunkHeader()->flags &= ~static_cast<uint32_t>(kChunkFinished);
  }
  if (accepted && !roomForSegment(segment, samplesPerSegment)) {
    LogRecord(Severity::warning) << "Scope segment " << segment.segmentnumber << " lies beyond the "
                                 << receivedSegments_
                                 << " segments received of its record - skipping until next record.";
    expectedSegment_ = 0;
    skipUntilNextRecord_ = true;
    accepted = false;
    inSequence = false;
  }
  if (accepted) {
    // Counted only after the room check, which adds the current segment itself.
    ++receivedSegments_;
  }
  CoreScopeWave& target = record();
  target.timestamp = segment.timestamp;
  target.firstsampletimestamp = segment.firstsampletimestamp;
  target.triggertimestamp = segment.triggertimestamp;
  target.sequencenumber = segment.sequencenumber;
  target.segmentnumber = segment.segmentnumber;
  target.flags |= segment.flags;
  if (!inSequence) {
    target.flags |= kScopeRecordIncomplete;
  }
  // Before the first complete record, segment number 1 of 4 gives 2 / 4 = 0.5.
  progress_ = numRecords() > 0 || target.totalsegments == 0
                  ? 1.0
                  : static_cast<double>(target.segmentnumber + 1) / static_cast<double>(target.totalsegments);
  return accepted;
}

void InPlaceScopeProcessor::startRecord(const ScopeChunkPtr& chunk, const CoreScopeWave& segment,
                                        uint64_t samplesPerSegment) {
  const std::shared_ptr<ChunkHeader>& header = chunk->header;
  ScopeChunkPtr recordChunk = makeNewChunk(header);
  // This header is already part of the new record, so the name set here reaches the history.
  header->name = chunkNameGenerator_->get(header->createdTimestamp);
  recordChunk->data.emplace_back(segment, HeaderOnly{});
  CoreScopeWave& target = recordChunk->data.back();
  target.sampleformat = 2;
  target.floatSamples.clear();
  target.totalsamples = uint64_t{segment.totalsegments} * samplesPerSegment;
  // The rooms of the channels grow with the segments that arrive (`roomForSegment`); until they hold the whole
  // record, `samplecount` is their size and the record does not say it is complete.
  setRoom(target, 0);
  header->gridRows = segment.totalsegments;
  header->gridCols = static_cast<uint32_t>(samplesPerSegment);
  // Counts no channel values yet; roomForSegment renews the size whenever the rooms grow.
  header->chunkSizeBytes = sizeInBytes(*recordChunk);
  startNewRecord_ = false;
  receivedSegments_ = 0;
  status_.reportError(segment.flags);
}

// Stores the room per channel in two forms, which roomForSegment reads back. With 4000 samples in
// total, a stride of 2000 is kept in samplecount, while 4000 sets the complete flag and leaves
// samplecount at 0.
void InPlaceScopeProcessor::setRoom(CoreScopeWave& target, uint64_t stride) {
  if (stride >= target.totalsamples) {
    target.flags |= kScopeWaveComplete;
    target.samplecount = 0;
  } else {
    target.flags &= ~static_cast<uint32_t>(kScopeWaveComplete);
    target.samplecount = stride;
  }
}

bool InPlaceScopeProcessor::roomForSegment(const CoreScopeWave& segment, uint64_t samplesPerSegment) {
  CoreScopeWave& target = record();
  const uint64_t stride = target.isComplete() ? target.totalsamples : target.samplecount;
  // The room must reach the end of this segment: number 2 with 1000 samples per segment needs
  // 3000.
  const uint64_t needed = (uint64_t{segment.segmentnumber} + 1) * samplesPerSegment;
  if (needed <= stride) {
    return true;
  }
  // A record holds at most twice what arrived for it: a segment number far ahead of the segments received is
  // lost data, not a reason to hold the whole record.
  if (needed > 2 * (receivedSegments_ + 1) * samplesPerSegment) {
    // With nothing received yet and 1000 samples per segment the limit is 2000, so segment 1 still
    // fits and segment 2 is refused.
    return false;
  }
  const uint64_t wider = widenedStride(stride, needed, target.totalsamples);
  widenChannelRooms(target.floatSamples, target.enabledchannels, stride, wider);
  // Must follow the widening, because the next call takes its stride from what is stored here.
  setRoom(target, wider);
  target_->lastChunkHeader()->chunkSizeBytes = sizeInBytes(target_->lastDataChunk());
  return true;
}

void InPlaceScopeProcessor::finalizeTargetRecording(const ScopeChunkPtr& chunk) {
  updateTargetNodeTimestamp(chunk->data.back().timestamp, true);
  const CoreScopeWave& target = record();
  // Goes by the segment number, not by how many segments arrived: a record with a gap in the
  // middle is still finished, but one whose last segment is missing is not.
  if (uint64_t{target.segmentnumber} + 1 >= target.totalsegments) {
    completeRecord();
  }
}

}  // namespace oxmira
