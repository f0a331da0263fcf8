// The DIO, trigger and counter patterns of the simulated device (`dio`, `trig`, `counter`), read back over raw
// binary messages as functions of the sample index, their end with `off`, and the refusals.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "binmsg_raw_client.h"
#include "support/peer_process.h"

namespace oxmira::testing::sim_daq_streams_test {
namespace {

using namespace peerwire;

constexpr const char* kDemod = "/dev1234/demods/0/sample";
constexpr const char* kCounter = "/dev1234/cnts/0/sample";
// The default rates, 1 kHz, on the 60 MHz clock.
constexpr uint64_t kSpacing = 60000;

// Subscribes `path` and waits for the answer, so that a later `emit` reaches the subscription.
void subscribe(RawClient& client, const char* path) {
  client.send(frame(11, 1, pathPayload(path)));
  while (client.next().type != 12) {
  }
}

struct Point {
  uint64_t k = 0;
  uint32_t dio = 0;
  uint32_t trigger = 0;
  int32_t count = 0;
};

// Emits `count` samples of `path` (demodulator or counter) and reads them: the index of each (samples since the
// rate applied at the origin), its DIO and trigger bits and its counter value.
std::vector<Point> emitted(PeerProcess& peer, RawClient& client, const std::string& path, size_t count) {
  peer.ok("emit " + path + " " + std::to_string(count));
  std::vector<Point> points;
  while (points.size() < count) {
    const Frame f = client.next();
    if (f.payload.size() < 8) continue;
    const uint64_t type = getLe(f.payload, 0, 2);
    if (type != 3 && type != 46) continue;
    const size_t size = type == 3 ? 64 : 16;
    const size_t records = getLe(f.payload, 2, 4);
    const size_t at = 8 + getLe(f.payload, 6, 2);
    for (size_t i = 0; i < records; ++i) {
      const size_t r = at + i * size;
      Point p;
      p.k = (getLe(f.payload, r, 8) - kOriginTick) / kSpacing;
      if (type == 3) {
        p.dio = static_cast<uint32_t>(getLe(f.payload, r + 40, 4));
        p.trigger = static_cast<uint32_t>(getLe(f.payload, r + 44, 4));
      } else {
        p.count = static_cast<int32_t>(getLe(f.payload, r + 8, 4));
        p.trigger = static_cast<uint32_t>(getLe(f.payload, r + 12, 4));
      }
      points.push_back(p);
    }
  }
  return points;
}

TEST(SimDaqStreams, DemodulatorDioAndTriggerBitsFollowTheSampleIndex) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  RawClient client(peer.port("front"));
  client.handshake();
  struct DemodCase {
    std::string command;
    uint32_t (*dio)(uint64_t k);
    uint32_t (*trigger)(uint64_t k);
  };
  const auto none = [](uint64_t) { return 0u; };
  const DemodCase cases[] = {
      {"dio " + std::string(kDemod) + " square bits=0x5 period=4", [](uint64_t k) { return k % 4 < 2 ? 5u : 0u; }, none},
      {"dio " + std::string(kDemod) + " pulse bits=2 period=5 width=2", [](uint64_t k) { return k % 5 < 2 ? 2u : 0u; },
       none},
      {"dio " + std::string(kDemod) + " count bits=0xf period=3",
       [](uint64_t k) { return static_cast<uint32_t>(k / 3) & 0xfu; }, none},
      // The trigger pattern joins the DIO pattern in force.
      {"trig " + std::string(kDemod) + " bit=2 bit=5 every=4 width=2",
       [](uint64_t k) { return static_cast<uint32_t>(k / 3) & 0xfu; },
       [](uint64_t k) { return k % 4 < 2 ? 0x24u : 0u; }},
      // Bits from 18 carry the row index of the pulse.
      {"trig " + std::string(kDemod) + " bit=1 bit=18 every=3",
       [](uint64_t k) { return static_cast<uint32_t>(k / 3) & 0xfu; },
       [](uint64_t k) { return k % 3 == 0 ? static_cast<uint32_t>(2u | ((k / 3) & 0x3fff) << 18) : 0u; }},
      {"dio " + std::string(kDemod) + " off", none, [](uint64_t k) {
         return k % 3 == 0 ? static_cast<uint32_t>(2u | ((k / 3) & 0x3fff) << 18) : 0u;
       }},
      {"trig " + std::string(kDemod) + " off", none, none},
  };
  for (const DemodCase& c : cases) {
    ASSERT_EQ(peer.command(c.command), "OK") << c.command;
    // Subscribed once the first pattern holds: the sample due at once already follows it.
    if (&c == &cases[0]) subscribe(client, kDemod);
    for (const Point& p : emitted(peer, client, kDemod, 12)) {
      EXPECT_EQ(p.dio, c.dio(p.k)) << c.command << ", sample " << p.k;
      EXPECT_EQ(p.trigger, c.trigger(p.k)) << c.command << ", sample " << p.k;
    }
  }
}

TEST(SimDaqStreams, CountersStepEverySampleEveryPOrNever) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  RawClient client(peer.port("front"));
  client.handshake();
  struct CounterCase {
    const char* options;
    int32_t (*count)(uint64_t k);
  };
  const CounterCase cases[] = {
      {"every=1", [](uint64_t k) { return static_cast<int32_t>(k); }},
      {"every=4 start=-10", [](uint64_t k) { return static_cast<int32_t>(k / 4) - 10; }},
      {"every=never start=7", [](uint64_t) { return 7; }},
      // Off: the model's count, the whole periods of 100 kHz in 1 ms.
      {"off", [](uint64_t) { return 100; }},
  };
  for (const CounterCase& c : cases) {
    ASSERT_EQ(peer.command(std::string("counter ") + kCounter + " " + c.options), "OK") << c.options;
    if (&c == &cases[0]) subscribe(client, kCounter);
    for (const Point& p : emitted(peer, client, kCounter, 10)) {
      EXPECT_EQ(p.count, c.count(p.k)) << c.options << ", sample " << p.k;
    }
  }
  // Trigger bits on counter samples, beside the steps.
  ASSERT_EQ(peer.command(std::string("counter ") + kCounter + " every=2"), "OK");
  ASSERT_EQ(peer.command(std::string("trig ") + kCounter + " bit=0 every=5"), "OK");
  for (const Point& p : emitted(peer, client, kCounter, 10)) {
    EXPECT_EQ(p.count, static_cast<int32_t>(p.k / 2)) << p.k;
    EXPECT_EQ(p.trigger, p.k % 5 == 0 ? 1u : 0u) << p.k;
  }
}

