// The scope module: its parameters and their refusals, history and reads, and records of the older families'
// scope shots (binary-message front) and of the newest family's scope vectors (orchestrator front) from the
// loopback peer.

#include "modules/scope/scope_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "errors/exception.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scope_wave.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace {

using testing::RecordingModuleSession;

class ScopeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = SharedOnly<ScopeModule>::makeShared(carrier, std::make_shared<RecordingModuleSession>(), "", "");
    module->start();
  }
  void TearDown() override { module->stop(); }
  // A set as callers make it: the refusal it raises itself ("<no exception>" for none); the next get raises
  // nothing.
  std::string setAndCollect(const std::string& path, int64_t value) {
    const std::string refusal = testing::messageOf<Exception>([&] { module->set(path, value); });
    EXPECT_EQ(testing::messageOf<Exception>([&] { (void)module->getInt("scopeModule/mode"); }), "<no exception>");
    return refusal;
  }

  ExceptionCarrier carrier{16};
  std::shared_ptr<ScopeModule> module;
};

TEST_F(ScopeModuleTest, ParametersStartAtTheirDefaultsAndRefuseValuesOutOfRange) {
  const std::vector<std::pair<const char*, int64_t>> defaults = {
      {"historylength", 100}, {"mode", 1},      {"averager/weight", 10}, {"averager/method", 1},
      {"fft/window", 0},      {"records", 0},   {"error", 0},            {"averager/count", 0},
      {"clearhistory", 0},    {"lastreplace", 0}, {"averager/enable", 0}, {"fft/power", 0}};
  for (const auto& [path, value] : defaults) {
    EXPECT_EQ(module->getInt(std::string("scopeModule/") + path), value) << path;
  }
  EXPECT_EQ(module->getDouble("scopeModule/externalscaling"), 1.0);
  struct Case {
    const char* path;
    int64_t value;
    int64_t readBack;
  };
  // Out of range: the old value stays. 2^32 + 1 is no 1.
  const std::vector<Case> cases = {{"mode", 5, 1},
                                   {"mode", -1, 1},
                                   {"mode", (int64_t{1} << 32) + 1, 1},
                                   {"mode", 3, 3},
                                   {"averager/resamplingmode", 2, 0},
                                   {"averager/resamplingmode", 1, 1},
                                   {"averager/method", 2, 1},
                                   {"fft/window", 19, 0},
                                   {"fft/window", 4, 4},
                                   {"clearhistory", 1, 0}};
  for (const Case& c : cases) {
    const std::string path = std::string("scopeModule/") + c.path;
    module->set(path, c.value);
    EXPECT_EQ(module->getInt(path), c.readBack) << c.path << " " << c.value;
  }
  EXPECT_EQ(module->settings().mode, 3);
  EXPECT_EQ(module->settings().fftWindow, 4);
  EXPECT_FALSE(module->settings().clearHistory);
}

TEST_F(ScopeModuleTest, TheWeightBelongsToTheExponentialMethod) {
  EXPECT_EQ(setAndCollect("scopeModule/averager/weight", 5),
            "Setting the \"/averager/weight\" node has no effect when using the uniform averaging method. First, "
            "change the averaging method to exponential by setting the node \"/averager/method\" to 0, then adjust "
            "the weight before enabling the averaging process.");
  EXPECT_EQ(module->getInt("scopeModule/averager/weight"), 10) << "a refused weight is not taken";
  // The method set just before is what the weight's check sees, whether or not its task has run yet.
  module->set("scopeModule/averager/method", int64_t{0});
  EXPECT_EQ(setAndCollect("scopeModule/averager/weight", 7), "<no exception>");
  EXPECT_EQ(module->settings().averagerWeight, 7);
  module->set("scopeModule/averager/method", int64_t{1});
  EXPECT_EQ(setAndCollect("scopeModule/averager/weight", 8).rfind("Setting the \"/averager/weight\" node", 0), 0u);
  // A weight that stays as it is changes nothing, so nothing is refused.
  EXPECT_EQ(setAndCollect("scopeModule/averager/weight", 7), "<no exception>");
}

