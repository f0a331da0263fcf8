/*
 * Builds scope waves from three record layouts and gives access to their samples by channel. A
 * constructor first fills the header fields; `takeSamples` then uses them to find the sample type
 * and count, cut to what the payload can hold. Samples are either copied into the vector of their
 * type or, without `copy`, referred to by a pointer into the payload, which must then outlive the
 * wave. Copying or moving a wave turns referred samples into owned ones. The header may still
 * claim more samples than were stored, so the per-channel functions clamp their ranges to the
 * stored count.
 */
#include "nodes/common/core_scope_wave.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "utils/numbers.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// The samples begin directly behind the record's head, so these sizes are also the offsets of the
// first sample.
constexpr size_t kLegacyHeadSize = sizeof(ScopeWave);
constexpr size_t kWaveHeadSize = sizeof(VXScopeWave);
constexpr size_t kWaveExHeadSize = sizeof(VXScopeWaveEx);

// Formats 0 to 2 and 4 to 6 hold the same three types; they differ only in how channels are laid
// out, which does not matter for storing the samples.
enum class SampleKind { int16, int32, float32, invalid };

SampleKind sampleKind(uint8_t sampleformat) {
  switch (sampleformat) {
    case 0:
    case 4:
      return SampleKind::int16;
    case 1:
    case 5:
      return SampleKind::int32;
    case 2:
    case 6:
      return SampleKind::float32;
    default:
      return SampleKind::invalid;
  }
}

// Failures while writing the log are swallowed, so a message about a bad record cannot itself stop
// that record from being processed.
void log(Severity severity, const std::string& text) {
  try {
    LogRecord(severity) << text;
  } catch (...) {
  }
}

// Samples of a record whose head of `headSize` bytes lies in a payload of `payloadBytes`.
size_t maxSamples(size_t payloadBytes, size_t headSize, size_t sampleSize) {
  // The comparison prevents an unsigned wrap when the payload is shorter than the head. The
  // division drops an incomplete last sample: 37 bytes behind the head hold 18 samples of 2 bytes.
  return payloadBytes > headSize ? (payloadBytes - headSize) / sampleSize : 0;
}

template <typename T>
void assignSamples(ScopeSamples<T>& target, const T* source, size_t count) {
  target.assign(source, source + count);
}

}  // namespace

// --- construction ---

CoreScopeWave::CoreScopeWave() = default;

CoreScopeWave::CoreScopeWave(double base) {
  timeBase = base;
}

// This layout describes a single channel, which is stored as channel 0. The sample format is not
// set from the record, so the header's default applies. As in the other record constructors, the
// samples are read from the memory behind `record`, so it must refer to the payload itself and not
// to a copy of the struct.
CoreScopeWave::CoreScopeWave(const ScopeWave& record, bool copy, size_t maxPayloadBytes) {
  dt = record.dt;
  enabledchannels = 1;
  channelenable[0] = 1;
  channelinput[0] = static_cast<uint8_t>(record.scopechannel & 0xFF);
  triggerinput = static_cast<uint8_t>(record.triggerchannel & 0xFF);
  channelbwlimit[0] = static_cast<uint8_t>(record.bwlimit & 0xFF);
  channeloffset[0] = 0.0;
  blockmarker = 1;
  // A `bwlimit` of 0xFFFF is kept in two places: the low byte 0xFF in `channelbwlimit[0]` and the
  // value 1 in `flags`.
  flags = record.bwlimit == 0xFFFF ? 1 : 0;
  // With a time base of 0, `dTicks` returns 0 and `firstSampleIndex` returns 0 for any time.
  timeBase = 0.0;
  samplecount = record.samplecount;
  // Both counts are equal, so `getChannelSize` gives the same length whichever one it picks.
  totalsamples = record.samplecount;
  takeSamples(reinterpret_cast<const uint8_t*>(&record), kLegacyHeadSize, maxPayloadBytes, copy, true);
}

