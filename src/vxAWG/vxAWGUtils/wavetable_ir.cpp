/*
 * Turns the finished front-end table into back-end waveforms, then gives the used ones a wave
 * index, a size and an address in wave memory. The constructors fill `manager_`, which holds the
 * waveforms and their names, while the index, size and address steps walk `usedWaveforms_`.
 * Indices have to be assigned before the plain layout, which places waveforms in index order when
 * there is a table area. The fifo layout relies on `assignWaveformAllocationSizes` having run,
 * because it passes over waveforms whose size is 0; the plain layout works out sizes itself. Both
 * layouts start at `nextSegmentAddress_` and move it behind what they placed. The table can also
 * be written to JSON and rebuilt from it.
 */
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

#include <boost/filesystem/path.hpp>
#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <numeric>
#include <set>
#include <sstream>

#include "utils/ptree_json.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
namespace back_table_detail {

// Samples a waveform takes in wave memory: its length rounded up to the granularity, at least the shortest
// waveform; 0 for none.
uint64_t memorySamples(uint64_t length, const DeviceConstants& constants) {
  if (length == 0) return 0;
  const uint64_t granularity = std::max<uint32_t>(constants.playAlignment, 1);
  // The minimum is applied after the rounding. With a granularity of 16 and a minimum of 32, 33
  // samples take 48, while 5 round to 16 and then take 32.
  return std::max<uint64_t>((length + granularity - 1) / granularity * granularity, constants.minPlayLength);
}

// Bytes of the waveform's samples in wave memory.
uint64_t memoryBytes(const WaveformIR& waveform, const DeviceConstants& constants) {
  // The bits of all channels are summed before the rounding to bytes, so a partial byte is paid
  // for once per waveform: 18 samples of 14 bits in one channel are 252 bits, which take 32 bytes.
  const uint64_t bits = memorySamples(waveform.signal.length, constants) * waveform.signal.channels *
                        static_cast<uint64_t>(constants.bitsPerSample);
  return (bits + 7) / 8;
}

uint64_t roundUp(uint64_t value, uint64_t alignment) {
  // An alignment of 0 means no alignment and also keeps the division from dividing by zero. A
  // multiple stays as it is: with 64, 100 becomes 128 and 128 stays 128.
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

// The waveform's address, with the alignment asked for (a cache line, or the device's wave alignment) brought
// down to the power of two that the address bears.
void placeAt(WaveformIR& waveform, uint64_t address) {
  waveform.globalAddress = static_cast<Address32>(address);
  // The alignment already stored in the waveform is the one asked for, so callers set it before
  // they place the waveform.
  waveform.alignment = powerOfTwoAlignment(waveform.globalAddress, waveform.alignment);
}

}  // namespace back_table_detail

namespace detail {

// Rebuilds a manager from plain records, each copied into a waveform of its own. Taking over the
// counter lets generated names continue where the saved table stopped.
template <>
WavetableManager<WaveformIR>::WavetableManager(int32_t lineNr, int32_t counter,
                                               const std::vector<Waveform>& records)
    : lineNr(lineNr), waveIndex(counter) {
  for (const Waveform& record : records)
    insertWaveform(std::make_shared<WaveformIR>(std::make_shared<Waveform>(record)));
}

// The name index is not written: reading inserts the records again in array order, so the order of
// the array matters.
template <>
boost::json::value WavetableManager<WaveformIR>::toJson() const {
  boost::json::array list;
  list.reserve(waveforms.size());
  for (const auto& waveform : waveforms) list.push_back(waveform->toJson());
  return boost::json::object{{"lineNr", lineNr}, {"waveIndex", waveIndex}, {"waveforms", std::move(list)}};
}

// A missing key or a value of the wrong kind makes Boost.JSON throw, so no half-filled manager is
// returned. The constants are not part of the JSON and come from the caller.
template <>
WavetableManager<WaveformIR> WavetableManager<WaveformIR>::fromJson(const boost::json::value& json,
                                                                    const DeviceConstants& constants) {
  const boost::json::object& object = json.as_object();
  std::vector<Waveform> records;
  for (const boost::json::value& element : object.at("waveforms").as_array()) {
    records.push_back(Waveform::fromJson(element, constants));
  }
  return WavetableManager<WaveformIR>(static_cast<int32_t>(object.at("lineNr").as_int64()),
                                      static_cast<int32_t>(object.at("waveIndex").as_int64()), records);
}

// Equality depends on order: the same waveforms in another sequence are unequal. The cheap
// comparisons of counts, line and counter come before the waveforms themselves.
template <>
bool WavetableManager<WaveformIR>::operator==(const WavetableManager<WaveformIR>& other) const {
  if (waveforms.size() != other.waveforms.size() || lineNr != other.lineNr || waveIndex != other.waveIndex ||
      nameToIndex != other.nameToIndex) {
    return false;
  }
  for (std::size_t i = 0; i < waveforms.size(); ++i) {
    // The casts compare the `Waveform` part only; what `WaveformIR` adds does not count.
    if (!(static_cast<const Waveform&>(*waveforms[i]) == static_cast<const Waveform&>(*other.waveforms[i])))
      return false;
  }
  return true;
}

}  // namespace detail

namespace back_table_detail {

// A manager with the front-end table's line and counter and a back-end copy of each of its waveforms (with
// `samples` loadedOnly, one without samples of each waveform not marked for load); the copies of a program of
// large waveforms take long enough to be cancelled as they go.
detail::WavetableManager<WaveformIR> managerOf(const WavetableFront& front,
                                               const std::weak_ptr<CancelCallback>& cancel,
                                               WavetableIR::Samples samples) {
  detail::WavetableManager<WaveformIR> manager;
  manager.lineNr = front.manager().lineNr;
  // Fillers get their names from this counter later, so it has to go on from the front end's value
  // to keep them apart from names already generated.
  manager.waveIndex = front.manager().waveIndex;
  SampleCancelCheck copying(cancel);
  for (const auto& waveform : front) {
    // A waveform that is not loaded still gets its entry, so positions match the front-end table.
    // No samples are copied for it, hence nothing is reported to the cancel check.
    if (samples == WavetableIR::Samples::loadedOnly && !waveform->load) {
      manager.insertWaveform(WaveformIR::withoutSamples(*waveform));
      continue;
    }
    manager.insertWaveform(std::make_shared<WaveformIR>(waveform));
    copying.done(waveform->signal.samples.size());
  }
  return manager;
}

}  // namespace back_table_detail

// `cancel` is copied into both arguments on purpose. Their order of evaluation is not fixed, so
// moving it into the last one could leave `managerOf` with an empty pointer.
WavetableIR::WavetableIR(const WavetableFront& front, const DeviceConstants& constants, Address32 base,
                         uint64_t cacheSize, const std::string& cacheFolder,
                         std::weak_ptr<CancelCallback> cancel, Samples samples)
    : WavetableIR(back_table_detail::managerOf(front, cancel, samples), constants, base, cacheSize,
                  cacheFolder, cancel) {}

// The tracker is given the waveforms as well as the table size because some arrive with an
// explicit index; `assignWaveIndexImplicit` keeps those and asks the tracker for the rest.
WavetableIR::WavetableIR(const Manager& manager, const DeviceConstants& constants, Address32 base,
                         uint64_t cacheSize, const std::string& cacheFolder,
                         std::weak_ptr<CancelCallback> cancel)
    : constants_(constants),
      nextSegmentAddress_(base),
      firstWaveformOffset_(base),
      csvParser_(std::make_unique<CsvParser>(cacheSize, boost::filesystem::path(cacheFolder))),
      manager_(manager),
      waveIndexTracker_(static_cast<int32_t>(constants.maxWaveforms), manager.waveforms),
      cancelCallback_(std::move(cancel)) {}

// Defined here, where `CsvParser` is a complete type, as deleting it through the `unique_ptr`
// requires.
WavetableIR::~WavetableIR() = default;

// Sorts positions rather than the list, so `usedWaveforms_` keeps its order, and ties stay in
// listed order: indices 2, -1, 0 are visited as positions 1, 2, 0. The order is settled before the
// first call, so `fn` may change indices and addresses. It must not add to `usedWaveforms_`, since
// it holds a reference into that vector.
void WavetableIR::forEachUsedWaveform(const std::function<void(const std::shared_ptr<WaveformIR>&)>& fn,
                                      WaveOrder order) const {
  std::vector<std::size_t> positions(usedWaveforms_.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  if (order == WaveOrder::ByWaveIndex) {
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
      return usedWaveforms_[a]->waveIndex < usedWaveforms_[b]->waveIndex;
    });
  } else if (order == WaveOrder::ByAddress) {
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
      return usedWaveforms_[a]->globalAddress < usedWaveforms_[b]->globalAddress;
    });
  }
  for (const std::size_t position : positions) fn(usedWaveforms_[position]);
}

