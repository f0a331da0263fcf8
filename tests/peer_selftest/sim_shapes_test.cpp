// The shapes the simulated device lays over a stream's x values (`wave`), read back over raw binary
// messages: each form as a function of the sample index, `off`, and the refusals.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "binmsg_raw_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

using namespace peerwire;

constexpr const char* kDemod = "/dev1234/demods/0/sample";
// The default demodulator rate, 1 kHz, on the 60 MHz clock.
constexpr uint64_t kSpacing = 60000;

struct Point {
  uint64_t k = 0;
  double x = 0;
};

// Subscribes the demodulator, emits `count` samples and reads them: the index of each (samples since the
// rate applied at the origin) and its x.
std::vector<Point> emitted(PeerProcess& peer, RawClient& client, size_t count) {
  peer.ok("emit " + std::string(kDemod) + " " + std::to_string(count));
  std::vector<Point> points;
  while (points.size() < count) {
    const Frame f = client.next();
    if (f.payload.size() < 8 || getLe(f.payload, 0, 2) != 3) continue;
    const size_t records = getLe(f.payload, 2, 4);
    const size_t at = 8 + getLe(f.payload, 6, 2);
    for (size_t i = 0; i < records; ++i) {
      const uint64_t ts = getLe(f.payload, at + i * 64, 8);
      points.push_back({(ts - kOriginTick) / kSpacing, std::bit_cast<double>(getLe(f.payload, at + i * 64 + 8, 8))});
    }
  }
  return points;
}

TEST(SimShapes, FormsFollowTheSampleIndex) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  RawClient client(peer.port("front"));
  client.handshake();
  client.send(frame(11, 1, pathPayload(kDemod)));
  struct Case {
    const char* command;
    double (*want)(uint64_t k);
  };
  const Case cases[] = {
      {"saw period=4 amp=8 offset=1", [](uint64_t k) { return 1.0 + 2.0 * static_cast<double>(k % 4); }},
      {"square period=4 amp=2 offset=1", [](uint64_t k) { return k % 4 < 2 ? 3.0 : -1.0; }},
      {"pulse period=5 width=2 amp=3", [](uint64_t k) { return k % 5 < 2 ? 3.0 : 0.0; }},
      {"sine period=8 amp=2",
       [](uint64_t k) { return 2.0 * std::sin(6.283185307179586 * static_cast<double>(k % 8) / 8.0); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer.command(std::string("wave ") + kDemod + " " + c.command), "OK");
    for (const Point& p : emitted(peer, client, 10)) {
      EXPECT_DOUBLE_EQ(p.x, c.want(p.k)) << c.command << ", sample " << p.k;
    }
  }
  // Off: the model's value again (the resonance's peak, 1).
  EXPECT_EQ(peer.command(std::string("wave ") + kDemod + " off"), "OK");
  for (const Point& p : emitted(peer, client, 3)) {
    EXPECT_DOUBLE_EQ(p.x, 1.0);
  }
}

TEST(SimShapes, RefusalsNameTheirReason) {
  PeerProcess peer({"--front", "binmsg", "--sim"});
  for (const char* bad : {"wave /dev1234/demods/0/sample triangle", "wave /dev1234/demods/0/sample saw period=0",
                          "wave /dev1234/demods/0/sample saw amp=x", "wave /dev1234/demods/0/sample saw colour=1",
                          "wave /dev1234/demods/0/rate saw", "wave /dev1234/demods/0/sample"}) {
    EXPECT_TRUE(peer.command(bad).starts_with("ERR")) << bad;
  }
  PeerProcess fixture({"--front", "binmsg"});
  EXPECT_TRUE(fixture.command("wave /dev1234/demods/0/sample saw").starts_with("ERR"));
}

}  // namespace
}  // namespace oxmira::testing
