#pragma once
// Test fixtures of the binary-message protocol, written from the frame layout itself and not through the
// client's own encoders, so a misreading shared by both sides cannot pass.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace oxmira::testing {

using Bytes = std::vector<uint8_t>;

// Appends little-endian values and texts.
class Packer {
 public:
  Packer& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Packer& u16(uint16_t v) { return le(v, 2); }
  Packer& u32(uint32_t v) { return le(v, 4); }
  Packer& u64(uint64_t v) { return le(v, 8); }
  Packer& i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
  Packer& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  Packer& f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return le(bits, 4);
  }
  Packer& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return le(bits, 8);
  }
  // u16 byte count and the bytes.
  Packer& text(std::string_view s) {
    u16(static_cast<uint16_t>(s.size()));
    return raw(s);
  }
  Packer& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Packer& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Packer& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  Packer& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return *this;
  }
  Bytes bytes_;
};

// One frame: 12-byte header (u16 type, u16 0, u32 length, u16 reference, u16 0) and the payload as given.
inline Bytes frame(uint16_t type, uint16_t reference, const Bytes& payload = {}) {
  Packer p;
  p.u16(type).u16(0).u32(static_cast<uint32_t>(payload.size() + 12)).u16(reference).u16(0).raw(payload);
  return p.bytes();
}

// A header alone with the length given.
inline Bytes header(uint16_t type, uint32_t length, uint16_t reference) {
  Packer p;
  p.u16(type).u16(0).u32(length).u16(reference).u16(0);
  return p.bytes();
}

// Payload of a value frame: u16 value type, u32 count, path text, value data.
inline Bytes valuePayload(uint16_t valueType, uint32_t count, std::string_view path, const Bytes& data) {
  Packer p;
  p.u16(valueType).u32(count).text(path).raw(data);
  return p.bytes();
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

}  // namespace oxmira::testing
