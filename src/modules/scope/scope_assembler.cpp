// Block assembly and the event side of the older families' scope data.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/scope/real_fft_scope_processor.h"
#include "modules/scope/scope_processor.h"
#include "modules/scope/time_domain_scope_processor.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

namespace scope_assembly {

using logging::Severity;
using logging::detail::LogRecord;

// NaN never equals itself, so without the second test blocks with a NaN interval would restart the
// processing each time.
bool sameDt(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// The acquisition settings whose change restarts the processing.
bool acquisitionChanged(const CoreScopeWave& block, const CoreScopeWave& reference) {
  return !sameDt(block.dt, reference.dt) || block.sampleformat != reference.sampleformat ||
         block.totalsamples != reference.totalsamples ||
         std::memcmp(block.channelenable, reference.channelenable, sizeof(block.channelenable)) != 0 ||
         block.totalsegments != reference.totalsegments;
}

// Formats 0 to 2 and 4 to 6 pass; their low two bits give the sample type 0, 1 or 2 that
// `copyBlock` switches on.
bool supportedFormat(uint8_t format) {
  return format <= 6 && format != 3;
}

// Values of the record a segment belongs to (every segment, every enabled channel); UINT64_MAX on overflow.
uint64_t recordValues(const CoreScopeWave& block) {
  return scopeRecordValues(block.enabledchannels, block.totalsegments, block.totalsamples);
}

// Copies the block's samples behind the `assembled` ones of each channel room (`stride` values) of the segment.
template <typename T>
void copyChannels(const CoreScopeWave& block, CoreScopeWave& segment, uint64_t assembled, uint64_t stride) {
  const std::span<const T> source = getStoredSamples<T>(block);
  auto& destination = detail::getData<T>(segment);
  const size_t count = block.samplecount;
  const size_t channels = block.enabledchannels;
  for (size_t k = 0; k < channels; ++k) {
    // Channel k owns the values from k * stride on: with a stride of 8 and 4 samples assembled,
    // channel 1 continues at index 12.
    T* out = destination.data() + assembled + k * stride;
    if (block.isInterleaved()) {
      for (size_t i = 0; i < count; ++i) {
        // With 2 channels, sample 1 of channel 1 is read from source[3].
        out[i] = source[i * channels + k];
      }
    } else {
      std::copy_n(source.data() + k * count, count, out);
    }
  }
}

}  // namespace scope_assembly

namespace sa = scope_assembly;
using logging::Severity;
using logging::detail::LogRecord;

// Adds one block to the open segment and returns true when the block was the segment's last, even
// if the segment was then ignored for missing samples. Block number 0 opens a segment, the block
// marker closes it, and the blocks between must carry its sequence number.
bool ScopeAssembler::appendScopeBlock(const CoreScopeWave& block) {
  if (referenceHeader_ && sa::acquisitionChanged(block, *referenceHeader_)) {
    processor_->reset();
  }
  if (block.blocknumber == 0 && !startSegment(block)) {
    return false;
  }
  // After a refused or abandoned segment, its remaining blocks end here until a block number 0
  // opens the next one.
  if (!chunk_) {
    return false;
  }
  CoreScopeWave& segment = chunk_->data.back();
  if (block.blocknumber != 0 && block.sequencenumber != segment.sequencenumber) {
    LogRecord(Severity::warning) << "Detected non-matching sequence in continuation scope block. Lost data? Skip "
                                    "until next segment.";
    abandonSegment();
    return false;
  }
  if (block.enabledchannels != segment.enabledchannels || block.totalsamples != segment.totalsamples) {
    // The segment's storage was sized from its first block: a block of other counts cannot be placed.
    LogRecord(Severity::error) << "Scope block does not match the counts of its segment, segment ignored.";
    abandonSegment();
    return false;
  }
  const int64_t previous = lastBlockNumber_;
  // Advanced even across a gap, so one lost block is flagged once. For blocks 0, 1, 3, 4 of 100
  // samples each, 3 is left out and 4 is copied; the count of 300 then misses the total of 500 and
  // the segment is not processed.
  lastBlockNumber_ = block.blocknumber;
  if (block.blocknumber != previous + 1) {
    segment.flags |= kScopeSegmentInvalid;
  } else if (copyBlock(block, segment)) {
    assembledSamples_ += block.samplecount;
  }
  if (block.blockmarker != 0) {
    if (segment.samplecount == segment.totalsamples) {
      processor_->process(chunk_);
    } else {
      LogRecord(Severity::warning) << "Inconsistent segment assembly detected, ignoring segment.";
    }
    chunk_.reset();
    return true;
  }
  processor_->partiallyProcess(chunk_);
  return false;
}

// The flag is set before the pointer is released because the processor was handed the same shared
// chunk and may still hold it.
void ScopeAssembler::abandonSegment() {
  if (chunk_ && !chunk_->data.empty()) {
    chunk_->data.back().flags |= kScopeSegmentInvalid;
  }
  chunk_.reset();
}

bool ScopeAssembler::startSegment(const CoreScopeWave& block) {
  // A segment still open here never got its marker block. Dropping it before the checks also means
  // that a refused first block leaves no chunk behind.
  abandonSegment();
  if (!sa::supportedFormat(block.sampleformat)) {
    LogRecord(Severity::error) << "Unknown scope sample format " << static_cast<int>(block.sampleformat);
    return false;
  }
  // An overflowing product comes back as UINT64_MAX and is refused by the same comparison.
  if (block.enabledchannels > 4 || sa::recordValues(block) > kMaxScopeRecordValues) {
    LogRecord(Severity::error) << "Scope segment larger than a scope record can be (" << block.enabledchannels
                               << " channels of " << block.totalsamples << " samples in " << block.totalsegments
                               << " segments), segment ignored.";
    return false;
  }
  chunk_ = processor_->makeAssemblingChunk(block);
  // Taken only from accepted blocks, and with the block's own format and segment count. The
  // segment's copies of both are changed below and would no longer compare equal to the next
  // block.
  referenceHeader_.emplace(block, HeaderOnly{});
  CoreScopeWave& segment = chunk_->data.back();
  // `copyBlock` adds the samples of every block, the first included, so the count has to start at
  // zero.
  segment.samplecount = 0;
  // Channels are stored one after the other whatever the layout of the blocks, so only the sample
  // type stays: 6 becomes 2.
  segment.sampleformat &= 0x3;
  // Frames without segment information say 0 segments: the shot is one segment.
  segment.totalsegments = std::max<uint32_t>(segment.totalsegments, 1);
  // The rooms of the channels grow as blocks arrive (`widenRooms`): nothing is held for what no block brought.
  segment.int16Samples.clear();
  segment.int32Samples.clear();
  segment.floatSamples.clear();
  stride_ = 0;
  // Lets block 0 pass the test for previous + 1.
  lastBlockNumber_ = -1;
  assembledSamples_ = 0;
  return true;
}

// Makes each channel's room hold at least `needed` samples. Rooms lie back to back in one vector,
// so a wider stride shifts the start of every channel after the first.
void ScopeAssembler::widenRooms(CoreScopeWave& segment, uint64_t needed) {
  if (needed <= stride_) {
    return;
  }
  const uint64_t stride = widenedStride(stride_, needed, segment.totalsamples);
  const uint64_t channels = segment.enabledchannels;
  switch (segment.sampleformat) {
    case 0:
      widenChannelRooms(segment.int16Samples, channels, stride_, stride);
      break;
    case 1:
      widenChannelRooms(segment.int32Samples, channels, stride_, stride);
      break;
    default:
      widenChannelRooms(segment.floatSamples, channels, stride_, stride);
      break;
  }
  // Updated last, since the widening needs the old stride to find the samples already stored.
  stride_ = stride;
}

// Validates the block fully before it changes samples or counts; a refused block only marks the
// segment invalid. The caller advances `assembledSamples_` afterwards, as it is the write position
// during the copy.
bool ScopeAssembler::copyBlock(const CoreScopeWave& block, CoreScopeWave& segment) {
  // With 900 of 1000 samples assembled, a block of 200 would reach 1100 and is refused before any
  // room grows.
  if (assembledSamples_ + block.samplecount > segment.totalsamples) {
    LogRecord(Severity::error)
        << "Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope shot.";
    segment.flags |= kScopeSegmentInvalid;
    return false;
  }
  if (!sa::supportedFormat(block.sampleformat) || (block.sampleformat & 0x3) != segment.sampleformat) {
    for (uint32_t k = 0; k < block.enabledchannels; ++k) {
      LogRecord(Severity::error) << "Not supported scope sample format, scope block ignored.";
    }
    segment.flags |= kScopeSegmentInvalid;
    return false;
  }
  // `copyChannels` reads without bounds checks and relies on this test. The product is formed in
  // 64 bits: 4 channels of 2^30 samples would wrap to 0 in 32.
  if (uint64_t{block.samplecount} * block.enabledchannels > block.storedSampleCount()) {
    // The header claims more samples than the event carries.
    LogRecord(Severity::error) << "Scope block holds fewer samples than its header claims, segment ignored.";
    segment.flags |= kScopeSegmentInvalid;
    return false;
  }
  // Flags accumulate over the blocks, while the timestamp ends up as that of the last block
  // copied.
  segment.flags |= block.flags;
  segment.timestamp = block.timestamp;
  segment.samplecount += block.samplecount;
  // Must precede the copy, which writes at offsets computed from the new `stride_`.
  widenRooms(segment, assembledSamples_ + block.samplecount);
  switch (segment.sampleformat) {
    case 0:
      sa::copyChannels<int16_t>(block, segment, assembledSamples_, stride_);
      break;
    case 1:
      sa::copyChannels<int32_t>(block, segment, assembledSamples_, stride_);
      break;
    default:
      sa::copyChannels<float>(block, segment, assembledSamples_, stride_);
      break;
  }
  return true;
}

std::shared_ptr<ScopeProcessor> makeScopeProcessor(const ScopeProcessorContext& context) {
  switch (context.settings.mode) {
    case 0:
      return std::make_shared<PassThroughScopeProcessor>(context);
    case 1:
      return std::make_shared<TimeDomainScopeProcessor>(context);
    case 3:
      return std::make_shared<RealFftScopeProcessor>(context);
    default:
      throwWithLocation(Exception("Unsupported scope module mode."));
  }
}

// ---- events ----

GeneralEventProcessor::GeneralEventProcessor(const ScopeProcessorContext& context,
                                             ApproximateTimestamps& approximateTimestamps,
                                             VXAPIVersion_enum apiLevel)
    : context_(context), approximateTimestamps_(approximateTimestamps), apiLevel_(apiLevel) {}

// Created on first use and then kept, because a segment spans several events. An unsupported mode
// therefore throws at the first scope event, not in the constructor.
ScopeAssembler& GeneralEventProcessor::assembler() {
  if (!assembler_) {
    assembler_.emplace(makeScopeProcessor(context_));
  }
  return *assembler_;
}

bool GeneralEventProcessor::process(const VXEvent& event, double timebase) {
  return assembler().appendScopeBlock(getScopeBlock(event, timebase, getPathLower(event)));
}

namespace scope_assembly {

template <typename Record>
const Record& recordOf(const VXEvent& event) {
  // Checked before the cast, so that no field of the record is read past the payload. The returned
  // reference points into the event and is valid only as long as the event is.
  if (payloadCapacity(event) < sizeof(Record)) {
    throwWithLocation(Exception("Scope event shorter than its record."));
  }
  return *reinterpret_cast<const Record*>(event.payload);
}

}  // namespace scope_assembly

// Converts an event to a block. Only the old format takes no timebase and, at API level 1, gets
// its three timestamps from the device's last known time.
CoreScopeWave GeneralEventProcessor::getScopeBlock(const VXEvent& event, double timebase,
                                                   const std::string& path) {
  const size_t capacity = payloadCapacity(event);
  switch (event.valueType) {
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
      return CoreScopeWave(sa::recordOf<VXScopeWaveEx>(event), timebase, false, capacity);
    case VX_VALUE_TYPE_SCOPE_WAVE:
      return CoreScopeWave(sa::recordOf<VXScopeWave>(event), timebase, false, capacity);
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD:
      break;
    default:
      throwWithLocation(Exception("Unexpected event type."));
  }
  CoreScopeWave block(sa::recordOf<ScopeWave>(event), false, capacity);
  if (apiLevel_ > VX_API_LEVEL1) {
    return block;
  }
  const std::string device = extractDeviceFromPath(path);
  const auto found = approximateTimestamps_.find(device);
  // Without a known device time the block is still delivered, with the timestamps it came with.
  if (found == approximateTimestamps_.end()) {
    LogRecord(Severity::warning) << "Unknown approximate TS for device " << device;
    return block;
  }
  block.timestamp = found->second;
  block.firstsampletimestamp = found->second;
  block.triggertimestamp = found->second;
  // Keeps blocks apart until the next time value arrives: from a stored 1000, the first gets 1000
  // and the second 1001.
  ++found->second;
  return block;
}

}  // namespace oxmira