// Explicit indices stay, and waveforms still at -1 get automatic ones in listed order. Then
// fillers are added, one index each, until the tracker reports no gaps.
void WavetableIR::assignWaveIndexImplicit() {
  for (const auto& waveform : usedWaveforms_) {
    if (waveform->waveIndex != -1) continue;
    waveform->waveIndex = waveIndexTracker_.assignAuto(waveIndexTracker_.getNextAutoIndex());
  }
  int32_t index = waveIndexTracker_.getNextAutoIndex();
  while (waveIndexTracker_.hasGaps()) {
    const auto length = static_cast<uint64_t>(constants_.minPlayLength);
    auto filler = std::make_shared<WaveformIR>();
    filler->name = manager_.generatedName("filler");
    filler->type = Waveform::File::Type::gen;
    filler->genFunc = "filler";
    filler->minLengthSamples = static_cast<int32_t>(constants_.minPlayLength);
    filler->deviceConstants = &constants_;
    filler->alignment = constants_.waveformAlignment;
    filler->signal = Signal(Signal::ReserveOnly{}, length, MarkerBitsPerChannel{0});
    // A filler is a used waveform like the others, and the layout steps throw message 249 for one
    // that is not marked for load.
    filler->load = true;
    manager_.insertWaveform(filler);
    usedWaveforms_.push_back(filler);
    filler->waveIndex = waveIndexTracker_.assignAuto(index);
    index = waveIndexTracker_.getNextAutoIndex();
  }
}