TEST(ScopeModuleFactory, KindElevenIsTheScopeModule) {
  ExceptionCarrier carrier{4};
  auto module = makeModule(CoreModuleType::ScopeModule, carrier, std::make_shared<RecordingModuleSession>(), "", "");
  EXPECT_NE(std::dynamic_pointer_cast<ScopeModule>(module), nullptr);
  // Nothing subscribed: an empty read, progress 0.
  CoreNodeTree tree;
  module->readNodes(tree);
  EXPECT_FALSE(tree.contains("/dev1/scopes/0/wave"));
  EXPECT_EQ(module->progress(), 0.0);
  module->stop();
}

// A scope module on the peer's device, which streams shots of its scope node only on `emit`.
class ScopePeer : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& args, const std::string& device,
             VXAPIVersion_enum level = VX_API_LEVEL6) {
    peer = std::make_unique<testing::PeerProcess>(args);
    path = "/" + device + "/scopes/0/wave";
    peer->ok("rate " + path + " 0");
    auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer->port("front"), level));
    module = std::dynamic_pointer_cast<ScopeModule>(makeModule(CoreModuleType::ScopeModule, carrier, session, "", ""));
  }
  void TearDown() override {
    if (module) {
      module->stop();
    }
  }
  void run() {
    module->subscribe(path);
    module->execute();
  }
  // Waits until the module reports `records` processed records.
  void waitRecords(int64_t records) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (module->getInt("scopeModule/records") != records && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(module->getInt("scopeModule/records"), records);
  }
  // Emits one shot and waits until the module counted `records`.
  void shot(const std::string& options, int64_t records) {
    peer->ok("emit " + path + " 1 " + options);
    waitRecords(records);
  }
  // The records of the scope node in one read (only the finished ones with `finished`); none when the read
  // returns no node.
  std::vector<CoreScopeWave> read(bool finished = false) {
    CoreNodeTree tree;
    module->readNodes(tree);
    std::vector<CoreScopeWave> records;
    if (const auto found = tree.find(path); found != tree.end()) {
      for (const auto& chunk : dynamic_cast<VxData<CoreScopeWave>&>(*found->second)) {
        if (!finished || (chunk->headerOrEmpty().flags & kChunkFinished) != 0) {
          records.push_back(chunk->data.back());
        }
      }
    }
    return records;
  }

  std::unique_ptr<testing::PeerProcess> peer;
  std::string path;
  ExceptionCarrier carrier{16};
  std::shared_ptr<ScopeModule> module;
};

TEST_F(ScopePeer, ShotsPassThroughAndAreHandedOverOnce) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  module->set("scopeModule/mode", int64_t{0});
  run();
  shot("", 1);
  std::vector<CoreScopeWave> records = read();
  ASSERT_EQ(records.size(), 1U);
  const CoreScopeWave& record = records.front();
  ASSERT_GT(record.totalsamples, 16U);
  ASSERT_EQ(record.int16Samples.size(), record.totalsamples);
  // Sample i of the peer's shot is i.
  for (size_t i = 0; i < record.totalsamples; ++i) {
    ASSERT_EQ(record.int16Samples[i], static_cast<int16_t>(i)) << i;
  }
  // A finished record goes to the reader: the next read has nothing.
  EXPECT_TRUE(read().empty());
  // With lastreplace the last finished record stays for every read.
  module->set("scopeModule/lastreplace", int64_t{1});
  waitRecords(0);
  shot("", 1);
  EXPECT_EQ(read().size(), 1U);
  EXPECT_EQ(read().size(), 1U);
}

TEST_F(ScopePeer, TimeDomainRecordsAreScaledAndKeptToTheHistoryLength) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  module->set("scopeModule/historylength", int64_t{2});
  run();
  for (int64_t n = 1; n <= 3; ++n) {
    shot("", n);
  }
  const std::vector<CoreScopeWave> records = read();
  ASSERT_EQ(records.size(), 2U);
  const CoreScopeWave& record = records.back();
  EXPECT_EQ(record.sampleformat, 2);
  ASSERT_EQ(record.floatSamples.size(), record.totalsamples);
  // Physical values of the ramp: a straight line through 0.
  const float step = record.floatSamples[1];
  ASSERT_NE(step, 0.0F);
  for (size_t i = 0; i < record.totalsamples; i += 97) {
    EXPECT_NEAR(record.floatSamples[i], step * static_cast<float>(i), 1e-3 * std::fabs(step) * i) << i;
  }
  EXPECT_GT(module->progress(), 0.99);
  uint64_t timestamp = 0;
  EXPECT_TRUE(module->timestamp(timestamp));
}

