// The simulated device of the test peer (`--sim`) checked from the outside, over raw binary
// messages and Cap'n Proto: samples computed here from the settings a test wrote, set answers on
// the filter's codes, applied ticks and their history, streamed settings, markers, the AWG's
// trigger bits, models and device clocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "capnp_raw_client.h"
#include "sim_client.h"
#include "session/session_protocol.capnp.h"
#include "streaming/streaming.capnp.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

using namespace peerwire;
namespace oc = oxmira_capnp;

// What the device measures: one resonance, f0 = 1e5 Hz, Q = 10.
std::complex<double> resonance(double f) {
  return 1.0 / std::complex<double>(1.0, 10.0 * (f / 1e5 - 1e5 / f));
}

// The time constant of a filter coefficient code: bit 17 selects the 2^-18 scale over 2^-30.
double codeTimeConstant(uint32_t code, double filterRate) {
  const double magnitude = code & ~0x20000u;
  const double coefficient = (code & 0x20000u) ? magnitude / 262144.0 : magnitude / 1073741824.0;
  return -1.0 / std::log(1.0 - coefficient) / filterRate;
}

constexpr double kRmdFilterRate = 1.8e9 / 128;
constexpr double kKvtFilterRate = 2e9 / 40;
constexpr double kMarker = 1e6;

TEST(SimDevice, DemodulatorSamplesFollowFrequencyHarmonicAmplitudeAndRate) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  SimClient client(peer.port("front"));
  const std::string demod = "/dev1234/demods/0/sample";
  client.subscribe(demod);
  client.sync();
  auto s = client.samples(demod);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ts, kOriginTick);
  EXPECT_EQ(s[0].frequency, 1e5);
  EXPECT_DOUBLE_EQ(s[0].x, 1.0);
  EXPECT_DOUBLE_EQ(s[0].y, 0.0);

  // The sample at the peer's current tick is out: the set applies from the tick after it.
  EXPECT_EQ(client.setDouble("/dev1234/oscs/0/freq", 1.2e5), 1.2e5);
  EXPECT_EQ(peer.ok("history /dev1234/oscs/0/freq"), "history 2 1000000000=100000 1000000001=120000");
  peer.ok("clock step 60000");
  client.sync();
  s = client.samples(demod);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ts, kOriginTick + 60000);
  EXPECT_EQ(s[0].frequency, 1.2e5);
  EXPECT_DOUBLE_EQ(s[0].x, resonance(1.2e5).real());
  EXPECT_DOUBLE_EQ(s[0].y, resonance(1.2e5).imag());

  // A new rate starts its grid at the tick it applies from.
  EXPECT_EQ(client.setInt("/dev1234/demods/0/harmonic", 2), 2);
  EXPECT_EQ(client.setDouble("/dev1234/sigouts/0/amplitude", 0.5), 0.5);
  EXPECT_EQ(client.setDouble("/dev1234/demods/0/rate", 2000), 2000.0);
  peer.ok("clock step 60000");
  client.sync();
  s = client.samples(demod);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].ts, kOriginTick + 60001);
  EXPECT_EQ(s[1].ts, kOriginTick + 90001);
  for (const auto& sample : s) {
    EXPECT_EQ(sample.frequency, 2.4e5);
    EXPECT_DOUBLE_EQ(sample.x, 0.5 * resonance(2.4e5).real());
    EXPECT_DOUBLE_EQ(sample.y, 0.5 * resonance(2.4e5).imag());
  }
}

