#include "modules/sweeper/statistics_sink.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/types/device_serial.h"
#include "device/types/device_type.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/relative_path.h"
#include "modules/sweeper/sweep_timing.h"
#include "nodes/common/node_statistics.h"
#include "utils/path/node_path.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira::detail {

std::optional<DemodulatorProperties> findPath(const DemodulatorsProperties& properties,
                                              const std::string& path) {
  const std::optional<uint64_t> index = getDemodulatorIndex(NodePath(path));
  if (!index) {
    return std::nullopt;
  }
  const std::string device = extractDeviceFromPath(path);
  if (device.empty()) {
    return std::nullopt;
  }
  const auto found = properties.find(DemodulatorKey{DeviceSerial(device), DemodulatorIndex(*index)});
  if (found == properties.end()) {
    return std::nullopt;
  }
  return found->second;
}

SweeperStatisticsSink::SweeperStatisticsSink(const ConstSweeperParameters& constParameters,
                                             SweeperParameters& parameters,
                                             ChunkNameGenerator& chunkNameGenerator)
    : constParameters_(constParameters), parameters_(parameters), store_(chunkNameGenerator) {}

void SweeperStatisticsSink::markFinishedAndStartNewRecording() {
  store_.markFinished();
  store_.startNewRecording();
}

size_t SweeperStatisticsSink::gridIndex() const {
  const size_t i = parameters_.gridPointIndex();
  const auto& grid = constParameters_.gridPoints;
  if (constParameters_.scan != 1) {
    return i;
  }
  if (grid.empty() || i >= grid.size()) {
    return 0;
  }
  const double value = grid[i];
  return static_cast<size_t>(
      std::count_if(grid.begin(), grid.end(), [value](double g) { return g < value; }));
}

void SweeperStatisticsSink::doPush(const std::string& path, const NodeStatistics& statistics) {
  const std::optional<DemodulatorProperties> properties =
      findPath(parameters_.demodulatorsProperties(), path);
  const DeviceSerial device = DeviceSerial::fromPath(path);
  const double timeBase = constParameters_.deviceProps.timebase(device);
  const DeviceType& type = constParameters_.deviceProps.type(device);
  const size_t index = parameters_.gridPointIndex();
  const auto& grid = constParameters_.gridPoints;

  SweeperDataSaver::StatisticsMetaData record;
  record.timeBase = timeBase;
  record.gridValue = index < grid.size() ? grid[index] : std::numeric_limits<double>::quiet_NaN();
  record.bandwidth = properties ? properties->bandwidth : std::numeric_limits<double>::quiet_NaN();
  if (properties) {
    record.timeConstant = properties->timeConstant;
  }
  record.measuredTimeConstant = parameters_.maxTimeConstant();
  record.settlingTime = parameters_.settlingTime();
  record.settingTimestamp = parameters_.lastGridPointSettingTimestamp();
  if (properties && type.code() == DeviceTypeCode::Kvten) {
    record.centerFrequency = properties->centerFrequency;
  }
  record.timestamp = parameters_.lastMeasuredTimestamp();
  record.nextTimestamp =
      parameters_.lastGridPointSettingTimestamp() + ceilToCount(parameters_.settlingTime() / timeBase);
  record.sampleCount = grid.size();
  record.gridIndex = gridIndex();
  record.sweepMode = constParameters_.scan;
  record.bandwidthMode = constParameters_.bandwidthControl;
  record.hasPhase = statistics.hasPhase();
  record.sincFilter = false;
  record.phaseUnwrap = constParameters_.phaseUnwrap;
  store_.append(path, statistics, record);
}

}  // namespace oxmira::detail
