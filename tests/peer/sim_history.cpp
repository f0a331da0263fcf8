/*
 * Keeps one setting's values over time as a list of entries in ascending tick order, seeded by the
 * constructor with an initial entry so that it is never empty. Writes go to the end through apply,
 * and the lookups by tick share the search in indexAt.
 */
#include "sim_history.h"

#include <algorithm>
#include <cstdint>

namespace oxmira::testpeer {

SettingHistory::SettingHistory(uint64_t tick, double value) {
  entries_.push_back(SettingChange{tick, value, true});
}

bool SettingHistory::apply(uint64_t tick, double value, bool everyWrite) {
  auto& newest = entries_.back();
  tick = std::max(tick, newest.tick);
  const bool changed = value != newest.value;
  if (!changed && !everyWrite) return false;
  // The initial entry is not overwritten: a set at its own tick is appended, and upper_bound then
  // finds the later of the two.
  if (tick == newest.tick && !newest.initial) {
    // Two sets at one tick: the later one holds; one that restores the earlier value undoes it.
    if (!everyWrite && entries_.size() > 1 && entries_[entries_.size() - 2].value == value) {
      // With 1 from tick 100 and 5 from tick 200, a set of 1 at 200 drops the second entry, so
      // nextChangeAfter(150) finds no change.
      entries_.pop_back();
    } else {
      newest.value = value;
    }
    return changed;
  }
  entries_.push_back(SettingChange{tick, value, false});
  return changed;
}

size_t SettingHistory::indexAt(uint64_t tick) const {
  // Samples mostly ask for the newest entry.
  if (tick >= entries_.back().tick) return entries_.size() - 1;
  const auto it = std::upper_bound(entries_.begin(), entries_.end(), tick,
                                   [](uint64_t t, const SettingChange& c) { return t < c.tick; });
  return it == entries_.begin() ? 0 : static_cast<size_t>(it - entries_.begin()) - 1;
}

const SettingChange& SettingHistory::entryAt(uint64_t tick) const {
  return entries_[indexAt(tick)];
}

double SettingHistory::at(uint64_t tick) const {
  return entryAt(tick).value;
}

uint64_t SettingHistory::lastChangeAt(uint64_t tick) const {
  const auto& e = entryAt(tick);
  return e.initial || e.tick > tick ? 0 : e.tick;
}

uint64_t SettingHistory::nextChangeAfter(uint64_t tick) const {
  if (tick >= entries_.back().tick) return UINT64_MAX;
  // The check above guarantees an entry after the tick, so the result is not the end iterator.
  const auto it = std::upper_bound(entries_.begin(), entries_.end(), tick,
                                   [](uint64_t t, const SettingChange& c) { return t < c.tick; });
  return it->tick;
}

void SettingHistory::forgetBefore(uint64_t tick) {
  const size_t keep = indexAt(tick);
  if (keep > 0) entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(keep));
}

}  // namespace oxmira::testpeer