// Shared by the two newer layouts. It must run before `takeSamples`, which depends on the sample
// format, the sample count and the number of enabled channels set here.
template <typename Record>
void CoreScopeWave::takeRecordHead(const Record& record, double base) {
  timestamp = record.timestamp;
  triggertimestamp = record.triggertimestamp;
  dt = record.dt;
  std::memcpy(channelenable, record.channelenable, 4);
  std::memcpy(channelinput, record.channelinput, 4);
  triggerenable = record.triggerenable;
  triggerinput = record.triggerinput;
  std::memcpy(channelbwlimit, record.channelbwlimit, 4);
  std::memcpy(channelmath, record.channelmath, 4);
  std::copy(std::begin(record.channelscaling), std::end(record.channelscaling), channelscaling);
  // Offsets start at 0 here; the constructor for the extended layout overwrites them afterwards,
  // so it must call this function first.
  std::fill(std::begin(channeloffset), std::end(channeloffset), 0.0);
  sequencenumber = record.sequencenumber;
  segmentnumber = record.segmentnumber;
  blocknumber = record.blocknumber;
  totalsamples = record.totalsamples;
  datatransfermode = record.datatransfermode;
  blockmarker = record.blockmarker;
  flags = record.flags;
  sampleformat = record.sampleformat;
  samplecount = record.samplecount;
  timeBase = base;
  // `dTicks` reads `dt` and `timeBase`, so both must already be set. The record's timestamp is
  // taken as the end of the block: 10000 with 100 samples of 4 ticks puts the first sample at
  // 9600.
  firstsampletimestamp = timestamp - static_cast<uint64_t>(samplecount) * dTicks();
  enabledchannels = static_cast<uint32_t>(
      std::count_if(std::begin(channelenable), std::end(channelenable), [](uint8_t b) { return b != 0; }));
  // Samples without any enabled channel are counted as one channel; otherwise the product in
  // `takeSamples` would be 0 and they would be dropped.
  if (enabledchannels == 0 && samplecount != 0) {
    enabledchannels = 1;
  }
}

CoreScopeWave::CoreScopeWave(const VXScopeWave& record, double base, bool copy, size_t maxPayloadBytes) {
  takeRecordHead(record, base);
  takeSamples(reinterpret_cast<const uint8_t*>(&record), kWaveHeadSize, maxPayloadBytes, copy, false);
}

CoreScopeWave::CoreScopeWave(const VXScopeWaveEx& record, double base, bool copy, size_t maxPayloadBytes) {
  takeRecordHead(record, base);
  // Replaces the zeros that `takeRecordHead` wrote.
  std::copy(std::begin(record.channeloffset), std::end(record.channeloffset), channeloffset);
  totalsegments = record.totalsegments;
  takeSamples(reinterpret_cast<const uint8_t*>(&record), kWaveExHeadSize, maxPayloadBytes, copy, false);
}

