#pragma once
// The scope wave: one scope record (acquisition header plus the samples of up to four channels) and the three
// event records it is decoded from.
//
// Samples of the enabled channels are stored channel after channel; a channel holds `totalsamples` samples
// when the wave is complete (flags bit 3), else `samplecount`. A wave either owns its samples (one of the
// three aligned vectors, by sample format) or, when built without copying, points into the event record it
// was read from. Copies and moves of a wave always own their samples: a wave that points into a record never
// hands that pointer on, so no wave outlives the memory it reads.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/common/vx_event.h"
#include "nodes/common/container/fwd.h"
#include "nodes/common/fwd.h"

// Legacy single-channel scope record (value type 4): a 24-byte head followed by `samplecount` 16-bit samples.
struct ScopeWave {
  double dt;                // @0 seconds between samples
  uint32_t scopechannel;    // @8 input of the channel (low byte used)
  uint32_t triggerchannel;  // @12 trigger input (low byte used)
  uint32_t bwlimit;         // @16 bandwidth limit (low byte used); 0xFFFF marks a complete wave
  uint32_t samplecount;     // @20
};
static_assert(sizeof(ScopeWave) == 24);

// Scope record (value type 35): an 88-byte head followed by the samples of the enabled channels.
struct VXScopeWave {
  uint64_t timestamp;         // @0 ticks
  uint64_t triggertimestamp;  // @8 ticks
  double dt;                  // @16 seconds between samples
  uint8_t channelenable[4];   // @24 non-zero: channel present in the data
  uint8_t channelinput[4];    // @28
  uint8_t triggerenable;      // @32
  uint8_t triggerinput;       // @33
  uint8_t reserved[2];        // @34
  uint8_t channelbwlimit[4];  // @36
  uint8_t channelmath[4];     // @40 bit 1 FFT, bits 1 and 2 complex FFT
  float channelscaling[4];    // @44 full-scale factor of the raw samples
  uint32_t sequencenumber;    // @60
  uint32_t segmentnumber;     // @64
  uint32_t blocknumber;       // @68
  uint64_t totalsamples;      // @72 samples per channel of the whole shot
  uint8_t datatransfermode;   // @80
  uint8_t blockmarker;        // @81
  uint8_t flags;              // @82 bit 3: complete channels
  uint8_t sampleformat;       // @83 bits 0-1: 0 int16, 1 int32, 2 float; bit 2: interleaved
  uint32_t samplecount;       // @84 samples per channel in this record
};
static_assert(sizeof(VXScopeWave) == 88);

// Extended scope record (value type 36): the VXScopeWave head, per-channel offsets and the segment count,
// then reserved space; the samples follow the 376-byte head.
struct VXScopeWaveEx {
  uint64_t timestamp;         // @0
  uint64_t triggertimestamp;  // @8
  double dt;                  // @16
  uint8_t channelenable[4];   // @24
  uint8_t channelinput[4];    // @28
  uint8_t triggerenable;      // @32
  uint8_t triggerinput;       // @33
  uint8_t reserved[2];        // @34
  uint8_t channelbwlimit[4];  // @36
  uint8_t channelmath[4];     // @40
  float channelscaling[4];    // @44
  uint32_t sequencenumber;    // @60
  uint32_t segmentnumber;     // @64
  uint32_t blocknumber;       // @68
  uint64_t totalsamples;      // @72
  uint8_t datatransfermode;   // @80
  uint8_t blockmarker;        // @81
  uint8_t flags;              // @82
  uint8_t sampleformat;       // @83
  uint32_t samplecount;       // @84
  double channeloffset[4];    // @88
  uint32_t totalsegments;     // @120 segments of the shot
  uint8_t reserved2[252];     // @124
};
static_assert(sizeof(VXScopeWaveEx) == 376);

namespace oxmira {

// Allocator of the owned sample vectors: 16-byte aligned storage for vectorised processing.
template <typename T>
struct ScopeSampleAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{16};

