/*
 * Moves streamed chunks from producers to files through a queue guarded by queueMutex_. On the
 * producer side transfer adds chunks with their transition list; on the engine thread run has
 * takeWork move one chunk per node into the work tree, saveCycle filter and cut it, saveData
 * settle format and folder before writing, and publish announce the result. The work tree and the
 * active filter are read outside the lock while saving, so nothing but the cycle may change them.
 * Written chunks wait in the recycled tree until the next transfer hands them back.
 */
#include "modules/common/save_engine.h"

#include <algorithm>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/csv_interface.h"
#include "modules/common/hdf5_interface/hdf5_interface.h"
#include "modules/common/mat_interface/mat_saver.h"
#include "modules/common/save_interface_commons.h"
#include "modules/common/zview_interface.h"
#include "nodes/common/vx_node.h"
#include "utils/filesystem/files.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

// Counted in cycles without work, not in time: at the default idle pause of 10 ms, 200 of them
// last about two seconds.
constexpr uint64_t kLongIdle = 200;

// transferTo with the moved chunk buffers cleared for reuse.
void recycleChunks(const CoreNodeTree& source, CoreNodeTree& target) {
  // Only nodes missing from the source are touched here. Those without chunks leave the target, so
  // it does not collect paths that are no longer streamed.
  for (auto it = target.begin(); it != target.end();) {
    if (source.contains(it->first)) {
      ++it;
    } else if (!it->second || it->second->empty()) {
      it = target.erase(it);
    } else {
      it->second->growBy(1);
      ++it;
    }
  }
  for (const auto& [path, node] : source) {
    auto& slot = target[path];
    if (!slot) {
      slot = node->copyEmpty();
    }
    // One chunk per node moves in each call, so a source with three chunks per node needs three
    // calls.
    node->transferAndClear(slot, 1);
  }
}

// Sums over all nodes: two nodes with three chunks each count as 6, while the transition queue
// counts the same transfer as 3. A null node counts as none.
size_t chunkCount(const CoreNodeTree& tree) {
  size_t count = 0;
  for (const auto& [path, node] : tree) {
    count += node ? node->size() : 0;
  }
  return count;
}

}  // namespace

void SaveEngine::TransitionQueue::push(const std::vector<StreamingTransition>& transitions, size_t chunks) {
  if (chunks == 0) {
    return;
  }
  // The first push also lands here, as 0 == 0, so the modulo below never divides by zero. With
  // three slots in use and the oldest at index 1, the order 1, 2, 0 becomes 0, 1, 2, and the new
  // list goes to index (0 + 3) % 4 = 3.
  if (size_ == slots_.size()) {
    // Full: the slots are put in order and one more is added.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    slots_.emplace_back();
  }
  Slot& slot = slots_[(head_ + size_) % slots_.size()];
  slot.transitions = transitions;
  slot.chunks = chunks;
  ++size_;
}

bool SaveEngine::TransitionQueue::pop(std::vector<StreamingTransition>& out) {
  if (size_ == 0) {
    return false;
  }
  Slot& slot = slots_[head_];
  // A list pushed for 3 chunks is copied out twice while the count falls from 3 to 1; the third
  // pop frees the slot.
  if (slot.chunks > 1) {
    out = slot.transitions;
    --slot.chunks;
    return true;
  }
  out.swap(slot.transitions);
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return true;
}

