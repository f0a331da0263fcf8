/*
 * Holds the packing and reading steps that the header does not define inline. Both classes work on
 * bytes owned by the caller, which must outlive them.
 */
#include "le_packer.h"

#include <bit>
#include <cstring>

namespace oxmira::testpeer {

LePacker& LePacker::f32(float v) {
  return u32(std::bit_cast<uint32_t>(v));
}

LePacker& LePacker::f64(double v) {
  return u64(std::bit_cast<uint64_t>(v));
}

// The source must not lie inside the output vector, since growing it can move the bytes.
LePacker& LePacker::bytes(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + n);
  return *this;
}

LePacker& LePacker::text(std::string_view s) {
  // Checked before the count is written, so a refused text leaves the output unchanged.
  if (s.size() > 0xffff) throw std::length_error("text longer than 65535 bytes");
  u16(static_cast<uint16_t>(s.size()));
  return bytes(s);
}

LePacker& LePacker::zeros(size_t n) {
  out_.insert(out_.end(), n, 0);
  return *this;
}

// `at` counts from the start of the whole vector, as size() does.
void LePacker::patchU32(size_t at, uint32_t v) {
  if (at + 4 > out_.size()) throw std::out_of_range("patch beyond the packed bytes");
  writeLe(out_.data() + at, v, 4);
}

void LeReader::tooShort(size_t n) const {
  throw DecodeError("payload too short: needs " + std::to_string(n) + " more bytes at offset " +
                    std::to_string(pos_) + " of " + std::to_string(size_));
}

double LeReader::f64() {
  return std::bit_cast<double>(u64());
}

std::string LeReader::text() {
  const auto n = u16();
  return std::string(take(n));
}

// The view points into the reader's bytes and copies nothing.
std::string_view LeReader::take(size_t n) {
  need(n);
  std::string_view v(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return v;
}

}  // namespace oxmira::testpeer