TEST(SimDevice, SetsAnswerTheAppliedValue) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  SimClient client(peer.port("front"));
  struct Case {
    const char* path;
    double value;
    double applied;
  };
  // Time constants on the RMD family's filter codes (0x20013, 76, 764, shortest, longest); rates on
  // whole tick spacings within 1e-3..1.6e6; frequencies exact within -6e8..6e8.
  const std::vector<Case> cases = {
      {"/dev1234/demods/1/timeconstant", 0.001, codeTimeConstant(0x20013, kRmdFilterRate)},
      {"/dev1234/demods/1/timeconstant", 1.0, codeTimeConstant(76, kRmdFilterRate)},
      {"/dev1234/demods/1/timeconstant", 0.1, codeTimeConstant(764, kRmdFilterRate)},
      {"/dev1234/demods/1/timeconstant", 1e-9, codeTimeConstant(0x3FFFF, kRmdFilterRate)},
      {"/dev1234/demods/1/timeconstant", 1e4, codeTimeConstant(1, kRmdFilterRate)},
      {"/dev1234/demods/1/rate", 7, 6e7 / 8571429},
      {"/dev1234/demods/1/rate", 3e6, 6e7 / 38},
      {"/dev1234/demods/1/rate", 0, 1e-3},
      {"/dev1234/oscs/1/freq", 123456.789, 123456.789},
      {"/dev1234/oscs/1/freq", -7e8, -6e8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.value));
    const auto applied = client.setDouble(c.path, c.value);
    ASSERT_TRUE(applied);
    EXPECT_DOUBLE_EQ(*applied, c.applied);
    EXPECT_EQ(f64At(client.get(c.path)->data, 8), *applied);
  }
  EXPECT_EQ(client.setInt("/dev1234/demods/1/order", 12), 8);
  EXPECT_EQ(client.setInt("/dev1234/demods/1/oscselect", 9), 3);
  EXPECT_EQ(f64At(client.get("/dev1234/system/properties/mintimeconstant")->data, 8),
            codeTimeConstant(0x3FFFF, kRmdFilterRate));

  // A set that a fault answers with an error is not taken.
  peer.ok("fault any path=/dev1234/oscs/0/freq error=0x4003");
  EXPECT_FALSE(client.setDouble("/dev1234/oscs/0/freq", 2e5));
  EXPECT_EQ(f64At(client.get("/dev1234/oscs/0/freq")->data, 8), 1e5);
  EXPECT_EQ(peer.ok("history /dev1234/oscs/0/freq"), "history 1 1000000000=100000");
}

TEST(SimDevice, SetsApplyAfterTheNewestSampleAndSettingsStreamTheirChanges) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  SimClient client(peer.port("front"));
  const std::string demod = "/dev1234/demods/0/sample";
  client.subscribe(demod);
  client.sync();  // the sample at the subscription's tick
  // Samples taken ahead of the clock: a set applies after the newest of them.
  peer.ok("emit " + demod + " 4");
  EXPECT_EQ(client.setDouble("/dev1234/oscs/0/freq", 9e4), 9e4);
  const uint64_t applied = kOriginTick + 4 * 60000 + 1;
  EXPECT_EQ(client.syncTick("dev1234"), applied);
  const auto emitted = client.samples(demod);
  ASSERT_EQ(emitted.size(), 5u);
  EXPECT_EQ(emitted.back().frequency, 1e5);

  // A subscribed setting streams its value, then every set applied to it. The sample at the
  // peer's tick goes out before the set is taken, so the set applies from the tick after it.
  const std::string freq = "/dev1234/oscs/0/freq";
  client.subscribe(freq);
  peer.ok("clock step 600000");
  EXPECT_EQ(client.setDouble(freq, 8e4), 8e4);
  peer.ok("clock step 60000");
  client.sync();
  const auto values = client.samples(freq);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].ts, applied);
  EXPECT_EQ(values[0].x, 9e4);
  EXPECT_EQ(values[1].ts, kOriginTick + 600001);
  EXPECT_EQ(values[1].x, 8e4);
  EXPECT_EQ(peer.ok("history " + freq), "history 3 1000000000=100000 1000240001=90000 1000600001=80000");
  const auto after = client.samples(demod);
  ASSERT_EQ(after.size(), 7u);  // 300000 to 660000
  for (const auto& s : after) EXPECT_EQ(s.frequency, s.ts < kOriginTick + 600001 ? 9e4 : 8e4) << s.ts;
}

TEST(SimDevice, SamplesAfterARelevantChangeCarryTheMarker) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused", "--transient", "90000"});
  SimClient client(peer.port("front"));
  const std::string demod = "/dev1234/demods/0/sample";
  client.subscribe(demod);
  client.sync();
  EXPECT_NE(client.samples(demod).at(0).x, kMarker);
  client.setDouble("/dev1234/oscs/0/freq", 1.1e5);
  // Another oscillator's frequency is no change of this demodulator's.
  client.setDouble("/dev1234/oscs/1/freq", 3e5);
  peer.ok("clock step 180000");
  client.sync();
  const auto s = client.samples(demod);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].x, kMarker);  // 60000 ticks after the change
  EXPECT_EQ(s[0].y, kMarker);
  EXPECT_DOUBLE_EQ(s[1].x, resonance(1.1e5).real());  // 120000 ticks after it
  EXPECT_DOUBLE_EQ(s[2].x, resonance(1.1e5).real());
}