TEST_F(ScopePeer, VectorShotsOfTheNewestFamily) {
  start({"--front", "orch-capnp", "--devices", "dev1234", "--clock-paused"}, "dev1234");
  run();
  shot("length=64 pretrigger=8", 1);
  std::vector<CoreScopeWave> records = read();
  ASSERT_EQ(records.size(), 1U);
  ASSERT_EQ(records[0].floatSamples.size(), 64U);
  // Sample i reads i / 32768 V, as the 16-bit frames of binary messages do.
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(records[0].floatSamples[i], static_cast<float>(i) / 32768.0F) << i;
  }
  // As a spectrum: bin 0 is the mean's magnitude.
  module->set("scopeModule/mode", int64_t{3});
  waitRecords(0);
  shot("length=64 pretrigger=8", 1);
  records = read();
  ASSERT_EQ(records.size(), 1U);
  ASSERT_EQ(records[0].floatSamples.size(), 33U);
  EXPECT_NEAR(records[0].floatSamples[0], 31.5 / 32768.0, 1e-6);
  EXPECT_EQ(records[0].channelmath[2], 2);
}


// Segmented records from the peer (one shot per segment, frame type 6): segment 2 of 4 is never sent, so the
// record is completed at segment 3 with the loss marked and segment 2 left empty; as spectra the record holds
// one row of bins per segment.
TEST_F(ScopePeer, SegmentedRecordsInTimeAndFrequency) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  run();
  for (int mode : {1, 3}) {
    SCOPED_TRACE(mode);
    module->set("scopeModule/mode", int64_t{mode});
    waitRecords(0);
    for (int segment : {0, 1, 3}) {
      peer->ok("emit " + path + " 1 type=6 segments=4 segment=" + std::to_string(segment));
    }
    waitRecords(1);
    const std::vector<CoreScopeWave> records = read();
    ASSERT_EQ(records.size(), 1U);
    const CoreScopeWave& record = records.back();
    EXPECT_EQ(record.totalsegments, 4U);
    EXPECT_EQ(record.flags & 1, 1);
    ASSERT_EQ(record.totalsamples % 4, 0U);
    const uint64_t perSegment = record.totalsamples / 4;
    ASSERT_EQ(record.floatSamples.size(), record.totalsamples);
    if (mode == 1) {
      // Every segment holds the ramp; segment 2 nothing.
      EXPECT_EQ(record.floatSamples[2 * perSegment + 5], 0.0F);
      EXPECT_NEAR(record.floatSamples[3 * perSegment + 5] / record.floatSamples[1 * perSegment + 5], 1.0, 1e-6);
      EXPECT_GT(record.floatSamples[3 * perSegment + 5], 0.0F);
    } else {
      EXPECT_EQ(record.channelmath[0], 2);
      EXPECT_GT(record.floatSamples[3 * perSegment], 0.0F);
      EXPECT_EQ(record.floatSamples[2 * perSegment], 0.0F);
    }
  }
}


// The shot faults of the peer, each followed by a clean shot, passed through: a faulty shot is dropped or its
// record is flagged, never finished as if it were whole, and the clean shot after it arrives intact.
TEST_F(ScopePeer, FaultyShotsAreDroppedOrFlagged) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  module->set("scopeModule/mode", int64_t{0});
  module->set("scopeModule/historylength", int64_t{1000});
  run();
  const auto isRamp = [](const CoreScopeWave& record) {
    if (record.int16Samples.size() != record.totalsamples || record.totalsamples == 0) {
      return false;
    }
    for (size_t i = 0; i < record.totalsamples; ++i) {
      if (record.int16Samples[i] != static_cast<int16_t>(i)) {
        return false;
      }
    }
    return true;
  };
  int64_t clean = 0;
  for (const char* fault : {"missing=3", "lost=2", "nocontinuation", "sizechange", "empty", "short", "mixtypes",
                            "foreign", "shortpacket"}) {
    SCOPED_TRACE(fault);
    peer->ok("emit " + path + " 1 " + fault);
    peer->ok("emit " + path + " 1");
    ++clean;
    // The clean shot arrives in any case; a faulty one may add a record of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<CoreScopeWave> records;
    while (std::chrono::steady_clock::now() < deadline) {
      for (CoreScopeWave& record : read(true)) {
        records.push_back(std::move(record));
      }
      if (!records.empty() && isRamp(records.back())) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(isRamp(records.back()));
    for (size_t r = 0; r + 1 < records.size(); ++r) {
      EXPECT_TRUE(records[r].flags != 0 || isRamp(records[r])) << r;
    }
  }
  EXPECT_EQ(carrier.popException(), nullptr);
}

