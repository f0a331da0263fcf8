#pragma once
// A small front-end wave table for the tests of the play and wave-index built-ins: one- and two-channel
// waveforms under plain names, with lengths below, at and above the minimum play length of 32 samples,
// aligned to 16 samples and not, and one declared waveform that has no samples.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira::testing {

// The constants of `kind`, alive for the whole test program (wave tables keep a reference to them).
inline const DeviceConstants& fixtureConstants(AwgDeviceType kind = AwgDeviceType::kvtys) {
  static std::map<AwgDeviceType, DeviceConstants> constants;
  return constants.try_emplace(kind, getDeviceConstants(kind)).first->second;
}

// An empty front-end wave table of `kind`.
inline std::shared_ptr<WavetableFront> makeWavetable(AwgDeviceType kind = AwgDeviceType::kvtys) {
  return std::make_shared<WavetableFront>(fixtureConstants(kind));
}

// A waveform of `length` samples per channel, each `value`, with `marker` on every sample, entered in
// `table` under `name`.
inline std::shared_ptr<WaveformFront> addWaveform(WavetableFront& table, const std::string& name, uint16_t channels,
                                                  uint64_t length, double value = 0.5, uint8_t marker = 0) {
  auto waveform = table.newEmptyWaveform(name);
  waveform->signal = Signal(length * channels, value, marker, channels);
  waveform->genFunc = "vect";
  table.updateWave(waveform, name);
  return waveform;
}

struct WaveTableFixture {
  WaveTableFixture() {
    addWaveform(*table, "short16", 1, 16);       // below the minimum play length
    addWaveform(*table, "min32", 1, 32, 0.25, 1);  // the minimum, aligned
    addWaveform(*table, "odd33", 1, 33);         // above the minimum, not aligned
    addWaveform(*table, "aligned48", 1, 48);
    addWaveform(*table, "stereo32", 2, 32, -0.5, 2);
    addWaveform(*table, "stereo40", 2, 40);  // not aligned
    table->updateWave(table->newEmptyWaveform("declared"), "declared");
  }

  std::shared_ptr<WavetableFront> table = makeWavetable();
};

}  // namespace oxmira::testing