// With `vectors` a KVT demodulator's blocks travel on binary messages as vector transfers of value type 72, split
// into the frames asked for and numbered by `burst`: the extra header and the samples (x = k) read back.
TEST(SimDaqStreams, DemodulatorBlocksTravelAsSplitVectorTransfers) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused", "--devices", "dev1234:KVTEN"});
  RawClient client(peer.port("front"));
  client.handshake();
  peer.ok(std::string("wave ") + kDemod + " saw period=1000000000 amp=1000000000");
  peer.ok(std::string("vectors ") + kDemod + " frames=3");
  peer.ok(std::string("burst ") + kDemod + " start=5");
  subscribe(client, kDemod);
  peer.ok("emit " + std::string(kDemod) + " 10");
  peer.ok("emit " + std::string(kDemod) + " 10");
  // Two blocks of 10, maybe after the one sample due at the subscription: each a transfer of its own.
  size_t samples = 0;
  uint64_t nextK = 0;
  for (uint32_t transfer = 0; samples < 20; ++transfer) {
    Bytes vector;
    for (uint64_t index = 0; index < 3; ++index) {
      Frame f = client.next();
      while (f.payload.size() < 8 || getLe(f.payload, 0, 2) != 72) f = client.next();
      const size_t at = 8 + getLe(f.payload, 6, 2);
      const size_t n = getLe(f.payload, at + 8, 2);  // vector header and payload
      const size_t h = at + 10;
      EXPECT_EQ(getLe(f.payload, h, 4), 3u);
      ASSERT_EQ(getLe(f.payload, h + 4, 4), index);
      EXPECT_EQ(getLe(f.payload, h + 8, 4), 3u);  // uint64 elements
      EXPECT_EQ(getLe(f.payload, h + 28, 4), 14u | 2u << 16);  // 14 words, version 0.2
      ASSERT_EQ(getLe(f.payload, h + 20, 4) * 4, vector.size());
      vector.insert(vector.end(), f.payload.begin() + static_cast<std::ptrdiff_t>(h + 32),
                    f.payload.begin() + static_cast<std::ptrdiff_t>(h + n));
    }
    ASSERT_GE(vector.size(), 56u);
    const size_t count = getLe(vector, 16, 4);
    ASSERT_EQ(vector.size(), 56u + count * 16);
    const uint64_t k0 = (getLe(vector, 0, 8) - kOriginTick) / kSpacing;
    if (transfer > 0) {
      EXPECT_EQ(k0, nextK);
    }
    EXPECT_EQ(getLe(vector, 8, 4), 1622u);  // 1 kHz (60000 ticks) in units of 37 ticks (1.6 MHz), rounded
    EXPECT_EQ(getLe(vector, 24, 4), 5u + transfer);
    EXPECT_EQ(std::bit_cast<double>(getLe(vector, 32, 8)), 1.0 / (1 << 20));
    for (size_t i = 0; i < count; ++i) {
      const auto x = static_cast<int64_t>(getLe(vector, 56 + 16 * i, 8));
      EXPECT_EQ(static_cast<uint64_t>(x) >> 20, k0 + i) << i;
      EXPECT_EQ(x & 0xfffff, 0) << i;
    }
    samples += count;
    nextK = k0 + count;
  }
  EXPECT_LE(samples, 21u);
}

