/*
 * Turns events into numbered JSON lines and keeps the newest within a byte limit. A LogEvent
 * collects typed fields in order; record() serializes them, appends the line and drops old ones
 * from the front. A line's number is not stored apart from the line: it is `first_` plus the
 * line's position, so `first_` must advance with each line dropped.
 */
#include "recorder.h"

#include <boost/json.hpp>
#include <algorithm>
#include <cmath>

#include "text_util.h"

namespace oxmira::testpeer {

LogEvent::LogEvent(std::string_view kind) {
  set("kind", kind);
}

LogEvent& LogEvent::set(std::string_view key, std::string_view v) {
  // Log lines stay plain ASCII whatever a client sent; the raw bytes are in the "hex" field.
  std::string text(v);
  // Works byte by byte, so a two-byte UTF-8 character becomes two question marks.
  for (auto& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  fields_.emplace_back(std::string(key), std::move(text));
  return *this;
}

LogEvent& LogEvent::set(std::string_view key, int64_t v) {
  fields_.emplace_back(std::string(key), v);
  return *this;
}

LogEvent& LogEvent::set(std::string_view key, uint64_t v) {
  fields_.emplace_back(std::string(key), v);
  return *this;
}

LogEvent& LogEvent::set(std::string_view key, double v) {
  fields_.emplace_back(std::string(key), v);
  return *this;
}

LogEvent& LogEvent::set(std::string_view key, bool v) {
  fields_.emplace_back(std::string(key), v);
  return *this;
}

LogEvent& LogEvent::hex(std::string_view key, const uint8_t* data, size_t n) {
  set(key, toHex(data, std::min(n, kHexLimit)));
  // For 300 bytes under "hex", that field holds 512 digits and "hexLen" says 300.
  if (n > kHexLimit) set(std::string(key) + "Len", static_cast<uint64_t>(n));
  return *this;
}

uint64_t Recorder::record(const LogEvent& event) {
  boost::json::object line;
  const uint64_t n = last() + 1;
  line["n"] = n;
  for (const auto& [key, value] : event.fields()) {
    // A key set twice appears once, with the later value, since both assign to the same member.
    std::visit(
        [&line, &key](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, double>) {
            // JSON has no NaN or infinity: such values from a client are kept as text.
            if (std::isfinite(v)) {
              line[key] = v;
            } else {
              line[key] = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
            }
          } else {
            line[key] = v;
          }
        },
        value);
  }
  lines_.push_back(boost::json::serialize(line));
  bytes_ += lines_.back().size();
  // A line larger than the whole limit is dropped at once as well; its number stays used, because
  // `first_` moves past it.
  while (bytes_ > limit_ && !lines_.empty()) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++first_;
  }
  return n;
}

std::vector<std::string> Recorder::since(uint64_t n) const {
  const uint64_t from = std::max(n + 1, first_);
  if (from > last()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from - first_), lines_.end()};
}

}  // namespace oxmira::testpeer
