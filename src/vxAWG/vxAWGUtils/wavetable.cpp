#include "vxAWG/vxAWGUtils/wavetable.h"

#include <boost/filesystem/path.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "logging/log_record.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"

namespace oxmira {
namespace front_table_detail {

// Generator calls are alike when their functions are and their arguments are equal values: kinds alike,
// doubles closer than 2^-52 (Value::operator==). A value of no kind is alike to nothing.
bool sameArguments(const std::vector<Value>& a, const std::vector<Value>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Value& x, const Value& y) {
    return x.type() == y.type() && x.type() != ValueType::Unspecified && x == y;
  });
}

// Closeness is no equivalence, so the index files a call under a key that alike calls share or nearly share.
// From 2 up in magnitude doubles that close are one double; below, a double counts by its cell of width
// 2^-44, and one alike lies in the same cell or, within 2^-52 of the cell's edge, in the next cell. A cell
// holds at most 257 doubles of which no two are alike, so a key gathers few calls to compare.
constexpr double kCellsPerUnit = 0x1p44;
constexpr double kEdgeBand = 0x1p-8;  // 2^-52 in cells
// A look-up tries the next cells of this many arguments that lie at an edge; beyond, an alike call at an
// edge may go unfound and the call makes a waveform of its own, but no look-up tries more than 16 keys.
constexpr std::size_t kProbedEdges = 4;

struct ArgumentKey {
  std::string own;
  // The next cell's key of a double at its cell's edge, else empty.
  std::string neighbour;
};

ArgumentKey argumentKey(const Value& argument) {
  const std::string kind = fmt::format("\x1f{}", static_cast<int>(argument.type()));
  switch (argument.type()) {
    case ValueType::Int:
    case ValueType::Bool:
    case ValueType::String:
      return {kind + ":" + argument.toString(), {}};
    case ValueType::Double:
      break;
    default:
      return {kind, {}};
  }
  const double number = argument.toDouble();
  if (!(std::abs(number) < 2.0)) return {kind + "=" + fmt::format("{}", number), {}};
  const double cells = number * kCellsPerUnit;  // exact: a power of two
  const double cell = std::round(cells);
  const double offset = cells - cell;
  ArgumentKey key{kind + "~" + std::to_string(static_cast<int64_t>(cell)), {}};
  if (0.5 - std::abs(offset) < kEdgeBand) {
    key.neighbour = kind + "~" + std::to_string(static_cast<int64_t>(cell + (offset < 0 ? -1.0 : 1.0)));
  }
  return key;
}

// The keys of a call: the first is its own, under which it is filed; the others add the next cells of up to
// `probedEdges` arguments at an edge.
std::vector<std::string> callKeys(const std::string& function, const std::vector<Value>& arguments,
                                  std::size_t probedEdges) {
  std::vector<std::string> keys{function};
  std::size_t edges = 0;
  for (const Value& argument : arguments) {
    const ArgumentKey part = argumentKey(argument);
    const std::size_t count = keys.size();
    if (!part.neighbour.empty() && edges < probedEdges) {
      ++edges;
      for (std::size_t i = 0; i < count; ++i) keys.push_back(keys[i] + part.neighbour);
    }
    for (std::size_t i = 0; i < count; ++i) keys[i] += part.own;
  }
  return keys;
}

// Samples a waveform takes in wave memory: its length rounded up to the granularity, at least the shortest
// waveform; 0 for none.
uint64_t memorySamples(uint64_t length, const DeviceConstants& constants) {
  if (length == 0) return 0;
  const uint64_t granularity = std::max<uint32_t>(constants.playAlignment, 1);
  return std::max<uint64_t>((length + granularity - 1) / granularity * granularity, constants.minPlayLength);
}

// How many of the largest waveforms the bound's message names.
constexpr std::size_t kNamedInRefusal = 4;

