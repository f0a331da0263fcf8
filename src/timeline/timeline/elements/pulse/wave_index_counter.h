#pragma once
// Wave indices of the vector waveforms of one flow: each vector-waveform pulse takes the next index when
// it is built, in the order of construction. Per thread, reset at the start of every flow build.

#include <cstdint>

namespace oxmira::timelinelib {

class Waveform;

// Most vector waveforms of one flow.
inline constexpr uint64_t kMaxVectorWaveforms = 16000;
// Most samples of all vector waveforms of one flow together: as many as the largest document holds, so
// that frames referred to many times cannot multiply the memory the samples take.
inline constexpr uint64_t kMaxVectorWaveformSamples = uint64_t{1} << 25;

class WaveIndexCounter {
 public:
  // The wave index of the next vector waveform.
  static uint64_t get();
  // Counts a vector waveform (other waveforms leave the counter alone); VXIOException beyond the limits.
  static void update(const Waveform* waveform);
  static void reset();

 private:
  static thread_local uint64_t counter;
  static thread_local uint64_t samples;
};

}  // namespace oxmira::timelinelib