// Shots of 16-bit and of 24-bit samples (frame types 2 and 3; the latter arrive as 32-bit samples, the 24 bits
// at the top): passed through as the integers the peer sent, scaled to the full scale of their width in the
// time domain.
TEST_F(ScopePeer, SixteenAndThirtyTwoBitShots) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  run();
  struct Case {
    const char* shot;
    uint8_t passedFormat;
    int64_t unit;  // the passed value of the peer's sample 1
    double fullScale;
  };
  for (const Case& c : {Case{"type=2", 0, 1, 32768.0}, Case{"type=3", 1, 256, 2147483648.0}}) {
    SCOPED_TRACE(c.shot);
    module->set("scopeModule/mode", int64_t{0});
    waitRecords(0);
    shot(c.shot, 1);
    std::vector<CoreScopeWave> records = read();
    ASSERT_EQ(records.size(), 1U);
    const CoreScopeWave& raw = records.front();
    ASSERT_EQ(raw.sampleformat, c.passedFormat);
    const uint64_t n = raw.totalsamples;
    ASSERT_GT(n, 16U);
    for (uint64_t i = 0; i < n; ++i) {
      const int64_t value = c.passedFormat == 0 ? raw.int16Samples.at(i) : raw.int32Samples.at(i);
      ASSERT_EQ(value, static_cast<int64_t>(i) * c.unit) << i;
    }
    module->set("scopeModule/mode", int64_t{1});
    waitRecords(0);
    shot(c.shot, 1);
    records = read();
    ASSERT_EQ(records.size(), 1U);
    ASSERT_EQ(records.front().floatSamples.size(), n);
    for (uint64_t i = 0; i < n; i += 37) {
      EXPECT_FLOAT_EQ(records.front().floatSamples[i],
                      static_cast<float>(static_cast<double>(i) * static_cast<double>(c.unit) / c.fullScale))
          << i;
    }
  }
}

// Averaged time-domain records while the shots change: a second channel (interleaved by the peer, stored
// channel after channel) or another sample interval starts the averaging and the record count anew instead
// of mixing records of different shape.
TEST_F(ScopePeer, AChangeOfChannelsOrIntervalRestartsTheAverage) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  module->set("scopeModule/averager/enable", int64_t{1});
  run();
  // The count is published right after the record count: wait for it as well.
  const auto averaged = [&](int64_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (module->getInt("scopeModule/averager/count") != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return module->getInt("scopeModule/averager/count");
  };
  shot("", 1);
  shot("", 2);
  EXPECT_EQ(averaged(2), 2);
  (void)read();
  shot("channels=2", 1);
  EXPECT_EQ(averaged(1), 1);
  std::vector<CoreScopeWave> records = read();
  ASSERT_EQ(records.size(), 1U);
  const CoreScopeWave& record = records.front();
  ASSERT_EQ(record.enabledchannels, 2U);
  const uint64_t n = record.totalsamples;
  ASSERT_EQ(record.floatSamples.size(), 2 * n);
  // Interleaved sample j of the shot reads j: channel 0 holds the even ones, channel 1 the odd ones.
  for (uint64_t i = 0; i < n; i += 29) {
    EXPECT_FLOAT_EQ(record.floatSamples[i], static_cast<float>(2 * i) / 32768.0F) << i;
    EXPECT_FLOAT_EQ(record.floatSamples[n + i], static_cast<float>(2 * i + 1) / 32768.0F) << i;
  }
  shot("channels=2", 2);
  EXPECT_EQ(averaged(2), 2);
  shot("channels=2 rate=1", 1);
  EXPECT_EQ(averaged(1), 1);
}

