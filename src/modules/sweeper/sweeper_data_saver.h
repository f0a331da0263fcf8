#pragma once
// SweeperDataSaver: the results of a sweeper. Per measured node path one node of sweeper waves
// (`VxData<CoreSweeperWave>`); each chunk of a node is one recording, one pass over the grid, holding one wave
// of every grid point (points not measured yet read NaN). The sweep hands in one point at a time: the
// statistics of a node at a grid point with a `StatisticsMetaData` record that says where the point lies and
// under which settings it was measured; the point goes into the newest recording.
//
// The store has no lock: its owner uses it from one thread at a time (the module thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "modules/common/module_save.h"
#include "nodes/common/core_node_tree.h"

namespace oxmira {

class BasicCoreModule;
class ChunkNameGenerator;
class CoreSweeperWave;
class ExceptionCarrier;
class NodeStatistics;
template <typename T>
class VxData;

namespace detail {

class SweeperDataSaver {
 public:
  struct StatisticsMetaData {
    // seconds per tick of the device: the time base of a node made for the path
    double timeBase = 0.0;
    // the swept value at this point
    double gridValue = 0.0;
    // noise-equivalent bandwidth of the point, NaN when unknown
    double bandwidth = 0.0;
    std::optional<double> timeConstant;
    std::optional<double> measuredTimeConstant;
    std::optional<double> settlingTime;
    std::optional<uint64_t> settingTimestamp;
    // given only for vector-demodulator data: selects that wave type
    std::optional<double> centerFrequency;
    // timestamp of the newest data of the point
    uint64_t timestamp = 0;
    // first device timestamp whose data counts for the point: the recording's created and changed time
    uint64_t nextTimestamp = 0;
    // number of grid points: the length of a new wave
    uint64_t sampleCount = 0;
    // position of the point in the wave
    uint64_t gridIndex = 0;
    // 0 sequential, 1 binary, 2 bidirectional, 3 reverse
    int64_t sweepMode = 0;
    // 0 manual, 1 fixed, 2 auto (the recording's bandwidth is then NaN)
    int64_t bandwidthMode = 0;
    bool hasPhase = false;
    bool sincFilter = false;
    bool phaseUnwrap = false;
  };

  explicit SweeperDataSaver(ChunkNameGenerator& chunkNameGenerator);

  // The path's node, made when missing (with as many recordings as the others, at least one); a node left
  // without recordings grows by one.
  VxData<CoreSweeperWave>& getNode(const std::string& path, double timeBase);
  void append(const std::string& path, const NodeStatistics& statistics, const StatisticsMetaData& metaData);

  bool empty() const { return tree_.empty(); }
  bool containsEmptyNodes() const;
  bool containsOnlyValidNodes() const;
  void updateTimestamp(const std::string& path, uint64_t timestamp);
  void markFinished();
  void clearLastUnfinishedRecordingData();
  // Nothing when the first node holds fewer than `count` recordings; else every node keeps its newest `count`.
  void keepOnlyLastRecordings(size_t count);
  void startNewRecording();
  void save(ModuleSave& moduleSave, const DeviceTypeSource& deviceType);
  void saveOnRead(ModuleSave& moduleSave, const DeviceTypeSource& deviceType);
  // Moves every node into `target` (emptied first); with `keepLastRecording` the store keeps a copy of each
  // node's newest recording to go on filling.
  void moveDataTo(CoreNodeTree& target, bool keepLastRecording);

  const CoreNodeTree& tree() const { return tree_; }

 private:
  CoreNodeTree tree_;
  ChunkNameGenerator& chunkNameGenerator_;
};

// The file name a sweeper saves under until a caller sets another.
inline constexpr const char* kSweeperSaveName = "sweep";

// The save component of a sweeper: default file name kSweeperSaveName, kind "sweeper".
std::unique_ptr<ModuleSave> makeModuleSave(ExceptionCarrier& carrier, BasicCoreModule& module,
                                           std::string sessionDirectory);

}  // namespace detail
}  // namespace oxmira
