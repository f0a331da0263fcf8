// What a timeline run needs of the simulated device, checked from the outside over raw binary messages: the
// timeline node that streams every write to its subscribers, the measurement-unit and trigger-output settings
// kept as written, and a demodulator that is silent but for one burst after every AWG enable.

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <string>
#include <vector>

#include "capnp_raw_client.h"
#include "session/session_protocol.capnp.h"
#include "sim_client.h"
#include "support/peer_process.h"

namespace oxmira::testing::sim_timeline_test {
namespace {

using namespace peerwire;

const std::vector<std::string> kKvten{"--front",        "binmsg",    "--sim",
                                      "--clock-paused", "--devices", "dev1234:KVTEN"};
constexpr const char* kSequence = "/dev1234/raw/timeline/sequence/data";
constexpr const char* kDemod = "/dev1234/demods/0/sample";
constexpr const char* kEnable = "/dev1234/raw/awgs/0/enable";

TEST(SimTimeline, EveryWriteOfTheTimelineNodeStreamsToEverySubscriber) {
  PeerProcess peer(kKvten);
  SimClient writer(peer.port("front"));
  EXPECT_FALSE(writer.get(kSequence)) << "only with the AWG option";
  peer.ok("awg dev1234 option=on");
  SimClient listener(peer.port("front"));
  listener.subscribe(kSequence);
  const std::string documents[] = {R"({"meta": {"schemaVersion": "1.0.0"}})", std::string("a\0b", 3)};
  for (const std::string& document : documents) writer.setText(kSequence, document);
  peer.ok("clock step 60000");
  listener.sync();
  const auto values = listener.values(kSequence);
  ASSERT_EQ(values.size(), 2u);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].type, 38);
    EXPECT_EQ(values[i].count, 1u);
    ASSERT_EQ(values[i].data.size(), 12 + documents[i].size());
    EXPECT_GE(getLe(values[i].data, 0, 8), kOriginTick);
    EXPECT_EQ(getLe(values[i].data, 8, 4), documents[i].size());
    EXPECT_EQ(std::string(values[i].data.begin() + 12, values[i].data.end()), documents[i]);
  }
  const auto kept = writer.get(kSequence);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->data.begin() + 12, kept->data.end()), documents[1]);
}

// Over Cap'n Proto a byte array arrives as a vector of bytes (element type 0); other vectors are refused.
TEST(SimTimeline, ACapnpVectorOfBytesSetsTheTimelineNode) {
  namespace oc = oxmira_capnp;
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN"});
  peer.ok("awg dev1234 option=on");
  Client client(io, peer.port("dev1234"));
  client.hello();
  auto session = client.rpc<oc::Session>();
  const std::string document = R"({"block": {}})";
  const auto set = [&](uint8_t type) {
    auto request = session.setValueRequest();
    request.setPathExpression(kSequence);
    auto vector = request.initValue().initVectorData();
    vector.setVectorElementType(type);
    vector.setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>(document.data()), document.size()));
    request.setLookupMode(oc::LookupMode::WITH_EXPANSION);
    return request.send().wait(client.wait()).getResult()[0].isOk();
  };
  EXPECT_FALSE(set(5));
  EXPECT_TRUE(set(0));
  auto get = session.getValueRequest();
  get.setPathExpression(kSequence);
  EXPECT_EQ(std::string(get.send().wait(client.wait()).getResult()[0].getOk().getValue().getString().cStr()),
            document);
}

TEST(SimTimeline, MeasurementUnitAndTriggerOutputSettingsAreKept) {
  PeerProcess peer(kKvten);
  peer.ok("awg dev1234 option=on");
  SimClient client(peer.port("front"));
  const std::pair<const char*, int64_t> ints[] = {
      {"/dev1234/demods/3/trigger/triggeracq", 1}, {"/dev1234/demods/3/trigger/source", 16},
      {"/dev1234/demods/3/burstlen", 1000},        {"/dev1234/pids/0/stream/trigger/source", 16},
      {"/dev1234/pids/0/stream/burstlen", 20},     {"/dev1234/raw/awgs/0/gridsource", 1},
      {"/dev1234/raw/awgs/0/single", 0},           {"/dev1234/raw/awgs/0/modulation", 2},
      {"/dev1234/trigouts/3/source", 27},          {"/dev1234/scopes/1/trigger/channel", 16},
      {"/dev1234/scopes/1/length", 4096},
  };
  for (const auto& [path, value] : ints) {
    EXPECT_EQ(client.setInt(path, value), value) << path;
    EXPECT_EQ(peer.ok(std::string("history ") + path).substr(0, 10), "history 2 ") << path;
  }
  EXPECT_EQ(client.setDouble("/dev1234/raw/awgs/0/demodgridrate", 1.875e6), 1.875e6);
  EXPECT_EQ(client.setDouble("/dev1234/raw/awgs/0/gain", 1.0), 1.0);
  // Waveform words travel as 16-bit vectors.
  peer.ok("set /dev1234/raw/awgs/0/waveform/waves/63 bytes:1:01000200ffff");
  EXPECT_EQ(peer.ok("blob /dev1234/raw/awgs/0/waveform/waves/63"), "blob 1 6 01000200ffff");
  EXPECT_FALSE(client.get("/dev1234/raw/awgs/0/waveform/waves/64"));
}

