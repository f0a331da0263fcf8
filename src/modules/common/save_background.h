#pragma once
// detail::SaveBackground: the background saver of a module. A runnable on its own thread that takes save
// requests from the module thread, queues them and writes them one after the other through its
// `SaveInterface`. The module thread only builds requests, by moving the chunks out of a tree it prepared
// (`saveTransfer`) or by copying the wanted part of its live data (`saveCopy`).
//
// Only device data is written (nodes below /dev<n>/). No save is lost in silence: a requested save that holds
// none (`saveNothing`) is told with the reason the module gives, and each request that cannot be written is
// reported through the save interface's failures (an error naming the module, the file and the reason, on the
// standard error stream while logging is off; `failures()` keeps the count and the newest for callers that
// wait for their save); when continuation saves arrive faster than they are written, the oldest waiting
// request is dropped with a warning; at a stop the saver goes on writing what is queued for at most the drain
// time and logs how many requests it leaves unwritten.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "device/types/device_type.h"
#include "modules/common/save_interface.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_node_tree.h"
#include "threading/runnable.h"
#include "utils/shared_only.h"

namespace oxmira::detail {

class SaveBackground : public Runnable, public SharedOnly<SaveBackground> {
 public:
  // At most this many requests wait when continuation saves arrive.
  static constexpr uint64_t kMaxWaitingRequests = 200;

  ~SaveBackground() override;

  // A moving save: the chunks of `tree` move into the request (its nodes are left empty). Returns the pending
  // count after queueing.
  uint64_t saveTransfer(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                        const std::string& moduleKind, const DeviceType& deviceType);
  // A requested save of nothing: told in its turn as a failed save, "there is nothing to save: <why>".
  uint64_t saveNothing(const std::string& fileName, const FileFormatProperties& properties, std::string why);
  // A copying save of the part of `tree` that the mode selects.
  uint64_t saveCopy(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                    const std::string& moduleKind, const DeviceType& deviceType);
  // Requests queued or being written; read without the lock.
  uint64_t numPendingRequests() const { return pendingRequests_.load(); }
  // What writing has failed so far; read from any thread.
  const SaveFailures& failures() const { return saveInterface_.failures(); }
  // The module the reports name from now on; before the saver starts.
  void reportAs(std::string module) { saveInterface_.failures().setModule(std::move(module)); }
  // How long a stop goes on writing queued requests (default 5000 ms).
  void setDrainTimeout(std::chrono::milliseconds timeout) { drainTimeout_ = timeout; }

  void start() override;
  void requestStop() override;
  void stop() override;

 protected:
  void run() override;
  void post() override;

 private:
  friend class SharedOnly<SaveBackground>;
  // `module` names the module in the reports of failed saves.
  SaveBackground(std::string sessionDirectory, std::string name, ExceptionCarrier& carrier,
                 std::string module = "saving");

  struct SaveRequest {
    std::string fileName;
    FileFormatProperties properties;
    CoreNodeTree tree;
    std::string moduleKind;
    DeviceType deviceType;
    // set for a requested save that holds nothing: why
    std::string nothingToSave;
  };

  void enqueue(SaveRequest request, std::unique_lock<std::mutex>& lock);
  void tryRun();
  void writeOne(std::unique_lock<std::mutex>& lock);
  void save(SaveRequest& request);
  void drainAtStop();
  void dropQueued(const char* when);

  std::deque<SaveRequest> requests_;
  std::atomic<uint64_t> pendingRequests_{0};
  bool stopRequested_ = false;
  std::mutex requestMutex_;
  std::condition_variable requestAvailable_;
  std::map<std::string, uint64_t> lastSavedTimestamps_;
  SaveInterface saveInterface_;
  std::chrono::milliseconds drainTimeout_{5000};
};

// Whether the tree holds anything the saver writes: a value in a node of device data.
bool holdsDataToSave(const CoreNodeTree& tree);

}  // namespace oxmira::detail
