#pragma once
// A minimal Protocol Buffers reader for checking encoded messages: splits a message into its
// fields (number, wire type, and the varint, fixed64 or length-delimited payload).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oxmira::testing {

struct ProtobufField {
  std::uint32_t number;
  std::uint32_t wireType;
  std::uint64_t integer;  // varint or fixed64
  std::string bytes;      // length-delimited
};

inline std::vector<ProtobufField> readProtobuf(std::string_view data) {
  std::size_t pos = 0;
  auto varint = [&] {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data.size()) {
        throw std::runtime_error("truncated varint");
      }
      const auto byte = static_cast<std::uint8_t>(data[pos++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
    throw std::runtime_error("varint too long");
  };
  std::vector<ProtobufField> fields;
  while (pos < data.size()) {
    const std::uint64_t key = varint();
    ProtobufField field{static_cast<std::uint32_t>(key >> 3), static_cast<std::uint32_t>(key & 7), 0, {}};
    switch (field.wireType) {
      case 0:
        field.integer = varint();
        break;
      case 1:
        if (pos + 8 > data.size()) throw std::runtime_error("truncated fixed64");
        for (int i = 0; i < 8; ++i)
          field.integer |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[pos + i])) << (8 * i);
        pos += 8;
        break;
      case 2: {
        const std::uint64_t length = varint();
        if (pos + length > data.size()) throw std::runtime_error("truncated bytes");
        field.bytes = std::string(data.substr(pos, length));
        pos += length;
        break;
      }
      default:
        throw std::runtime_error("unexpected wire type");
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

// The fields with the given number.
inline std::vector<ProtobufField> fieldsNumbered(const std::vector<ProtobufField>& fields,
                                                 std::uint32_t number) {
  std::vector<ProtobufField> selected;
  for (const auto& field : fields) {
    if (field.number == number) selected.push_back(field);
  }
  return selected;
}

}  // namespace oxmira::testing
