#pragma once
// The impedance module's own work behind its run-loop states, on the instrument through the module's session.

#include <cstdint>
#include <vector>

#include "modules/impedance/impedance_module.h"

namespace oxmira {

class ImpedanceModule::DeviceOperations final : public ImpedanceModule::Operations {
 public:
  bool calibrate(ImpedanceModule& module, CalibrationStep step, const std::atomic<bool>& stop) override;
  // Completes the compensation by the range rules, fills header and traces, uploads the blob and enables the
  // compensation; failures end in "message".
  bool toDevice(ImpedanceModule& module) override;
  // Fetches the instrument's user compensation and writes it to "path"/"filename".cal.
  bool saveToFile(ImpedanceModule& module) override;
  // Reads "path"/"filename".cal, converts the document to a blob and uploads it to the node the file's own
  // mode selects.
  bool loadFromFile(ImpedanceModule& module) override;
  bool validateLoadValues(ImpedanceModule& module) override;

  // Uploads a blob to the internal or the user node by `mode`; false (and nothing written) for an empty
  // blob. A set of a caller meanwhile interrupts the transfer with "File download interrupted.".
  // The instrument's user compensation data, assembled from its vector blocks; false when a block does not
  // come within the data wait or is not a byte vector of at most 64 MiB.
  static bool fetchCompensationData(ImpedanceModule& module, std::vector<uint8_t>& data);
  static bool writeCalibData(ImpedanceModule& module, const std::vector<uint8_t>& blob, ImpedanceCalibMode mode);
};

}  // namespace oxmira
