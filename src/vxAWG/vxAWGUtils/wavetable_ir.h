#pragma once
// The back-end wave table. Built from the front-end table when evaluation is over, it holds every waveform of
// the program as a `WaveformIR`; it learns from the cache planner which waveforms the program plays (the used
// waveforms), gives those without an explicit wave index the next free index and fills the holes of the index
// range with filler waveforms, rounds their lengths to the device's granularity, computes their sizes in wave
// memory and gives each its byte address:
//   - direct placement packs the waveforms one behind the other (in wave-index order behind a table area, or
//     in list order without one) and records which cache lines their leading bytes take;
//   - FIFO placement gives each a block of the 32-bit wave-memory address space through the allocator
//     (wave_memory_allocator.h), fixed waveforms first.
// The table's JSON form carries the whole table (for a dump and a round trip), its JSON index the played
// waveforms for the program file. Passes poll the cancel callback once per waveform and stop without error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGUtils/wave_index_tracker.h"
#include "vxAWG/vxAWGUtils/waveform.h"
#include "vxAWG/vxAWGUtils/wavetable_manager.h"

namespace boost::json {
class value;
}

namespace oxmira {

class CsvParser;
class WavetableFront;

// The order in which the used waveforms are visited.
enum class WaveOrder : int32_t {
  // As the used list holds them.
  Listed = 0,
  // Ascending wave index (-1 first); equal ones keep list order.
  ByWaveIndex = 1,
  // Ascending address; equal ones keep list order.
  ByAddress = 2,
};

namespace detail {
template <>
WavetableManager<WaveformIR>::WavetableManager(int32_t lineNr, int32_t counter,
                                               const std::vector<Waveform>& records);
template <>
boost::json::value WavetableManager<WaveformIR>::toJson() const;
template <>
WavetableManager<WaveformIR> WavetableManager<WaveformIR>::fromJson(const boost::json::value& json,
                                                                    const DeviceConstants& constants);
template <>
bool WavetableManager<WaveformIR>::operator==(const WavetableManager<WaveformIR>& other) const;
}  // namespace detail

class WavetableIR {
 public:
  using Manager = detail::WavetableManager<WaveformIR>;

  // Which samples the table of a front-end table copies: of all its waveforms, or of those marked for load
  // only (the others keep their shape, as placeholders). Only a waveform marked for load can be used, so the
  // program file is the same; the table's JSON form and comparison see the placeholders.
  enum class Samples { all, loadedOnly };

  // The table of a front-end table: its waveforms, line and counter; both addresses at `base`.
  WavetableIR(const WavetableFront& front, const DeviceConstants& constants, Address32 base,
              uint64_t cacheSize, const std::string& cacheFolder, std::weak_ptr<CancelCallback> cancel,
              Samples samples = Samples::all);
  // The table of a manager, whose waveforms it shares.
  WavetableIR(const Manager& manager, const DeviceConstants& constants, Address32 base, uint64_t cacheSize,
              const std::string& cacheFolder, std::weak_ptr<CancelCallback> cancel);
  // The table keeps a reference to its constants: a temporary would be gone before the table.
  WavetableIR(const WavetableFront&, DeviceConstants&&, Address32, uint64_t, const std::string&,
              std::weak_ptr<CancelCallback>, Samples = Samples::all) = delete;
  WavetableIR(const Manager&, DeviceConstants&&, Address32, uint64_t, const std::string&,
              std::weak_ptr<CancelCallback>) = delete;
  ~WavetableIR();
  WavetableIR(const WavetableIR&) = delete;
  WavetableIR& operator=(const WavetableIR&) = delete;

  auto begin() const { return manager_.waveforms.begin(); }
  auto end() const { return manager_.waveforms.end(); }
  std::size_t size() const noexcept { return manager_.waveforms.size(); }
  const Manager& manager() const noexcept { return manager_; }
  // Null for no name or an unknown one.
  std::shared_ptr<WaveformIR> getWaveformByName(const std::optional<std::string>& name) const {
    return manager_.getWaveformByName(name);
  }

  void setUsedWaveforms(const std::vector<std::shared_ptr<WaveformIR>>& used) { usedWaveforms_ = used; }
  const std::vector<std::shared_ptr<WaveformIR>>& usedWaveforms() const noexcept { return usedWaveforms_; }
  // Calls fn for every used waveform in `order`; the list keeps its order.
  void forEachUsedWaveform(const std::function<void(const std::shared_ptr<WaveformIR>&)>& fn,
                           WaveOrder order) const;

  // Used waveforms without index get the lowest free ones; filler waveforms take the holes below the largest.
  void assignWaveIndexImplicit();
  // Lengths rounded up to the granularity, at least the waveform's minimum; length 0 stays 0.
  void alignWaveformSizes();
  // Bytes each used waveform takes (message 249 for one not marked for load).
  void assignWaveformAllocationSizes();
  // FIFO placement when `fifo`, otherwise direct placement (`noTableArea`: in list order, no table area).
  void updateWaveforms(bool fifo, bool noTableArea);
  void allocateWaveforms(bool noTableArea);
  void allocateWaveformsForFifo();
  // Reads the samples of a csv waveform that has none yet.
  void loadWaveform(const std::shared_ptr<WaveformIR>& waveform);

  Address32 getFirstWaveformOffset() const noexcept { return firstWaveformOffset_; }
  Address32 getNextSegmentAddress() const noexcept { return nextSegmentAddress_; }

  // {"wavetableManager": {"lineNr", "waveIndex", "waveforms": [...]}}.
  boost::json::value toJson() const;
  static std::shared_ptr<WavetableIR> fromJson(const boost::json::value& json,
                                               const DeviceConstants& constants, Address32 base,
                                               uint64_t cacheSize, const std::string& cacheFolder,
                                               std::weak_ptr<CancelCallback> cancel);
  // The compact JSON of the used waveforms marked for load with samples, by wave index: {"waveforms": [...]}.
  std::string getJsonIndex(SampleFormat format) const;
  // Equal addresses and managers.
  bool operator==(const WavetableIR& other) const;

 private:
  // The waveform's own device constants (the table's for one without).
  const DeviceConstants& constantsOf(const WaveformIR& waveform) const;
  // Bytes of the waveform in wave memory, rounded up to 64.
  uint32_t size64(const WaveformIR& waveform) const;
  bool cancelled(const std::shared_ptr<CancelCallback>& callback) const {
    return callback && callback->cancel();
  }

  const DeviceConstants& constants_;
  Address32 nextSegmentAddress_;
  Address32 firstWaveformOffset_;
  std::unique_ptr<CsvParser> csvParser_;
  Manager manager_;
  WaveIndexTracker waveIndexTracker_;
  std::vector<std::shared_ptr<WaveformIR>> usedWaveforms_;
  std::weak_ptr<CancelCallback> cancelCallback_;
};

}  // namespace oxmira
