#pragma once
// The indices of the device's wave table that waveforms have taken: each once, all below the table's
// size; and the lowest free one for the waveforms that get theirs automatically.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

struct WaveformFront;
struct WaveformIR;

// The exception of the wave tables and of the tracker.
class WavetableException : public TextException {
 public:
  explicit WavetableException(std::string message)
      : TextException(std::move(message), "Wavetable Exception") {}
};

// Every device kind's wave table has this many indices.
inline constexpr int32_t kWavetableSize = 16000;

class WaveIndexTracker {
 public:
  explicit WaveIndexTracker(int32_t wavetableSize = kWavetableSize) : wavetableSize_(wavetableSize) {}
  // Takes the index of every waveform that has one, duplicates once, unchecked.
  WaveIndexTracker(int32_t wavetableSize, const std::vector<std::shared_ptr<WaveformFront>>& waveforms);
  WaveIndexTracker(int32_t wavetableSize, const std::vector<std::shared_ptr<WaveformIR>>& waveforms);

  // An index the program chose: the search for free indices starts again at 0.
  int32_t assign(int32_t index);
  // Takes the index: message 252 when it is taken, 253 when it is not below the table's size.
  int32_t assignAuto(int32_t index);
  // The lowest free index from the cursor on; the cursor moves there.
  int32_t getNextAutoIndex();
  // A taken index lies above the cursor.
  bool hasGaps() const;

 private:
  int32_t wavetableSize_;
  std::set<int32_t> usedIndices_;
  int32_t nextAutoIndex_ = 0;
};

}  // namespace oxmira
