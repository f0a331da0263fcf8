#include "vxAWG/vxAWGUtils/wavetable.h"

#include <fmt/format.h>

#include "vxAWG/vxAWGCompilerLib/error_messages.h"

namespace oxmira {

void Signal::checkAllocation() {
  if (!deferredAllocation) return;
  const uint64_t count = uint64_t{channels} * length;
  if (samples.size() < count) samples.resize(count, 0.0);
  if (markers.size() < count) markers.resize(count, 0);
}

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

std::shared_ptr<WaveformFront> WavetableFront::getWaveformByName(const std::optional<std::string>& name) const {
  if (!name) return nullptr;
  const auto found = waveforms_.find(*name);
  return found == waveforms_.end() ? nullptr : found->second;
}

uint64_t WavetableFront::getWaveformSampleLength(const std::string& name) const {
  const auto waveform = getWaveformByName(name);
  if (!waveform) throw WavetableException(errMsg.format(ErrorMessageT(235), name));
  if (waveform->signal.length == 0 && waveform->signal.samples.empty()) {
    throw WavetableException(errMsg[ErrorMessageT(236)]);
  }
  return waveform->signal.length;
}

std::shared_ptr<WaveformFront> WavetableFront::findGenerated(const std::string& key) const {
  const auto found = generated_.find(key);
  return found == generated_.end() ? nullptr : found->second;
}

void WavetableFront::rememberGenerated(const std::string& key, std::shared_ptr<WaveformFront> waveform) {
  generated_[key] = std::move(waveform);
}

}  // namespace oxmira
