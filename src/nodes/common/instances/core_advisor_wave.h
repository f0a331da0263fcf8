#pragma once
// CoreAdvisorWave: one computed response of the PID, PLL or precompensation advisors.
//
// A wave holds a small header and the double signals "grid", "x" and "y", one entry per point of the
// response. The advisors build waves from their computed vectors; the Python layer and the file writers read
// the header and the signals by name. A wave is never filled from a polled event. Copies are deep; a move
// takes the signals along and leaves the source with its header and no signal at all.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nodes/common/core_records.h"
#include "nodes/common/fwd.h"

namespace oxmira {

// Names of the advisor signals, in this order: "grid", "x", "y".
const std::vector<std::string>& advisorDoubleSignalStrings();

class CoreAdvisorWave : public CoreMultiSignal {
 public:
  // Kind of result; 0 and 1 occur. The wave stores it without reading it.
  using AdvisorResultType = uint8_t;
  using DoubleSignals = std::map<std::string, std::vector<double>>;

  // The header record, copied as one block.
  struct Header {
    // Time stamp of the wave (element timestamp in a node).
    TickType timestamp = 0;
    // Length of every signal as built.
    uint64_t samplecount = 0;
    // Flag bits of the producer, passed on unchanged.
    uint8_t flags = 0;
    // The result type ("sampleformat").
    uint8_t sampleformat = 0;
  };

  // Header zero; the three signals present and empty.
  CoreAdvisorWave();
  // The three signals with `sampleCount` NaN entries each.
  CoreAdvisorWave(AdvisorResultType type, size_t sampleCount, uint8_t flags);
  // The signals are copies of the three vectors, which must have the same length (else VXAPIException
  // "Illegal size of vectors in CoreAdvisorWave.").
  CoreAdvisorWave(AdvisorResultType type, uint8_t flags, const std::vector<double>& grid,
                  const std::vector<double>& x, const std::vector<double>& y);

  const Header& header() const { return header_; }
  TickType timestamp() const { return header_.timestamp; }
  void updateTimeStamp(TickType timestamp) { header_.timestamp = timestamp; }
  size_t size() const { return header_.samplecount; }

  // Sets the sample count and cuts or extends (with NaN) every signal to it.
  void resize(size_t count);
  // Writes one entry; a missing name is logged and skipped, an index past the signal throws
  // std::out_of_range.
  void assign(const std::string& name, double value, size_t index);
  // The named signal; for a missing name a logged error and the NaN scratch signal of the sample count.
  const std::vector<double>& doubleSignal(const std::string& name) const;
  std::vector<double>& doubleSignal(const std::string& name);
  const DoubleSignals& doubleSignals() const { return signals_; }

 private:
  Header header_;
  DoubleSignals signals_;
};

// Sets the wave's time stamp.
inline void setTimestamp(CoreAdvisorWave& wave, TickType timestamp) {
  wave.updateTimeStamp(timestamp);
}
// An advisor wave offers no scalar signal: NaN for every index.
double selectSignal(const CoreAdvisorWave& wave, size_t index);

}  // namespace oxmira
