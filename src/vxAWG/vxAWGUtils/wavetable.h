#pragma once
// The wave tables of a compilation. The front-end table holds the named waveforms a program declares and
// generates while its syntax tree is evaluated; each has a unique name in the table, and variables bind to
// waveforms by that name.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vxAWG/vxAWGUtils/text_exception.h"
#include "vxAWG/vxAWGUtils/value.h"
#include "vxAWG/vxAWGUtils/wave_index_tracker.h"

namespace boost::json {
class value;
}

namespace oxmira {

class WavetableException : public TextException {
 public:
  explicit WavetableException(std::string message)
      : TextException(std::move(message), "Wavetable Exception") {}
};

// Per channel, the OR of the marker bytes of that channel's samples: which marker bits the channel uses. Its
// size is the channel count of a signal built from it.
struct MarkerBitsPerChannel : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  MarkerBitsPerChannel() = default;
  explicit MarkerBitsPerChannel(std::vector<uint8_t> bits) : std::vector<uint8_t>(std::move(bits)) {}
};

// The samples of a waveform: one double and one marker byte per sample, channels interleaved (sample k of
// channel c at k * channels + c), values kept unclamped until they are packed. A placeholder
// (`deferredAllocation`) describes its shape only (channels, length, marker bits) and holds no samples until
// `checkAllocation` fills it with zeros.
struct Signal {
  struct ReserveOnly {};

  // One channel, no samples.
  Signal() = default;
  // The values on `channels` channels, all markers 0.
  Signal(std::vector<double> values, uint16_t channels);
  // An empty one-channel signal with room for n samples; `length` is n until the first append.
  explicit Signal(std::size_t n);
  // `total` copies of the value, each with the marker; every channel's marker bits are the marker.
  Signal(std::size_t total, double value, uint8_t markerValue, uint16_t channels);
  // A placeholder of `length` frames; nothing allocated.
  Signal(ReserveOnly, uint64_t length, MarkerBitsPerChannel bits);
  // An empty signal with room for length frames; `length` as given until the first append.
  Signal(uint64_t length, MarkerBitsPerChannel bits);
  // Every field as given.
  Signal(std::vector<double> values, std::vector<uint8_t> marker, std::vector<uint8_t> markerBits,
         uint16_t channels, bool reserveOnly, uint64_t length);
  Signal(std::vector<double> values, std::vector<uint8_t> marker, MarkerBitsPerChannel bits);

  // One sample with its marker, ORed into its channel's marker bits.
  void append(double value, uint8_t markerValue);
  // All of `other`'s frames (a placeholder contributes zeros) and its marker bits; nothing when it has no
  // frames. Both have the same channel count.
  void append(Signal& other);
  // With `deferredAllocation` set, grows the samples to channels x length zeros (markers likewise).
  void checkAllocation();
  // `length` becomes n; the samples and markers of a signal that is no placeholder are cut or padded with
  // zeros.
  void resizeSamples(uint64_t n);
  const MarkerBitsPerChannel& markerBitsPerChannel() const noexcept { return markerBits; }

  // Equal sizes and values within 1e-12 relative plus 1e-12 (NaN equals nothing); all else exactly equal.
  bool operator==(const Signal& other) const;

  // {"length", "channels", "reserveOnly", "data", "marker", "markerBits"}; fromJson throws the JSON library's
  // errors for missing keys, wrong kinds and numbers that are not the unsigned integers required.
  boost::json::value toJson() const;
  static Signal fromJson(const boost::json::value& json);

  std::vector<double> samples;
  std::vector<uint8_t> markers;
  MarkerBitsPerChannel markerBits{0};
  uint16_t channels = 1;
  bool deferredAllocation = false;
  // Samples per channel.
  uint64_t length = 0;

 private:
  void updateLength() { length = channels == 0 ? 0 : samples.size() / channels; }
};