TEST(SimDevice, ImpedanceBoxcarPidAndCounterFollowTheirSettings) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  SimClient client(peer.port("front"));
  client.setDouble("/dev1234/oscs/0/freq", 2e5);
  client.setDouble("/dev1234/sigouts/0/amplitude", 2.0);
  client.setDouble("/dev1234/pids/0/setpoint", 2.5);
  client.setDouble("/dev1234/pids/0/center", 0.5);
  const auto h = resonance(2e5);
  struct Case {
    std::string path;
    uint16_t type;
    Sample expected;
  };
  const std::vector<Case> cases = {
      {"/dev1234/imps/0/sample", 68, {0, 1000 * h.real(), 1000 * h.imag(), 2e5, 0, 0}},
      {"/dev1234/boxcars/1/sample", 32, {0, 2.0 * std::abs(h), 0, 0, 0, 0}},
      {"/dev1234/pids/0/stream/value", 32, {0, 2.5, 0, 0, 0, 0}},
      {"/dev1234/pids/0/stream/shift", 32, {0, 2.0, 0, 0, 0, 0}},
      {"/dev1234/pids/0/stream/error", 32, {0, 0.0, 0, 0, 0, 0}},
      {"/dev1234/cnts/0/sample", 46, {0, 0, 0, 0, 0, 200}},  // 2e5 Hz over 1 ms
  };
  for (const auto& c : cases) client.subscribe(c.path);
  peer.ok("clock step 60000");
  client.sync();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto s = client.samples(c.path);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().ts, kOriginTick + 60000);
    EXPECT_DOUBLE_EQ(s.back().x, c.expected.x);
    EXPECT_DOUBLE_EQ(s.back().y, c.expected.y);
    EXPECT_EQ(s.back().frequency, c.expected.frequency);
    EXPECT_EQ(s.back().count, c.expected.count);
    const auto got = client.get(c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, c.type);
  }
}

TEST(SimDevice, AwgPointsSetTheirNodeAndMarkTriggerBitsWithTheirIndex) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused"});
  EXPECT_TRUE(peer.command("awg point").starts_with("ERR"));  // its sweeper is not enabled
  SimClient client(peer.port("front"));
  client.setInt("/dev1234/raw/awgs/0/sweeps/0/enable", 1);
  client.setInt("/dev1234/raw/awgs/0/sweeps/0/mode", 1);
  client.setText("/dev1234/raw/awgs/0/sweeps/0/node", "/dev1234/oscs/0/freq");
  client.setDouble("/dev1234/raw/awgs/0/sweeps/0/value", 1.3e5);
  const std::string demod = "/dev1234/demods/0/sample";
  client.subscribe(demod);
  client.sync();
  EXPECT_EQ(client.samples(demod).at(0).trigger, 0u);

  EXPECT_EQ(peer.ok("awg point"), "awg 1");
  peer.ok("clock step 60000");
  client.sync();
  auto s = client.samples(demod);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].trigger, 0x3C00u);  // index 0
  EXPECT_EQ(s[0].frequency, 1.3e5);

  // Two points left out: the next carries index 3; a point marks one sample only.
  peer.ok("awg point skip=2");
  peer.ok("clock step 120000");
  client.sync();
  s = client.samples(demod);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].trigger, 0x3C00u | (3u << 18));
  EXPECT_EQ(s[1].trigger, 0u);
}

TEST(SimDevice, ModelsPropertiesChannelListsAndDeviceClocks) {
  EXPECT_THROW(PeerProcess({"--front", "binmsg", "--devices", "dev1234:KVTEN"}), std::runtime_error);
  PeerProcess plain({"--front", "binmsg"});
  EXPECT_TRUE(plain.command("model dev1234 KVTEN").starts_with("ERR"));

  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused", "--devices", "dev1234:RMDEN,dev5678:KVTEN"});
  SimClient client(peer.port("front"));
  const auto text = [&](std::string_view path) {
    const auto v = client.get(path);
    return std::string(v->data.begin() + 12, v->data.end());
  };
  EXPECT_EQ(text("/dev1234/features/devtype"), "RMDEN");
  EXPECT_EQ(text("/dev5678/features/devtype"), "KVTEN");
  EXPECT_EQ(f64At(client.get("/dev1234/system/properties/maxfreq")->data, 8), 6e8);

  // Older servers publish no limits.
  peer.ok("props off dev1234");
  EXPECT_FALSE(client.get("/dev1234/system/properties/maxfreq"));
  EXPECT_TRUE(client.get("/dev5678/system/properties/maxfreq"));
  peer.ok("props on");
  EXPECT_TRUE(client.get("/dev1234/system/properties/maxfreq"));

  struct Listing {
    std::string branch;
    std::string names;
  };
  for (const auto& l : std::vector<Listing>{{"demods", "0\n1\n2\n3"}, {"oscs", "0\n1\n2\n3"}, {"imps", "0\n1"},
                                            {"boxcars", "0\n1"}, {"pids", "0\n1\n2\n3"}, {"plls", "0\n1"},
                                            {"cnts", "0"}}) {
    auto payload = pathPayload("/dev1234/" + l.branch);
    putLe(payload, 0, 4);
    const auto reply = client.call(2, payload, 1)[0];
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end() - 1), l.names) << l.branch;
  }

  // Each device's clock: the later of two is the threshold of a multi-device sync.
  peer.ok("offset dev5678 1000");
  EXPECT_EQ(client.syncTick("dev1234"), kOriginTick);
  EXPECT_EQ(client.syncTick("dev5678"), kOriginTick + 1000);

  // An input in RF mode adds its synthesizer's centre frequency.
  client.setInt("/dev5678/sigins/0/rfpath", 1);
  client.setDouble("/dev5678/synthesizers/0/centerfreq", 2e9);
  const std::string demod = "/dev5678/demods/0/sample";
  client.subscribe(demod);
  peer.ok("clock step 60000");
  client.sync();
  const auto s = client.samples(demod);
  // Its grid was anchored before the offset: the first sample at or after the subscription.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ts, kOriginTick + 60000);
  EXPECT_EQ(s[0].frequency, 2e9 + 1e5);

  peer.ok("model dev1234 PZ");
  EXPECT_EQ(text("/dev1234/features/devtype"), "PZ");
}

