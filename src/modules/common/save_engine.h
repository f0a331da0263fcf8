#pragma once
// SaveEngine: the module kind "saveEngine", which writes streamed data continuously to files. A producer hands
// it chunks of node data with streaming transitions (where saving starts, stops or changes its settings); the
// engine's thread cuts the data at the transitions and writes each piece with the writer of the selected
// format into numbered sub-directories "stream_<ddd>" of the session folder, numbered on from the largest one
// on disk. It keeps one writer per format for its whole life, so consecutive pieces of one recording extend
// the same files (in HDF5, one growing dataset per column), and publishes the bytes saved, the chunks still
// queued and the current directory as read-only parameters.
//
// Chunk buffers circulate: written chunks are cleared and handed back to the producer by `transfer`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "modules/common/basic_core_module.h"
#include "modules/common/save_failures.h"
#include "nodes/common/chunk_header.h"
#include "utils/shared_only.h"

namespace oxmira {

class CsvInterface;
class HDF5Interface;
class MATInterfaceWrapper;
class ZViewInterface;

class SaveEngine : public BasicCoreModule, public SharedOnly<SaveEngine> {
 public:
  using FileFormat = oxmira::FileFormat;

  // The transition lists waiting, oldest first, each with the chunks of its transfer still to be cut: a
  // transfer of several chunks per node has its list applied to each of them, one cycle per chunk. Slots keep
  // the storage of the lists they held, so a steady stream of transfers copies into memory the queue already
  // has.
  class TransitionQueue {
   public:
    // A list whose transfer brought no chunk has nothing to cut and is not queued.
    void push(const std::vector<StreamingTransition>& transitions, size_t chunks = 1);
    // The list of the oldest chunk waiting into `out`: copied while later chunks of its transfer still need it,
    // swapped out (`out` hands its storage to the queue) for the last one. False when none waits.
    bool pop(std::vector<StreamingTransition>& out);

   private:
    struct Slot {
      std::vector<StreamingTransition> transitions;
      size_t chunks = 0;
    };
    std::vector<Slot> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  struct SaveQueueData {
    CoreNodeTree inputTree;
    TransitionQueue transitions;
  };

  static constexpr const char* leafDirectoryBaseName = "stream";

  // The pauses of the engine's cycle: after a cycle that found no work (ended early by a transfer) and after
  // a cycle that saved. The defaults are the system's; benchmarks and tests may shorten them.
  struct CyclePauses {
    std::chrono::milliseconds idle{10};
    std::chrono::milliseconds afterWork{1};
  };

  ~SaveEngine() override;

  // Both also end an idle pause at once.
  void requestStop() override;
  void stop() override;

  // Producer: moves `chunkCount` chunks of every node into the input and queues the transitions, which cut
  // each of these chunks; emptied chunks go back through `recycledOut`. Returns the chunks waiting.
  uint64_t transfer(const CoreNodeTree& data, const std::vector<StreamingTransition>& transitions,
                    unsigned long chunkCount, CoreNodeTree& recycledOut);
  // Producer: the node paths saved from the next cycle on.
  void setNodesFilter(const std::vector<std::string>& paths);
  bool updateFileFormat(FileFormat format);
  bool updateBaseDirectory(const std::string& directory);
  void updateDirectoryCountersAndFileFormat(bool newDirectory, const FileFormatProperties& properties);
  // Bytes saved by the format's writer.
  uint64_t saveData(const CoreNodeTree& tree, const FileFormatProperties& properties, bool newDirectory);
  std::string makeSessionDirectoryFullPath() const;

  // Blocks until the published `savedbytes` differs from `seen` or the time-out has passed; answers the
  // figure then. A producer that waits for its chunk to be written sleeps instead of polling the parameter.
  int64_t waitForSavedBytes(int64_t seen, std::chrono::milliseconds timeout);

  uint64_t directoryCounter() const { return directoryCounter_; }
  void setCyclePauses(CyclePauses pauses);

 protected:
  void run() override;
  double doProgress() const override { return 0.0; }
  bool doTimestamp(uint64_t& timestamp) override;

 private:
  friend class SharedOnly<SaveEngine>;
  SaveEngine(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
             const std::string& sessionDirectory);

  // Steps of one cycle.
  bool takeWork(std::vector<StreamingTransition>& transitions, bool& filterChanged);
  uint64_t saveCycle(const std::vector<StreamingTransition>& transitions, bool filterChanged);
  void publish(const std::vector<StreamingTransition>& transitions, uint64_t bytes, bool queuedChanged);
  // Stores and publishes the bytes saved, and wakes the callers waiting for them.
  void publishSavedBytes(uint64_t bytes);
  // "<session folder>/stream_<ddd>" of the current counter
  const std::string& currentDirectory();
  // The idle pause, ended early when a producer transfers.
  void waitForWork();
  bool inFilter(const std::string& path) const;

  CoreNodeTree workTree_;
  // the transitions of the cycle being saved, and the format of each of its segments
  std::vector<StreamingTransition> cycleTransitions_;
  std::vector<const FileFormatProperties*> segmentFormats_;
  SaveQueueData queueData_;
  CoreNodeTree recycledTree_;
  std::string sessionPath_;
  uint64_t queuedChunks_ = 0;
  std::vector<std::string> pendingFilter_;
  std::vector<std::string> activeFilter_;
  std::mutex queueMutex_;
  std::condition_variable workArrived_;
  // Transfers so far, and how many the module thread had seen when it last looked for work.
  uint64_t transfers_ = 0;
  uint64_t seenTransfers_ = 0;
  CyclePauses pauses_;
  FileFormat fileFormat_ = FileFormat::MATLAB;
  std::unique_ptr<CsvInterface> csvWriter_;
  std::unique_ptr<MATInterfaceWrapper> matWriter_;
  std::unique_ptr<ZViewInterface> zviewWriter_;
  std::unique_ptr<HDF5Interface> hdf5Writer_;
  bool forceNewDirectory_ = false;
  bool hasSaved_ = false;
  std::string lastDirectory_;
  std::string currentDirectory_;
  std::string currentDirectorySession_;
  uint64_t currentDirectoryCounter_ = 0;
  uint64_t idleCycles_ = 0;
  // failed cycles: a run of one failure is told at its first, 10th, 100th, ... cycle
  detail::SaveFailures failures_{"saveEngine", detail::SaveFailures::Repeats::countRuns};
  uint64_t saveCount_ = 0;
  uint64_t directoryCounter_ = 0;
  bool queuedChanged_ = false;
  std::shared_ptr<ModuleParamInt> savedBytesParam_;
  // the bytes saved as last published: written by the engine thread only, under the leaf lock
  // publishedMutex_ for waitForSavedBytes (the engine thread reads it without)
  std::mutex publishedMutex_;
  std::condition_variable savedBytesPublished_;
  uint64_t savedBytes_ = 0;
  std::shared_ptr<ModuleParamInt> queuedChunksParam_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
};

}  // namespace oxmira
