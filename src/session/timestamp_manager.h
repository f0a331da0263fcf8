#pragma once
// The current timestamp per device, for node values that carry none of their own.
//
// Values of setting nodes have no timestamp, yet every value a session returns needs one. The session keeps,
// per device, the device's current timestamp: the newest timestamp of its streamed demodulator data, or a
// value derived from the previous one. A node without timestamps read from a device gets that device's
// current timestamp; a node under /vx/ gets a synthetic server timestamp from the local steady clock
// (`fakeCurrentServerTimestamp`). A new device starts at 1, never 0. One manager belongs to one session and is
// used on the thread that runs the session's operation.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/path/fwd.h"

namespace oxmira {

class TimestampManager {
 public:
  using Entry = std::pair<std::string, uint64_t>;
  using Entries = std::vector<Entry>;
  using iterator = Entries::iterator;

  // Sets the device's entry (created when new) to `timestamp`, also when it is smaller; a path without a
  // device part changes nothing.
  void storeCurrentTimestamp(const NodePath& path, uint64_t timestamp);
  // The entry of the device, appended with timestamp 1 when new. An empty name gives the first entry, or
  // end() when there is none. Valid until the next entry is added.
  iterator currentTimestampIterForDevice(const std::string& device);
  // The synthetic server timestamp for a path under /vx/ (any case); otherwise the device's timestamp (the
  // entry created when new), or 1 for a path without a device part.
  uint64_t currentTimestampForPath(const NodePath& path);
  // The device's timestamp; 1 for an empty name on an empty table.
  uint64_t currentTimestampForDevice(const std::string& device);
  void clear() noexcept { entries_.clear(); }

  iterator end() noexcept { return entries_.end(); }
  const Entries& entries() const noexcept { return entries_; }

 private:
  Entries entries_;
};

// Whole microseconds on the steady clock since the first call anywhere in the process; never decreases.
uint64_t fakeCurrentServerTimestamp();

}  // namespace oxmira
