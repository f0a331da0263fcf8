#pragma once
// The recorder: every event of the peer as one JSON line, numbered from 1, for tests to assert on. It keeps the
// newest events up to a limit of line bytes (`--log-limit`), so that a peer left serving for a day stays
// within its bound; the numbers go on across what was dropped.
//
// A line reads {"n":17,"conn":3,"port":"front","proto":"binmsg","dir":"in","kind":"getValueRequest",
// "type":4,"ref":7,"path":"/dev1234/demods/0/rate",...,"hex":"0400..."}; raw bytes are kept as hex,
// cut after 256 bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "le_packer.h"

namespace oxmira::testpeer {

// One event under construction: ordered fields of a few plain kinds.
class LogEvent {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

  explicit LogEvent(std::string_view kind);

  LogEvent& set(std::string_view key, std::string_view v);
  LogEvent& set(std::string_view key, const char* v) { return set(key, std::string_view(v)); }
  LogEvent& set(std::string_view key, int64_t v);
  LogEvent& set(std::string_view key, uint64_t v);
  LogEvent& set(std::string_view key, int v) { return set(key, static_cast<int64_t>(v)); }
  LogEvent& set(std::string_view key, unsigned v) { return set(key, static_cast<uint64_t>(v)); }
  LogEvent& set(std::string_view key, double v);
  LogEvent& set(std::string_view key, bool v);
  // Raw bytes as hex, cut after `kHexLimit` bytes (the full length goes to "<key>Len" when cut).
  LogEvent& hex(std::string_view key, const uint8_t* data, size_t n);
  LogEvent& hex(std::string_view key, const Bytes& b) { return hex(key, b.data(), b.size()); }

  const std::vector<std::pair<std::string, Value>>& fields() const { return fields_; }

  static constexpr size_t kHexLimit = 256;

 private:
  std::vector<std::pair<std::string, Value>> fields_;
};

class Recorder {
 public:
  explicit Recorder(size_t limitBytes) : limit_(limitBytes) {}

  // Stores the event with the next number and returns that number; the oldest events go while the kept lines
  // exceed the limit.
  uint64_t record(const LogEvent& event);
  // The lines of every event numbered above `n`, oldest first. Only kept events are there: check `dropped`.
  std::vector<std::string> since(uint64_t n) const;
  // Whether events numbered above `n` were dropped.
  bool dropped(uint64_t n) const { return n + 1 < first_; }
  uint64_t first() const { return first_; }  // the number of the oldest kept event (last() + 1 when none)
  uint64_t last() const { return first_ + lines_.size() - 1; }
  size_t bytes() const { return bytes_; }
  size_t limit() const { return limit_; }

 private:
  std::deque<std::string> lines_;
  uint64_t first_ = 1;
  size_t bytes_ = 0;
  size_t limit_;
};

}  // namespace oxmira::testpeer