void CoreScopeWave::takeSamples(const uint8_t* recordStart, size_t headSize, size_t maxPayloadBytes,
                                bool copy, bool legacy) {
  // For an unknown format this is 2 and not 0, so the division for the limit is always defined;
  // the switch below then stores nothing.
  const size_t sampleSize = detail::sampleSizeOfFormat(sampleformat);
  const size_t limit = maxSamples(maxPayloadBytes, headSize, sampleSize);
  uint64_t count = 0;
  if (legacy) {
    count = samplecount;
    if (count > limit) {
      log(Severity::error,
          fmt::format("Bad sample count {} in scope event (v1), truncating to the max event size.", count));
      count = limit;
    }
  } else {
    // The widening makes the product 64 bits wide. Two channels of 1000 samples need 2000; if only
    // 3000 bytes of 16-bit samples follow the head, the count is cut to 1500, while `samplecount`
    // in the header stays 1000.
    count = static_cast<uint64_t>(enabledchannels) * samplecount;
    if (count > limit) {
      log(Severity::warning,
          fmt::format("Bad sample count {} in scope event, truncating to the max event size.", count));
      count = limit;
    }
  }
  const uint8_t* data = recordStart + headSize;
  const auto n = static_cast<size_t>(count);
  switch (sampleKind(sampleformat)) {
    case SampleKind::int16:
      if (copy) {
        assignSamples(int16Samples, reinterpret_cast<const int16_t*>(data), n);
      } else {
        // Only the address is kept. One count serves all three pointers, because a record has one
        // sample type and so sets just one of them.
        externalInt16 = reinterpret_cast<const int16_t*>(data);
        externalSampleCount = n;
      }
      break;
    case SampleKind::int32:
      if (copy) {
        assignSamples(int32Samples, reinterpret_cast<const int32_t*>(data), n);
      } else {
        externalInt32 = reinterpret_cast<const int32_t*>(data);
        externalSampleCount = n;
      }
      break;
    case SampleKind::float32:
      if (copy) {
        assignSamples(floatSamples, reinterpret_cast<const float*>(data), n);
      } else {
        externalFloat = reinterpret_cast<const float*>(data);
        externalSampleCount = n;
      }
      break;
    // The header fields remain usable, and the wave reports itself as empty.
    case SampleKind::invalid:
      log(Severity::error, fmt::format("Unknown sampleFormat {}, data was not processed.",
                                       static_cast<unsigned>(sampleformat)));
      break;
  }
}

// Takes over the header fields and leaves all samples behind, owned or referred to.
CoreScopeWave::CoreScopeWave(const CoreScopeWave& other, HeaderOnly) : ScopeWaveHeader(other) {}

// --- copies: always owning ---

CoreScopeWave::CoreScopeWave(const CoreScopeWave& other)
    : ScopeWaveHeader(other),
      int16Samples(other.int16Samples),
      int32Samples(other.int32Samples),
      floatSamples(other.floatSamples) {
  // Referred samples are copied into the vector of their type. The pointers themselves are not
  // taken over, so the copy does not depend on the payload's lifetime.
  if (other.externalInt16 != nullptr) {
    assignSamples(int16Samples, other.externalInt16, other.externalSampleCount);
  }
  if (other.externalInt32 != nullptr) {
    assignSamples(int32Samples, other.externalInt32, other.externalSampleCount);
  }
  if (other.externalFloat != nullptr) {
    assignSamples(floatSamples, other.externalFloat, other.externalSampleCount);
  }
}

CoreScopeWave::CoreScopeWave(CoreScopeWave&& other) noexcept
    : ScopeWaveHeader(other),
      int16Samples(std::move(other.int16Samples)),
      int32Samples(std::move(other.int32Samples)),
      floatSamples(std::move(other.floatSamples)),
      externalInt16(other.externalInt16),
      externalInt32(other.externalInt32),
      externalFloat(other.externalFloat),
      externalSampleCount(other.externalSampleCount) {
  // A moved-from vector has unspecified contents, so clearing makes sure that `other` is empty.
  // Its header is only copied and stays as it was.
  other.int16Samples.clear();
  other.int32Samples.clear();
  other.floatSamples.clear();
  other.clearExternal();
  // Must follow the transfer of the pointers: it copies what they refer to and then resets them,
  // so the new wave owns its samples. Such a move costs as much as a copy.
  ownExternalSamples();
}

