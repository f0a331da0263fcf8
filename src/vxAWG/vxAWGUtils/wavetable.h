#pragma once
// The front-end wave table of a compilation: while the program text is evaluated it holds every waveform the
// program declares, generates, copies or reads from a file, one `WaveformFront` each, in registration order.
// It names them, finds them by name and by the generator call that made them (so that identical calls share
// one waveform), reads text waveform files when their samples are first needed, keeps explicit wave indices
// unique and answers questions about sizes. After evaluation the back-end table (wavetable_ir.h) is built
// from it.
//
// Generated names are "__<base>_<line>_<counter>": the line being evaluated and a counter the table raises
// with every name it makes (the back-end table continues it for its fillers). A name finds the first waveform
// registered under it until `updateWave` moves it. Nothing here is locked: a table belongs to one compiler.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGUtils/signal.h"
#include "vxAWG/vxAWGUtils/text_exception.h"
#include "vxAWG/vxAWGUtils/value.h"
#include "vxAWG/vxAWGUtils/wave_index_tracker.h"
#include "vxAWG/vxAWGUtils/waveform.h"
#include "vxAWG/vxAWGUtils/wavetable_manager.h"

namespace oxmira {

class CsvParser;

// The samples the waveforms one compilation makes may hold together, shared by the wave tables it makes them
// in: every generated waveform and every copy counts its samples of all channels (a placeholder by its shape,
// which it may be filled to). Waveforms read from files count nothing.
class WaveSampleBudget {
 public:
  // `waveMemorySamples` is only named by the message.
  WaveSampleBudget(uint64_t limit, uint64_t waveMemorySamples)
      : limit_(limit), waveMemory_(waveMemorySamples) {}
  // Counts the signal; one that takes the count beyond the limit throws CompileLimitException with the
  // bound's message, and is not counted.
  void charge(const Signal& signal);

 private:
  uint64_t limit_;
  uint64_t waveMemory_;
  uint64_t held_ = 0;
};

class WavetableFront {
 public:
  using WarningCallback = std::function<void(const std::string& message, int line)>;

  // Waveforms refer to `constants`, which must outlive the table; raw file waveforms lie at `baseAddress`. A
  // `cacheSize` of 0 keeps the parsed-waveform cache off; otherwise it is kept in `cacheFolder`.
  explicit WavetableFront(const DeviceConstants& constants, Address32 baseAddress = 0, uint64_t cacheSize = 0,
                          const std::string& cacheFolder = {});
  // The table keeps a reference to its constants: a temporary would be gone before the table.
  WavetableFront(DeviceConstants&& constants, Address32 baseAddress = 0, uint64_t cacheSize = 0,
                 const std::string& cacheFolder = {}) = delete;
  ~WavetableFront();
  WavetableFront(const WavetableFront&) = delete;
  WavetableFront& operator=(const WavetableFront&) = delete;

  void setWarningCallback(WarningCallback callback) { warningCallback_ = std::move(callback); }
  // Logs "Warning not tracked: <message>" at warning severity; the line is ignored.
  static void dummyWarning(const std::string& message, int line);
  // Kept for the passes that poll it; no operation of this table does.
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) { cancelCallback_ = std::move(callback); }
  // The budget the waveforms made from now on count against (none: no bound).
  void setSampleBudget(std::shared_ptr<WaveSampleBudget> budget) { sampleBudget_ = std::move(budget); }

  // The line generated names carry.
  void setLineNr(int32_t line) noexcept { manager_.lineNr = line; }
  int32_t getLineNr() const noexcept { return manager_.lineNr; }

