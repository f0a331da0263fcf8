#include "le_packer.h"

#include <bit>
#include <cstring>

namespace oxmira::testpeer {

namespace {

// The bytes are put together first and appended in one go: growing the vector by `n` zeros and writing them
// again made packing the largest cost of the peer's sample streams (it then fell behind a fast client).
void appendLe(Bytes& out, uint64_t v, size_t n) {
  uint8_t bytes[8];
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  out.insert(out.end(), bytes, bytes + n);
}

}  // namespace

uint64_t readLe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

LePacker& LePacker::u8(uint8_t v) {
  out_.push_back(v);
  return *this;
}

LePacker& LePacker::u16(uint16_t v) {
  appendLe(out_, v, 2);
  return *this;
}

LePacker& LePacker::u32(uint32_t v) {
  appendLe(out_, v, 4);
  return *this;
}

LePacker& LePacker::u64(uint64_t v) {
  appendLe(out_, v, 8);
  return *this;
}

LePacker& LePacker::f32(float v) {
  return u32(std::bit_cast<uint32_t>(v));
}

LePacker& LePacker::f64(double v) {
  return u64(std::bit_cast<uint64_t>(v));
}

LePacker& LePacker::bytes(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + n);
  return *this;
}

LePacker& LePacker::text(std::string_view s) {
  if (s.size() > 0xffff) throw std::length_error("text longer than 65535 bytes");
  u16(static_cast<uint16_t>(s.size()));
  return bytes(s);
}

LePacker& LePacker::zeros(size_t n) {
  out_.insert(out_.end(), n, 0);
  return *this;
}

void LePacker::patchU32(size_t at, uint32_t v) {
  if (at + 4 > out_.size()) throw std::out_of_range("patch beyond the packed bytes");
  for (size_t i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void LeReader::need(size_t n) const {
  if (n > size_ - pos_) {
    throw DecodeError("payload too short: needs " + std::to_string(n) + " more bytes at offset " +
                      std::to_string(pos_) + " of " + std::to_string(size_));
  }
}

uint8_t LeReader::u8() {
  need(1);
  return data_[pos_++];
}

uint16_t LeReader::u16() {
  need(2);
  const auto v = static_cast<uint16_t>(readLe(data_ + pos_, 2));
  pos_ += 2;
  return v;
}

uint32_t LeReader::u32() {
  need(4);
  const auto v = static_cast<uint32_t>(readLe(data_ + pos_, 4));
  pos_ += 4;
  return v;
}

uint64_t LeReader::u64() {
  need(8);
  const auto v = readLe(data_ + pos_, 8);
  pos_ += 8;
  return v;
}

double LeReader::f64() {
  return std::bit_cast<double>(u64());
}

std::string LeReader::text() {
  const auto n = u16();
  return std::string(take(n));
}

std::string_view LeReader::take(size_t n) {
  need(n);
  std::string_view v(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return v;
}

}  // namespace oxmira::testpeer