  ScopeSampleAllocator() = default;
  template <typename U>
  ScopeSampleAllocator(const ScopeSampleAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlignment); }

  template <typename U>
  bool operator==(const ScopeSampleAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using ScopeSamples = std::vector<T, ScopeSampleAllocator<T>>;

// Tag of the constructor that copies a wave without its samples.
struct HeaderOnly {};

// The header fields of a scope wave (everything but the samples), in record order. The defaults are those of
// a default wave.
struct ScopeWaveHeader {
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  static constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

  uint64_t timestamp = 0;
  uint64_t firstsampletimestamp = 0;
  uint64_t triggertimestamp = 0;
  double dt = kNaN;
  uint32_t enabledchannels = 0;
  uint8_t channelenable[4] = {};
  uint8_t channelinput[4] = {};
  uint8_t triggerenable = 0;
  uint8_t triggerinput = 0;
  uint8_t channelbwlimit[4] = {};
  uint8_t channelmath[4] = {};
  float channelscaling[4] = {kNaNf, kNaNf, kNaNf, kNaNf};
  double channeloffset[4] = {kNaN, kNaN, kNaN, kNaN};
  uint32_t sequencenumber = 0;
  uint32_t segmentnumber = 0;
  uint32_t totalsegments = 1;
  uint32_t blocknumber = 0;
  uint64_t totalsamples = 0;
  uint8_t datatransfermode = 0;
  uint8_t blockmarker = 0;
  uint8_t flags = 0;
  uint8_t sampleformat = 0;
  uint32_t samplecount = 0;
  double centerfrequency = kNaN;
  // Seconds per timestamp tick, from the node.
  double timeBase = 0.0;
};

class CoreScopeWave : public ScopeWaveHeader {
 public:
  // Default wave: numbers 0 except dt, channelscaling, channeloffset and centerfrequency NaN and
  // totalsegments 1; no samples.
  CoreScopeWave();
  explicit CoreScopeWave(double timeBase);
  // Legacy record; its time base is 0. With `copy` false the wave points into the record's samples.
  // `maxPayloadBytes` is the size of the payload the record lies in (head included): the samples read never
  // reach past it.
  CoreScopeWave(const ScopeWave& record, bool copy, size_t maxPayloadBytes = kNominalPayloadSize);
  CoreScopeWave(const VXScopeWave& record, double timeBase, bool copy,
                size_t maxPayloadBytes = kNominalPayloadSize);
  CoreScopeWave(const VXScopeWaveEx& record, double timeBase, bool copy,
                size_t maxPayloadBytes = kNominalPayloadSize);
  // Every field but the samples.
  CoreScopeWave(const CoreScopeWave& other, HeaderOnly);

  // Copies and moves own their samples: samples the source only points at are copied into the owned vector.
  CoreScopeWave(const CoreScopeWave& other);
  CoreScopeWave(CoreScopeWave&& other) noexcept;
  CoreScopeWave& operator=(const CoreScopeWave& other);
  CoreScopeWave& operator=(CoreScopeWave&& other) noexcept;
  ~CoreScopeWave() = default;

  // Takes over every field of `other` but the samples; empties the own sample vectors (keeping their
  // capacity) and clears the external pointers.
  void reset(const CoreScopeWave& other);

  // True for an invalid sample format, else whether the owned vector of the format is empty.
  bool isEmpty() const;
  // Samples in the owned vector of the format (0 for an invalid format).
  size_t waveSize() const;
  bool isInterleaved() const { return (sampleformat & 0x4) != 0; }
  bool isNonInterleaved() const { return !isInterleaved(); }
  bool isComplete() const { return (flags & 0x8) != 0; }
  bool isFft(size_t channel) const;
  bool isRealFft(size_t channel) const;
  bool isComplexFft(size_t channel) const;
  // Sample interval in ticks; 0 without a time base.
  uint64_t dTicks() const;
  // Index of the first sample at or after `ts`, at most samplecount.
  size_t firstSampleIndex(uint64_t ts) const;
  // totalsamples per segment and the remainder; a wave that claims 0 segments counts as one segment.
  std::pair<size_t, size_t> numSamplesPerSegment() const;
  // Number of enabled channels among channels 0 to channel - 1.
  size_t getChannelStartIndex(size_t channel) const;
  // Fixed size plus the capacity of the owned sample vectors, in bytes.
  size_t sizeInBytes() const;
  // Samples available to readers: the owned vector of the format, or the referenced record samples.
  size_t storedSampleCount() const;

  ScopeSamples<int16_t> int16Samples;
  ScopeSamples<int32_t> int32Samples;
  ScopeSamples<float> floatSamples;
  // Samples of the record the wave was built from without copying; null otherwise.
  const int16_t* externalInt16 = nullptr;
  const int32_t* externalInt32 = nullptr;
  const float* externalFloat = nullptr;
  // Number of samples behind the external pointer.
  size_t externalSampleCount = 0;

 private:
  template <typename Record>
  void takeRecordHead(const Record& record, double base);
  void takeSamples(const uint8_t* data, size_t headSize, size_t maxPayloadBytes, bool copy, bool legacy);
  // Moves samples that are only referenced into the owned vector of the format.
  void ownExternalSamples();
  void clearExternal();
};

namespace detail {

// Samples per channel: totalsamples for a complete wave, else samplecount.
size_t getChannelSize(const CoreScopeWave& wave);

// The owned sample vector of type T (int16_t, int32_t or float).
template <typename T>
auto& getData(CoreScopeWave& wave) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return wave.int16Samples;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return wave.int32Samples;
  } else {
    static_assert(std::is_same_v<T, float>, "scope samples are int16_t, int32_t or float");
    return wave.floatSamples;
  }
}
template <typename T>
const ScopeSamples<T>& getData(const CoreScopeWave& wave) {
  return getData<T>(const_cast<CoreScopeWave&>(wave));
}

