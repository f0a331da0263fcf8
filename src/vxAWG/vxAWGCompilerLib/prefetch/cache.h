#pragma once
// The compiler's picture of one AWG core's waveform cache: a linear byte memory of fixed size into which
// waveforms are fetched ahead of their playback. The model holds no samples; it tracks which byte ranges hold
// which waveform and in which play state they are. The cache planner (prefetch.h) makes one per compilation
// and walks the play graph in program order, asking where each load goes, whether a waveform fetched earlier
// is still in place, and which entry is being played. Branch and loop bodies work on snapshots (`getScope`)
// that share the entries' state with the model they were taken from.
//
// Entries are kept in a vector sorted by address; every operation is a linear scan. All failures throw
// CacheException with a text of the compiler's message table and leave the model as it was.
//
//   Cache cache(131072, 32, false);
//   auto entry = cache.allocate(wave, 4096, replaceable, 1, false);  // best fit, or a double buffer
//   cache.play(entry, Cache::PointerState::free);                     // playing it, free once played

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

struct WaveformIR;

class CacheException : public TextException {
 public:
  explicit CacheException(std::string message) : TextException(std::move(message), "Cache Exception") {}
};

class Cache {
 public:
  // The play state of an entry; the names are those `Pointer::str` prints.
  enum class PointerState : int32_t {
    // "ready": loaded and kept.
    ready = 0,
    // "last played": being played; free once the play ends.
    lastPlayed = 1,
    // "playing": being played; ready once the play ends.
    playing = 2,
    // "free": its space may be reused; not counted as used and not seen when gaps are searched.
    free = 3,
  };

  // A normal entry, or a double buffer (two halves, allocated in units of twice the granularity).
  enum class CacheType : int32_t { normal = 0, doubleBuffer = 1 };

  // One entry of the cache, always held through `Ptr`: the planner's node states keep the pointers the
  // model hands out, and snapshots share them.
  struct Pointer {
    using Ptr = std::shared_ptr<Pointer>;

    // "<address> - <last byte> -> <state>", addresses in unsigned decimal ("256 - 383 -> free").
    std::string str() const;

    uint32_t address = 0;
    uint32_t size = 0;
    // A double buffer's switch between its halves: NOT(address XOR (address + size / 2)).
    uint32_t toggleMask = 0;
    // A double buffer's requested size divided by its half size, plus 1; 2 or more marks a double buffer.
    uint32_t fillCount = 1;
    // The waveform whose data the entry holds; its name identifies the content.
    std::shared_ptr<WaveformIR> wave;
    PointerState state = PointerState::free;
  };

  // Per waveform name: true while a lock lets its entries be overwritten.
  using Replaceable = std::unordered_map<std::string, bool>;

  // `deviceManagedCache`: the device places every fetch itself, so every allocation goes to address 0.
  Cache(uint32_t size, int32_t granularity, bool deviceManagedCache);

  // The printed name of a state ("INVALID STATE" for a value outside the four).
  static const char* stateName(PointerState state);

  // Bytes not held by entries in a state other than free (0 when those exceed the size).
  uint32_t getFreeMemory() const;
  // A snapshot: same size, granularity and switch, a copy of the entry list sharing its entries.
  std::shared_ptr<Cache> getScope() const;
  // The entry of a load of `size` bytes when the free memory is divided into `shares` equal shares. Unless
  // `fits`, a request of at least a share becomes a double buffer holding a part of the waveform at a time.
  // A share, chunk or half of 0 bytes, or no room, throws message 21.
  Pointer::Ptr allocate(const std::shared_ptr<WaveformIR>& wave, uint32_t size, const Replaceable& replaceable,
                        int32_t shares, bool fits);
  // One entry of `size` bytes rounded up to the granularity (twice it for a double buffer), written at the
  // best position; throws message 21 when there is none.
  Pointer::Ptr allocate(const std::shared_ptr<WaveformIR>& wave, uint32_t size, const Replaceable& replaceable,
                        CacheType type);
  // Where `size` bytes go: behind the last entry when they fit there (unless `exhaustive`), otherwise in the
  // exact or smallest larger gap between occupied entries, otherwise behind the last occupied one. A new
  // free entry with address and size set; the list changes only when it was empty.
  Pointer::Ptr getBestPosition(uint32_t size, const Replaceable& replaceable, bool exhaustive);
  // Puts `p` into the list, in address order, dropping every entry it overlaps.
  void memoryWrite(const Pointer::Ptr& p);
  // Whether an entry with p's address, size and waveform name is in the list (false for none).
  bool stillInMemory(const Pointer::Ptr& p) const;
  // The first entry with p's address, size and waveform name becomes ready.
  void reuse(const Pointer::Ptr& p);
  // Ends the current play, then marks the entry with p's address and size as played: last played when
  // `after` is free, playing otherwise. An empty `p` throws message 22.
  void play(const Pointer::Ptr& p, PointerState after);
  // Ends the current play: last played becomes free, playing becomes ready (the first such entry).
  void resetPlay();
  // Removes the entry with p's address and size: messages 19 (empty) and 20 (no such entry).
  void free(const Pointer::Ptr& p);
  // `str()` of every entry, one per line, on standard output or `out`.
  void print() const;
  void print(std::ostream& out) const;

  uint32_t memorySize() const noexcept { return size_; }
  const std::vector<Pointer::Ptr>& entries() const noexcept { return pointers_; }

 private:
  uint32_t size_;
  int32_t granularity_;
  bool deviceManagedCache_;
  std::vector<Pointer::Ptr> pointers_;
};

}  // namespace oxmira
