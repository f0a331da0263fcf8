#pragma once
// The waveform records of the compiler's back end. `Waveform` is what every stage knows of a waveform: its
// name, the call that made it, the constants of its device kind and its samples. `WaveformIR` adds its place
// in wave memory and the marks the cache planner and the wave-memory allocation set; the program file
// writer reads the name, the global address, the alignment and the signal.

#include <cstdint>
#include <string>

#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {

struct DeviceConstants;

struct Waveform {
  std::string name;
  // The waveform function call that made the waveform; empty for a waveform read from a file.
  std::string functionArgs;
  // The constants of the device kind (minPlayLength, playAlignment, bitsPerSample); not owned, null when
  // the waveform belongs to no compilation.
  const DeviceConstants* deviceConstants = nullptr;
  Signal signal;
};

struct WaveformIR : Waveform {
  // Absolute byte address in wave memory.
  uint32_t globalAddress = 0;
  uint32_t minLengthSamples = 0;
  // Bytes the waveform takes in wave memory.
  uint32_t allocationSize = 0;
  // Byte alignment of its place in wave memory, a power of two (the device's wave alignment).
  uint32_t alignment = 64;
  // The waveform is placed in wave memory.
  bool load = false;
  // The order of mapped placement and of the waveform index; negative while none is assigned.
  int32_t waveIndex = -1;
  // A load fetches the waveform into the cache.
  bool hasLoad = false;
  // The waveform needs a fixed place in cache memory.
  bool fixedAllocation = false;
  // Placed by the FIFO wave-memory allocation.
  bool fifoFlag = false;
};

}  // namespace oxmira
