#include "vxAWG/vxAWGUtils/sample_store.h"

#include <bit>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace oxmira {
namespace {

// The kept buffers of one element type by the bytes of their class, each with the order it was kept in.
template <class T>
struct Kept {
  uint64_t order;
  std::vector<T> buffer;
};
template <class T>
using Shelf = std::map<std::size_t, std::deque<Kept<T>>>;

struct Store {
  std::mutex mutex;
  Shelf<double> values;
  Shelf<uint8_t> markers;
  std::size_t bytes = 0;
  uint64_t order = 0;
};

// Never destroyed: a thread may keep a buffer while the process ends.
Store& store() {
  static Store* const kept = new Store;
  return *kept;
}

// The bytes of the class of a buffer that holds `bytes` (kSmallestBytes or more): the largest class size
// within them, so that the buffer serves every request of its class.
std::size_t classWithin(std::size_t bytes) noexcept {
  const std::size_t base = std::bit_floor(bytes);
  const std::size_t quarter = base / 4;
  return base + (bytes - base) / quarter * quarter;
}

template <class T>
std::size_t bytesOf(const std::vector<T>& buffer) noexcept {
  return buffer.capacity() * sizeof(T);
}

// Takes the buffer kept longest, of either shelf, out of the store into `freedValues` or `freedMarkers`
// (freed by the caller outside the lock); false when the store keeps none.
bool evictOldest(Store& kept, std::vector<std::vector<double>>& freedValues,
                 std::vector<std::vector<uint8_t>>& freedMarkers) {
  const auto oldest = [](auto& shelf) {
    auto found = shelf.end();
    for (auto entry = shelf.begin(); entry != shelf.end(); ++entry) {
      if (!entry->second.empty() &&
          (found == shelf.end() || entry->second.front().order < found->second.front().order)) {
        found = entry;
      }
    }
    return found;
  };
  const auto evict = [&kept](auto entry, auto& freed) {
    freed.push_back(std::move(entry->second.front().buffer));
    kept.bytes -= bytesOf(freed.back());
    entry->second.pop_front();
  };
  const auto value = oldest(kept.values);
  const auto marker = oldest(kept.markers);
  if (value == kept.values.end() && marker == kept.markers.end()) return false;
  if (marker == kept.markers.end() ||
      (value != kept.values.end() && value->second.front().order < marker->second.front().order)) {
    evict(value, freedValues);
  } else {
    evict(marker, freedMarkers);
  }
  return true;
}

template <class T>
Shelf<T>& shelfOf(Store& kept);
template <>
Shelf<double>& shelfOf<double>(Store& kept) {
  return kept.values;
}
template <>
Shelf<uint8_t>& shelfOf<uint8_t>(Store& kept) {
  return kept.markers;
}

template <class T>
std::vector<T> take(std::size_t n) {
  std::vector<T> buffer;
  const std::size_t bytes = n * sizeof(T);
  if (bytes < SampleStore::kSmallestBytes || n > buffer.max_size()) {
    buffer.reserve(n);
    return buffer;
  }
  const std::size_t wanted = SampleStore::classBytes(bytes);
  // A buffer of a class beyond what the store keeps is never kept: it gets the room asked for, no more.
  if (wanted > SampleStore::kKeptBytes) {
    buffer.reserve(n);
    return buffer;
  }
  {
    Store& kept = store();
    const std::lock_guard lock(kept.mutex);
    Shelf<T>& shelf = shelfOf<T>(kept);
    // A buffer of the class, or of the one above it (a quarter more room at most beyond the class's).
    const std::size_t above = SampleStore::classBytes(wanted + 1);
    for (auto entry = shelf.lower_bound(wanted); entry != shelf.end() && entry->first <= above; ++entry) {
      if (entry->second.empty()) continue;
      buffer = std::move(entry->second.back().buffer);
      entry->second.pop_back();
      kept.bytes -= bytesOf(buffer);
      return buffer;
    }
  }
  buffer.reserve(wanted / sizeof(T));
  return buffer;
}

template <class T>
void keepBuffer(std::vector<T>& buffer) noexcept {
  std::vector<T> given = std::move(buffer);
  buffer = std::vector<T>();
  const std::size_t bytes = bytesOf(given);
  if (bytes < SampleStore::kSmallestBytes || bytes > SampleStore::kKeptBytes) return;
  given.clear();
  // What makes room is freed outside the lock, as `given` is when the store cannot take it.
  std::vector<std::vector<double>> freedValues;
  std::vector<std::vector<uint8_t>> freedMarkers;
  try {
    Store& kept = store();
    const std::lock_guard lock(kept.mutex);
    while (kept.bytes + bytes > SampleStore::kKeptBytes) {
      if (!evictOldest(kept, freedValues, freedMarkers)) return;
    }
    shelfOf<T>(kept)[classWithin(bytes)].push_back({kept.order++, std::move(given)});
    kept.bytes += bytes;
  } catch (...) {
    // No memory for the store's own records: the buffer is freed as before.
  }
}

}  // namespace

std::size_t SampleStore::classBytes(std::size_t bytes) noexcept {
  const std::size_t base = std::bit_floor(bytes);
  if (base == bytes) return bytes;
  const std::size_t quarter = base / 4;
  return base + (bytes - base + quarter - 1) / quarter * quarter;
}

std::vector<double> SampleStore::values(std::size_t n) {
  return take<double>(n);
}

std::vector<uint8_t> SampleStore::markers(std::size_t n) {
  return take<uint8_t>(n);
}

void SampleStore::keep(std::vector<double>& buffer) noexcept {
  keepBuffer(buffer);
}

void SampleStore::keep(std::vector<uint8_t>& buffer) noexcept {
  keepBuffer(buffer);
}

std::size_t SampleStore::keptBytes() noexcept {
  Store& kept = store();
  const std::lock_guard lock(kept.mutex);
  return kept.bytes;
}

}  // namespace oxmira
