#pragma once
// The front-end wave table of a compilation: while the program text is evaluated it holds every waveform the
// program declares, generates, copies or reads from a file, one `WaveformFront` each, in registration order.
// It names them, finds them by name and by the generator call that made them (so that identical calls share
// one waveform), reads text waveform files when their samples are first needed, keeps explicit wave indices
// unique and answers questions about sizes. The samples of a waveform that nothing refers to any more are
// given back (its record stays, so that an identical call finds it and makes them again), their memory to
// the sample store (sample_store.h) for the waveforms made next. After evaluation the back-end table
// (wavetable_ir.h) is built from it.
//
// Generated names are "__<base>_<line>_<counter>": the line being evaluated and a counter the table raises
// with every name it makes (the back-end table continues it for its fillers). A name finds the first waveform
// registered under it until `updateWave` moves it. Nothing here is locked: a table belongs to one compiler.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

class WavetableFront;

// The samples the waveforms of one compilation may hold together, shared by the wave tables it makes them
// in: every generated waveform and every copy counts its samples of all channels (a placeholder by its shape,
// which it may be filled to) for as long as the table holds them; waveforms read from files count nothing. A
// table gives back the samples of a waveform nothing refers to any more
// (WavetableFront::releaseUnreferenced), so a program that builds one waveform by many steps holds the last
// step's, not every step's.
class WaveSampleBudget {
 public:
  // `waveMemorySamples` is only named by the message.
  WaveSampleBudget(uint64_t limit, uint64_t waveMemorySamples);
  WaveSampleBudget(const WaveSampleBudget&) = delete;
  WaveSampleBudget& operator=(const WaveSampleBudget&) = delete;

  // The waveform being made, as the bound's message describes it: the three pieces in a row ("a new one made
  // by " "add" "", "" "w" " made again"), put together only for a refusal.
  struct Making {
    std::string_view before;
    std::string_view name;
    std::string_view after;
  };
  // Counts `samples` more for the waveform `making` describes. One that takes the count beyond the limit
  // throws CompileLimitException with the bound's message, which names the largest waveforms the tables
  // hold, and is not counted.
  void charge(uint64_t samples, const Making& making);
  // Counts `samples` fewer: a table gave them back.
  void credit(uint64_t samples) noexcept { held_ -= std::min(samples, held_); }
  uint64_t held() const noexcept { return held_; }
  // Whether the tables are due to give back what nothing refers to: the count grew by a sixteenth of the
  // limit since they last did (so that looking costs little beside making the samples).
  bool releaseDue() const noexcept { return held_ >= nextRelease_; }
  void released() noexcept { nextRelease_ = held_ + releaseStep_; }

 private:
  friend class WavetableFront;

  uint64_t limit_;
  uint64_t waveMemory_;
  uint64_t releaseStep_;
  uint64_t held_ = 0;
  uint64_t nextRelease_;
  // The tables counting against the budget (each enters and leaves itself), whose waveforms the message
  // names.
  std::vector<const WavetableFront*> tables_;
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
  // The budget the waveforms made from now on count against (none: no bound); the waveforms made before
  // count against none and are never given back.
  void setSampleBudget(std::shared_ptr<WaveSampleBudget> budget);

  // The line generated names carry.
  void setLineNr(int32_t line) noexcept { manager_.lineNr = line; }
  int32_t getLineNr() const noexcept { return manager_.lineNr; }

  // A declared waveform without samples, under a generated name from `name`.
  std::shared_ptr<WaveformFront> newEmptyWaveform(const std::string& name);
  // A copy for a wave variable about to change a shared waveform, under a generated name from its name.
  std::shared_ptr<WaveformFront> copyWaveform(const WaveformFront& waveform);
  // A generated waveform holding `signal`, named from `genFunc` (or `name` as given), found again by
  // getWaveformByFunDescr(genFunc, funArgs). This and copyWaveform count against the sample budget first.
  // A waveform made for the program gets its `label` from the variable it is first bound to (setLabel).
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
  // closer than 2^-52 (0.1 + 0.2 finds 0.3, -0.0 finds 0.0, the int 1 no double 1.0). A released waveform is
  // found as well: the caller makes its samples again (restore).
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
  // The program's name for the waveform registered under `name`, unless it has one already (the variable
  // first bound to it names it in messages).
  void setLabel(const std::string& name, const std::string& label);

  // Whether the budget is due to have the waveforms nothing refers to given back (WaveSampleBudget).
  bool releaseDue() const noexcept { return sampleBudget_ && sampleBudget_->releaseDue(); }
  // Gives back the samples of the waveforms counted against the budget since `since` (a chargeMark) that
  // nothing refers to any more: generated or copied (no file), neither loaded nor indexed, no name among
  // `names` (those the program's variables and values hold), and no holder besides the table. Each keeps
  // its record as a placeholder of its shape, marked `released`, and counts no more. The caller knows that
  // no value under way names a waveform counted since `since` other than through `names`.
  void releaseUnreferenced(const std::unordered_set<std::string_view>& names, uint64_t since);
  // The mark of the next waveform counted (made, copied or made again).
  uint64_t chargeMark() const noexcept { return chargeCount_; }
  // The samples of a released waveform, made again from its call, held and counted again (beyond the
  // budget: CompileLimitException, the waveform staying released).
  void restore(const std::shared_ptr<WaveformFront>& waveform, Signal signal);
  // Each waveform counted against the budget, with its samples.
  template <class Visit>
  void forEachCharged(Visit&& visit) const {
    for (const Charged& charged : charged_) {
      const WaveformFront& waveform = *manager_.waveforms[charged.position];
      visit(waveform, countedSamples(waveform.signal));
    }
  }
  // The samples a signal counts: those of all channels, a placeholder's by its shape.
  static uint64_t countedSamples(const Signal& signal) noexcept;

 private:
  std::shared_ptr<WaveformFront> made(const std::string& name, Waveform::File::Type type);
  std::shared_ptr<WaveformFront> enter(std::shared_ptr<WaveformFront> waveform);
  void markNotUnique(const std::shared_ptr<WaveformFront>& waveform);
  // Counts the signal of a waveform about to be made against the budget, if there is one.
  void charge(const Signal& signal, const WaveSampleBudget::Making& making);
  // Notes the waveform at `position` as counted against the budget.
  void noteCharged(std::size_t position) {
    if (sampleBudget_) charged_.push_back({position, chargeCount_++});
  }

  const DeviceConstants& constants_;
  Address32 nextSegmentAddress_;
  Address32 firstWaveformOffset_;
  std::unique_ptr<CsvParser> csvParser_;
  std::map<uint64_t, uint64_t> dioTableUsage_;
  WarningCallback warningCallback_ = &WavetableFront::dummyWarning;
  std::weak_ptr<CancelCallback> cancelCallback_;
  std::shared_ptr<WaveSampleBudget> sampleBudget_;
  // The waveforms counted against the budget, in the order they were counted: their positions and marks
  // (chargeMark); and the positions of those given back.
  struct Charged {
    std::size_t position;
    uint64_t mark;
  };
  std::vector<Charged> charged_;
  uint64_t chargeCount_ = 0;
  std::unordered_map<const WaveformFront*, std::size_t> releasedAt_;
  detail::WavetableManager<WaveformFront> manager_;
  // Positions of the generated waveforms by the description of the call that made them.
  std::unordered_map<std::string, std::vector<std::size_t>> byCall_;
  WaveIndexTracker waveIndexTracker_;
};

}  // namespace oxmira