void WavetableIR::alignWaveformSizes() {
  const uint64_t granularity = std::max<uint32_t>(constants_.playAlignment, 1);
  for (const auto& waveform : usedWaveforms_) {
    Signal& signal = waveform->signal;
    // An empty waveform stays empty instead of growing to the minimum, so it goes on taking no
    // wave memory.
    if (signal.length == 0) continue;
    // With a granularity of 16 and a minimum of 32, 50 samples grow to 64 and 10 grow to 32. The
    // inner maximum with 0 keeps a negative minimum from turning into a huge unsigned length.
    const uint64_t target =
        std::max<uint64_t>(back_table_detail::roundUp(signal.length, granularity),
                           static_cast<uint64_t>(std::max(waveform->minLengthSamples, 0)));
    if (target != signal.length) signal.resizeSamples(target);
  }
}

const DeviceConstants& WavetableIR::constantsOf(const WaveformIR& waveform) const {
  return waveform.deviceConstants != nullptr ? *waveform.deviceConstants : constants_;
}

// A waveform of 200 bytes yields 256. One without samples yields 0, which the fifo layout takes as
// nothing to place.
uint32_t WavetableIR::size64(const WaveformIR& waveform) const {
  return static_cast<uint32_t>(
      back_table_detail::roundUp(back_table_detail::memoryBytes(waveform, constantsOf(waveform)), 64));
}

void WavetableIR::assignWaveformAllocationSizes() {
  const auto cancel = cancelCallback_.lock();
  for (const auto& waveform : usedWaveforms_) {
    // After a cancel the remaining waveforms keep the size they had, so the sizes are complete
    // only if the run was not cancelled.
    if (cancelled(cancel)) continue;
    if (!waveform->load) throw WavetableException(errMsg.format(ErrorMessageT(249), waveform->name));
    // The samples have to be read before the size is taken, because a csv waveform may have no
    // length until then.
    loadWaveform(waveform);
    waveform->allocationSize = size64(*waveform);
  }
}

