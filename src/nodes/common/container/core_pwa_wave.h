#pragma once
// The pulse-width-analyser wave: one result of the analyser, a header and a vector of bins, and the event
// records it is decoded from.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/common/vx_event.h"

// One bin record of a pulse-width-analyser event, 32 bytes.
struct VXPWASample {
  double binphase;    // @0 phase of the bin
  double x;           // @8
  double y;           // @16
  uint32_t countbin;  // @24 samples that fell into the bin
  uint32_t reserved;  // @28
};
static_assert(sizeof(VXPWASample) == 32);

// The record of a pulse-width-analyser event (value type 8): a 48-byte head followed by `binCount` bins.
struct VXPWAWave {
  uint64_t timestamp;     // @0 device ticks
  uint64_t samplecount;   // @8
  uint32_t inputselect;   // @16
  uint32_t oscselect;     // @20
  uint32_t harmonic;      // @24
  uint32_t binCount;      // @28 bins that follow the head
  double frequency;       // @32
  uint8_t type;           // @40
  uint8_t mode;           // @41
  uint8_t overflow;       // @42
  uint8_t commensurable;  // @43
  uint32_t reserved;      // @44
  VXPWASample bins[1];    // @48
};
static_assert(offsetof(VXPWAWave, bins) == 48);

namespace oxmira {

// One bin of a wave, with its magnitude and angle computed on first use.
struct CorePwaSample {
  CorePwaSample();
  explicit CorePwaSample(const VXPWASample& record);

  double r() const;
  double phi() const;

  double binphase;
  double x;
  double y;
  uint32_t countbin;
  // NaN until first asked for.
  mutable double rCache;
  mutable double phiCache;
};

class CorePwaWave {
 public:
  // Every header field 0 except harmonic 1; no bins.
  CorePwaWave() = default;
  // The head and at most `maxBins` of the record's bins (the bins the holder of the record can vouch for).
  CorePwaWave(const VXPWAWave& record, size_t maxBins);

  uint64_t timestamp = 0;
  uint64_t samplecount = 0;
  double frequency = 0;
  uint32_t inputselect = 0;
  uint32_t oscselect = 0;
  uint32_t harmonic = 1;
  uint8_t type = 0;
  uint8_t mode = 0;
  uint8_t overflow = 0;
  uint8_t commensurable = 0;
  std::vector<CorePwaSample> bins;
};

// The wave at the start of the event's payload; its bins are bounded by the nominal payload.
CorePwaWave pwaWaveFromEvent(const VXEvent& event);

// 0 x, 1 y, 2 r, 3 phi, 4 countbin; any other index throws "Illegal signal index.".
double selectSignal(const CorePwaSample& bin, size_t index);
// The header fields 0 timestamp ... 9 commensurable; any other index throws "Illegal signal index.".
double selectSignal(const CorePwaWave& wave, size_t index);

}  // namespace oxmira