TEST(SimTimeline, ATriggeredDemodulatorSendsOneWholeBurstAfterEveryEnable) {
  PeerProcess peer(kKvten);
  peer.ok("awg dev1234 option=on");
  for (const char* bad : {"burst dev1234 demod 9 5", "burst dev1234 demod 0 0", "burst dev1234 demod 0 65537",
                          "burst dev9 demod 0 5", "burst dev1234 demod 0", "burst dev1234 demod x 5"}) {
    EXPECT_EQ(peer.command(bad).rfind("ERR", 0), 0u) << bad;
  }
  peer.ok("burst dev1234 demod 0 5");
  SimClient client(peer.port("front"));
  client.subscribe(kDemod);
  // 1000 samples a second: 60000 ticks apart.
  peer.ok("clock step 600000");
  client.sync();
  EXPECT_TRUE(client.samples(kDemod).empty()) << "silent before the enable";
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(client.setInt(kEnable, 1), 1);
    const uint64_t enabled = getLe(client.get("/dev1234/raw/awgs/0/sequencer/starttimestamp")->data, 8, 8);
    // The burst goes out whole, once its last sample is due.
    peer.ok("clock step 200000");
    client.sync();
    EXPECT_TRUE(client.samples(kDemod).empty()) << run;
    peer.ok("clock step 600000");
    client.sync();
    const auto burst = client.samples(kDemod);
    ASSERT_EQ(burst.size(), 5u) << run;
    // From the first sample after the enable applied.
    EXPECT_GE(burst[0].ts, enabled);
    EXPECT_LE(burst[0].ts, enabled + 60000);
    for (size_t i = 1; i < burst.size(); ++i)
      EXPECT_EQ(burst[i].ts - burst[i - 1].ts, 60000u) << run << " " << i;
    ASSERT_EQ(client.setInt(kEnable, 0), 0);
    peer.ok("clock step 600000");
    client.sync();
    EXPECT_TRUE(client.samples(kDemod).empty()) << run << ": nothing without an enable";
  }
  peer.ok("burst dev1234 demod 0 off");
  peer.ok("clock step 600000");
  client.sync();
  EXPECT_GE(client.samples(kDemod).size(), 9u) << "streams freely again";
}

TEST(SimTimeline, ASeriesOfBurstsPerEnableGoesOutTogetherOnceTheLastIsDue) {
  PeerProcess peer(kKvten);
  peer.ok("awg dev1234 option=on");
  for (const char* bad : {"burst dev1234 demod 0 3 count=0 every=600000", "burst dev1234 demod 0 3 count=4",
                          "burst dev1234 demod 0 3 count=4 every=0", "burst dev1234 demod 0 3 every=9 count=4",
                          "burst dev1234 demod 0 3 count=4097 every=600000"}) {
    EXPECT_EQ(peer.command(bad).rfind("ERR", 0), 0u) << bad;
  }
  // Four bursts of three samples, 10 ms apart, at 1000 samples a second.
  peer.ok("burst dev1234 demod 0 3 count=4 every=600000");
  SimClient client(peer.port("front"));
  client.subscribe(kDemod);
  peer.ok("clock step 600000");
  client.sync();
  ASSERT_EQ(client.setInt(kEnable, 1), 1);
  // Three bursts are due, the fourth not yet.
  peer.ok("clock step 1900000");
  client.sync();
  EXPECT_TRUE(client.samples(kDemod).empty());
  peer.ok("clock step 600000");
  client.sync();
  const auto bursts = client.samples(kDemod);
  ASSERT_EQ(bursts.size(), 12u);
  for (size_t i = 1; i < bursts.size(); ++i) {
    EXPECT_EQ(bursts[i].ts - bursts[i - 1].ts, i % 3 == 0 ? 600000u - 120000u : 60000u) << i;
  }
}

}  // namespace
}  // namespace oxmira::testing::sim_timeline_test