void WavetableIR::loadWaveform(const std::shared_ptr<WaveformIR>& waveform) {
  csvParser_->loadWaveform(*waveform, constants_.deviceType);
}

// `noTableArea` matters to the plain layout only; the fifo layout reserves no table area.
void WavetableIR::updateWaveforms(bool fifo, bool noTableArea) {
  if (fifo) {
    allocateWaveformsForFifo();
  } else {
    allocateWaveforms(noTableArea);
  }
}

// Lays waveforms out in two passes, because the size of the table area depends on how many were
// placed. Take lines of 4096 bytes and sizes 1024, 2048 and 2048: the first two share a line at 0
// and 1024, and the third would end at 5120, so it starts at 4096. The table needs 84 + 96 = 180
// bytes, hence one line, and the second pass moves all three up by 4096.
void WavetableIR::allocateWaveforms(bool noTableArea) {
  const uint64_t lineSize = constants_.blockSize;
  uint64_t cursor = 0;
  uint64_t placed = 0;
  uint64_t lastSize = 0;
  const auto cancel = cancelCallback_.lock();
  // Packing: a small waveform behind a small one shares its cache line when it fits the line's rest.
  forEachUsedWaveform(
      [&](const std::shared_ptr<WaveformIR>& waveform) {
        if (cancelled(cancel)) return;
        if (!waveform->load) throw WavetableException(errMsg.format(ErrorMessageT(249), waveform->name));
        loadWaveform(waveform);
        const uint64_t size = size64(*waveform);
        const uint64_t lineEnd = back_table_detail::roundUp(cursor, lineSize);
        // Sharing also requires the previous waveform to be no longer than a line, so the tail of
        // a large waveform stays unused. Lines are counted from the segment's start here, not from
        // address 0.
        if (!(placed > 0 && lastSize <= lineSize && cursor + size <= lineEnd)) {
          cursor = lineEnd;
          waveform->alignment = static_cast<uint32_t>(lineSize);
        }
        waveform->globalAddress = static_cast<Address32>(cursor + nextSegmentAddress_);
        cursor += size;
        ++placed;
        lastSize = size;
      },
      noTableArea ? WaveOrder::Listed : WaveOrder::ByWaveIndex);
  // The table area: 84 bytes and 32 per waveform, in whole cache lines.
  const uint64_t offset = noTableArea ? 0 : back_table_detail::roundUp(84 + 32 * placed, lineSize);
  // The leading lines of each waveform, where they fit the map.
  CacheLineMap lines(constants_.memorySize, constants_.blockSize, constants_.blocksPerWaveform);
  const uint64_t leading = uint64_t{constants_.blocksPerWaveform} * lineSize;
  for (const auto& waveform : usedWaveforms_) {
    back_table_detail::placeAt(*waveform, uint64_t{waveform->globalAddress} + offset);
    const uint64_t bytes = back_table_detail::memoryBytes(*waveform, constantsOf(*waveform));
    // Without samples there are no lines to reserve, though the waveform was still counted for the
    // table area.
    if (bytes == 0) continue;
    if (lines.reserve(waveform->globalAddress, std::min(bytes, leading)) && leading != 0)
      waveform->fifoFlag = true;
  }
  // The next segment begins behind the table area and the data, while the first waveform's offset
  // moves by the table area alone. In the example above the segment advances by 4096 + 6144 =
  // 10240 bytes.
  nextSegmentAddress_ = static_cast<Address32>(nextSegmentAddress_ + offset + cursor);
  firstWaveformOffset_ = static_cast<Address32>(firstWaveformOffset_ + offset);
}