SaveEngine::SaveEngine(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
                       const std::string& sessionDirectory)
    : BasicCoreModule("saveEngine", carrier, std::move(session), directory, sessionDirectory, kJoinTimeout) {
  sessionPath_ = makeSessionDirectoryFullPath();
  csvWriter_ = std::make_unique<CsvInterface>(sessionPath_, leafDirectoryBaseName, 0, 0, true, "", false);
  matWriter_ = std::make_unique<MATInterfaceWrapper>(sessionPath_, leafDirectoryBaseName, 0, 0);
  zviewWriter_ = std::make_unique<ZViewInterface>(sessionPath_, leafDirectoryBaseName, 0, false);
  hdf5Writer_ = std::make_unique<HDF5Interface>(sessionPath_, leafDirectoryBaseName, 0, "", DeviceType(), 0, false,
                                                FileFormatProperties::FileStructure::OneFile);
  // Each save of a recording extends its columns: a reader of the group sees the whole recording.
  hdf5Writer_->growColumns = true;
  // The session folder differs from the numbered folders below it, so publish sees the first of
  // them as a change.
  lastDirectory_ = sessionPath_;
  ModuleParamFactory factory = paramFactory();
  const ParamLimits<int64_t> full;
  factory.makeParam(savedBytesParam_, "savedbytes", int64_t{0}, full, ModuleParamTraits::ReadOnly);
  factory.makeParam(queuedChunksParam_, "queuedchunks", int64_t{0}, full, ModuleParamTraits::ReadOnly);
  factory.makeParam(fileFormatParam_, "fileformat", static_cast<int64_t>(fileFormat_), full,
                    ModuleParamTraits::ReadOnly);
  factory.makeParam(directoryParam_, "directory", lastDirectory_, ParamLimits<std::string>{},
                    ModuleParamTraits::ReadOnly);
}

// Defined here, where the writer types are complete: the header only declares them, and unique_ptr
// needs the full type to delete its object.
SaveEngine::~SaveEngine() = default;

std::string SaveEngine::makeSessionDirectoryFullPath() const {
  return (boost::filesystem::path(directory()) / sessionDirectory()).string();
}

// Chunks and their list enter under one lock, so takeWork cannot find the chunks before the list
// that cuts them.
uint64_t SaveEngine::transfer(const CoreNodeTree& data, const std::vector<StreamingTransition>& transitions,
                              unsigned long chunkCount, CoreNodeTree& recycledOut) {
  uint64_t waiting = 0;
  {
    std::lock_guard lock(queueMutex_);
    transferTo(data, queueData_.inputTree, chunkCount);
    // A transfer without nodes brings no chunk: its list would otherwise cut the next transfer's first chunk.
    queueData_.transitions.push(transitions, data.empty() ? 0 : chunkCount);
    // Counted even for a transfer without nodes, so that one ends the idle pause too.
    ++transfers_;
    // Rounds go on until the recycled tree is empty. A round that moves nothing ends the loop,
    // since a node that keeps its chunks would otherwise hold the lock for ever.
    while (oxmira::chunkCount(recycledTree_) > 0) {
      const size_t before = oxmira::chunkCount(recycledTree_);
      recycleChunks(recycledTree_, recycledOut);
      if (oxmira::chunkCount(recycledTree_) >= before) {
        break;
      }
    }
    waiting = oxmira::chunkCount(queueData_.inputTree);
  }
  workArrived_.notify_one();
  return waiting;
}

void SaveEngine::setCyclePauses(CyclePauses pauses) {
  std::lock_guard lock(queueMutex_);
  pauses_ = pauses;
}

void SaveEngine::waitForWork() {
  std::unique_lock lock(queueMutex_);
  // takeWork noted the transfers it had seen under this same lock, so one that arrived since then
  // makes the condition true at once and the pause is skipped.
  workArrived_.wait_for(lock, pauses_.idle,
                        [this] { return transfers_ != seenTransfers_ || isStopRequested(); });
}

void SaveEngine::requestStop() {
  BasicCoreModule::requestStop();
  // Taking the lock orders the stop flag before the waiter's next look at it: no wake-up is lost.
  { const std::lock_guard lock(queueMutex_); }
  workArrived_.notify_all();
}

void SaveEngine::stop() {
  // The stop of the runnable sets its flag without a request; asking first wakes the pause.
  requestStop();
  BasicCoreModule::stop();
}

void SaveEngine::setNodesFilter(const std::vector<std::string>& paths) {
  std::lock_guard lock(queueMutex_);
  // Takes effect at the next takeWork; a second call before that replaces the first. An empty list
  // counts as nothing pending, so it leaves the active filter as it is.
  pendingFilter_ = paths;
}

bool SaveEngine::updateFileFormat(FileFormat format) {
  return std::exchange(fileFormat_, format) != format;
}

