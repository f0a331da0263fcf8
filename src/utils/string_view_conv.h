#pragma once
// Constant-time views that convert texts between the standard library and the Cap'n Proto /
// kj text types without copying, and an owning variant that copies into the target type.
// kj counts the terminating NUL in the size of its strings; the views do not.

#include <capnp/blob.h>
#include <kj/array.h>
#include <kj/string.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace oxmira {

// Whether the viewed characters are followed by a NUL byte.
enum class StringTermination { nullTerminated = 0, notTerminated = 1 };

// A non-owning (pointer, size) pair, NUL excluded from the size.
class StringViewConvBase {
 public:
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

  operator std::span<const char>() const noexcept { return {data_, size_}; }
  operator kj::ArrayPtr<const char>() const noexcept { return {data_, size_}; }
  operator kj::ArrayPtr<const unsigned char>() const noexcept {
    return {reinterpret_cast<const unsigned char*>(data_), size_};
  }
  operator capnp::Data::Reader() const noexcept { return {reinterpret_cast<const kj::byte*>(data_), size_}; }
  operator std::string_view() const noexcept { return {data_, size_}; }

  // Kept for callers that document their assumption; performs no check.
  void assertNullTerminated() const noexcept {}

 protected:
  StringViewConvBase(const char* data, size_t size) noexcept : data_(data), size_(size) {}

 private:
  const char* data_;
  size_t size_;
};

template <StringTermination Termination>
class StringViewConv;

// A view of a NUL-terminated text.
template <>
class StringViewConv<StringTermination::nullTerminated> : public StringViewConvBase {
 public:
  StringViewConv(const std::string& s) noexcept : StringViewConvBase(s.data(), s.size()) {}
  // The caller guarantees the NUL behind the view.
  StringViewConv(std::string_view s) noexcept : StringViewConvBase(s.data(), s.size()) {}
  StringViewConv(kj::StringPtr s) noexcept : StringViewConvBase(s.cStr(), s.size()) {}
  StringViewConv(const kj::String& s) noexcept
      : StringViewConvBase(s.size() == 0 ? "" : s.cStr(), s.size()) {}
  StringViewConv(const char* s) noexcept : StringViewConvBase(s, std::strlen(s)) {}

  operator const char*() const noexcept { return data(); }
  // kj keeps the NUL in its own count; its constructor takes the count without it.
  operator kj::StringPtr() const noexcept { return kj::StringPtr(data(), size()); }
};

// A view of characters without a NUL guarantee.
template <>
class StringViewConv<StringTermination::notTerminated> : public StringViewConvBase {
 public:
  StringViewConv(std::string_view s) noexcept : StringViewConvBase(s.data(), s.size()) {}
  StringViewConv(std::span<const char> s) noexcept : StringViewConvBase(s.data(), s.size()) {}
  StringViewConv(kj::ArrayPtr<const char> s) noexcept : StringViewConvBase(s.begin(), s.size()) {}
  StringViewConv(kj::ArrayPtr<const unsigned char> s) noexcept
      : StringViewConvBase(reinterpret_cast<const char*>(s.begin()), s.size()) {}
  StringViewConv(const kj::Array<char>& s) noexcept : StringViewConvBase(s.begin(), s.size()) {}
  StringViewConv(const kj::Array<const char>& s) noexcept : StringViewConvBase(s.begin(), s.size()) {}
  StringViewConv(const kj::Array<unsigned char>& s) noexcept
      : StringViewConvBase(reinterpret_cast<const char*>(s.begin()), s.size()) {}
  StringViewConv(const kj::Array<const unsigned char>& s) noexcept
      : StringViewConvBase(reinterpret_cast<const char*>(s.begin()), s.size()) {}
};

// Converts a viewed text into owning copies of the target types.
class StringViewToOwningConv : public StringViewConvBase {
 public:
  StringViewToOwningConv(std::string_view s) noexcept : StringViewConvBase(s.data(), s.size()) {}
  StringViewToOwningConv(kj::ArrayPtr<const char> s) noexcept : StringViewConvBase(s.begin(), s.size()) {}
  StringViewToOwningConv(kj::ArrayPtr<const unsigned char> s) noexcept
      : StringViewConvBase(reinterpret_cast<const char*>(s.begin()), s.size()) {}
  StringViewToOwningConv(kj::StringPtr s) noexcept : StringViewConvBase(s.cStr(), s.size()) {}

  operator kj::Array<const unsigned char>() const {
    auto copy = kj::heapArray<unsigned char>(size());
    if (size() != 0) std::memcpy(copy.begin(), data(), size());
    return copy;
  }
  operator kj::String() const { return kj::heapString(data(), size()); }
  operator std::string() const { return std::string(data(), size()); }
};

}  // namespace oxmira