// The value of the newest entry of "history PATH" ("history <n> <tick>=<value> ...") and its tick.
std::pair<uint64_t, double> newestHistory(PeerProcess& peer, const std::string& path) {
  const std::string answer = peer.ok("history " + path);
  const auto last = answer.rfind(' ');
  const auto eq = answer.find('=', last);
  return {std::stoull(answer.substr(last + 1, eq - last - 1)), std::stod(answer.substr(eq + 1))};
}

// One step of a multiband sweep as a sweeper writes it (RF paths, centre frequency, oscillator offset, then
// the filter), a few ticks apart: each setting's history keeps the tick its value applied from, in write
// order; the sync read answers after the newest of them; the demodulator on the RF input measures at the
// centre frequency plus the offset, with the marker while the change settles.
TEST(SimDevice, MultibandStepsApplyInWriteOrderAndTheRfInputAddsTheCentreFrequency) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused", "--transient", "90000", "--devices", "dev1234:KVTEN"});
  SimClient client(peer.port("front"));
  const std::string demod = "/dev1234/demods/0/sample";
  client.subscribe(demod);
  client.sync();
  ASSERT_EQ(client.samples(demod).size(), 1u);

  struct Write {
    std::string path;
    double value;
    bool integer;
  };
  const std::vector<Write> step = {{"/dev1234/sigouts/0/rfpath", 1, true},
                                   {"/dev1234/sigins/0/rfpath", 1, true},
                                   {"/dev1234/synthesizers/0/centerfreq", 2e9, false},
                                   {"/dev1234/oscs/0/freq", -1e8, false},
                                   {"/dev1234/demods/0/timeconstant", 1e-6, false}};
  uint64_t tick = kOriginTick;
  for (const auto& w : step) {
    tick += 1000;
    peer.ok("clock step 1000");
    const double answered = w.integer ? static_cast<double>(client.setInt(w.path, static_cast<int64_t>(w.value)).value())
                                      : client.setDouble(w.path, w.value).value();
    const auto [applied, value] = newestHistory(peer, w.path);
    EXPECT_EQ(applied, tick) << w.path;
    EXPECT_DOUBLE_EQ(value, answered) << w.path;
  }
  // The filter takes the nearest time constant of its codes.
  EXPECT_NE(newestHistory(peer, "/dev1234/demods/0/timeconstant").second, 1e-6);
  EXPECT_EQ(client.syncTick("dev1234"), tick);

  // 60000 ticks after the last change the samples are marked, 120000 after it they measure at 1.9 GHz.
  peer.ok("clock step 115000");
  client.sync();
  auto s = client.samples(demod);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].ts, kOriginTick + 60000);
  EXPECT_EQ(s[0].x, kMarker);
  EXPECT_EQ(s[1].ts, kOriginTick + 120000);
  EXPECT_EQ(s[1].frequency, 1.9e9);
  EXPECT_DOUBLE_EQ(s[1].x, resonance(1.9e9).real());
  EXPECT_DOUBLE_EQ(s[1].y, resonance(1.9e9).imag());

  // The next band changes the centre frequency alone: that too marks the samples while it settles.
  client.setDouble("/dev1234/synthesizers/0/centerfreq", 3e9);
  peer.ok("clock step 180000");
  client.sync();
  s = client.samples(demod);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].x, kMarker);  // 59999 ticks after the change
  for (size_t i = 1; i < s.size(); ++i) {
    EXPECT_EQ(s[i].frequency, 2.9e9) << i;
    EXPECT_DOUBLE_EQ(s[i].x, resonance(2.9e9).real()) << i;
  }
}

