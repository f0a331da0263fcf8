#pragma once
// The history of one setting of the simulated device: the value it started with and every change,
// each with the device tick from which it applies. Streamed samples read the value in force at
// their own timestamp, so a sample never shows a setting applied after it was taken.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxmira::testpeer {

struct SettingChange {
  uint64_t tick = 0;
  double value = 0;
  bool initial = false;  // the value the setting started with (no change)
};

class SettingHistory {
 public:
  SettingHistory(uint64_t tick, double value);

  // Applies `value` from `tick` on (never before the newest entry: a tick before it counts as that
  // entry's). Returns whether the value in force changed; a set that keeps the value is no change.
  // With `everyWrite` every set is an entry of its own, also one that keeps the value or restores it at
  // the tick of the set before (an instrument that settles anew after every write).
  bool apply(uint64_t tick, double value, bool everyWrite = false);

  double current() const { return entries_.back().value; }
  // The value in force at `tick` (the oldest kept value for a tick before every entry).
  double at(uint64_t tick) const;
  // The entry in force at `tick`.
  const SettingChange& entryAt(uint64_t tick) const;
  // The tick of the newest change at or before `tick`; 0 when there is none.
  uint64_t lastChangeAt(uint64_t tick) const;
  // The tick of the first entry after `tick`; UINT64_MAX when there is none.
  uint64_t nextChangeAfter(uint64_t tick) const;
  const std::vector<SettingChange>& entries() const { return entries_; }

  // Forgets what applied before `tick`, keeping the entry in force there.
  void forgetBefore(uint64_t tick);

 private:
  size_t indexAt(uint64_t tick) const;

  std::vector<SettingChange> entries_;  // ticks ascending, never empty
};

}  // namespace oxmira::testpeer
