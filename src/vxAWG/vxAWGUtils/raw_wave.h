#pragma once
// A waveform's samples packed into the 16-bit words a program file stores, one word per sample in the
// signal's order (channels interleaved). Each packing owns its bytes.
//
// Word layouts, x limited to -1..1 and rounded to nearest with halves away from zero, m the marker byte:
//   14 value bits, 2 marker bits:  round(x * 8191) * 4 + (m & 3)
//   15 value bits, 1 marker bit:   round(x * 16383) * 2 + (m & 1)
//   16 value bits:                 round(x * 32767)
// A NaN sample packs its value bits as 0.

#include <cstdint>
#include <memory>
#include <vector>

#include "vxAWG/vxAWGUtils/sample_store.h"

namespace oxmira {

class SampleCancelCheck;

// How samples are packed into the program file; a 32-bit value. `vantok16` picks the layout from the marker
// bits the channels use; every other value packs 14 value bits and 2 marker bits.
enum class SampleFormat : int32_t {
  // The two-marker layout of kinds 1 and 4.
  pelmora = 0,
  // Kinds 2, 16, 32, 64, 128 and 256.
  vantok16 = 1,
  // Kind 8 (packed as `pelmora`).
  suldrax = 2,
};

class RawWave {
 public:
  virtual ~RawWave() = default;
  // Packed bytes.
  virtual uint64_t size() const = 0;
  virtual const char* ptr() const = 0;
};

// A waveform that only reserves memory: channels x length x 2 zero bytes, made on the first ptr().
class RawWavePlaceHolder final : public RawWave {
 public:
  RawWavePlaceHolder(uint16_t channels, uint64_t length);
  uint64_t size() const override { return size_; }
  const char* ptr() const override;

 private:
  uint64_t size_;
  mutable std::vector<char> zeros_;
};

// Sample words held in a buffer of their own.
class PackedRawWave : public RawWave {
 public:
  uint64_t size() const override { return words_.size() * sizeof(uint16_t); }
  const char* ptr() const override { return reinterpret_cast<const char*>(words_.data()); }
  const std::vector<uint16_t>& words() const noexcept { return words_; }

 protected:
  std::vector<uint16_t> words_;
};

// 16-bit family: the union U of the channels' marker masks (each & 3) picks the layout once per waveform:
// 0 -> 16 value bits, 1 -> 15 value bits and marker bit 0, 2 or 3 -> 14 value bits and two marker bits.
// Both packings ask `cancel` (when given) as they go and throw once it answers true.
class RawWaveVantok16 final : public PackedRawWave {
 public:
  RawWaveVantok16(const SampleValues& samples, const SampleMarkers& markers,
                  const std::vector<uint8_t>& markerBitsPerChannel,
                  const SampleCancelCheck* cancel = nullptr);
};

// Always 14 value bits and two marker bits.
class RawWavePelmora final : public PackedRawWave {
 public:
  RawWavePelmora(const SampleValues& samples, const SampleMarkers& markers,
                 const SampleCancelCheck* cancel = nullptr);
};

}  // namespace oxmira
