#pragma once
// The list of waveforms both wave tables keep: registration order, the first waveform registered under each
// name, the line being evaluated and the counter of generated names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "vxAWG/vxAWGUtils/waveform.h"

namespace boost::json {
class value;
}

namespace oxmira::detail {

template <class T>
struct WavetableManager {
  WavetableManager() = default;
  // The back end's forms (wavetable_ir.h): each record becomes a new waveform of the table, inserted in
  // order; the JSON form {"lineNr", "waveIndex", "waveforms"}; equality of the waveforms as records, the
  // counters and the names' positions.
  WavetableManager(int32_t lineNr, int32_t counter, const std::vector<Waveform>& records);
  boost::json::value toJson() const;
  static WavetableManager fromJson(const boost::json::value& json, const DeviceConstants& constants);
  bool operator==(const WavetableManager& other) const;

  // "__<base>_<lineNr>_<counter>"; the counter grows by one.
  std::string generatedName(const std::string& base) {
    return fmt::format("__{}_{}_{}", base, lineNr, waveIndex++);
  }

  // Appends the waveform; its name maps to it unless the name maps to an earlier one.
  void insertWaveform(std::shared_ptr<T> waveform) {
    nameToIndex.try_emplace(waveform->name, waveforms.size());
    waveforms.push_back(std::move(waveform));
  }

  // Null for no name or an unknown one.
  std::shared_ptr<T> getWaveformByName(const std::optional<std::string>& name) const {
    if (!name) return nullptr;
    const auto found = nameToIndex.find(*name);
    return found == nameToIndex.end() ? nullptr : waveforms[found->second];
  }

  // The line being evaluated.
  int32_t lineNr = 0;
  // Counter of generated names.
  int32_t waveIndex = 0;
  std::unordered_map<std::string, std::size_t> nameToIndex;
  std::vector<std::shared_ptr<T>> waveforms;
};

}  // namespace oxmira::detail