// One scope node whose shots turn from frames into vector shots and back (binary messages): each kind of
// data gets its processor, so every shot becomes its record.
TEST_F(ScopePeer, ShotsThatTurnIntoVectorsAndBackKeepTheirRecords) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  run();
  const auto next = [&](const std::string& options) {
    peer->ok("emit " + path + " 1 " + options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<CoreScopeWave> records;
    while (records.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      records = read(true);
    }
    EXPECT_EQ(records.size(), 1U);
    return records.empty() ? CoreScopeWave() : std::move(records.back());
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const CoreScopeWave frames = next("");
    ASSERT_GT(frames.floatSamples.size(), 16U);
    EXPECT_FLOAT_EQ(frames.floatSamples[9], 9.0F / 32768.0F);
    const CoreScopeWave vector = next("vector length=64 pretrigger=8");
    ASSERT_EQ(vector.floatSamples.size(), 64U);
    // The same shot in the same volts, whichever form carried it.
    EXPECT_EQ(vector.floatSamples[9], frames.floatSamples[9]);
  }
  EXPECT_EQ(carrier.popException(), nullptr);
}

// A trigger a quarter sample after a sample (4 ticks per sample, the trigger 1 tick late): with averaging on
// (weight 1: each record alone), both resampling modes shift the ramp by a quarter sample and move the
// record's first timestamp by the tick; a straight line is interpolated exactly by both.
TEST_F(ScopePeer, SubSampleTriggerShiftsTheAveragedRecord) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  module->set("scopeModule/averager/enable", int64_t{1});
  module->set("scopeModule/averager/method", int64_t{0});
  module->set("scopeModule/averager/weight", int64_t{1});
  run();
  const float step = 1.0F / 32768.0F;
  int64_t records = 0;
  for (int64_t resampling : {0, 1}) {
    SCOPED_TRACE(resampling);
    module->set("scopeModule/averager/resamplingmode", resampling);
    waitRecords(0);
    records = 0;
    std::vector<CoreScopeWave> shots;
    for (const char* options : {"rate=2", "rate=2 subsample=1"}) {
      shot(options, ++records);
      std::vector<CoreScopeWave> got = read();
      ASSERT_EQ(got.size(), 1U);
      shots.push_back(std::move(got.front()));
    }
    const CoreScopeWave& plain = shots[0];
    const CoreScopeWave& late = shots[1];
    ASSERT_EQ(plain.floatSamples.size(), late.floatSamples.size());
    const size_t n = plain.floatSamples.size();
    ASSERT_GT(n, 16U);
    for (size_t i = 1; i + 1 < n; i += 31) {
      EXPECT_NEAR(plain.floatSamples[i] - plain.floatSamples[i - 1], step, 1e-3 * step) << i;
      EXPECT_NEAR(late.floatSamples[i] - plain.floatSamples[i], 0.25F * step, 1e-3 * step) << i;
    }
    EXPECT_EQ(late.firstsampletimestamp - plain.firstsampletimestamp, 1U);
  }
}

// Segment 1 of a four-segment record lost a frame, so it arrives flagged: it is skipped, the module's
// `error` reports its flags, and the record still ends at segment 3 with segment 1 left empty; the next
// record start clears the error.
TEST_F(ScopePeer, FlaggedSegmentIsSkippedAndReported) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused"}, "dev12");
  run();
  const std::string segmented = "1 type=6 segments=4 segment=";
  for (const std::string segment : {"0", "1 missing=3", "2", "3"}) {
    peer->ok("emit " + path + " " + segmented + segment);
  }
  waitRecords(1);
  const std::vector<CoreScopeWave> records = read();
  ASSERT_EQ(records.size(), 1U);
  const CoreScopeWave& record = records.front();
  ASSERT_EQ(record.totalsegments, 4U);
  const uint64_t perSegment = record.totalsamples / 4;
  ASSERT_EQ(record.floatSamples.size(), record.totalsamples);
  for (uint64_t segment = 0; segment < 4; ++segment) {
    const float value = record.floatSamples[segment * perSegment + 5];
    EXPECT_EQ(value, segment == 1 ? 0.0F : 5.0F / 32768.0F) << segment;
  }
  EXPECT_EQ(module->getInt("scopeModule/error"), 1);
  peer->ok("emit " + path + " " + segmented + "0");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (module->getInt("scopeModule/error") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(module->getInt("scopeModule/error"), 0);
}

