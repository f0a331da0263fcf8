/*
 * Feeds hand-built scope packets to a ScopeFramesTracker and checks the wave events, log warnings
 * and message releases that result. FrameSpec lays out one frame, packet() wraps frames into a
 * value message, and sendShot() splits a whole shot over several messages. ScopeDriver owns the
 * message queue, the clock and one reused event, and copies each event the tracker fills into its
 * events list. Sample values encode their position in the shot, so a test can tell shifted, lost
 * or zeroed data from the values alone. Events that depend on waiting appear only when a test
 * calls timeout(), which really sleeps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <list>
#include <thread>

#include "api/common/vx_event.h"
#include "io/protocol/session/binmsg/client/scope_frames_tracker.h"
#include "io/protocol/session/binmsg/frame_builder.h"
#include "logging/log_capture.h"
#include "nodes/common/core_scope_wave.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using oxmira::testing::Bytes;
using oxmira::testing::Packer;

// One scope frame as the device lays it out (header, then 16-bit samples for frame type 2).
struct FrameSpec {
  // Must stay below 2^24, like totalFrames and frameNumber, because bytes() packs other fields
  // into the top byte of each of these words.
  uint32_t sequence = 1;
  uint8_t rate = 0;
  uint32_t totalFrames = 8;
  uint16_t control = 1;  // channel 1
  uint32_t frameNumber = 0;
  uint64_t triggerTS = 0;
  uint32_t length = 4096;
  float gain0 = 1;
  float gain1 = 1;
  int32_t preTrigger = 1024;
  uint32_t dwords = 256;
  uint64_t lastTS = 1000000;
  uint16_t extension = 0;
  bool extended = false;

  // Writes a 52-byte header, 20 more bytes when extended is set, then dwords * 4 bytes of samples.
  // The default 256 dwords give 512 samples and a frame of 52 + 1024 = 1076 bytes.
  Bytes bytes(int firstSample) const {
    Packer p;
    // The control word is split: its low byte goes above totalFrames and its high byte above
    // frameNumber. For example, 0x653 puts 0x53 into this word and 6 into the next.
    p.u32(sequence | uint32_t{rate} << 24).u32(totalFrames | uint32_t(control & 0xFF) << 24);
    p.u32(frameNumber | uint32_t(control >> 8) << 24).u16(0).u16(0).u32(static_cast<uint32_t>(triggerTS));
    p.u32(length).f32(gain0).f32(gain1).i32(preTrigger).u32(dwords).u32(static_cast<uint32_t>(triggerTS >> 32));
    p.u64(lastTS);
    if (extended) {
      p.f64(0.25).f64(-0.5).u16(3).u16(extension);
    }
    // Wrapping at 32768 keeps each value non-negative when it is read back as int16_t.
    for (uint32_t i = 0; i < dwords * 2; ++i) {
      p.u16(static_cast<uint16_t>((firstSample + i) % 32768));
    }
    return p.bytes();
  }
};

// The payload of a value message of type 35 (the v < 8 form with clock base and frame size).
Bytes packet(const std::string& path, uint16_t frameType, const std::vector<Bytes>& frames, double clockBase = 6e7) {
  Packer p;
  p.u16(35).u32(static_cast<uint32_t>(frames.size())).text(path).u16(frameType).f64(clockBase);
  // The message has one size field, taken from the first frame, so all frames of a packet must be
  // equally long. It is 16 bits wide: the largest frame used here, 16000 dwords, needs 64052 bytes
  // and still fits.
  p.u16(static_cast<uint16_t>(frames.empty() ? 0 : frames[0].size()));
  for (const auto& f : frames) p.raw(f);
  return p.bytes();
}

// A copy of one event, needed because the driver reuses a single event buffer. Only old is filled
// at level 1 and only wave at the other levels; the unused one stays zeroed.
struct Delivered {
  uint32_t valueType = 0;
  std::string path;
  VXScopeWaveEx wave{};
  ScopeWave old{};
  std::vector<int16_t> samples;
};

// Drives one tracker the way the poll does: every new message is handed over with the index just past it.
class ScopeDriver {
 public:
  explicit ScopeDriver(VXAPIVersion_enum level, std::chrono::milliseconds continuation = 10s)
      : tracker_(TimeTracker::makeShared()),
        scope_(queue_, tracker_, "/dev1/scopes/0/wave", level, continuation),
        level_(level) {}

  void push(Bytes payload) {
    tracker_->updateTime();  // as every pass of a poll does
    storage_.push_back(std::move(payload));
    // The start pointer is taken after the payload has moved into storage_, so it refers to the
    // stored bytes and not to the parameter.
    SessionRawSequence& r = queue_.emplace_back();
    r.type = session_protocol::MessageType::nodeValue;
    r.start = storage_.back().data();
    r.length = static_cast<uint32_t>(storage_.back().size());
    r.serial = serial_++;
    drain();
  }
  void drain() {
    // The tracker is given index_ and may move it back to revisit messages, so the loop is
    // bounded: 1000 passes without reaching the end of the queue count as a failure, not a hang.
    for (int guard = 0; guard < 1000; ++guard) {
      index_.adjust(queue_);
      if (index_() >= queue_.size()) return;
      SessionRawSequence& m = queue_[index_()];
      // Advancing before process() gives the tracker the index just past the message, and also
      // lets the skip below move on.
      ++index_;
      if (!isReadyForUse(m)) continue;
      if (scope_.process(*event_, index_)) capture();
    }
    FAIL() << "the tracker keeps stepping back";
  }
  // Checks the continuation timeout once, so it captures one event at most. The clock is refreshed
  // after the sleep so that the check sees the time that has passed. Returns false when the
  // tracker had nothing to hand out.
  bool timeout(std::chrono::milliseconds advance) {
    std::this_thread::sleep_for(advance);
    tracker_->updateTime();
    if (!scope_.hasTimeoutExpired(*event_)) return false;
    capture();
    return true;
  }
  std::vector<Delivered> events;
  const SessionRawSequenceQueue& queue() const { return queue_; }
  const ScopeFramesTracker& tracker() const { return scope_; }

 private:
  // Must run only after the tracker has reported an event. The wave header's type depends on the
  // API level and the 16-bit samples follow directly after it, so head has to match the level or
  // the samples are read from the wrong offset.
  void capture() {
    Delivered d;
    d.valueType = event_->valueType;
    d.path = event_->path;
    size_t head = sizeof(VXScopeWaveEx);
    uint32_t count = 0;
    if (level_ == 1) {
      std::memcpy(&d.old, event_->payload, sizeof(ScopeWave));
      head = sizeof(ScopeWave);
      count = d.old.samplecount;
    } else if (level_ == 4) {
      // Copies the shorter level 4 header over the front of the extended struct, which relies on
      // both sharing the same leading layout. Fields beyond it remain zero.
      std::memcpy(&d.wave, event_->payload, sizeof(VXScopeWave));
      head = sizeof(VXScopeWave);
      // samplecount is per channel, so the payload holds twice as many values when the second
      // channel is enabled.
      count = d.wave.samplecount * (d.wave.channelenable[1] ? 2 : 1);
    } else {
      std::memcpy(&d.wave, event_->payload, sizeof(VXScopeWaveEx));
      count = d.wave.samplecount * (d.wave.channelenable[1] ? 2 : 1);
    }
    d.samples.resize(count);
    std::memcpy(d.samples.data(), event_->payload + head, count * 2);
    events.push_back(std::move(d));
  }

  // Members are initialised in declaration order, and the initialiser of scope_ uses queue_ and
  // tracker_, so both must stay declared before it.
  SessionRawSequenceQueue queue_;
  // Owns the bytes that the queue entries point to. Nothing is erased, so those pointers hold for
  // the driver's lifetime.
  std::list<Bytes> storage_;
  uint64_t serial_ = 0;
  SessionRawSequenceQueueIndex index_;
  std::shared_ptr<TimeTracker> tracker_;
  ScopeFramesTracker scope_;
  VXAPIVersion_enum level_;
  // Raw storage with no initial values; its contents mean something only after process() or
  // hasTimeoutExpired() has returned true.
  std::unique_ptr<VXEvent> event_{static_cast<VXEvent*>(::operator new(sizeof(VXEvent)))};
};

const std::string scopePath = "/dev1/scopes/0/wave";

// The default shot: one channel, 16-bit, 8 frames of 512 samples, 4096 samples with 1024 before the trigger,
// triggered so that neither padding nor skipping is needed.
FrameSpec defaultFrame() {
  FrameSpec f;
  // With 1024 samples before it, the trigger is sample 1024 and the last sample is 4095, which is
  // 3071 ticks later. The trigger time is therefore 1000000 - 3071 = 996929.
  f.triggerTS = f.lastTS - (4096 - 1024 - 1);
  return f;
}

// Sends frames 0 to frames - 1, perPacket at a time. Missing frames are left out but the numbering
// goes on, and a packet left with no frames is not sent at all. Since f is a copy, the caller's
// frame number stays unchanged.
void sendShot(ScopeDriver& driver, FrameSpec f, uint32_t frames, uint32_t perPacket,
              const std::vector<uint32_t>& missing = {}) {
  const uint32_t perFrame = f.dwords * 2;
  for (uint32_t first = 0; first < frames; first += perPacket) {
    std::vector<Bytes> list;
    for (uint32_t n = first; n < std::min(frames, first + perPacket); ++n) {
      if (std::find(missing.begin(), missing.end(), n) != missing.end()) continue;
      f.frameNumber = n;
      // Frame n starts at value n * perFrame, so a sample equals its index in the shot, modulo
      // 32768.
      list.push_back(f.bytes(static_cast<int>(n * perFrame)));
    }
    if (!list.empty()) driver.push(packet(scopePath, 2, list));
  }
}

TEST(ScopeFramesTracker, AShotSplitOverPacketsBecomesOneEvent) {
  ScopeDriver driver(VX_API_LEVEL6);
  const FrameSpec f = defaultFrame();
  sendShot(driver, f, 8, 2);
  ASSERT_EQ(driver.events.size(), 1u);
  const auto& e = driver.events[0];
  EXPECT_EQ(e.valueType, VX_VALUE_TYPE_SCOPE_WAVE_EX);
  // The path comes back in upper case although both the tracker and the packet were given it in
  // lower case.
  EXPECT_EQ(e.path, "/DEV1/SCOPES/0/WAVE");
  EXPECT_EQ(e.wave.samplecount, 4096u);
  EXPECT_EQ(e.wave.totalsamples, 4096u);
  EXPECT_EQ(e.wave.blocknumber, 0u);
  // The mode is 0 for a shot that fits one event; the tests below expect 1 for a shot in blocks
  // and 3 for a continuous stream.
  EXPECT_EQ(e.wave.datatransfermode, 0);
  // Marks the last block of a shot. It is 0 when more blocks follow or when the shot was cut short
  // by the timeout.
  EXPECT_EQ(e.wave.blockmarker, 1);
  EXPECT_EQ(e.wave.flags, 0);
  EXPECT_EQ(e.wave.sampleformat, 4);
  EXPECT_EQ(e.wave.channelenable[0], 1);
  EXPECT_EQ(e.wave.channelenable[1], 0);
  EXPECT_EQ(e.wave.triggertimestamp, f.triggerTS);
  EXPECT_DOUBLE_EQ(e.wave.dt, 1 / 6e7);
  EXPECT_FLOAT_EQ(e.wave.channelscaling[0], 1.0f / 32768);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(e.samples[i], i) << i;
  for (const auto& m : driver.queue()) EXPECT_TRUE(m.has(SessionRawSequence::released));
}

TEST(ScopeFramesTracker, AMissingFrameBecomesZerosAndFlagsTheEvent) {
  ScopeDriver driver(VX_API_LEVEL4);
  FrameSpec f = defaultFrame();
  f.totalFrames = 5;
  f.length = 2560;
  f.preTrigger = 0;
  f.triggerTS = f.lastTS - (2560 - 1);
  // Frame 3 would have held samples 3 * 512 = 1536 up to 2047, which is the range expected to be
  // zero below.
  sendShot(driver, f, 5, 1, {3});
  ASSERT_EQ(driver.events.size(), 1u);
  const auto& e = driver.events[0];
  EXPECT_EQ(e.valueType, VX_VALUE_TYPE_SCOPE_WAVE);
  EXPECT_EQ(e.wave.flags, 1);
  ASSERT_EQ(e.samples.size(), 2560u);
  for (int i = 0; i < 2560; ++i) {
    ASSERT_EQ(e.samples[i], (i >= 1536 && i < 2048) ? 0 : i) << i;
  }
}

TEST(ScopeFramesTracker, AShotLargerThanAnEventComesInBlocks) {
  for (const auto level : {VX_API_LEVEL4, VX_API_LEVEL1}) {
    logging::testing::LogCapture capture;
    ScopeDriver driver(level);
    FrameSpec f;
    f.dwords = 16000;  // 32000 samples per frame
    f.totalFrames = 70;
    f.length = 70 * 32000;
    f.preTrigger = 0;
    // The trigger lies 70 * 32000 - 1 = 2239999 ticks before the last sample. The default lastTS
    // of 1000000 is smaller than that, and the unsigned subtraction would wrap.
    f.lastTS = 100000000;
    f.triggerTS = f.lastTS - (f.length - 1);
    sendShot(driver, f, 70, 1);
    if (level == VX_API_LEVEL1) {
      ASSERT_EQ(driver.events.size(), 1u);
      EXPECT_EQ(driver.events[0].valueType, VX_VALUE_TYPE_SCOPE_WAVE_OLD);
      // Level 1 gets a single event, and this field value is how it shows that the shot is
      // incomplete.
      EXPECT_EQ(driver.events[0].old.bwlimit, 0xFFFFu) << "only part of the shot";
      EXPECT_NE(capture.text().find("API v1 doesn't support block transfer"), std::string::npos);
      continue;
    }
    ASSERT_EQ(driver.events.size(), 2u);
    const auto& first = driver.events[0].wave;
    const auto& second = driver.events[1].wave;
    EXPECT_EQ(first.blocknumber, 0u);
    EXPECT_EQ(second.blocknumber, 1u);
    EXPECT_EQ(first.datatransfermode, 1);
    EXPECT_EQ(first.blockmarker, 0);
    EXPECT_EQ(second.blockmarker, 1);
    EXPECT_EQ(uint64_t{first.samplecount} + second.samplecount, 70u * 32000);
    EXPECT_EQ(first.samplecount % 32000, 0u) << "blocks end at frame boundaries";
    const auto& samples = driver.events[1].samples;
    // The second block must go on exactly where the first one ended. If the first held 65 frames,
    // or 2080000 samples, this value would be 2080000 % 32768 = 15616.
    EXPECT_EQ(samples[0], static_cast<int16_t>(first.samplecount % 32768));
  }
}

TEST(ScopeFramesTracker, TwoChannelsHalveTheSampleCount) {
  ScopeDriver driver(VX_API_LEVEL4);
  FrameSpec f = defaultFrame();
  // The low two bits enable both channels, the next field selects input 5 for the first channel
  // and the one from bit 8 selects input 6 for the second. The eight frames hold 4096 values, so
  // 2048 per channel.
  f.control = 3 | (5 << 4) | (6 << 8);
  f.length = 2048;
  f.preTrigger = 0;
  f.triggerTS = f.lastTS - (2048 - 1);
  sendShot(driver, f, 8, 4);
  ASSERT_EQ(driver.events.size(), 1u);
  const auto& e = driver.events[0].wave;
  EXPECT_EQ(e.samplecount, 2048u);
  EXPECT_EQ(e.channelenable[0], 1);
  EXPECT_EQ(e.channelenable[1], 1);
  EXPECT_EQ(e.channelinput[0], 5);
  EXPECT_EQ(e.channelinput[1], 6);
}

TEST(ScopeFramesTracker, ATriggerBeforeTheFirstSampleIsPaddedWithZeros) {
  ScopeDriver driver(VX_API_LEVEL6);
  FrameSpec f;
  f.totalFrames = 1;  // a single frame streams continuously
  f.length = 512;
  // Exceeds the length by 600 - 512 = 88, the number of zeros expected ahead of the frame's own
  // samples, which start at 100.
  f.preTrigger = 600;
  driver.push(packet(scopePath, 2, {f.bytes(100)}));
  ASSERT_TRUE(driver.timeout(0ms)) << "a continuous shot hands out what it has";
  const auto& e = driver.events.at(0);
  EXPECT_EQ(e.wave.flags, 1);
  EXPECT_EQ(e.wave.datatransfermode, 3);
  ASSERT_EQ(e.samples.size(), 88u + 512u);
  EXPECT_EQ(e.samples[87], 0);
  EXPECT_EQ(e.samples[88], 100);
}

TEST(ScopeFramesTracker, AMissingContinuationReturnsThePendingSamples) {
  logging::testing::LogCapture capture;
  ScopeDriver driver(VX_API_LEVEL6, 2s);
  // Six of the eight frames arrive, so 6 * 512 = 3072 samples are pending and the shot stays open.
  sendShot(driver, defaultFrame(), 6, 2);
  EXPECT_TRUE(driver.events.empty());
  // Unlike a continuous stream, a triggered shot with frames outstanding is held back until the
  // continuation time has run out.
  EXPECT_FALSE(driver.timeout(0ms));
  ASSERT_TRUE(driver.timeout(2100ms));
  EXPECT_EQ(driver.events[0].wave.samplecount, 3072u);
  EXPECT_EQ(driver.events[0].wave.blockmarker, 0);
  EXPECT_NE(capture.text().find("Scope continuation was not received within timeout (2s), returning pending samples."),
            std::string::npos)
      << capture.text();
}

// However far from its shot's start a packet lies, and whatever length its shot claims, the packet yields one
// event at most and no poll looks at it for ever: lost frames and padding become zeros only beside the samples
// the packet holds, in triggered shots and continuous streams alike. A packet beyond its own shot's frames is
// dropped. The next shot then comes as usual.
TEST(ScopeFramesTracker, APacketYieldsOneEventAtMostWhateverItsHeaderClaims) {
  struct Case {
    const char* what;
    uint32_t totalFrames;
    std::vector<uint32_t> frameNumbers;
    uint32_t length;
    uint32_t dwords;
    bool dropped;
    // The default initialisers let the triggered cases leave out the last two fields.
    int32_t preTrigger = 0;
    uint16_t control = 1;
  };
  const std::vector<Case> cases = {
      {"first 4999 frames lost", 5000, {4999}, 5000 * 32000, 16000, false},
      {"first frames lost, length far beyond the shot", 3, {2}, 4294967295u, 256, false},
      {"frame numbers far apart in one packet", 100, {2, 90}, 4294967295u, 256, false},
      {"beyond the shot's frames", 3, {5}, 4096, 256, true},
      {"the largest frame number", 3, {16777215, 0}, 4096, 256, true},
      // Continuous streams: zeros in front fill the block beside the packet, whose frame numbers jump further
      // than a block holds.
      {"continuous, padded, frame numbers far apart", 0, {0, 90369}, 256, 256, false, 1024, 3},
      {"continuous single frame, padded, frame numbers far apart", 1, {0, 90369}, 256, 256, false, 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::testing::LogCapture capture;
    // The short continuation time lets the 5ms wait below flush a block that is still pending.
    ScopeDriver driver(VX_API_LEVEL6, 1ms);
    FrameSpec f;
    f.totalFrames = c.totalFrames;
    f.length = c.length;
    f.dwords = c.dwords;
    // The trigger on the shot's first returned sample: nothing is skipped, nothing padded in front.
    f.preTrigger = c.preTrigger;
    f.control = c.control;
    f.lastTS = 1000000000;
    // The max() keeps a totalFrames of 0 from giving a product of 0, from which subtracting 1
    // would wrap. The largest case spans 5000 * 32000 = 160000000 ticks, well inside lastTS.
    f.triggerTS = f.lastTS - (uint64_t{std::max(c.totalFrames, 1u)} * c.dwords * 2 - 1);
    std::vector<Bytes> frames;
    for (const uint32_t number : c.frameNumbers) {
      f.frameNumber = number;
      frames.push_back(f.bytes(0));
    }
    driver.push(packet(scopePath, 2, frames));
    // The result is ignored because the event may already have come from push(), and a dropped
    // packet has none; the count below decides.
    driver.timeout(5ms);
    ASSERT_EQ(driver.events.size(), c.dropped ? 0u : 1u);
    EXPECT_TRUE(driver.queue().back().has(SessionRawSequence::released));
    if (c.dropped) {
      EXPECT_NE(capture.text().find("Scope packet lies beyond the frames of its shot."), std::string::npos);
    } else {
      EXPECT_EQ(driver.events.at(0).wave.flags, 1) << "zeros stand in for lost frames";
    }

    const size_t before = driver.events.size();
    FrameSpec next = defaultFrame();
    // A new sequence number starts a new shot. Its zero flags, checked below, show that the loss
    // in the earlier shot is not carried over.
    next.sequence = 2;
    sendShot(driver, next, 8, 8);
    // The earlier shot may end with one block of zeros up to its length, then the new shot comes whole.
    ASSERT_GE(driver.events.size(), before + 1);
    ASSERT_LE(driver.events.size(), before + 2);
    EXPECT_EQ(driver.events.back().wave.sequencenumber, 2u);
    EXPECT_EQ(driver.events.back().wave.samplecount, 4096u);
    EXPECT_EQ(driver.events.back().wave.flags, 0);
  }
}

TEST(ScopeFramesTracker, BadPacketsAreDroppedWithoutReadingBeyondThem) {
  struct Case {
    Bytes payload;
    const char* warning;
  };
  FrameSpec liar = defaultFrame();
  liar.dwords = 100000;  // announces more data than the frame carries
  const Bytes good = defaultFrame().bytes(0);
  Bytes truncated = packet(scopePath, 2, {good, good});
  // Two frames are still announced but the last one is 10 bytes short, so the whole packet is
  // dropped, including the intact first frame.
  truncated.resize(truncated.size() - 10);
  Bytes fiftyTwo = Packer().u16(35).u32(1).text(scopePath).u16(52).zeros(52).bytes();
  const std::vector<Case> cases = {
      {fiftyTwo, "Detected empty scope frame. 1 frames will be ignored."},
      {packet(scopePath, 2, {Bytes(40, 0)}), "Too short scope frame. 1 frames will be ignored."},
      {truncated, "Scope packet does not hold its frames. 2 frames will be ignored."},
      {packet(scopePath, 2, {}), "Too short scope frame. 0 frames will be ignored."},
      {packet(scopePath, 2, {Bytes(good.begin(), good.begin() + 52)}), "Detected empty scope frame."},
      {packet(scopePath, 4, {good}), "Detected invalid scope frame. 1 frames will be ignored."},
      {Packer().u16(35).u32(1).bytes(), "Scope packet shorter than its header."},
  };
  for (const auto& c : cases) {
    logging::testing::LogCapture capture;
    ScopeDriver driver(VX_API_LEVEL6);
    driver.push(c.payload);
    EXPECT_TRUE(driver.events.empty());
    // A rejected message must be released just like a used one, not left held in the queue.
    EXPECT_TRUE(driver.queue().back().has(SessionRawSequence::released)) << c.warning;
    EXPECT_NE(capture.text().find(c.warning), std::string::npos) << c.warning << "\n" << capture.text();
  }
  // A frame whose header announces more samples than it carries cannot start a shot.
  logging::testing::LogCapture capture;
  ScopeDriver driver(VX_API_LEVEL6);
  Bytes liarBytes = liar.bytes(0);
  // Cut to the 1076 bytes of a regular frame, so the packet's size field is consistent and only
  // the sample count in the frame header is wrong. Uncut, the frame would have 400052 bytes, too
  // many for that 16-bit field.
  liarBytes.resize(good.size());
  driver.push(packet(scopePath, 2, {liarBytes}));
  EXPECT_NE(capture.text().find("Detected invalid scope frame."), std::string::npos) << capture.text();
}

}  // namespace
}  // namespace oxmira
