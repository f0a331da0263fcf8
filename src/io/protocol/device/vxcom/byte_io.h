#pragma once
// Little-endian reading and writing of fixed-width values at arbitrary (unaligned) byte positions.
// Device headers are decoded field by field through these helpers into local records; nothing is
// ever overlaid on a received buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include <boost/endian/conversion.hpp>

namespace oxmira::vxcom {

// A read-only view of received bytes; views alias the caller's buffer and copy nothing.
using ConstBufferView = std::span<const std::uint8_t>;
// A writable view of an output buffer.
using BufferView = std::span<std::uint8_t>;

template <typename T>
T readLe(const std::uint8_t* at) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const Bits bits = readLe<Bits>(at);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  } else {
    T value;
    std::memcpy(&value, at, sizeof value);
    return boost::endian::little_to_native(value);
  }
}

template <typename T>
void writeLe(std::uint8_t* at, T value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeLe<Bits>(at, bits);
  } else {
    value = boost::endian::native_to_little(value);
    std::memcpy(at, &value, sizeof value);
  }
}

}  // namespace oxmira::vxcom
