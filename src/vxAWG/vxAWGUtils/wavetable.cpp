#include "vxAWG/vxAWGUtils/wavetable.h"

#include <boost/filesystem/path.hpp>

#include <fmt/format.h>

#include "logging/log_record.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"

namespace oxmira {
namespace front_table_detail {

// The description of a generator call: the function and each argument with its kind.
std::string callKey(const std::string& function, const std::vector<Value>& arguments) {
  std::string key = function;
  for (const Value& argument : arguments) {
    key += fmt::format("\x1f{}:", static_cast<int>(argument.type()));
    key +=
        argument.type() == ValueType::Double ? fmt::format("{}", argument.toDouble()) : argument.toString();
  }
  return key;
}

// Samples a waveform takes in wave memory: its length rounded up to the granularity, at least the shortest
// waveform; 0 for none.
uint64_t memorySamples(uint64_t length, const DeviceConstants& constants) {
  if (length == 0) return 0;
  const uint64_t granularity = std::max<uint32_t>(constants.playAlignment, 1);
  return std::max<uint64_t>((length + granularity - 1) / granularity * granularity, constants.minPlayLength);
}

}  // namespace front_table_detail

WavetableFront::WavetableFront(const DeviceConstants& constants, Address32 baseAddress, uint64_t cacheSize,
                               const std::string& cacheFolder)
    : constants_(constants),
      nextSegmentAddress_(baseAddress),
      firstWaveformOffset_(baseAddress),
      csvParser_(std::make_unique<CsvParser>(cacheSize, boost::filesystem::path(cacheFolder))),
      waveIndexTracker_(static_cast<int32_t>(constants.maxWaveforms)) {}

WavetableFront::~WavetableFront() = default;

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
    byCall_[front_table_detail::callKey(waveform->genFunc, waveform->funArgs)].push_back(
        manager_.waveforms.size());
  }
  manager_.insertWaveform(waveform);
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::newEmptyWaveform(const std::string& name) {
  return enter(made(manager_.generatedName(name), Waveform::File::Type::gen));
}

std::shared_ptr<WaveformFront> WavetableFront::copyWaveform(const WaveformFront& waveform) {
  auto copy = std::make_shared<WaveformFront>(waveform);
  copy->name = manager_.generatedName(waveform.name);
  copy->usageCount = 1;
  copy->modified = false;
  return enter(std::move(copy));
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveform(Signal signal, const std::string& genFunc,
                                                           const std::vector<Value>& funArgs) {
  return newWaveform(manager_.generatedName(genFunc), std::move(signal), genFunc, funArgs);
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveform(const std::string& name, Signal signal,
                                                           const std::string& genFunc,
                                                           const std::vector<Value>& funArgs) {
  auto waveform = made(name, Waveform::File::Type::gen);
  waveform->signal = std::move(signal);
  waveform->genFunc = genFunc;
  waveform->funArgs = funArgs;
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
  const auto found = byCall_.find(front_table_detail::callKey(genFunc, funArgs));
  if (found == byCall_.end()) return nullptr;
  for (const std::size_t position : found->second) {
    const auto& waveform = manager_.waveforms[position];
    if (waveform->type == Waveform::File::Type::gen && waveform->genFunc == genFunc && !waveform->modified &&
        waveform->funArgs.size() == funArgs.size()) {
      return waveform;
    }
  }
  return nullptr;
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
  if (waveform->waveIndex != -1) throw WavetableException(errMsg.format(ErrorMessageT(251), waveform->name));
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

}  // namespace oxmira
