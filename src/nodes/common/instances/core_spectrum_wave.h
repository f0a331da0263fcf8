#pragma once
// CoreSpectrumWave: one spectrum as the zoom FFT module computes it.
//
// A wave holds its settings record (how the spectrum was taken) and named signals with one entry per
// frequency bin: double signals and unsigned 64-bit signals. The module creates a wave of the one valid
// result type, sizes it and fills settings and signals; the Python layer and the file writers read it. Copies
// are deep; a move takes the signals along and leaves the source with its settings and no signal.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nodes/common/core_records.h"
#include "nodes/common/fwd.h"

namespace oxmira {

// Names of the double signals of a demodulator spectrum: "grid", "filter", "x", "y", "r".
const std::vector<std::string>& spectrumDemodDoubleSignalStrings();

class CoreSpectrumWave : public CoreMultiSignal {
 public:
  // Kind of spectrum; only 1, a demodulator spectrum, is valid.
  enum SpectrumResultType : uint8_t { Demod = 1 };
  using DoubleSignals = std::map<std::string, std::vector<double>>;
  using Uint64Signals = std::map<std::string, std::vector<uint64_t>>;

  // The settings record, copied as one block; every field is set by the producer.
  struct Settings {
    // Device time stamp of the spectrum (element timestamp in a node).
    TickType timestamp = 0;
    // Number of bins, the length of every signal.
    uint64_t samplecount = 0;
    uint8_t flags = 0;
    // The result type.
    uint8_t sampleformat = 0;
    uint8_t spectrummode = 0;
    uint8_t window = 0;
    double bandwidth = 0;
    double rate = 0;
    double center = 0;
    double resolution = 0;
    double aliasingreject = 0;
    double nenbw = 0;
    double overlap = 0;
  };

  // Settings zero, no signals.
  CoreSpectrumWave() = default;
  // Settings zero except sample count and result type, and one NaN-filled double signal per name of
  // spectrumDemodDoubleSignalStrings; a type other than 1 throws VXAPIException "Unknown type for spectrum
  // wave.".
  CoreSpectrumWave(SpectrumResultType type, size_t sampleCount);

  const Settings& settings() const { return settings_; }
  Settings& settings() { return settings_; }
  TickType timestamp() const { return settings_.timestamp; }
  void updateTimestamp(TickType timestamp) { settings_.timestamp = timestamp; }
  size_t size() const { return settings_.samplecount; }

  // Sets the sample count; signals are cut or extended (double with NaN, unsigned with 0).
  void resize(size_t count);
  // The named signal; for a missing name a logged error and the NaN scratch signal of the sample count.
  const std::vector<double>& doubleSignal(const std::string& name) const;
  std::vector<double>& doubleSignal(const std::string& name);
  bool hasDoubleSignal(const std::string& name) const { return doubles_.contains(name); }
  const DoubleSignals& doubleSignals() const { return doubles_; }
  const Uint64Signals& uint64Signals() const { return uint64s_; }

 private:
  Settings settings_;
  DoubleSignals doubles_;
  Uint64Signals uint64s_;
};

// Sets the wave's time stamp.
inline void setTimestamp(CoreSpectrumWave& wave, TickType timestamp) {
  wave.updateTimestamp(timestamp);
}
// A spectrum wave offers no scalar signal: NaN for every index.
double selectSignal(const CoreSpectrumWave& wave, size_t index);

}  // namespace oxmira