// "w (500000 samples), __add_3_7 (196608 samples) and 12 more of 4718592 samples": the largest waveforms
// the tables hold, largest first, ties in the order they were made; "none" when they hold none.
std::string largestHeld(const std::vector<const WavetableFront*>& tables) {
  std::vector<std::pair<uint64_t, const WaveformFront*>> held;
  for (const WavetableFront* table : tables) {
    table->forEachCharged(
        [&](const WaveformFront& waveform, uint64_t samples) { held.emplace_back(samples, &waveform); });
  }
  if (held.empty()) return "none";
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::size_t named = std::min(held.size(), kNamedInRefusal);
  std::string text;
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) text += i + 1 == named && named == held.size() ? " and " : ", ";
    text += fmt::format("{} ({} samples)", held[i].second->shownName(), held[i].first);
  }
  if (named < held.size()) {
    uint64_t rest = 0;
    for (std::size_t i = named; i < held.size(); ++i) rest += held[i].first;
    text += fmt::format(" and {} more of {} samples", held.size() - named, rest);
  }
  return text;
}

}  // namespace front_table_detail

WaveSampleBudget::WaveSampleBudget(uint64_t limit, uint64_t waveMemorySamples)
    : limit_(limit),
      waveMemory_(waveMemorySamples),
      releaseStep_(std::max<uint64_t>(limit / 16, 1)),
      nextRelease_(releaseStep_) {}

void WaveSampleBudget::charge(uint64_t samples, const Making& making) {
  if (samples > limit_ - held_) {  // held_ never passes limit_
    const std::string made = fmt::format("{}{}{}", making.before, making.name, making.after);
    throw CompileLimitException(fmt::format(limitMessages::kTooManyWaveformSamples, limit_, made, samples,
                                            waveMemory_, front_table_detail::largestHeld(tables_)));
  }
  held_ += samples;
}

WavetableFront::WavetableFront(const DeviceConstants& constants, Address32 baseAddress, uint64_t cacheSize,
                               const std::string& cacheFolder)
    : constants_(constants),
      nextSegmentAddress_(baseAddress),
      firstWaveformOffset_(baseAddress),
      csvParser_(std::make_unique<CsvParser>(cacheSize, boost::filesystem::path(cacheFolder))),
      waveIndexTracker_(static_cast<int32_t>(constants.maxWaveforms)) {}

WavetableFront::~WavetableFront() {
  setSampleBudget(nullptr);
}

void WavetableFront::setSampleBudget(std::shared_ptr<WaveSampleBudget> budget) {
  if (sampleBudget_) std::erase(sampleBudget_->tables_, this);
  sampleBudget_ = std::move(budget);
  charged_.clear();
  if (sampleBudget_) sampleBudget_->tables_.push_back(this);
}

uint64_t WavetableFront::countedSamples(const Signal& signal) noexcept {
  return std::max<uint64_t>(signal.samples.size(), uint64_t{signal.channels} * signal.length);
}

void WavetableFront::charge(const Signal& signal, const WaveSampleBudget::Making& making) {
  if (sampleBudget_) sampleBudget_->charge(countedSamples(signal), making);
}

void WavetableFront::dummyWarning(const std::string& message, int /*line*/) {
  logging::detail::LogRecord(logging::Severity::warning) << "Warning not tracked: " << message;
}