CoreScopeWave& CoreScopeWave::operator=(const CoreScopeWave& other) {
  if (this != &other) {
    // The copy is made before anything here changes, so a failed allocation leaves this wave as it
    // was.
    CoreScopeWave copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CoreScopeWave& CoreScopeWave::operator=(CoreScopeWave&& other) noexcept {
  // Without this check, a wave moved onto itself would lose its samples in the `clear` calls
  // below.
  if (this != &other) {
    static_cast<ScopeWaveHeader&>(*this) = other;
    int16Samples = std::move(other.int16Samples);
    int32Samples = std::move(other.int32Samples);
    floatSamples = std::move(other.floatSamples);
    other.int16Samples.clear();
    other.int32Samples.clear();
    other.floatSamples.clear();
    externalInt16 = other.externalInt16;
    externalInt32 = other.externalInt32;
    externalFloat = other.externalFloat;
    externalSampleCount = other.externalSampleCount;
    other.clearExternal();
    ownExternalSamples();
  }
  return *this;
}

// A move cannot fail short of memory exhaustion; copying referenced samples may, and then the process ends,
// which is the standard outcome of allocation failure in a noexcept move.
void CoreScopeWave::ownExternalSamples() {
  if (externalInt16 != nullptr) {
    assignSamples(int16Samples, externalInt16, externalSampleCount);
  }
  if (externalInt32 != nullptr) {
    assignSamples(int32Samples, externalInt32, externalSampleCount);
  }
  if (externalFloat != nullptr) {
    assignSamples(floatSamples, externalFloat, externalSampleCount);
  }
  clearExternal();
}

// Only forgets the reference; the memory belongs to the payload and is not freed here.
void CoreScopeWave::clearExternal() {
  externalInt16 = nullptr;
  externalInt32 = nullptr;
  externalFloat = nullptr;
  externalSampleCount = 0;
}

// Prepares a wave with the header of `other` and no samples. Passing the wave itself is allowed
// and keeps its header. The vectors keep their capacity, which `sizeInBytes` still counts.
void CoreScopeWave::reset(const CoreScopeWave& other) {
  if (this != &other) {
    static_cast<ScopeWaveHeader&>(*this) = other;
  }
  int16Samples.clear();
  int32Samples.clear();
  floatSamples.clear();
  clearExternal();
}

// --- queries ---

bool CoreScopeWave::isEmpty() const {
  // Looks at owned samples only, in the vector that the current format selects. A wave that merely
  // refers to samples is empty by this test; `storedSampleCount` covers both kinds.
  switch (sampleKind(sampleformat)) {
    case SampleKind::int16:
      return int16Samples.empty();
    case SampleKind::int32:
      return int32Samples.empty();
    case SampleKind::float32:
      return floatSamples.empty();
    case SampleKind::invalid:
      break;
  }
  return true;
}

size_t CoreScopeWave::waveSize() const {
  switch (sampleKind(sampleformat)) {
    case SampleKind::int16:
      return int16Samples.size();
    case SampleKind::int32:
      return int32Samples.size();
    case SampleKind::float32:
      return floatSamples.size();
    case SampleKind::invalid:
      break;
  }
  return 0;
}

size_t CoreScopeWave::storedSampleCount() const {
  // Any pointer that is set takes precedence over the vectors, the same order as in
  // `getStoredSamples`.
  if (externalInt16 != nullptr || externalInt32 != nullptr || externalFloat != nullptr) {
    return externalSampleCount;
  }
  return waveSize();
}

bool CoreScopeWave::isFft(size_t channel) const {
  return channel < 4 && (channelmath[channel] & 0x2) != 0;
}

bool CoreScopeWave::isRealFft(size_t channel) const {
  // Bit 0x2 marks an FFT and bit 0x4 a complex one: a value of 0x3 is a real FFT, 0x7 is a complex
  // one, and 0x4 alone is neither.
  return channel < 4 && (channelmath[channel] & 0x6) == 0x2;
}

bool CoreScopeWave::isComplexFft(size_t channel) const {
  return channel < 4 && (channelmath[channel] & 0x6) == 0x6;
}

// Sample spacing in ticks: a `dt` of 4e-6 with a time base of 1e-6 gives a quotient of 4. Without
// a time base the result is 0, which callers must not divide by.
uint64_t CoreScopeWave::dTicks() const {
  if (almostEqual(timeBase, 0.0)) {
    return 0;
  }
  return castDoubleTimestamp(dt / timeBase);
}

size_t CoreScopeWave::firstSampleIndex(uint64_t ts) const {
  const uint64_t ticks = dTicks();
  // These cases avoid a division by zero and, for a time before the first sample, an unsigned
  // wrap.
  if (almostEqual(timeBase, 0.0) || ticks == 0 || ts < firstsampletimestamp) {
    return 0;
  }
  // Gives the last sample at or before `ts`: with the first sample at 9600 and 4 ticks each, 9610
  // gives 10 / 4 = 2. A time past the end gives `samplecount`, one beyond the last valid index.
  return static_cast<size_t>(std::min<uint64_t>((ts - firstsampletimestamp) / ticks, samplecount));
}

std::pair<size_t, size_t> CoreScopeWave::numSamplesPerSegment() const {
  // Zero segments count as one, which avoids dividing by zero. The second number returned is the
  // remainder: 1000 samples in 3 segments give 333 and 1.
  const uint64_t segments = totalsegments == 0 ? 1 : totalsegments;
  return {static_cast<size_t>(totalsamples / segments), static_cast<size_t>(totalsamples % segments)};
}

// Counts the enabled channels before this one, so the result is in units of channels and not of
// samples. With channels 0, 2 and 3 enabled, channel 3 gives 2.
size_t CoreScopeWave::getChannelStartIndex(size_t channel) const {
  const size_t end = std::min<size_t>(channel, 4);
  return static_cast<size_t>(
      std::count_if(channelenable, channelenable + end, [](uint8_t b) { return b != 0; }));
}

size_t CoreScopeWave::sizeInBytes() const {
  // Uses capacity and not size, so memory held by emptied vectors is included; samples that are
  // only referred to are not.
  return sizeof(CoreScopeWave) + int16Samples.capacity() * sizeof(int16_t) +
         int32Samples.capacity() * sizeof(int32_t) + floatSamples.capacity() * sizeof(float);
}

// --- per-channel functions ---

namespace detail {

// The length of one channel as the header states it, which may exceed what is stored; users have
// to clamp it.
size_t getChannelSize(const CoreScopeWave& wave) {
  return static_cast<size_t>(wave.isComplete() ? wave.totalsamples : wave.samplecount);
}

size_t sampleSizeOfFormat(uint8_t sampleformat) {
  switch (sampleformat) {
    case 0:
    case 4:
      return 2;
    case 1:
    case 2:
    case 5:
    case 6:
      return 4;
    default:
      log(Severity::error,
          fmt::format("Unknown sample format {}, assuming Int16 = 0.", static_cast<unsigned>(sampleformat)));
      return 2;
  }
}

}  // namespace detail

namespace {

// [start, start + length) cut to [0, size).
std::pair<size_t, size_t> clampRange(size_t start, size_t length, size_t size) {
  // Returning early keeps `size - start` from wrapping. Start 900 and length 200 in 1000 samples
  // give 900 and 100.
  if (start >= size) {
    return {size, 0};
  }
  return {start, std::min(length, size - start)};
}

// Applies to samples stored channel after channel; interleaved waves need the strided view.
// Whether the channel is enabled is not checked: a disabled one yields the range of the next
// enabled channel, so callers must test `channelenable` first. With channels 0, 2 and 3 enabled,
// 1000 samples each and 2500 stored, channel 3 starts at 2000 and has 500.
std::pair<size_t, size_t> channelRange(const CoreScopeWave& wave, size_t channel, size_t stored) {
  const size_t channelSize = detail::getChannelSize(wave);
  const size_t startIndex = wave.getChannelStartIndex(channel);
  // A start index beyond what any stored vector can hold is an empty channel, also when the product
  // overflows.
  if (channelSize != 0 && startIndex > stored / channelSize) {
    return {stored, 0};
  }
  return clampRange(startIndex * channelSize, channelSize, stored);
}

}  // namespace

// A writable view of owned float samples. `floatSamples` must already have its final size, since a
// later reallocation leaves the span dangling.
std::span<float> getTargetSpan(CoreScopeWave& wave, size_t channel) {
  const auto [start, length] = channelRange(wave, channel, wave.floatSamples.size());
  return std::span<float>(wave.floatSamples.data() + start, length);
}

// `T` has to match the wave's sample format; another type reads a different vector or pointer,
// which normally holds nothing.
template <typename T>
std::span<const T> getStoredSamples(const CoreScopeWave& wave) {
  const T* external = nullptr;
  if constexpr (std::is_same_v<T, int16_t>) {
    external = wave.externalInt16;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    external = wave.externalInt32;
  } else {
    external = wave.externalFloat;
  }
  if (external != nullptr) {
    return {external, wave.externalSampleCount};
  }
  const auto& owned = detail::getData<T>(wave);
  return {owned.data(), owned.size()};
}

// The template body is only in this source file, so these instantiations are what other sources
// can link against.
template std::span<const int16_t> getStoredSamples<int16_t>(const CoreScopeWave&);
template std::span<const int32_t> getStoredSamples<int32_t>(const CoreScopeWave&);
template std::span<const float> getStoredSamples<float>(const CoreScopeWave&);

template <typename T>
std::span<const T> getChannelSamples(const CoreScopeWave& wave, size_t channel) {
  const std::span<const T> stored = getStoredSamples<T>(wave);
  const auto [start, length] = channelRange(wave, channel, stored.size());
  // The range is already clamped, so `subspan` stays within bounds; an empty channel starts at the
  // end with length 0, which is allowed.
  return stored.subspan(start, length);
}

template std::span<const int16_t> getChannelSamples<int16_t>(const CoreScopeWave&, size_t);
template std::span<const int32_t> getChannelSamples<int32_t>(const CoreScopeWave&, size_t);
template std::span<const float> getChannelSamples<float>(const CoreScopeWave&, size_t);

// --- events and container hooks ---

CoreScopeWave scopeWaveFromEvent(const VXEvent& event, double base, size_t payloadBytes) {
  // A caller may state a smaller payload but not a larger one than the event can hold; this bound
  // later limits the sample count.
  payloadBytes = std::min(payloadBytes, payloadCapacity(event));
  switch (event.valueType) {
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
      // Each case asks for a copy, so the returned wave does not depend on the event's memory.
      return CoreScopeWave(*reinterpret_cast<const VXScopeWaveEx*>(event.payload), base, true, payloadBytes);
    case VX_VALUE_TYPE_SCOPE_WAVE:
      return CoreScopeWave(*reinterpret_cast<const VXScopeWave*>(event.payload), base, true, payloadBytes);
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD:
      // The oldest layout takes no time base, so `base` has no effect here.
      return CoreScopeWave(*reinterpret_cast<const ScopeWave*>(event.payload), true, payloadBytes);
    default:
      throwWithLocation(Exception("Attempt to append non-scope event to scope data"));
  }
}

double selectSignal(const CoreScopeWave&, size_t) {
  return std::numeric_limits<double>::quiet_NaN();
}

// Touches only the newest wave of the chunk. The first sample then has the same time as the wave
// itself, so `firstSampleIndex` counts from `ts` instead of from the start computed out of the
// record.
void updateElementTimestamp(VxDataChunk<CoreScopeWave>& chunk, TickType ts) {
  if (chunk.data.empty()) {
    return;
  }
  auto& wave = chunk.data.back();
  wave.timestamp = ts;
  wave.firstsampletimestamp = ts;
  wave.triggertimestamp = ts;
}

size_t sizeInBytes(const VxDataChunk<CoreScopeWave>& chunk) {
  size_t total = 0;
  for (const auto& wave : chunk.data) {
    // Adds up the waves alone; other memory of the chunk is not included.
    total += wave.sizeInBytes();
  }
  return total;
}

}  // namespace oxmira
