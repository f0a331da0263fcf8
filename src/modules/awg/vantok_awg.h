#pragma once
// The AWG device of the WKFEB4 and WKFEB8 instruments (kind 2). Such an instrument has two or four AWG cores
// that its channel grouping combines: grouping g (0, 1 or 2) makes groups of 2^g cores, numbered by the
// module's AWG index, and one compiled program drives one group. An index beyond the grouping is lowered,
// an unknown grouping counts as 0 (both logged as warnings). In synchronisation mode (grouping -1) every core
// of every instrument of the group is addressed. It is the only generation with a sample rate and with FIFO
// play, both of which go into the compiler configuration.

#include <cstdint>
#include <string>

#include "modules/awg/awg_device.h"

namespace oxmira::detail {

class VantokAwg : public AwgDevice {
 public:
  // Reads the instrument's device type, and the FIFO node when the instrument lists it.
  VantokAwg(DeviceTypeCode code, const std::string& serial, ClientSession& session);

  // The cores of one channel group of this instrument.
  void updateSingleDevice(AwgParams& params, int64_t grouping) const;
  // Every core of every instrument in `params.deviceNames` (after a successful group update).
  void countDevicesAwgCore(AwgParams& params) const;

  uint64_t combinedCores;
  uint64_t masterIndex;
  bool fifoPlay;

 private:
  bool doHasFifoPlay() const override { return fifoPlay; }
  // The sample clock, read anew on every call.
  double doSampleRate() const override;
  bool doUpdateDevices(AwgParams& params, bool throwOnError) const override;
};

}  // namespace oxmira::detail
