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

namespace oxmira {

class RawWave;
enum class SampleFormat : int32_t;

class WavetableException : public TextException {
 public:
  explicit WavetableException(std::string message) : TextException(std::move(message), "Wavetable Exception") {}
};

// The samples of a waveform: one double and one marker byte per sample, channels interleaved.
struct Signal {
  // With `deferredAllocation` set, grows the samples to channels x length zeros (markers likewise).
  void checkAllocation();
  // Per channel, the OR of that channel's marker bytes: which marker bits the channel uses.
  std::vector<uint8_t> markerBitsPerChannel() const;
  // The samples packed as the program file stores them (raw_wave.h); a deferred signal only reserves
  // channels x length x 2 zero bytes.
  std::unique_ptr<RawWave> getRawData(SampleFormat format) const;

  std::vector<double> samples;
  std::vector<uint8_t> markers;
  uint16_t channels = 1;
  // Samples per channel.
  uint64_t length = 0;
  bool deferredAllocation = false;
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