// PID and boxcar blocks as vector transfers: their value types, 64-byte version 0.0 headers and sample words.
TEST(SimDaqStreams, PidAndBoxcarBlocksTravelAsVectorTransfers) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused", "--devices", "dev1234:KVTEN"});
  RawClient client(peer.port("front"));
  client.handshake();
  peer.ok("set /dev1234/pids/0/setpoint 1.5");
  struct VectorCase {
    const char* path;
    uint64_t valueType;
    int64_t word0;  // the first sample's first word; -1: its timestamp
    int64_t word1;
  };
  // PID: the set point in units of 2^-20, no error. Boxcar: the timestamp, then the resonance's peak 1 x 2^8,
  // shifted up by 16 bits.
  const VectorCase cases[] = {{"/dev1234/pids/0/stream/value", 74, int64_t{3} << 19, 0},
                              {"/dev1234/boxcars/0/sample", 76, -1, int64_t{256} << 16}};
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.path);
    peer.ok(std::string("vectors ") + c.path);
    subscribe(client, c.path);
    peer.ok(std::string("emit ") + c.path + " 4");
    Frame f = client.next();
    while (f.payload.size() < 8 || getLe(f.payload, 0, 2) != c.valueType) f = client.next();
    const size_t at = 8 + getLe(f.payload, 6, 2);
    const size_t h = at + 10;
    EXPECT_EQ(getLe(f.payload, h + 28, 4), 16u);  // 16 words, version 0.0
    const size_t count = getLe(f.payload, h + 32 + 12, 4);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(getLe(f.payload, h + 12, 4), 64 + 16 * count);
    const uint64_t ts = getLe(f.payload, h + 32, 8);
    EXPECT_EQ(static_cast<int64_t>(getLe(f.payload, h + 32 + 64, 8)), c.word0 < 0 ? static_cast<int64_t>(ts) : c.word0);
    EXPECT_EQ(static_cast<int64_t>(getLe(f.payload, h + 32 + 72, 8)), c.word1);
  }
}

TEST(SimDaqStreams, RefusalsNameTheirReason) {
  PeerProcess peer({"--front", "binmsg", "--sim"});
  const std::string demod = kDemod;
  const std::string counter = kCounter;
  const std::vector<std::string> refused = {
      "dio " + demod, "dio " + demod + " triangle", "dio " + demod + " square period=0",
        "dio " + demod + " square bits=0", "dio " + demod + " square bits=0x100000000", "dio " + demod + " pulse colour=1",
        "dio " + counter + " square", "dio /dev1234/demods/0/rate square", "trig " + demod + " every=4",
        "trig " + demod + " bit=32", "trig " + demod + " bit=x", "trig " + demod + " bit=1 width=0",
        "trig /dev1234/pids/0/stream/value bit=1", "counter " + counter + " start=1", "counter " + counter + " every=0",
        "counter " + counter + " every=1 start=99999999999", "counter " + demod + " every=1",
        "dio /dev1234/nothing square", "vectors " + demod + " frames=0", "vectors " + demod + " frames=x",
        "vectors " + demod};
  for (const std::string& bad : refused) {
    EXPECT_TRUE(peer.command(bad).starts_with("ERR")) << bad;
  }
  PeerProcess kvt({"--front", "binmsg", "--sim", "--devices", "dev1234:KVTEN"});
  EXPECT_EQ(kvt.command("vectors " + demod), "OK");
  EXPECT_EQ(kvt.command("vectors /dev1234/pids/0/stream/value frames=2"), "OK");
  EXPECT_EQ(kvt.command("vectors " + demod + " off"), "OK");
  EXPECT_TRUE(kvt.command("vectors " + counter).starts_with("ERR"));
  PeerProcess fixture({"--front", "binmsg"});
  EXPECT_TRUE(fixture.command("trig /dev1234/demods/0/sample bit=1").starts_with("ERR"));
}

}  // namespace
}  // namespace oxmira::testing::sim_daq_streams_test