// A waveform the program declares or generates.
struct WaveformFront {
  std::string name;
  Signal signal;
  // How many variables and identical generator calls share the waveform.
  int32_t usageCount = 1;
  bool modified = false;
  // Made by a built-in call, so its file-path text is that call's text and never a file.
  bool generated = false;
  // The file a waveform was read from, or the text of the call that made it.
  std::string filePath;
  // The generator that made the samples and its arguments: with them an identical call finds it again.
  std::string genFunc;
  std::vector<Value> funArgs;
  // Another wave file was registered under the same name.
  bool notUnique = false;
  // Used by the program: the waveform is placed in wave memory.
  bool load = false;
  // The configuration word of a play of the waveform by index.
  int32_t playConfig = 0;
  // Index in the wave table; -1 for none.
  int32_t waveIndex = -1;
  // The length in samples plays and memory are brought up to.
  int32_t minLengthSamples = 0;
};

class WavetableFront {
 public:
  // `tableNumber` goes into the names of the waveforms the table makes.
  explicit WavetableFront(int32_t tableNumber = 0) : tableNumber_(tableNumber) {}

  // The line the table's own messages belong to.
  void setLineNr(int32_t line) noexcept { currentLine_ = line; }
  int32_t getLineNr() const noexcept { return currentLine_; }

  // A new empty waveform "__<name>_<table number>_<counter>", entered in the table.
  std::shared_ptr<WaveformFront> newEmptyWaveform(const std::string& name);
  // A copy of the waveform under a new unique name made from its name, entered in the table.
  std::shared_ptr<WaveformFront> copyWaveform(const WaveformFront& waveform);
  // A generated waveform holding `signal`, named from `genFunc` and found again by
  // getWaveformByFunDescr(genFunc, funArgs).
  std::shared_ptr<WaveformFront> newWaveform(Signal signal, const std::string& genFunc,
                                             const std::vector<Value>& funArgs);
  // The waveform an earlier call of `genFunc` with equal arguments made, unless its samples were
  // changed since; null otherwise.
  std::shared_ptr<WaveformFront> getWaveformByFunDescr(const std::string& genFunc,
                                                       const std::vector<Value>& funArgs) const;
  std::shared_ptr<WaveformFront> getWaveformByName(const std::optional<std::string>& name) const;
  bool waveformExists(const std::string& name) const { return waveforms_.contains(name); }
  // Unknown name: message 235; a declared waveform without samples or source of samples: message 236.
  void checkWaveformInitialized(const std::string& name) const;
  // After the same checks, the samples per channel.
  uint64_t getWaveformSampleLength(const std::string& name) const;
  // Reads the samples of a waveform that waits for them from a file; waveforms are read only from
  // program text yet, so there is nothing to read.
  void loadWaveform(const std::shared_ptr<WaveformFront>& waveform) const;
  // Gives the waveform its wave-table index: nothing when it has it already; message 251 when it has
  // another; the tracker's 252 and 253 when the index is taken or beyond the table.
  void assignWaveIndex(const std::shared_ptr<WaveformFront>& waveform, int32_t index);
  // The waveform's name entry moves to `name`, replacing the entry of another waveform of that name.
  void updateWave(const std::shared_ptr<WaveformFront>& waveform, const std::string& name);

  // The waveform an identical generator call (`key`: function and arguments) made before, or null.
  std::shared_ptr<WaveformFront> findGenerated(const std::string& key) const;
  void rememberGenerated(const std::string& key, std::shared_ptr<WaveformFront> waveform);

 private:
  std::shared_ptr<WaveformFront> enter(std::shared_ptr<WaveformFront> waveform);

  int32_t tableNumber_;
  int32_t counter_ = 0;
  int32_t currentLine_ = 0;
  std::map<std::string, std::shared_ptr<WaveformFront>> waveforms_;
  std::map<std::string, std::shared_ptr<WaveformFront>> generated_;
  WaveIndexTracker waveIndexTracker_;
};

// The identity of a generator call: the function and each argument with its kind.
std::string generatorCallKey(const std::string& function, const std::vector<Value>& arguments);

}  // namespace oxmira
