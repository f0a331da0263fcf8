#pragma once
// Little-endian packing and bounds-checked reading for the test peer.
//
// The peer writes every byte it sends with this code of its own and reads every byte the client
// sends through `LeReader`, never through the client's helpers: a misreading shared by both sides
// would otherwise pass every test.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oxmira::testpeer {

using Bytes = std::vector<uint8_t>;

// Raised for client bytes that do not hold the fields a decoder must read.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a little-endian value of `n` bytes (n <= 8) at `p`; the caller checked the bounds.
inline uint64_t readLe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Writes `v` as a little-endian value of `n` bytes (n <= 8) at `p`; the caller checked the bounds.
inline void writeLe(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends little-endian fields to a byte vector it does not own.
class LePacker {
 public:
  explicit LePacker(Bytes& out) : out_(out) {}

  // The fixed-size fields are defined here, so that packing a frame header costs no calls.
  LePacker& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  LePacker& u16(uint16_t v) { return le(v, 2); }
  LePacker& u32(uint32_t v) { return le(v, 4); }
  LePacker& u64(uint64_t v) { return le(v, 8); }
  LePacker& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  LePacker& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  LePacker& f32(float v);
  LePacker& f64(double v);
  LePacker& bytes(const void* data, size_t n);
  LePacker& bytes(std::string_view s) { return bytes(s.data(), s.size()); }
  LePacker& bytes(const Bytes& b) { return bytes(b.data(), b.size()); }
  // A text as the binary-message protocol writes it: u16 byte count, then the bytes, no terminator.
  LePacker& text(std::string_view s);
  LePacker& zeros(size_t n);

  size_t size() const { return out_.size(); }
  // Overwrites 4 bytes at `at` (a length or count known only after the fields behind it).
  void patchU32(size_t at, uint32_t v);

 private:
  // The bytes are put together first and appended in one go: growing the vector by `n` zeros and writing
  // them again made packing the largest cost of the peer's sample streams (it then fell behind a fast
  // client).
  LePacker& le(uint64_t v, size_t n) {
    uint8_t bytes[8];
    writeLe(bytes, v, n);
    out_.insert(out_.end(), bytes, bytes + n);
    return *this;
  }

  Bytes& out_;
};

// Reads little-endian fields from bytes it does not own; every read checks the bytes left and
// raises `DecodeError` instead of reading past the end.
class LeReader {
 public:
  LeReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit LeReader(const Bytes& b) : LeReader(b.data(), b.size()) {}

  // The fixed-size fields are defined here, so that reading a frame header costs no calls.
  uint8_t u8() {
    need(1);
    return data_[pos_++];
  }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  double f64();
  // u16 byte count, then that many bytes.
  std::string text();
  std::string_view take(size_t n);
  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }

 private:
  void need(size_t n) const {
    if (n > size_ - pos_) tooShort(n);
  }
  [[noreturn]] void tooShort(size_t n) const;
  uint64_t le(size_t n) {
    need(n);
    const uint64_t v = readLe(data_ + pos_, n);
    pos_ += n;
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace oxmira::testpeer
