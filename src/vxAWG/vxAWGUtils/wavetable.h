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

namespace oxmira {

class WavetableException : public TextException {
 public:
  explicit WavetableException(std::string message) : TextException(std::move(message), "Wavetable Exception") {}
};

// The samples of a waveform: one double and one marker byte per sample, channels interleaved.
struct Signal {
  // With `deferredAllocation` set, grows the samples to channels x length zeros (markers likewise).
  void checkAllocation();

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
  std::shared_ptr<WaveformFront> getWaveformByName(const std::optional<std::string>& name) const;
  bool waveformExists(const std::string& name) const { return waveforms_.contains(name); }
  // Unknown name: message 235; a waveform without samples yet: message 236.
  uint64_t getWaveformSampleLength(const std::string& name) const;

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
};

}  // namespace oxmira
