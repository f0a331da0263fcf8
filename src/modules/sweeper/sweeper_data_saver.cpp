/*
 * Collects the sweep results in tree_, one node per path and one chunk per recording, with the
 * points of a recording gathered in a single CoreSweeperWave. append writes into the last chunk of
 * a path, and startNewRecording adds the chunk that later points go to. markFinished and
 * clearLastUnfinishedRecordingData also work on the last chunk, so they have to run before a new
 * one is added. moveDataTo hands the whole tree to a reader and can leave a copy of the last
 * recording to go on with.
 */
#include "modules/sweeper/sweeper_data_saver.h"

#include <cmath>
#include <limits>

#include "modules/common/basic_core_module.h"
#include "modules/common/chunk_name_generator.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/node_statistics.h"

namespace oxmira::detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cast is unchecked and relies on tree_ holding only nodes of the type getNode creates.
VxData<CoreSweeperWave>& waveNode(const std::shared_ptr<VxNode>& node) {
  return static_cast<VxData<CoreSweeperWave>&>(*node);
}

bool newestRecordingValid(const VxNode& node) {
  const auto header = node.lastChunkHeader();
  return header && isValid(*header);
}

}  // namespace

SweeperDataSaver::SweeperDataSaver(ChunkNameGenerator& chunkNameGenerator)
    : chunkNameGenerator_(chunkNameGenerator) {}

VxData<CoreSweeperWave>& SweeperDataSaver::getNode(const std::string& path, double timeBase) {
  auto found = tree_.find(path);
  if (found == tree_.end()) {
    auto node = std::make_shared<VxData<CoreSweeperWave>>(true);
    // A path that first appears in a later recording gets as many chunks as the tree already has,
    // so its last chunk lines up with that of the other paths. The minimum of 1 gives append a
    // chunk to write to in an empty tree.
    node->resize(std::max<size_t>(getChunkCount(tree_), 1));
    node->setChunked(true);
    node->setTimeBase(timeBase);
    found = tree_.insert(path, node).first;
  } else if (found->second->empty()) {
    found->second->growBy(1);
  }
  return waveNode(found->second);
}

void SweeperDataSaver::append(const std::string& path, const NodeStatistics& statistics,
                              const StatisticsMetaData& metaData) {
  auto& node = getNode(path, metaData.timeBase);
  auto& recording = node.lastDataChunk();
  // Only the first point of a recording creates the header and with it the chunk name; later
  // points find it valid and just move the changed timestamp on.
  if (!recording.header || !isValid(*recording.header)) {
    recording.header =
        std::make_shared<ChunkHeader>(metaData.nextTimestamp, chunkNameGenerator_.get(metaData.nextTimestamp));
  }
  recording.header->changedTimestamp = metaData.nextTimestamp;
  recording.time.lastTimestamp = metaData.nextTimestamp;
  if (recording.data.empty()) {
    // Bit 1 marks the sinc filter and bit 0 the phase unwrap, so both together give 3. The flags
    // and modes are handed over only when the wave is created, at the first point of the
    // recording.
    const auto flags = static_cast<uint8_t>((metaData.sincFilter ? 2 : 0) + (metaData.phaseUnwrap ? 1 : 0));
    recording.data.push_back(makeCoreSweeperWave(statistics, metaData.sampleCount, flags,
                                                 static_cast<uint8_t>(metaData.sweepMode),
                                                 static_cast<uint8_t>(metaData.bandwidthMode),
                                                 metaData.centerFrequency.has_value()));
  }
  // The header speaks for the whole recording and gets NaN in mode 2; the bandwidth of the single
  // point is still kept in the parameters below.
  recording.header->bandwidth = metaData.bandwidthMode == 2 ? kNaN : metaData.bandwidth;
  CoreSweeperWaveParameters parameters;
  parameters.bandwidth = metaData.bandwidth;
  parameters.tc = metaData.timeConstant.value_or(kNaN);
  parameters.tcmeas = metaData.measuredTimeConstant.value_or(kNaN);
  parameters.settling = metaData.settlingTime.value_or(kNaN);
  // An integer field cannot hold NaN, so a missing setting timestamp becomes 0, unlike the other
  // optional values.
  parameters.settimestamp = metaData.settingTimestamp.value_or(0);
  parameters.nexttimestamp = metaData.nextTimestamp;
  parameters.centerfrequency = metaData.centerFrequency.value_or(kNaN);
  CoreSweeperWave& wave = recording.data.back();
  wave.assignNodeStatistics(metaData.timestamp, metaData.gridValue, statistics, parameters, metaData.gridIndex);
  // Runs after each point is stored, and only for data that has a phase.
  if (metaData.hasPhase && metaData.phaseUnwrap) {
    wave.phaseUnwrap("phase");
  }
}