bool SaveEngine::updateBaseDirectory(const std::string& directory) {
  bool changed = false;
  if (directory != this->directory()) {
    directoryRef() = directory;
    sessionPath_ = makeSessionDirectoryFullPath();
    matWriter_->updateBaseDirectory(sessionPath_);
    csvWriter_->setBaseDirectory(sessionPath_);
    hdf5Writer_->directory = sessionPath_;
    changed = true;
  }
  // Checked even when the directory stays the same, so a session folder not yet made, or removed
  // during a recording, exists before the writer runs. Making it does not count as a change in the
  // answer.
  if (!boost::filesystem::exists(sessionPath_)) {
    sessionPath_ = makeSessionDirectoryFullPath();
    makeDirectories(sessionPath_);
  }
  return changed;
}

// The three updates are stored in variables before they are tested: inside the || chain a true
// term would skip the updates after it. With no change the counter stays, and the next piece goes
// on in the same folder.
void SaveEngine::updateDirectoryCountersAndFileFormat(bool newDirectory, const FileFormatProperties& properties) {
  const bool formatChanged = updateFileFormat(properties.format);
  const bool separatorChanged = csvWriter_->setSeparator(properties.csvSeparator);
  const bool directoryChanged = updateBaseDirectory(properties.directory);
  // A folder is started with the number after the largest one on disk, as saves of the module framework do:
  // the first save of an engine never appends to the files of an earlier run.
  if (!hasSaved_) {
    directoryCounter_ = nextDirectoryCounter(sessionPath_, leafDirectoryBaseName);
  } else if (newDirectory || separatorChanged || directoryChanged || formatChanged || forceNewDirectory_) {
    // The larger of both numbers wins: with counter 4, a next free number of 7 on disk gives 7,
    // and one of 3 gives 5. The number thus grows even if the current folder is gone.
    directoryCounter_ = std::max(directoryCounter_ + 1, nextDirectoryCounter(sessionPath_, leafDirectoryBaseName));
  }
  csvWriter_->setDirectoryCounter(directoryCounter_);
  matWriter_->updateDirectoryCounter(directoryCounter_);
  hdf5Writer_->directoryCounter = directoryCounter_;
}

uint64_t SaveEngine::saveData(const CoreNodeTree& tree, const FileFormatProperties& properties, bool newDirectory) {
  // Must come before the switch, which reads the format set here, and before the writers, which
  // need the new counter.
  updateDirectoryCountersAndFileFormat(newDirectory, properties);
  switch (fileFormat_) {
    case FileFormat::HDF5:
      hdf5Writer_->save(tree);
      return hdf5Writer_->getBytesSaved();
    case FileFormat::SXM:
      // Told, not thrown: a later segment of the cycle in another format is still saved.
      failures_.report(sessionPath_,
                       std::make_exception_ptr(Exception(
                           VX_ERROR_GENERAL, "Streaming in sxm format is not supported. No data saved.")));
      return 0;
    case FileFormat::MATLAB:
      matWriter_->save(tree);
      return matWriter_->getBytesSaved();
    case FileFormat::CSV:
      csvWriter_->save(tree, properties.csvLocale);
      return csvWriter_->getBytesSaved();
    case FileFormat::ZView:
      zviewWriter_->save(tree);
      return zviewWriter_->getBytesSaved();
    default:
      LogRecord(Severity::debug) << "Unknown SaveEngine::FileFormat with code " << static_cast<uint32_t>(fileFormat_)
                                 << ". No data saved.";
      return 0;
  }
}

// Paths are compared as exact text, without wildcards. An empty active filter matches nothing, so
// no node is saved until a filter has been set.
bool SaveEngine::inFilter(const std::string& path) const {
  return std::find(activeFilter_.begin(), activeFilter_.end(), path) != activeFilter_.end();
}

