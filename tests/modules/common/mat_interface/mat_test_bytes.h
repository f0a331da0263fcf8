#pragma once
// Expected MAT bytes written out by hand: little-endian words, tags and array heads, in the layout of the
// published MAT-file format (level 5). The type and class codes are spelled as numbers on purpose, so that
// the expectations do not reuse the writer's own tables.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "modules/common/mat_interface/mat_elements.h"

namespace oxmira::mat::testing {

class Bytes {
 public:
  template <typename T>
  Bytes& le(T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    str.append(raw, sizeof(T));
    return *this;
  }
  Bytes& u8(uint8_t v) { return le(v); }
  Bytes& u16(uint16_t v) { return le(v); }
  Bytes& u32(uint32_t v) { return le(v); }
  Bytes& i32(int32_t v) { return le(v); }
  Bytes& text(std::string_view t) {
    str.append(t);
    return *this;
  }
  Bytes& zeros(size_t n) {
    str.append(n, '\0');
    return *this;
  }
  Bytes& tag(uint32_t type, uint32_t count) { return u32(type).u32(count); }
  Bytes& smallTag(uint16_t type, uint16_t count, uint32_t data) { return u16(type).u16(count).u32(data); }
  // Array flags, dimensions and name of an array element whose byte count is `byteCount`.
  Bytes& arrayHead(uint32_t byteCount, uint32_t flags, int32_t rows, int32_t cols,
                   std::string_view name = {}) {
    tag(14, byteCount)
        .tag(6, 8)
        .u32(flags)
        .u32(0)
        .tag(5, 8)
        .i32(rows)
        .i32(cols)
        .tag(1, name.size())
        .text(name);
    return zeros((8 - name.size() % 8) % 8);
  }
  Bytes& append(const Bytes& other) {
    str += other.str;
    return *this;
  }
  size_t size() const { return str.size(); }

  std::string str;
};

// "0E 00 ..." as bytes.
inline std::string fromHex(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  for (std::string byte; in >> byte;) {
    out.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
  }
  return out;
}

// The element's bytes after updateBytes.
inline std::string serialized(MATBase& element) {
  element.updateBytes();
  std::ostringstream out;
  element.serialize(out);
  return out.str();
}

// 128 bytes: text, spaces, version 0x0100 and "IM".
inline std::string fileHeader() {
  std::string header(124, ' ');
  header.replace(0, 10, "MATLAB 5.0");
  return header + std::string("\x00\x01IM", 4);
}

// A file: the header and the elements' bytes.
inline std::string fileOf(const std::string& elements) {
  return fileHeader() + elements;
}

// A compressed element (miCOMPRESSED) holding `inner`, padded to 8 bytes unless `padded` is false (as some
// writers leave it).
inline std::string compressedElement(const std::string& inner, bool padded = true) {
  uLongf size = compressBound(inner.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(inner.data()),
            inner.size(), Z_DEFAULT_COMPRESSION);
  packed.resize(size);
  Bytes bytes;
  bytes.tag(15, static_cast<uint32_t>(size)).text(packed).zeros(padded ? (8 - size % 8) % 8 : 0);
  return bytes.str;
}

template <typename Element>
const Element& as(const MATBase::Ptr_t& element) {
  const auto* typed = dynamic_cast<const Element*>(element.get());
  if (typed == nullptr) {
    throw std::runtime_error("element of an unexpected class");
  }
  return *typed;
}

// A plain numeric array element, the most common building block of the expectations.
template <typename T>
std::shared_ptr<MATArray<T>> array(const std::string& name, uint64_t rows, uint64_t cols,
                                   std::vector<T> values) {
  return std::make_shared<MATArray<T>>(name, rows, cols, MAT_ARRAY_DATA, values);
}

}  // namespace oxmira::mat::testing
