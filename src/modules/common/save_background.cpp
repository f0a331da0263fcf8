/*
 * Turns node trees into queued requests and hands them one at a time to the save interface. The
 * save calls build a request under requestMutex_ and pass through enqueue; run takes the oldest
 * through tryRun and writeOne. The mutex covers the queue, the stop flag and the per-path
 * timestamps, but is released while a request is written, so callers can queue more meanwhile.
 * After a stop request, run takes nothing further; post writes what it can within the drain time
 * and discards the rest.
 */
#include "modules/common/save_background.h"

#include <algorithm>

#include <boost/exception/diagnostic_information.hpp>

#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "nodes/common/vx_node.h"
#include "utils/path/path_patterns.h"
#include "utils/regex.h"

namespace oxmira::detail {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

// The chunks of every node of `source` moved into new nodes of the same kind; no sample is copied.
CoreNodeTree extractNodes(const CoreNodeTree& source) {
  // Although source is const, its nodes end up without chunks, because the tree holds pointers to
  // them. Null entries are left out of the result.
  CoreNodeTree result;
  for (const auto& [path, node] : source) {
    if (!node) {
      continue;
    }
    auto target = node->copyEmpty();
    result.insert(path, target);
    node->transfer(target, node->size());
  }
  return result;
}

bool isDeviceData(const std::string& path) {
  return boost::regex_search(path, isDevicePath);
}

// Where a request goes, for the report of a failure before the writers picked a sub-directory.
std::string requestTarget(const std::string& directory, const std::string& fileName) {
  return directory.empty() ? fileName : directory + "/" + fileName;
}

}  // namespace

SaveBackground::SaveBackground(std::string sessionDirectory, std::string name, ExceptionCarrier& carrier,
                               std::string module)
    : Runnable(std::move(name), carrier, std::chrono::milliseconds(10000)),
      saveInterface_(std::move(sessionDirectory), std::move(module)) {}

// Covers requests still queued at destruction, for instance when the saver was never started. An
// exception must not leave a destructor, so it is only logged.
SaveBackground::~SaveBackground() {
  try {
    dropQueued("when the saver ended");
  } catch (...) {
    detail::logExceptionNoexcept(Severity::debug, std::current_exception(), "SaveBackground dtor", false);
  }
}

// Expects the lock held and gives it back released. The count rises before the unlock, so the
// writer cannot decrement it for this request first.
void SaveBackground::enqueue(SaveRequest request, std::unique_lock<std::mutex>& lock) {
  requests_.push_back(std::move(request));
  ++pendingRequests_;
  lock.unlock();
  requestAvailable_.notify_one();
}

uint64_t SaveBackground::saveTransfer(const CoreNodeTree& tree, const std::string& fileName,
                                      const FileFormatProperties& properties, const std::string& moduleKind,
                                      const DeviceType& deviceType) {
  std::unique_lock lock(requestMutex_);
  enqueue(SaveRequest{fileName, properties, extractNodes(tree), moduleKind, deviceType, {}}, lock);
  // Read after the unlock, so the writer may already have finished this request: the result can be
  // 0.
  return pendingRequests_.load();
}

// The reason doubles as the marker that save tests, so it has to be non-empty for the request to
// be told as a failure.
uint64_t SaveBackground::saveNothing(const std::string& fileName, const FileFormatProperties& properties,
                                     std::string why) {
  std::unique_lock lock(requestMutex_);
  SaveRequest request{fileName, properties, CoreNodeTree(), std::string(), DeviceType(), std::move(why)};
  enqueue(std::move(request), lock);
  return pendingRequests_.load();
}

uint64_t SaveBackground::saveCopy(const CoreNodeTree& tree, const std::string& fileName,
                                  const FileFormatProperties& properties, const std::string& moduleKind,
                                  const DeviceType& deviceType) {
  std::unique_lock lock(requestMutex_);
  const bool continued = properties.saveMode == SaveMode::Continue;
  // Only continuation saves displace waiting requests; the other modes queue without limit. The
  // request being written has already left the queue and cannot be dropped.
  if (continued && requests_.size() > kMaxWaitingRequests) {
    requests_.pop_front();
    --pendingRequests_;
    LogRecord(Severity::warning) << "Saving cannot keep up with the volume of data. Dropping oldest save request";
  }
  CoreNodeTree copy;
  for (const auto& [path, node] : tree) {
    if (!node) {
      continue;
    }
    if (continued) {
      // A path seen for the first time starts from timestamp 0. If the last save ended with a
      // chunk created at 500 and the newest copied now has 900, 900 is stored and the next
      // continuation save asks for chunks newer than that.
      auto newer = node->copyDataChunksNewerThan(lastSavedTimestamps_[path]);
      if (newer && !newer->empty()) {
        if (const auto header = newer->lastChunkHeader()) {
          lastSavedTimestamps_[path] = header->createdTimestamp;
        }
        copy.insert(path, newer);
      }
      continue;
    }
    const auto header = node->lastChunkHeader();
    if (!header) {
      continue;  // a node without chunks has nothing to save
    }
    auto target = node->copyEmpty();
    copy.insert(path, target);
    switch (properties.saveMode) {
      case SaveMode::Displayed:
        node->copyDisplayedTo(target, node->size());
        break;
      case SaveMode::Selected:
        node->copySelectedTo(target, node->size());
        break;
      default:
        node->copyTo(target, node->size());
        break;
    }
    // Full, displayed and selected saves move the mark too, so a later continuation save begins
    // after the newest chunk present here, even if the mode left some chunks out.
    lastSavedTimestamps_[path] = header->createdTimestamp;
  }
  enqueue(SaveRequest{fileName, properties, std::move(copy), moduleKind, deviceType, {}}, lock);
  return pendingRequests_.load();
}