// Checks and summarises the values streamed into a Cap'n Proto subscription.
class Collector final : public oc::StreamingHandle::Server {
 public:
  explicit Collector(std::vector<std::string>& seen) : seen_(seen) {}
  kj::Promise<void> sendValues(SendValuesContext context) override {
    for (const auto v : context.getParams().getValues()) {
      const auto value = v.getValue();
      if (value.isDouble()) {
        seen_.push_back("freq " + std::to_string(value.getDouble()));
      } else if (value.isKvtDemodData()) {
        const auto demod = value.getKvtDemodData();
        const auto p = demod.getProperties();
        EXPECT_EQ(p.getTimestamp(), v.getMetadata().getTimestamp());
        EXPECT_EQ(p.getDt(), 60000u);
        EXPECT_EQ(p.getHarmonic(), 1);
        const auto h = resonance(p.getOscillatorFreq());
        EXPECT_EQ(demod.getX().size(), demod.getY().size());
        for (const double x : demod.getX()) EXPECT_DOUBLE_EQ(x, h.real());
        for (const double y : demod.getY()) EXPECT_DOUBLE_EQ(y, h.imag());
        seen_.push_back("demod " + std::to_string(demod.getX().size()) + " at " +
                        std::to_string(p.getOscillatorFreq()));
      } else if (value.isKvtPidData()) {
        seen_.push_back("pid " + std::to_string(value.getKvtPidData().getValue().size()));
      } else {
        seen_.push_back("other");
      }
    }
    return kj::READY_NOW;
  }

 private:
  std::vector<std::string>& seen_;
};

TEST(SimDevice, KernelsStreamTheNewestFamilysVectorsAndSettings) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp", "--sim", "--clock-paused", "--devices", "dev1234:KVTEN"});
  Client client(io, peer.port("dev1234"));
  client.hello();
  auto session = client.rpc<oc::Session>();
  auto& ws = client.wait();
  const auto set = [&](const char* path, double value) {
    auto request = session.setValueRequest();
    request.setPathExpression(path);
    request.initValue().setDouble(value);
    auto response = request.send().wait(ws);
    return response.getResult()[0].getOk().getValue().getDouble();
  };
  // A get is answered after everything streamed up to its tick.
  const auto syncTick = [&]() {
    auto sync = session.getValueRequest();
    sync.setPathExpression("raw/stats/sync");
    auto response = sync.send().wait(ws);
    return response.getResult()[0].getOk().getValue().getInt64();
  };
  EXPECT_EQ(set("/dev1234/oscs/0/freq", 2e5), 2e5);
  // The KVT family's filter: 1 ms is coarse code 5.
  EXPECT_EQ(set("/dev1234/demods/0/timeconstant", 1e-3), codeTimeConstant(0x20005, kKvtFilterRate));

  std::vector<std::string> seen;
  oc::StreamingHandle::Client handle = kj::heap<Collector>(seen);
  const std::string group(16, '\x07');
  for (const char* path : {"/dev1234/demods/0/sample", "/dev1234/pids/0/stream/value", "/dev1234/oscs/0/freq"}) {
    auto sub = session.subscribeRequest();
    sub.initSubscription().setPath(path);
    sub.getSubscription().setStreamingHandle(handle);
    sub.getSubscription().setSubscriberId(kj::arrayPtr(reinterpret_cast<const kj::byte*>(group.data()), group.size()));
    ASSERT_TRUE(sub.send().wait(ws).getResult().isOk()) << path;
  }
  EXPECT_EQ(syncTick(), static_cast<int64_t>(kOriginTick));
  set("/dev1234/oscs/0/freq", 3e5);
  peer.ok("clock step 120000");
  EXPECT_EQ(syncTick(), static_cast<int64_t>(kOriginTick + 120000));
  // The samples at 0 (2e5 Hz), then at 60000 and 120000, after the set (3e5 Hz).
  std::sort(seen.begin(), seen.end());
  const std::vector<std::string> expected = {"demod 1 at 200000.000000", "demod 2 at 300000.000000",
                                             "freq 200000.000000",       "freq 300000.000000",
                                             "pid 1",                    "pid 2"};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace oxmira::testing
