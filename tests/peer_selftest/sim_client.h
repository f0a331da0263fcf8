#pragma once
// A binary-message client of the simulated device for the peer's self-tests: set and get answers,
// sync, and the values streamed meanwhile, kept per path and read back as samples.

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binmsg_raw_client.h"

namespace oxmira::testing {

using namespace peerwire;

inline double f64At(const Bytes& b, size_t at) {
  return std::bit_cast<double>(getLe(b, at, 8));
}

// One value frame: value type, path, count and the value data.
struct Values {
  uint16_t type = 0;
  std::string path;
  uint32_t count = 0;
  Bytes data;
};

inline Values valuesOf(const Frame& f) {
  Values v;
  v.type = static_cast<uint16_t>(getLe(f.payload, 0, 2));
  v.count = static_cast<uint32_t>(getLe(f.payload, 2, 4));
  const size_t length = getLe(f.payload, 6, 2);
  v.path.assign(f.payload.begin() + 8, f.payload.begin() + 8 + static_cast<std::ptrdiff_t>(length));
  v.data.assign(f.payload.begin() + 8 + static_cast<std::ptrdiff_t>(length), f.payload.end());
  return v;
}

// A streamed sample, read from the record of its value type.
struct Sample {
  uint64_t ts = 0;
  double x = 0;
  double y = 0;
  double frequency = 0;
  uint32_t trigger = 0;
  int32_t count = 0;
};

inline std::vector<Sample> samplesOf(const Values& v) {
  std::vector<Sample> out;
  const size_t size = v.type == 3 ? 64 : v.type == 68 ? 80 : 16;
  for (size_t i = 0; i < v.count; ++i) {
    const size_t at = i * size;
    Sample s;
    s.ts = getLe(v.data, at, 8);
    if (v.type == 3 || v.type == 68) {
      s.x = f64At(v.data, at + 8);
      s.y = f64At(v.data, at + 16);
      s.frequency = f64At(v.data, at + 24);
      s.trigger = static_cast<uint32_t>(getLe(v.data, at + 44, 4));
    } else if (v.type == 46) {
      s.count = static_cast<int32_t>(getLe(v.data, at + 8, 4));
      s.trigger = static_cast<uint32_t>(getLe(v.data, at + 12, 4));
    } else {
      s.x = f64At(v.data, at + 8);
    }
    out.push_back(s);
  }
  return out;
}

// A binary-message client that keeps what is streamed while it waits for replies.
class SimClient {
 public:
  explicit SimClient(uint16_t port) : raw_(port) { raw_.handshake(); }

  // The reply frames of one request: `frames` of them, or one when the first is a status 0.
  std::vector<Frame> call(uint16_t type, const Bytes& payload, size_t frames) {
    const uint16_t ref = nextRef_++;
    raw_.send(frame(type, ref, payload));
    std::vector<Frame> out;
    while (out.size() < frames) {
      auto f = raw_.next();
      if (f.ref != ref) {
        streamed_.push_back(valuesOf(f));
        continue;
      }
      // A status 0 or an error reply is all there is.
      const bool last = out.empty() && ((f.type == 6 && getLe(f.payload, 0, 4) == 0) || f.type == 16);
      out.push_back(std::move(f));
      if (last) break;
    }
    return out;
  }

  void subscribe(std::string_view path) { EXPECT_EQ(call(11, pathPayload(path), 1)[0].type, 12); }
  // A sync request is answered after everything streamed up to the device's time.
  void sync() { EXPECT_EQ(call(26, {}, 1)[0].type, 27); }

  // The value a set answered with; nullopt for an error reply.
  std::optional<double> setDouble(std::string_view path, double value) {
    auto payload = pathPayload(path);
    putLe(payload, std::bit_cast<uint64_t>(value), 8);
    const auto reply = call(20, payload, 2);
    if (reply[0].type != 10) return std::nullopt;
    return f64At(valuesOf(reply[1]).data, 0);
  }
  std::optional<int64_t> setInt(std::string_view path, int64_t value) {
    auto payload = pathPayload(path);
    putLe(payload, static_cast<uint64_t>(value), 8);
    const auto reply = call(19, payload, 2);
    if (reply[0].type != 10) return std::nullopt;
    return static_cast<int64_t>(getLe(valuesOf(reply[1]).data, 0, 8));
  }
  void setText(std::string_view path, std::string_view text) {
    auto payload = pathPayload(path);
    putLe(payload, text.size(), 4);
    payload.insert(payload.end(), text.begin(), text.end());
    EXPECT_EQ(call(21, payload, 2)[0].type, 10);
  }
  // The answer to a get; nullopt when the node does not exist.
  std::optional<Values> get(std::string_view path) {
    const auto reply = call(4, pathPayload(path), 2);
    if (reply.size() < 2) return std::nullopt;
    return valuesOf(reply[1]);
  }
  uint64_t syncTick(std::string_view device) {
    return getLe(get("/" + std::string(device) + "/raw/stats/sync")->data, 8, 8);
  }

  // The value frames streamed for `path` so far, taken out of the kept ones.
  std::vector<Values> values(std::string_view path) {
    std::vector<Values> out;
    std::erase_if(streamed_, [&](Values& v) {
      if (v.path != path) return false;
      out.push_back(std::move(v));
      return true;
    });
    return out;
  }

  // The samples streamed for `path` so far, taken out of the kept values.
  std::vector<Sample> samples(std::string_view path) {
    std::vector<Sample> out;
    std::erase_if(streamed_, [&](const Values& v) {
      if (v.path != path) return false;
      const auto s = samplesOf(v);
      out.insert(out.end(), s.begin(), s.end());
      return true;
    });
    return out;
  }

 private:
  RawClient raw_;
  uint16_t nextRef_ = 1;
  std::vector<Values> streamed_;
};

}  // namespace oxmira::testing