// The oldest servers (API level 1): shots arrive as legacy records without timestamps, so the module
// stamps them from the device's `status/time`, read at subscription and followed as the device streams it,
// one tick further per block; their samples take the external scaling over the 16-bit full scale.
TEST_F(ScopePeer, LegacyRecordsTakeTheDeviceTime) {
  start({"--front", "binmsg", "--devices", "dev12", "--clock-paused", "--nx4", "--revision", "220200000"}, "dev12",
        VX_API_LEVEL1);
  module->set("scopeModule/externalscaling", 2.0);
  run();
  constexpr uint64_t kOrigin = 1'000'000'000;
  const auto nextRecord = [&](int64_t records) {
    shot("", records);
    std::vector<CoreScopeWave> got = read();
    EXPECT_EQ(got.size(), 1U);
    return got.empty() ? CoreScopeWave() : std::move(got.back());
  };
  EXPECT_EQ(nextRecord(1).timestamp, kOrigin);
  EXPECT_EQ(nextRecord(2).timestamp, kOrigin + 1);
  peer->ok("clock step 6000");
  peer->ok("emit /dev12/status/time 1");
  const CoreScopeWave record = nextRecord(3);
  EXPECT_EQ(record.timestamp, kOrigin + 6000);
  ASSERT_GT(record.totalsamples, 16U);
  ASSERT_EQ(record.floatSamples.size(), record.totalsamples);
  for (size_t i = 0; i < record.totalsamples; i += 41) {
    EXPECT_FLOAT_EQ(record.floatSamples[i], static_cast<float>(2.0 * static_cast<double>(i) / 32768.0)) << i;
  }
  EXPECT_EQ(carrier.popException(), nullptr);
}

// Vector shots of the newest family in their other forms: complex samples (the real parts, then the
// imaginary parts, as two channels), several segments of one shot, and the same shot sent over binary
// messages split into three frames; a header claiming no segment is dropped and the next shot arrives.
TEST_F(ScopePeer, ComplexSegmentedAndSplitVectorShots) {
  struct Case {
    const char* front;
    const char* device;
    const char* form;
    const char* shot;
    bool complex;
    uint32_t segments;
  };
  const Case cases[] = {
      {"orch-capnp", "dev1234", "", "length=64 pretrigger=8 complex", true, 1},
      {"orch-capnp", "dev1234", "", "length=64 pretrigger=8 segments=4", false, 4},
      {"binmsg", "dev12", "vector vframes=3 ", "length=64 pretrigger=8 complex segments=2", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    start({"--front", c.front, "--devices", c.device, "--clock-paused"}, c.device);
    run();
    peer->ok("emit " + path + " 1 " + c.form + "length=64 segments=0");
    shot(std::string(c.form) + c.shot, 1);
    const std::vector<CoreScopeWave> records = read();
    ASSERT_EQ(records.size(), 1U);
    const CoreScopeWave& record = records.front();
    EXPECT_EQ(record.totalsegments, c.segments);
    EXPECT_EQ(record.totalsamples, 64U);
    EXPECT_EQ(record.enabledchannels, c.complex ? 2U : 1U);
    ASSERT_EQ(record.floatSamples.size(), c.complex ? 128U : 64U);
    for (size_t i = 0; i < 64; ++i) {
      const float value = static_cast<float>(i) / 32768.0F;
      EXPECT_EQ(record.floatSamples[i], value) << i;
      if (c.complex) {
        EXPECT_EQ(record.floatSamples[64 + i], -value) << i;
      }
    }
    EXPECT_EQ(carrier.popException(), nullptr);
    module->stop();
    module.reset();
  }
}

}  // namespace
}  // namespace oxmira
