#pragma once
// The receiver of the per-node statistics of each grid point of a lock-in sweep. `SweeperStatisticsSink` adds
// to every point the record the result store needs (grid value and position, filter settings of the node's
// demodulator, timing and timestamps of the point) from the constant and live sweeper parameters, and
// forwards the store's recording operations. A binary scan fills its waves in ascending grid order.

#include <cstddef>
#include <optional>
#include <string>

#include "modules/sweeper/sweeper_data_saver.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace oxmira {

class ChunkNameGenerator;
class ModuleSave;
class NodeStatistics;

namespace detail {

struct ConstSweeperParameters;

class StatisticsSink {
 public:
  virtual ~StatisticsSink() = default;
  void push(const std::string& path, const NodeStatistics& statistics) { doPush(path, statistics); }

 private:
  virtual void doPush(const std::string& path, const NodeStatistics& statistics) = 0;
};

// The filter settings of the demodulator a path belongs to; nothing for a path of no demodulator, no device,
// or a demodulator without settings.
std::optional<DemodulatorProperties> findPath(const DemodulatorsProperties& properties,
                                              const std::string& path);

class SweeperStatisticsSink final : public StatisticsSink {
 public:
  SweeperStatisticsSink(const ConstSweeperParameters& constParameters, SweeperParameters& parameters,
                        ChunkNameGenerator& chunkNameGenerator);

  void clearLastUnfinishedRecordingData() { store_.clearLastUnfinishedRecordingData(); }
  void keepOnlyLastRecordings(size_t count) { store_.keepOnlyLastRecordings(count); }
  void moveDataTo(CoreNodeTree& target, bool keepLastRecording) {
    store_.moveDataTo(target, keepLastRecording);
  }
  void markFinished() { store_.markFinished(); }
  void markFinishedAndStartNewRecording();
  void save(ModuleSave& moduleSave, const DeviceTypeSource& deviceType) {
    store_.save(moduleSave, deviceType);
  }
  void saveOnRead(ModuleSave& moduleSave, const DeviceTypeSource& deviceType) {
    store_.saveOnRead(moduleSave, deviceType);
  }
  // Position of the current grid point in the wave.
  size_t gridIndex() const;
  const SweeperDataSaver& store() const { return store_; }

 private:
  void doPush(const std::string& path, const NodeStatistics& statistics) override;

  const ConstSweeperParameters& constParameters_;
  SweeperParameters& parameters_;
  SweeperDataSaver store_;
};

}  // namespace detail
}  // namespace oxmira
