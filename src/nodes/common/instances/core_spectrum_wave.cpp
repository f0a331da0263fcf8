/*
 * Creates, resizes and looks up the per-bin signals of one spectrum. The typed constructor takes
 * the names from one shared table, so a name added there becomes a signal of each wave built that
 * way. The constructor and resize() set the sample count in settings_ and the vector lengths
 * together, and a lookup that misses uses the same count for its scratch signal.
 */
#include "nodes/common/instances/core_spectrum_wave.h"

#include <limits>

#include "errors/exception.h"
#include "nodes/common/instances/wave_signals.h"
#include "utils/numbers.h"

namespace oxmira {

namespace {
}

const std::vector<std::string>& spectrumDemodDoubleSignalStrings() {
  static const std::vector<std::string> names{"grid", "filter", "x", "y", "r"};
  return names;
}

CoreSpectrumWave::CoreSpectrumWave(SpectrumResultType type, size_t sampleCount) {
  if (type != Demod) {
    throwWithLocation(VXAPIException("Unknown type for spectrum wave."));
  }
  settings_.samplecount = sampleCount;
  settings_.sampleformat = type;
  for (const auto& name : spectrumDemodDoubleSignalStrings()) {
    doubles_.try_emplace(name, sampleCount, kNaN);
  }
}

void CoreSpectrumWave::resize(size_t count) {
  settings_.samplecount = count;
  for (auto& [name, signal] : doubles_) {
    // Going from 3 to 5 bins keeps the three values and appends two NaN.
    signal.resize(count, kNaN);
  }
  for (auto& [name, signal] : uint64s_) {
    signal.resize(count, 0);
  }
}

const std::vector<double>& CoreSpectrumWave::doubleSignal(const std::string& name) const {
  return detail::wave::findSignal(
      doubles_, name, [this]() -> auto& { return nullDoubleSignal(settings_.samplecount); });
}

std::vector<double>& CoreSpectrumWave::doubleSignal(const std::string& name) {
  return detail::wave::findSignal(
      doubles_, name, [this]() -> auto& { return nullDoubleSignal(settings_.samplecount); });
}

double selectSignal(const CoreSpectrumWave&, size_t) {
  return kNaN;
}

}  // namespace oxmira