bool SaveEngine::takeWork(std::vector<StreamingTransition>& transitions, bool& filterChanged) {
  std::lock_guard lock(queueMutex_);
  seenTransfers_ = transfers_;
  filterChanged = false;
  if (!pendingFilter_.empty()) {
    // The first filter replaces none and is not a change, nor is the same list set again; the
    // order of the paths matters in the comparison.
    filterChanged = !activeFilter_.empty() && activeFilter_ != pendingFilter_;
    activeFilter_ = std::move(pendingFilter_);
    pendingFilter_.clear();
  }
  bool taken = false;
  // A chunk is taken together with the list of its transfer, never without one: the work tree is recycled at
  // the next take, so a chunk taken without its list would be cleared unsaved.
  if (oxmira::chunkCount(queueData_.inputTree) > 0 && queueData_.transitions.pop(transitions)) {
    // Keeps the pool small: when more than one chunk still waits for the producer, the old work
    // chunks are released by the clear below instead of being kept.
    if (oxmira::chunkCount(workTree_) > 0 && oxmira::chunkCount(recycledTree_) <= 1) {
      recycleChunks(workTree_, recycledTree_);
    }
    workTree_.clear();
    transferTo(queueData_.inputTree, workTree_, 1);
    taken = true;
  }
  if (idleCycles_ == kLongIdle) {
    LogRecord(Severity::debug) << "SaveEngine: Long idle time -> recycler clear.";
    recycledTree_.clear();
    workTree_.clear();
  }
  // The work tree is included, so a chunk just taken stays in the figure while it is being
  // written.
  const uint64_t queued = oxmira::chunkCount(queueData_.inputTree) + oxmira::chunkCount(workTree_);
  queuedChanged_ = queued != queuedChunks_;
  if (queuedChanged_) {
    queuedChunks_ = queued;
    queuedChunksParam_->forceSet(static_cast<int64_t>(queued));
  }
  return taken;
}

// Needs at least one transition, which run checks. The collected formats are pointers into this
// list, so it must not change until the last piece is written.
uint64_t SaveEngine::saveCycle(const std::vector<StreamingTransition>& transitions, bool filterChanged) {
  std::vector<const FileFormatProperties*>& properties = segmentFormats_;
  properties.assign(1, &transitions.front().fileFormat);
  for (size_t i = 1; i < transitions.size(); ++i) {
    if (transitions[i].opensSegment) {
      properties.push_back(&transitions[i].fileFormat);
    }
  }
  const StreamingTransition& last = transitions.back();
  uint64_t bytes = 0;
  // Here the whole chunk is one piece, written with the format of the last segment opened; no node
  // is split.
  if (last.opensSegment && last.endsStream) {
    // The usual cycle saves every node it took: the work tree itself, without a filtered copy.
    const bool allInFilter =
        std::all_of(workTree_.begin(), workTree_.end(), [this](const auto& entry) { return inFilter(entry.first); });
    CoreNodeTree filtered;
    if (!allInFilter) {
      for (const auto& [path, node] : workTree_) {
        if (inFilter(path)) {
          filtered.insert(path, node);
        }
      }
    }
    bytes = saveData(allInFilter ? workTree_ : filtered, *properties.back(), filterChanged);
    // Reached only when the save did not throw. After a failed first save hasSaved_ stays false,
    // and the next attempt takes its number from the disk again.
    forceNewDirectory_ = false;
    hasSaved_ = true;
    return bytes;
  }
  std::vector<CoreNodeTree> pieces;
  for (const auto& [path, node] : workTree_) {
    if (!inFilter(path) || !node) {
      continue;
    }
    std::vector<std::shared_ptr<VxNode>> split;
    node->split(split, transitions, extractDeviceFromPath(path));
    // Piece i gathers part i of every node. Nodes may split into different numbers of parts, so
    // the list grows to the longest split.
    if (pieces.size() < split.size()) {
      pieces.resize(split.size());
    }
    for (size_t i = 0; i < split.size(); ++i) {
      pieces[i].insert(path, split[i]);
    }
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Pieces beyond the last format reuse it: three pieces with two formats use formats 0, 1 and
    // 1. A changed filter asks for a new folder at the first piece only.
    bytes = saveData(pieces[i], *properties[std::min(i, properties.size() - 1)], i == 0 && filterChanged);
    hasSaved_ = true;
    // Set after the piece is written, so it acts on the next one, which may belong to a later
    // cycle.
    forceNewDirectory_ = properties.size() > 1 || (!last.opensSegment && !last.endsStream);
  }
  return bytes;
}

