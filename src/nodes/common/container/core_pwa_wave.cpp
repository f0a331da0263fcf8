#include "nodes/common/container/core_pwa_wave.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "errors/exception.h"
#include "utils/numbers.h"

namespace oxmira {

namespace {
constexpr size_t kWaveHeadSize = offsetof(VXPWAWave, bins);

[[noreturn]] void throwIllegalIndex() {
  throwWithLocation(VXAPIException("Illegal signal index."));
}
}  // namespace

CorePwaSample::CorePwaSample()
    : binphase(kNaN), x(kNaN), y(kNaN), countbin(0), rCache(kNaN), phiCache(kNaN) {}

CorePwaSample::CorePwaSample(const VXPWASample& record)
    : binphase(record.binphase),
      x(record.x),
      y(record.y),
      countbin(record.countbin),
      rCache(kNaN),
      phiCache(kNaN) {}

double CorePwaSample::r() const {
  if (std::isnan(rCache)) {
    rCache = std::sqrt(x * x + y * y);
  }
  return rCache;
}

double CorePwaSample::phi() const {
  if (std::isnan(phiCache)) {
    phiCache = std::atan2(y, x);
  }
  return phiCache;
}

CorePwaWave::CorePwaWave(const VXPWAWave& record, size_t maxBins)
    : timestamp(record.timestamp),
      samplecount(record.samplecount),
      frequency(record.frequency),
      inputselect(record.inputselect),
      oscselect(record.oscselect),
      harmonic(record.harmonic),
      type(record.type),
      mode(record.mode),
      overflow(record.overflow),
      commensurable(record.commensurable) {
  const size_t count = std::min<size_t>(record.binCount, maxBins);
  bins.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    bins.emplace_back(record.bins[i]);
  }
}

CorePwaWave pwaWaveFromEvent(const VXEvent& event) {
  const size_t capacity = payloadCapacity(event);
  const size_t maxBins = capacity > kWaveHeadSize ? (capacity - kWaveHeadSize) / sizeof(VXPWASample) : 0;
  return CorePwaWave(*reinterpret_cast<const VXPWAWave*>(event.payload), maxBins);
}

double selectSignal(const CorePwaSample& bin, size_t index) {
  switch (index) {
    case 0:
      return bin.x;
    case 1:
      return bin.y;
    case 2:
      return bin.r();
    case 3:
      return bin.phi();
    case 4:
      return bin.countbin;
    default:
      throwIllegalIndex();
  }
}

double selectSignal(const CorePwaWave& wave, size_t index) {
  switch (index) {
    case 0:
      return static_cast<double>(wave.timestamp);
    case 1:
      return static_cast<double>(wave.samplecount);
    case 2:
      return wave.frequency;
    case 3:
      return wave.inputselect;
    case 4:
      return wave.oscselect;
    case 5:
      return wave.harmonic;
    case 6:
      return wave.type;
    case 7:
      return wave.mode;
    case 8:
      return wave.overflow;
    case 9:
      return wave.commensurable;
    default:
      throwIllegalIndex();
  }
}

}  // namespace oxmira