// Places waveforms with a fixed allocation first, while the allocator is still empty, and fails if
// one does not fit. The others follow and may fall back to a reloading allocation, which is handed
// the lines recorded for the fixed ones.
void WavetableIR::allocateWaveformsForFifo() {
  MemoryAllocator allocator(constants_, nextSegmentAddress_);
  std::set<unsigned long> reserved;
  const uint32_t lineSize = constants_.blockSize;
  for (const auto& waveform : usedWaveforms_) {
    if (waveform->allocationSize == 0 || !waveform->fixedAllocation) continue;
    const MemoryBlock block = allocator.allocateCLAligned(waveform->allocationSize);
    if (!block.valid) {
      throw WavetableException(
          "Waveform allocation error: Waveforms requiring fixed allocation exceed cache memory size");
    }
    // Records the leading lines of the block and stops at its end: with 4096-byte lines, a block
    // from 0 to 6144 and a limit of 4, only the lines at 0 and 4096 are recorded.
    for (uint64_t k = 0; k < constants_.blocksPerWaveformFifo; ++k) {
      const uint64_t address = uint64_t{block.start} + k * lineSize;
      if (address >= block.end) break;
      reserved.insert(allocator.lineMap().lineIndex(static_cast<Address32>(address)));
    }
    back_table_detail::placeAt(*waveform, block.start);
    waveform->fifoFlag = block.cached;
  }
  for (const auto& waveform : usedWaveforms_) {
    if (waveform->allocationSize == 0 || waveform->fixedAllocation) continue;
    MemoryBlock block = allocator.allocateCLAligned(waveform->allocationSize);
    if (!block.valid) {
      block = allocator.allocateReloadingCL(waveform->allocationSize, reserved);
      // Clearing `cached` makes `fifoFlag` false below for a waveform placed by the fallback.
      block.cached = false;
    }
    if (!block.valid) throw WavetableException("Waveform allocation error: Out of memory");
    back_table_detail::placeAt(*waveform, block.start);
    waveform->fifoFlag = block.cached;
  }
  // With no blocks the segment address stays where it was; otherwise the highest block end counts,
  // whatever the order of the blocks.
  Address32 end = allocator.blocks().empty() ? nextSegmentAddress_ : 0;
  for (const MemoryBlock& block : allocator.blocks()) end = std::max(end, block.end);
  nextSegmentAddress_ = end;
}

// Only the manager is written. The base address, constants and cache settings have to be passed to
// `fromJson` again.
boost::json::value WavetableIR::toJson() const {
  return boost::json::object{{"wavetableManager", manager_.toJson()}};
}

std::shared_ptr<WavetableIR> WavetableIR::fromJson(const boost::json::value& json,
                                                   const DeviceConstants& constants, Address32 base,
                                                   uint64_t cacheSize, const std::string& cacheFolder,
                                                   std::weak_ptr<CancelCallback> cancel) {
  const Manager manager = Manager::fromJson(json.as_object().at("wavetableManager"), constants);
  return std::make_shared<WavetableIR>(manager, constants, base, cacheSize, cacheFolder, std::move(cancel));
}

// Waveforms that are not loaded or are empty are left out, so an element's place in the array can
// differ from its wave index: if index 1 of 0, 1 and 2 is empty, index 2 comes second.
std::string WavetableIR::getJsonIndex(SampleFormat format) const {
  boost::property_tree::ptree list;
  forEachUsedWaveform(
      [&](const std::shared_ptr<WaveformIR>& waveform) {
        if (waveform->load && waveform->signal.length != 0)
          list.push_back({"", waveform->toJsonElement(format)});
      },
      WaveOrder::ByWaveIndex);
  boost::property_tree::ptree index;
  index.add_child("waveforms", list);
  std::ostringstream text;
  boost::property_tree::write_json(text, index, false);
  std::string json = text.str();
  // `write_json` ends its output with a newline, which is not part of the returned text.
  if (!json.empty() && json.back() == '\n') json.pop_back();
  return json;
}

// Compares the two addresses and the manager; the constants and the list of used waveforms do not
// take part.
bool WavetableIR::operator==(const WavetableIR& other) const {
  return nextSegmentAddress_ == other.nextSegmentAddress_ &&
         firstWaveformOffset_ == other.firstWaveformOffset_ && manager_ == other.manager_;
}

}  // namespace oxmira