bool SweeperDataSaver::containsEmptyNodes() const {
  for (const auto& [path, node] : tree_) {
    if (node->empty()) {
      return true;
    }
  }
  return false;
}

bool SweeperDataSaver::containsOnlyValidNodes() const {
  // Without this check an empty tree would pass the loop and count as valid.
  if (tree_.empty()) {
    return false;
  }
  for (const auto& [path, node] : tree_) {
    if (!newestRecordingValid(*node)) {
      return false;
    }
  }
  return true;
}

void SweeperDataSaver::updateTimestamp(const std::string& path, uint64_t timestamp) {
  const auto found = tree_.find(path);
  if (found != tree_.end() && !found->second->empty()) {
    found->second->updateTimestamp(timestamp);
  }
}

void SweeperDataSaver::markFinished() {
  for (const auto& [path, node] : tree_) {
    if (!node->empty()) {
      auto& recording = waveNode(node).lastDataChunk();
      if (recording.header) {
        setFlags(*recording.header, kChunkFinished, true);
      }
    }
  }
}

void SweeperDataSaver::clearLastUnfinishedRecordingData() {
  for (const auto& [path, node] : tree_) {
    if (node->empty()) {
      continue;
    }
    const auto header = node->lastChunkHeader();
    // A chunk without a header counts as unfinished too; a finished last recording is left alone.
    if (!header || !isFinished(*header)) {
      node->clearLastBuffer();
    }
  }
}

void SweeperDataSaver::keepOnlyLastRecordings(size_t count) {
  // resize can also grow a node, so with 2 recordings and a count of 5 this return prevents
  // padding with empty chunks.
  if (getChunkCount(tree_) < count) {
    return;
  }
  for (const auto& [path, node] : tree_) {
    node->resize(count);
  }
}

void SweeperDataSaver::startNewRecording() {
  appendChunks(tree_);
}

// Works on what tree_ holds now, as saveOnRead does, so either has to run before moveDataTo takes
// the data away.
void SweeperDataSaver::save(ModuleSave& moduleSave, const DeviceTypeSource& deviceType) {
  moduleSave.handleSaving(tree_, deviceType);
}

void SweeperDataSaver::saveOnRead(ModuleSave& moduleSave, const DeviceTypeSource& deviceType) {
  moduleSave.handleSaveOnRead(tree_, deviceType);
}

void SweeperDataSaver::moveDataTo(CoreNodeTree& target, bool keepLastRecording) {
  target.clear();
  // The target was cleared first, so the swap leaves tree_ empty and drops what the target held
  // before.
  target.swap(tree_);
  if (keepLastRecording) {
    for (const auto& [path, node] : target) {
      // The reader owns the original and tree_ a copy, so append can continue the recording
      // without touching the data handed out. Without the copy, getNode creates the nodes anew at
      // the next point.
      tree_.insert(path, node->copyLastDataChunk());
    }
  }
}

std::unique_ptr<ModuleSave> makeModuleSave(ExceptionCarrier& carrier, BasicCoreModule& module,
                                           std::string sessionDirectory) {
  return std::make_unique<ModuleSave>(carrier, std::move(sessionDirectory), module, module.directoryRef(), kSweeperSaveName,
                                      "sweeper");
}

}  // namespace oxmira::detail