// Scale of a channel whose channelscaling is NaN.
template <typename T>
constexpr double defaultScaling();
template <>
constexpr double defaultScaling<int16_t>() {
  return 1.0 / 32768.0;
}
template <>
constexpr double defaultScaling<int32_t>() {
  return 1.0 / 2147483648.0;
}
template <>
constexpr double defaultScaling<float>() {
  return 1.0;
}

// Bytes per sample of a format (2 for an unknown format, which is logged).
size_t sampleSizeOfFormat(uint8_t sampleformat);

}  // namespace detail

// The channel's part of floatSamples (channel start × channel size, channel size long), cut to the samples
// the vector holds: a truncated wave gives a shorter or empty span, never one past the end.
std::span<float> getTargetSpan(CoreScopeWave& wave, size_t channel);

// Every stored sample of type T: the referenced record samples when the wave refers to a record's samples of
// that type, else the owned vector.
template <typename T>
std::span<const T> getStoredSamples(const CoreScopeWave& wave);

// The stored samples of one channel (owned or referenced) of sample type T, cut to the stored samples; empty
// when the wave holds no samples of type T.
template <typename T>
std::span<const T> getChannelSamples(const CoreScopeWave& wave, size_t channel);

// The wave of the first record of a scope event (value types 4, 35 and 36), samples copied; the record's
// samples are bounded by `payloadBytes` and by the event's payload capacity. Other value types throw Exception.
CoreScopeWave scopeWaveFromEvent(const VXEvent& event, double timeBase,
                                 size_t payloadBytes = kNominalPayloadSize);

// Scope waves have no scalar signal: NaN for every index.
double selectSignal(const CoreScopeWave& wave, size_t index);

// Sets timestamp, firstsampletimestamp and triggertimestamp of the chunk's newest wave; the chunk header is
// not touched.
void updateElementTimestamp(VxDataChunk<CoreScopeWave>& chunk, TickType timestamp);

// Sum of the waves' sizeInBytes().
size_t sizeInBytes(const VxDataChunk<CoreScopeWave>& chunk);

}  // namespace oxmira
