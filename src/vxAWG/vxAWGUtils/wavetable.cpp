#include "vxAWG/vxAWGUtils/wavetable.h"

#include <fmt/format.h>

#include "vxAWG/vxAWGCompilerLib/error_messages.h"

namespace oxmira {

std::shared_ptr<WaveformFront> WavetableFront::enter(std::shared_ptr<WaveformFront> waveform) {
  waveforms_[waveform->name] = waveform;
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::newEmptyWaveform(const std::string& name) {
  auto waveform = std::make_shared<WaveformFront>();
  waveform->name = fmt::format("__{}_{}_{}", name, tableNumber_, counter_++);
  return enter(std::move(waveform));
}

std::shared_ptr<WaveformFront> WavetableFront::copyWaveform(const WaveformFront& waveform) {
  auto copy = std::make_shared<WaveformFront>(waveform);
  copy->name = fmt::format("{}_{}_{}", waveform.name, tableNumber_, counter_++);
  copy->usageCount = 1;
  copy->modified = false;
  return enter(std::move(copy));
}

std::shared_ptr<WaveformFront> WavetableFront::getWaveformByName(
    const std::optional<std::string>& name) const {
  if (!name) return nullptr;
  const auto found = waveforms_.find(*name);
  return found == waveforms_.end() ? nullptr : found->second;
}

uint64_t WavetableFront::getWaveformSampleLength(const std::string& name) const {
  checkWaveformInitialized(name);
  return getWaveformByName(name)->signal.length;
}

std::shared_ptr<WaveformFront> WavetableFront::findGenerated(const std::string& key) const {
  const auto found = generated_.find(key);
  // A waveform whose samples a program changed is no longer what the call makes.
  if (found == generated_.end() || found->second->modified) return nullptr;
  return found->second;
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveform(Signal signal, const std::string& genFunc,
                                                           const std::vector<Value>& funArgs) {
  auto waveform = newEmptyWaveform(genFunc);
  waveform->signal = std::move(signal);
  waveform->generated = true;
  waveform->genFunc = genFunc;
  waveform->funArgs = funArgs;
  rememberGenerated(generatorCallKey(genFunc, funArgs), waveform);
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::getWaveformByFunDescr(
    const std::string& genFunc, const std::vector<Value>& funArgs) const {
  return findGenerated(generatorCallKey(genFunc, funArgs));
}

void WavetableFront::checkWaveformInitialized(const std::string& name) const {
  const auto waveform = getWaveformByName(name);
  if (!waveform) throw WavetableException(errMsg.format(ErrorMessageT(235), name));
  const bool hasSource = waveform->generated || !waveform->genFunc.empty() || !waveform->filePath.empty();
  if (!hasSource && waveform->signal.length == 0 && waveform->signal.samples.empty()) {
    throw WavetableException(errMsg[ErrorMessageT(236)]);
  }
}

void WavetableFront::loadWaveform(const std::shared_ptr<WaveformFront>&) const {}

void WavetableFront::assignWaveIndex(const std::shared_ptr<WaveformFront>& waveform, int32_t index) {
  if (waveform->waveIndex == index) return;
  if (waveform->waveIndex != -1) throw WavetableException(errMsg.format(ErrorMessageT(251), waveform->name));
  waveIndexTracker_.assign(index);
  waveform->waveIndex = index;
}

void WavetableFront::updateWave(const std::shared_ptr<WaveformFront>& waveform, const std::string& name) {
  if (waveform->name == name) return;
  const auto found = waveforms_.find(waveform->name);
  if (found != waveforms_.end() && found->second == waveform) waveforms_.erase(found);
  waveform->name = name;
  waveforms_[name] = waveform;
}

std::string generatorCallKey(const std::string& function, const std::vector<Value>& arguments) {
  std::string key = function;
  for (const Value& argument : arguments) {
    key += fmt::format("\x1f{}:", static_cast<int>(argument.type()));
    key +=
        argument.type() == ValueType::Double ? fmt::format("{}", argument.toDouble()) : argument.toString();
  }
  return key;
}

void WavetableFront::rememberGenerated(const std::string& key, std::shared_ptr<WaveformFront> waveform) {
  generated_[key] = std::move(waveform);
}

}  // namespace oxmira
