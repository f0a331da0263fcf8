#pragma once
// The memory of the large sample and marker buffers of waveforms. A compilation that builds one waveform by
// many steps gives back the samples of each step nobody refers to any more (wavetable.h) and makes the next
// step's, a little larger or of the same size. From the general allocator those buffers went back to the
// system and came back as fresh pages, faulted in afresh by the steps of every compilation; and buffers kept
// for the next compilation among the general allocator's memory held the free memory around them from going
// back, so that a process grew to two or three times what it used.
//
// So a buffer of kSmallestBytes or more takes whole pages of a range of address space of its own, from the
// smallest free stretch that holds it, and a freed buffer joins the free stretches beside it: the steps of a
// growing waveform find the memory of earlier steps again (two freed neighbours serve one larger buffer),
// and a later compilation that of the last one, without faulting a page in. The range is kKeptBytes (32 MiB)
// long, about what a compilation gives back at a time on most kinds of device (a sixteenth of a bound of
// 48 Mi samples, 27 MB with their markers). Once no buffer is taken (the compilations are over) the process
// keeps the first kResidentBytes (8 MiB) of its pages and gives the rest back to the system; the range asks
// for huge pages, so that the next compilation faults them in again a few at a time rather than by
// thousands. A buffer the range has no room for comes from the general allocator, as smaller ones do, and
// goes back to it when freed.
//
// Signals hold their samples in `SampleValues` and `SampleMarkers`, vectors whose memory is the store's.
// Thread-safe: compilations on several threads share the range.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace oxmira {

class SampleStore {
 public:
  static constexpr std::size_t kSmallestBytes = std::size_t{64} << 10;
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
  // The pages of the range that stay with the process once no buffer is taken.
  static constexpr std::size_t kResidentBytes = std::size_t{8} << 20;

  // Room for `bytes`: from the range when it is kSmallestBytes or more and the range has a free stretch
  // that holds it, else from operator new (throws std::bad_alloc as that does).
  static void* allocate(std::size_t bytes);
  // Frees what allocate gave for the same `bytes`.
  static void deallocate(void* buffer, std::size_t bytes) noexcept;

  // Whether `buffer` lies in the range.
  static bool holds(const void* buffer) noexcept;
  // The bytes of the range that buffers take now (whole pages each).
  static std::size_t usedBytes() noexcept;
};

template <class T>
struct SampleAllocator {
  using value_type = T;
  SampleAllocator() noexcept = default;
  template <class U>
  SampleAllocator(const SampleAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(SampleStore::allocate(n * sizeof(T))); }
  void deallocate(T* buffer, std::size_t n) noexcept { SampleStore::deallocate(buffer, n * sizeof(T)); }
  template <class U>
  bool operator==(const SampleAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// Samples (markers) in the store's memory. A copy, and an append, copies the bytes at once: under an
// allocator other than std::allocator the vector's own copy goes element by element, a byte at a time for
// markers.
template <class T>
class SampleVector : public std::vector<T, SampleAllocator<T>> {
  using Base = std::vector<T, SampleAllocator<T>>;

 public:
  using Base::Base;
  using Base::operator=;
  SampleVector() = default;
  SampleVector(const SampleVector& other) : Base() { append(other.data(), other.size()); }
  SampleVector(SampleVector&& other) noexcept = default;
  SampleVector& operator=(const SampleVector& other) {
    if (this != &other) {
      this->clear();
      append(other.data(), other.size());
    }
    return *this;
  }
  SampleVector& operator=(SampleVector&& other) noexcept = default;
  ~SampleVector() = default;

  // The `count` values from `first` on appended; they may lie in this vector.
  void append(const T* first, std::size_t count) {
    if (count == 0) return;
    const std::size_t at = this->size();
    const std::less<const T*> before;
    const bool own = !before(first, this->data()) && before(first, this->data() + at);
    const std::size_t offset = own ? static_cast<std::size_t>(first - this->data()) : 0;
    this->resize(at + count);
    std::memcpy(this->data() + at, own ? this->data() + offset : first, count * sizeof(T));
  }
  void append(const SampleVector& other) { append(other.data(), other.size()); }

  // Equal to a plain vector of the same values.
  friend bool operator==(const SampleVector& samples, const std::vector<T>& values) {
    return std::equal(samples.begin(), samples.end(), values.begin(), values.end());
  }
};

using SampleValues = SampleVector<double>;
using SampleMarkers = SampleVector<uint8_t>;

}  // namespace oxmira