const std::string& SaveEngine::currentDirectory() {
  // Formatted again only when the session folder or the counter has changed, not in every cycle.
  if (currentDirectory_.empty() || currentDirectoryCounter_ != directoryCounter_ ||
      currentDirectorySession_ != sessionPath_) {
    currentDirectorySession_ = sessionPath_;
    currentDirectoryCounter_ = directoryCounter_;
    // The width of three is a minimum: counter 7 gives "stream_007", counter 1000 gives
    // "stream_1000".
    currentDirectory_ =
        (boost::filesystem::path(sessionPath_) / fmt::format("{}_{:03d}", leafDirectoryBaseName, directoryCounter_))
            .string();
  }
  return currentDirectory_;
}

void SaveEngine::publishSavedBytes(uint64_t bytes) {
  // Set before the waiters are woken, so a caller returning from waitForSavedBytes finds the
  // parameter already up to date.
  savedBytesParam_->forceSet(static_cast<int64_t>(bytes));
  {
    const std::lock_guard lock(publishedMutex_);
    savedBytes_ = bytes;
  }
  savedBytesPublished_.notify_all();
}

int64_t SaveEngine::waitForSavedBytes(int64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(publishedMutex_);
  // The condition is tested before sleeping, so a figure published before the call returns at
  // once. After a time-out the answer equals `seen`.
  savedBytesPublished_.wait_for(lock, timeout, [&] { return static_cast<int64_t>(savedBytes_) != seen; });
  return static_cast<int64_t>(savedBytes_);
}

void SaveEngine::publish(const std::vector<StreamingTransition>& transitions, uint64_t bytes, bool queuedChanged) {
  const std::string& current = currentDirectory();
  // A new folder is announced only by a cycle whose last transition opens a segment. Until then
  // lastDirectory_ keeps the old path, so the difference is still there for a later cycle.
  if (current != lastDirectory_ && transitions.back().opensSegment) {
    lastDirectory_ = current;
    directoryParam_->setWithoutCallback(current);
    if (bytes != savedBytes_) {
      publishSavedBytes(bytes);
    }
    ++saveCount_;
  } else if (bytes != savedBytes_) {
    publishSavedBytes(bytes);
    ++saveCount_;
  } else if (queuedChanged) {
    ++saveCount_;
  }
}

void SaveEngine::run() {
  handleExternalRequests();
  std::vector<StreamingTransition>& transitions = cycleTransitions_;
  bool filterChanged = false;
  if (!takeWork(transitions, filterChanged) || transitions.empty()) {
    waitForWork();
    // Stops at 201, so the equality test in takeWork matches in one cycle of an idle stretch
    // rather than in each.
    if (idleCycles_ <= kLongIdle) {
      ++idleCycles_;
    }
    return;
  }
  uint64_t bytes = 0;
  // Some failures are reported without a throw, as for sxm, so the absence of an exception does
  // not prove success; the run of failures ends only if the total has not moved.
  const uint64_t failedBefore = failures_.total();
  try {
    bytes = saveCycle(transitions, filterChanged);
    if (failures_.total() == failedBefore) {
      failures_.succeeded();
    }
  } catch (const Exception&) {
    failures_.report(sessionPath_, std::current_exception());
  }
  idleCycles_ = 0;
  publish(transitions, bytes, queuedChanged_);
  std::chrono::milliseconds afterWork;
  {
    std::lock_guard lock(queueMutex_);
    // Copied under the lock and slept on after its release, so producers can transfer during the
    // pause.
    afterWork = pauses_.afterWork;
  }
  if (afterWork.count() > 0) {
    std::this_thread::sleep_for(afterWork);
  }
}

bool SaveEngine::doTimestamp(uint64_t& timestamp) {
  // The count grows by at most one per cycle, and only when publish found a new folder, byte
  // figure or queue length.
  return getTimeStampImpl(timestamp, saveCount_);
}

}  // namespace oxmira
