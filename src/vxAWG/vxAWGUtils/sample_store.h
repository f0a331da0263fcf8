#pragma once
// The large sample and marker buffers of waveforms, kept for the next waveforms of their size instead of
// going back to the general allocator. A compilation that builds one waveform by many steps gives back the
// samples of each step nobody refers to any more (wavetable.h) and makes the next step's, a little larger or
// of the same size; from the general allocator the freed memory went back to the system and came back as
// fresh pages, faulted in afresh by the steps of every compilation. A buffer of kSmallestBytes or more is
// made with the room of its size class (steps of a quarter of a power of two, so at most a quarter more than
// asked), and a kept buffer serves any later request of its class: the steps of a growing waveform find the
// buffers of earlier steps again, and a later compilation those of the last one. The store keeps up to
// kKeptBytes in all, the buffers kept longest going first to make room; smaller buffers are the allocator's
// as before, and so is a buffer whose class is beyond kKeptBytes (made with the room asked for, and freed when
// given back). What the store keeps, up to kKeptBytes (128 MiB), stays with the process for its life: it is
// never given back to the system.
//
// Thread-safe: compilations on several threads share the store.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxmira {

class SampleStore {
 public:
  static constexpr std::size_t kSmallestBytes = std::size_t{64} << 10;
  static constexpr std::size_t kKeptBytes = std::size_t{128} << 20;

  // An empty buffer with room for at least `n` values (markers): a kept one of n's size class, else one made
  // with the room of its class; below kSmallestBytes, or where the class is beyond kKeptBytes, one with room
  // for `n`.
  static std::vector<double> values(std::size_t n);
  static std::vector<uint8_t> markers(std::size_t n);
  // Takes the buffer's memory for later requests of its class and leaves it empty; the memory of a buffer
  // below kSmallestBytes, or beyond what the store keeps, is freed.
  static void keep(std::vector<double>& buffer) noexcept;
  static void keep(std::vector<uint8_t>& buffer) noexcept;

  // The bytes of the buffers kept.
  static std::size_t keptBytes() noexcept;
  // The bytes of a buffer made for a request of `bytes` (kSmallestBytes or more): its class's.
  static std::size_t classBytes(std::size_t bytes) noexcept;
};

}  // namespace oxmira