std::shared_ptr<WaveformFront> WavetableFront::made(const std::string& name, Waveform::File::Type type) {
  auto waveform = std::make_shared<WaveformFront>();
  waveform->name = name;
  waveform->type = type;
  waveform->minLengthSamples = static_cast<int32_t>(constants_.minPlayLength);
  waveform->deviceConstants = &constants_;
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::enter(std::shared_ptr<WaveformFront> waveform) {
  if (!waveform->genFunc.empty()) {
    byCall_[front_table_detail::callKeys(waveform->genFunc, waveform->funArgs, 0).front()].push_back(
        manager_.waveforms.size());
  }
  manager_.insertWaveform(waveform);
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::newEmptyWaveform(const std::string& name) {
  auto waveform = made(manager_.generatedName(name), Waveform::File::Type::gen);
  waveform->label = name;
  return enter(std::move(waveform));
}

std::shared_ptr<WaveformFront> WavetableFront::copyWaveform(const WaveformFront& waveform) {
  charge(waveform.signal, {"a copy of ", waveform.shownName(), ""});
  auto copy = std::make_shared<WaveformFront>(waveform);
  copy->name = manager_.generatedName(waveform.name);
  copy->usageCount = 1;
  copy->modified = false;
  copy->label.clear();
  noteCharged(manager_.waveforms.size());
  return enter(std::move(copy));
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveform(Signal signal, const std::string& genFunc,
                                                           const std::vector<Value>& funArgs) {
  return newWaveform(manager_.generatedName(genFunc), std::move(signal), genFunc, funArgs);
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveform(const std::string& name, Signal signal,
                                                           const std::string& genFunc,
                                                           const std::vector<Value>& funArgs) {
  charge(signal, {"a new one made by ", genFunc, ""});
  auto waveform = made(name, Waveform::File::Type::gen);
  waveform->signal = std::move(signal);
  waveform->genFunc = genFunc;
  waveform->funArgs = funArgs;
  noteCharged(manager_.waveforms.size());
  return enter(std::move(waveform));
}

void WavetableFront::markNotUnique(const std::shared_ptr<WaveformFront>& waveform) {
  if (const auto earlier = getWaveformByName(waveform->name)) {
    earlier->notUnique = true;
    waveform->notUnique = true;
  }
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveformFromFile(const std::string& name,
                                                                   const std::string& fileName,
                                                                   Waveform::File::Type type) {
  auto waveform = made(name, type);
  waveform->file = std::make_shared<Waveform::File>(fileName);
  markNotUnique(waveform);
  return enter(std::move(waveform));
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveformFromFile(const std::string& name, Signal signal,
                                                                   const std::string& fileName,
                                                                   Waveform::File::Type type) {
  auto waveform = made(name, type);
  waveform->file = std::make_shared<Waveform::File>(fileName);
  waveform->signal = std::move(signal);
  waveform->globalAddress = nextSegmentAddress_;
  markNotUnique(waveform);
  return enter(std::move(waveform));
}

std::shared_ptr<WaveformFront> WavetableFront::getWaveformByFunDescr(
    const std::string& genFunc, const std::vector<Value>& funArgs) const {
  std::optional<std::size_t> first;
  for (const std::string& key :
       front_table_detail::callKeys(genFunc, funArgs, front_table_detail::kProbedEdges)) {
    const auto found = byCall_.find(key);
    if (found == byCall_.end()) continue;
    for (const std::size_t position : found->second) {
      if (first && *first < position) break;
      const auto& waveform = manager_.waveforms[position];
      if (waveform->type == Waveform::File::Type::gen && waveform->genFunc == genFunc &&
          !waveform->modified && front_table_detail::sameArguments(waveform->funArgs, funArgs)) {
        first = position;
        break;
      }
    }
  }
  return first ? manager_.waveforms[*first] : nullptr;
}

void WavetableFront::checkWaveformInitialized(const std::string& name) const {
  const auto waveform = getWaveformByName(name);
  if (!waveform) throw WavetableException(errMsg.format(ErrorMessageT(235), name));
  if (!waveform->file && waveform->genFunc.empty()) throw WavetableException(errMsg[ErrorMessageT(236)]);
}

uint64_t WavetableFront::getWaveformSampleLength(const std::string& name) const {
  checkWaveformInitialized(name);
  return getWaveformByName(name)->signal.length;
}

uint64_t WavetableFront::getMemorySize() const {
  uint64_t bytes = 0;
  for (const auto& waveform : manager_.waveforms) {
    if (!waveform->load) continue;
    const DeviceConstants& constants = waveform->deviceConstants ? *waveform->deviceConstants : constants_;
    const uint64_t samples = front_table_detail::memorySamples(waveform->signal.length, constants);
    bytes += (samples * waveform->signal.channels * constants.bitsPerSample + 7) / 8;
  }
  return bytes;
}

bool WavetableFront::updateDioTableUsage(uint64_t key, uint64_t amount) {
  dioTableUsage_[key] = amount;
  uint64_t total = 0;
  for (const auto& [recorded, used] : dioTableUsage_) total += used;
  return total < constants_.memorySize;
}

std::string WavetableFront::toString() const {
  std::string text;
  for (const auto& waveform : manager_.waveforms) text += waveform->toString();
  return text;
}

void WavetableFront::loadWaveform(const std::shared_ptr<WaveformFront>& waveform) {
  csvParser_->loadWaveform(*waveform, constants_.deviceType);
}

void WavetableFront::assignWaveIndex(const std::shared_ptr<WaveformFront>& waveform, int32_t index) {
  if (waveform->waveIndex == index) return;
  if (waveform->waveIndex != -1)
    throw WavetableException(errMsg.format(ErrorMessageT(251), waveform->shownName()));
  waveIndexTracker_.assign(index);
  waveform->waveIndex = index;
}

void WavetableFront::updateWave(const std::shared_ptr<WaveformFront>& waveform, const std::string& name) {
  if (waveform->name == name) return;
  const auto found = manager_.nameToIndex.find(waveform->name);
  // A waveform whose name has no entry (one not registered here) has none to move; it is entered afresh.
  std::size_t position = manager_.waveforms.size();
  if (found != manager_.nameToIndex.end()) {
    position = found->second;
    manager_.nameToIndex.erase(found);
  } else {
    for (std::size_t i = 0; i < manager_.waveforms.size(); ++i) {
      if (manager_.waveforms[i] == waveform) position = i;
    }
  }
  waveform->name = name;
  if (position < manager_.waveforms.size()) manager_.nameToIndex.insert_or_assign(name, position);
}

void WavetableFront::setLabel(const std::string& name, const std::string& label) {
  const auto waveform = getWaveformByName(name);
  if (waveform && waveform->label.empty()) waveform->label = label;
}

void WavetableFront::releaseUnreferenced(const std::unordered_set<std::string_view>& names, uint64_t since) {
  if (!sampleBudget_) return;
  std::size_t kept = 0;
  for (const Charged& charged : charged_) {
    const std::size_t position = charged.position;
    const std::shared_ptr<WaveformFront>& waveform = manager_.waveforms[position];
    const bool referenced = charged.mark < since || waveform->load || waveform->waveIndex != -1 ||
                            waveform->file || waveform.use_count() > 1 || names.contains(waveform->name);
    if (referenced) {
      charged_[kept++] = charged;
      continue;
    }
    Signal& signal = waveform->signal;
    sampleBudget_->credit(countedSamples(signal));
    // Its shape stays: the back end's copy and the listings show it as they show any waveform not loaded.
    // Its samples' memory goes back to the sample store, for the waveforms made next.
    signal = Signal({}, {}, std::move(signal.markerBits), signal.channels, true, signal.length);
    waveform->released = true;
    releasedAt_.emplace(waveform.get(), position);
  }
  charged_.resize(kept);
  sampleBudget_->released();
}

void WavetableFront::restore(const std::shared_ptr<WaveformFront>& waveform, Signal signal) {
  charge(signal, {"", waveform->shownName(), " made again"});
  waveform->signal = std::move(signal);
  waveform->released = false;
  const auto at = releasedAt_.find(waveform.get());
  if (at == releasedAt_.end()) return;
  noteCharged(at->second);
  releasedAt_.erase(at);
}

}  // namespace oxmira
