#pragma once
// Numbers of CSV files, formatted exactly as an output stream under a locale and a precision inserts them.
//
// The CSV writer formats every number of a line into a text buffer before the line goes to the file. Under a
// locale with "." as decimal point and no digit grouping (the "C" locale and most others' numeric parts), the
// stream's bytes are those of std::to_chars: integers in decimal, floating-point numbers in the general
// format with the precision as the number of significant digits (the "%.*g" of printf). Those locales take a
// direct path that never touches a stream; any other locale formats through a string stream imbued with it,
// which supplies its decimal point and grouping.

#include <algorithm>
#include <complex>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace oxmira::detail {

// A growable run of characters into which numbers and fields are written in place.
class CsvText {
 public:
  // Room for `count` more characters at the end; valid until characters are next added.
  char* room(size_t count) {
    if (buffer_.size() - size_ < count) {
      buffer_.resize(std::max(2 * buffer_.size(), size_ + count + 256));
    }
    return buffer_.data() + size_;
  }
  // The characters written into the room up to `end` now belong to the text.
  void commit(const char* end) { size_ = static_cast<size_t>(end - buffer_.data()); }
  void append(std::string_view text) {
    if (text.empty()) {
      return;  // an empty view may hold no pointer, which memcpy must not be given
    }
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void push(char c) {
    *room(1) = c;
    ++size_;
  }
  void clear() noexcept { size_ = 0; }
  const char* data() const noexcept { return buffer_.data(); }
  size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {buffer_.data(), size_}; }

 private:
  std::vector<char> buffer_;
  size_t size_ = 0;
};

class CsvNumberFormat {
 public:
  // Significant digits of floating-point numbers; the "C" locale.
  explicit CsvNumberFormat(int precision);

  void imbue(const std::locale& locale);
  // Formats every number through the stream, whatever the locale (to compare the two paths).
  void useStreamOnly();
  // Numbers take the direct path.
  bool direct() const noexcept { return direct_; }

  // A float is widened first, as stream insertion does.
  void append(CsvText& out, double value);
  void append(CsvText& out, float value) { append(out, static_cast<double>(value)); }
  // Bools as 0 or 1, 8-bit numbers as numbers (not as characters).
  template <std::integral I>
  void append(CsvText& out, I value) {
    if constexpr (sizeof(I) == 1) {
      using Wide = std::conditional_t<std::is_signed_v<I> && !std::is_same_v<I, bool>, int, unsigned>;
      append(out, static_cast<Wide>(value));
    } else if (direct_) {
      appendInteger(out, static_cast<std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>>(value));
    } else {
      appendThroughStream(out, value);
    }
  }
  // "(" real part "," imaginary part ")", as the stream inserts a complex number.
  template <typename T>
  void append(CsvText& out, const std::complex<T>& value) {
    out.push('(');
    append(out, value.real());
    out.push(',');
    append(out, value.imag());
    out.push(')');
  }

 private:
  void appendInteger(CsvText& out, int64_t value);
  void appendInteger(CsvText& out, uint64_t value);
  template <typename T>
  void appendThroughStream(CsvText& out, const T& value) {
    stream_.str(std::string());
    stream_ << value;
    out.append(stream_.view());
  }

  int precision_;
  bool direct_ = true;
  bool streamOnly_ = false;
  std::ostringstream stream_;
};

// The general format of `value` with `precision` significant digits ("%.*g"), written to `out`, which has
// room for 32 characters; returns the end. Precision 1 to 17.
char* formatGeneral(char* out, double value, int precision);

}  // namespace oxmira::detail
