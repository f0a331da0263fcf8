/*
 * Keeps device and timestamp pairs in a vector, in order of first use, and finds them by linear
 * search. Storing and reading share one lookup that appends an unseen device, so even a read can
 * grow the table and invalidate iterators held elsewhere.
 */
#include "session/timestamp_manager.h"

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>

#include "utils/path/node_path.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

void TimestampManager::storeCurrentTimestamp(const NodePath& path, uint64_t timestamp) {
  const std::string device = extractDeviceFromPath(path.string());
  if (device.empty()) {
    return;
  }
  currentTimestampIterForDevice(device)->second = timestamp;
}

TimestampManager::iterator TimestampManager::currentTimestampIterForDevice(const std::string& device) {
  if (device.empty()) {
    // On an empty table this equals end(), so a caller that may pass an empty name has to compare
    // before dereferencing.
    return entries_.begin();
  }
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->first == device) {
      return entry;
    }
  }
  entries_.emplace_back(device, 1);
  return std::prev(entries_.end());
}

uint64_t TimestampManager::currentTimestampForPath(const NodePath& path) {
  // Tested before the device is extracted, so these paths add no entry to the table.
  if (boost::algorithm::istarts_with(path.string(), "/vx/")) {
    return fakeCurrentServerTimestamp();
  }
  const std::string device = extractDeviceFromPath(path.string());
  if (device.empty()) {
    return 1;
  }
  return currentTimestampIterForDevice(device)->second;
}

uint64_t TimestampManager::currentTimestampForDevice(const std::string& device) {
  const auto entry = currentTimestampIterForDevice(device);
  return entry == entries_.end() ? 1 : entry->second;
}

uint64_t fakeCurrentServerTimestamp() {
  // Set by the first call, with thread-safe initialization by the language; a call 2.5 ms later
  // returns about 2500.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace oxmira