void SaveBackground::start() {
  {
    std::lock_guard lock(requestMutex_);
    // Without this reset a saver started again after a stop would return from tryRun without
    // writing.
    stopRequested_ = false;
  }
  Runnable::start();
}

void SaveBackground::requestStop() {
  Runnable::requestStop();
  {
    std::lock_guard lock(requestMutex_);
    stopRequested_ = true;
  }
  requestAvailable_.notify_one();
}

void SaveBackground::stop() {
  {
    std::lock_guard lock(requestMutex_);
    // Set under the mutex so that the change cannot fall between the writer's check of the
    // condition and its sleep, which would lose the wake-up. The notification precedes the base
    // call so that a waiting run can return.
    stopRequested_ = true;
  }
  requestAvailable_.notify_one();
  Runnable::stop();
}

void SaveBackground::run() {
  try {
    tryRun();
  } catch (const Exception& e) {
    LogRecord(Severity::error) << boost::diagnostic_information(e);
  } catch (const boost::exception& e) {
    LogRecord(Severity::error) << "Boost exception: " << boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    LogRecord(Severity::error) << "std::exception: " << boost::diagnostic_information(e);
  }
}

void SaveBackground::tryRun() {
  std::unique_lock lock(requestMutex_);
  requestAvailable_.wait(lock, [this] { return !requests_.empty() || stopRequested_; });
  // Stop wins over a non-empty queue: the remaining requests are left to drainAtStop, which has
  // the time limit.
  if (stopRequested_) {
    return;
  }
  writeOne(lock);
}

// Takes the oldest request (the lock held on entry, released on return) and writes it.
void SaveBackground::writeOne(std::unique_lock<std::mutex>& lock) {
  SaveRequest request = std::move(requests_.front());
  requests_.pop_front();
  lock.unlock();
  // Runs at scope exit, after the catch block, so a request counts as pending while it is written.
  // A caller that sees the count fall finds a failure already reported.
  LoggedScopeExit done([this] { --pendingRequests_; });
  try {
    save(request);
  } catch (...) {
    LogRecord(Severity::debug) << "Save request failed: " << boost::current_exception_diagnostic_information();
    saveInterface_.failures().report(requestTarget(request.properties.directory, request.fileName),
                                     std::current_exception());
  }
}

void SaveBackground::save(SaveRequest& request) {
  if (!request.nothingToSave.empty()) {
    saveInterface_.failures().report(
        requestTarget(request.properties.directory, request.fileName),
        std::make_exception_ptr(Exception(VX_ERROR_GENERAL, "there is nothing to save: " + request.nothingToSave)));
    return;
  }
  CoreNodeTree extracted = extractNodes(request.tree);
  CoreNodeTree deviceData;
  // Nodes outside device data are not passed on and are released with the local tree when this
  // returns.
  for (const auto& [path, node] : extracted) {
    if (isDeviceData(path)) {
      deviceData.insert(path, node);
    }
  }
  saveInterface_.save(deviceData, request.properties.directory, request.fileName, request.properties,
                      request.moduleKind, request.deviceType);
}

void SaveBackground::post() {
  drainAtStop();
}

void SaveBackground::drainAtStop() {
  const auto deadline = std::chrono::steady_clock::now() + drainTimeout_;
  std::unique_lock lock(requestMutex_);
  // The deadline is checked only between requests. With 5000 ms, a write begun at 4900 ms still
  // runs to its end, so a stop can take longer than the limit.
  while (!requests_.empty() && std::chrono::steady_clock::now() < deadline) {
    writeOne(lock);
    lock.lock();
  }
  // dropQueued locks the same non-recursive mutex, so it must be free here.
  lock.unlock();
  dropQueued("at the stop of saving");
}

void SaveBackground::dropQueued(const char* when) {
  std::lock_guard lock(requestMutex_);
  if (requests_.empty()) {
    return;
  }
  const size_t dropped = requests_.size();
  // Subtracts only what is still queued; a request already taken is counted down by writeOne.
  pendingRequests_ -= dropped;
  requests_.clear();
  LogRecord(Severity::warning) << name() << ": " << dropped << " save request" << (dropped == 1 ? "" : "s")
                               << " not written " << when << ".";
}

// Uses the same path test as save, so the answer matches what would be written. Null nodes and
// nodes without chunks do not count.
bool holdsDataToSave(const CoreNodeTree& tree) {
  return std::any_of(tree.begin(), tree.end(), [](const auto& entry) {
    return entry.second && !entry.second->emptyChunks() && isDeviceData(entry.first);
  });
}

}  // namespace oxmira::detail
