#pragma once
// Reading timeline JSON, which is outside input. `parseTimelineJson` turns text into a JSON value within
// fixed bounds; the readers that then walk the value report where they failed: every error that leaves
// a read started with `readAt` carries the JSON Pointer of the value being read, as a second line of its
// message ("\n  @ " and the pointer) and as `JsonPointerInfo`. Errors of the JSON library (a value of the
// wrong kind, a number that does not convert) leave as VXIOException with the library's own text, so only
// the system's exceptions leave a reader.

#include <boost/exception/error_info.hpp>
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace oxmira::timelinelib {

// Longest timeline text read, in bytes (64 MiB).
inline constexpr size_t kMaxTimelineJsonBytes = size_t{64} << 20;
// Deepest nesting of arrays and objects read.
inline constexpr size_t kMaxTimelineJsonDepth = 32;

// Parses timeline text into a value that owns its memory (one monotonic block chain per read). Text above
// the size limit is refused before parsing; a syntax error or a nesting beyond the depth limit raises
// VXIOException with the parser's text, line and column.
boost::json::value parseTimelineJson(std::string_view text);

// "/" and the token, with "~" written "~0" and "/" written "~1".
void appendPointerToken(std::string& pointer, std::string_view token);

struct JsonPointerTag {};
using JsonPointerInfo = boost::error_info<JsonPointerTag, std::string>;

// The text of a caught exception as the readers report it: the JSON library's own message for its errors
// (without the place in the library), what() for the others.
std::string readErrorText(const std::exception& error);
// The pointer an exception was located at, or null.
const std::string* readErrorPointer(const std::exception& error);

// Throws VXIOException with the message located at `pointer`.
[[noreturn]] void throwAt(const std::string& pointer, const std::string& message);

// Rethrows the exception being handled; one not yet located leaves as VXIOException located at `pointer`.
[[noreturn]] void rethrowLocated(const std::string& pointer);

// Runs `read`; what it throws leaves located at `pointer` unless it was located further in.
template <class F>
decltype(auto) readAt(const std::string& pointer, F&& read) {
  try {
    return read();
  } catch (...) {
    rethrowLocated(pointer);
  }
}

// Appends a token to a pointer for the lifetime of the scope.
class PointerToken {
 public:
  PointerToken(std::string& pointer, std::string_view token) : pointer_(pointer), size_(pointer.size()) {
    appendPointerToken(pointer_, token);
  }
  PointerToken(std::string& pointer, size_t index) : PointerToken(pointer, std::to_string(index)) {}
  ~PointerToken() {
    if (!kept_) {
      pointer_.resize(size_);
    }
  }
  PointerToken(const PointerToken&) = delete;
  PointerToken& operator=(const PointerToken&) = delete;

  // Leaves the token in place when the scope ends (a search that found what it looked for).
  void keep() { kept_ = true; }

 private:
  std::string& pointer_;
  size_t size_;
  bool kept_ = false;
};

}  // namespace oxmira::timelinelib