  // A declared waveform without samples, under a generated name from `name`.
  std::shared_ptr<WaveformFront> newEmptyWaveform(const std::string& name);
  // A copy for a wave variable about to change a shared waveform, under a generated name from its name.
  std::shared_ptr<WaveformFront> copyWaveform(const WaveformFront& waveform);
  // A generated waveform holding `signal`, named from `genFunc` (or `name` as given), found again by
  // getWaveformByFunDescr(genFunc, funArgs). This and copyWaveform count against the sample budget first.
  std::shared_ptr<WaveformFront> newWaveform(Signal signal, const std::string& genFunc,
                                             const std::vector<Value>& funArgs);
  std::shared_ptr<WaveformFront> newWaveform(const std::string& name, Signal signal,
                                             const std::string& genFunc, const std::vector<Value>& funArgs);
  // A file waveform under `name` as given, whose samples are read later (csv) or given (raw, at the base
  // address). A name already registered marks both waveforms not unique and keeps finding the first.
  std::shared_ptr<WaveformFront> newWaveformFromFile(const std::string& name, const std::string& fileName,
                                                     Waveform::File::Type type);
  std::shared_ptr<WaveformFront> newWaveformFromFile(const std::string& name, Signal signal,
                                                     const std::string& fileName, Waveform::File::Type type);

  bool waveformExists(const std::string& name) const { return manager_.nameToIndex.contains(name); }
  // Null for no name or an unknown one.
  std::shared_ptr<WaveformFront> getWaveformByName(const std::optional<std::string>& name) const {
    return manager_.getWaveformByName(name);
  }
  // The first waveform, in registration order, that a call of `genFunc` with equal arguments made and whose
  // samples nobody changed since; null otherwise. Arguments are equal as values are: kinds alike, doubles
  // closer than 2^-52 (0.1 + 0.2 finds 0.3, -0.0 finds 0.0, the int 1 no double 1.0).
  std::shared_ptr<WaveformFront> getWaveformByFunDescr(const std::string& genFunc,
                                                       const std::vector<Value>& funArgs) const;
  auto begin() const { return manager_.waveforms.begin(); }
  auto end() const { return manager_.waveforms.end(); }
  std::size_t size() const noexcept { return manager_.waveforms.size(); }
  const detail::WavetableManager<WaveformFront>& manager() const noexcept { return manager_; }
  const DeviceConstants& deviceConstants() const noexcept { return constants_; }

  // Unknown name: message 235; a declared waveform that never got samples or a source of them: message 236.
  void checkWaveformInitialized(const std::string& name) const;
  // After the same checks, the samples per channel.
  uint64_t getWaveformSampleLength(const std::string& name) const;
  // Bytes of wave memory the waveforms marked `load` need.
  uint64_t getMemorySize() const;
  // Records `amount` for `key` (replacing an earlier one); whether all recorded amounts together stay below
  // the device's wave memory.
  bool updateDioTableUsage(uint64_t key, uint64_t amount);
  // The waveforms' lines (WaveformFront::toString), one after another.
  std::string toString() const;

  // Reads the samples of a csv waveform that has none yet; the reader's fault is a WavetableException with
  // its text.
  void loadWaveform(const std::shared_ptr<WaveformFront>& waveform);
  // Gives the waveform its wave index: nothing when it has it already; message 251 when it has another; the
  // tracker's 252 and 253 when the index is taken or beyond the table.
  void assignWaveIndex(const std::shared_ptr<WaveformFront>& waveform, int32_t index);
  // The waveform's name entry moves to `name`, replacing the entry that name had.
  void updateWave(const std::shared_ptr<WaveformFront>& waveform, const std::string& name);

 private:
  std::shared_ptr<WaveformFront> made(const std::string& name, Waveform::File::Type type);
  std::shared_ptr<WaveformFront> enter(std::shared_ptr<WaveformFront> waveform);
  void markNotUnique(const std::shared_ptr<WaveformFront>& waveform);

  const DeviceConstants& constants_;
  Address32 nextSegmentAddress_;
  Address32 firstWaveformOffset_;
  std::unique_ptr<CsvParser> csvParser_;
  std::map<uint64_t, uint64_t> dioTableUsage_;
  WarningCallback warningCallback_ = &WavetableFront::dummyWarning;
  std::weak_ptr<CancelCallback> cancelCallback_;
  std::shared_ptr<WaveSampleBudget> sampleBudget_;
  detail::WavetableManager<WaveformFront> manager_;
  // Positions of the generated waveforms by the description of the call that made them.
  std::unordered_map<std::string, std::vector<std::size_t>> byCall_;
  WaveIndexTracker waveIndexTracker_;
};

}  // namespace oxmira
