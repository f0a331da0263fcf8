#pragma once
// Scope frame reassembly.
//
// Scope shots of the oldest streaming encoding arrive as streamed value messages of value type 35, each a
// packet of fixed-size scope frames. A shot can span many frames and packets, packets of several scope paths
// interleave in the received-message queue, frames can be lost, and one shot can be larger than one event.
// One `ScopeFramesTracker` per scope path follows the shot being received, counts the samples it will
// deliver, plans zero padding for missing frames and for a trigger that lies before the first returned
// sample (zeros go only where a block holds them beside a packet's own samples, so no packet yields blocks
// of nothing but zeros), and when a block is complete (or its continuation time-out expires) decodes the queued frames of
// its path into one scope-wave event of the type the API level expects (level 1: old scope wave, value type
// 4; level 4: VXScopeWave, 35; other levels: VXScopeWaveEx, 36). Messages of a block stay queued, marked as
// scope frames, until the block is decoded or dropped. Nothing raises: bad packets are dropped with a warning
// and lost data becomes zero samples flagged in the event.
//
// Packet (payload of the value message), p = path length:
//   0    u16 value type (35)        2   u32 number of frames n      6  u16 p, then the path
//   8+p  u16 v: a frame type when v < 8, else the frame size (52 modulo 64: type 1 at 1.8 GHz; a multiple
//        of 4: type 2 at 60 MHz; else type 0)
//  10+p  f64 clock base in Hz, 18+p u16 frame size (both only when v < 8)
// then n frames back to back. Frame header (52 bytes; 76 for the extended frame types 5 to 7):
//   0  bits 0-23 sequence, byte 3 rate     4  bits 0-23 totalFrames, byte 7 control low
//   8  bits 0-23 frameNumber, byte 11 control high                12 u16 segment  14 u16 missedTriggers
//  16  u32 triggerTS low   20 u32 length (samples per channel)   24 f32 gain0    28 f32 gain1
//  32  i32 preTrigger      36 u32 dataSizeInDWords               40 u32 triggerTS high   44 u64 lastTS
//  52  f64 channel 1 offset, 60 f64 channel 2 offset, 68 u16 total segments, 70 u16 extension bits (types
//      5 to 7 only)
// Encodings (frame type with bit 2 cleared): 1: two 12-bit samples per 3 bytes; 2: 16-bit samples; 3: 24-bit
// samples in 3 bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "io/protocol/session/binmsg/server/session_raw_sequence.h"
#include "utils/time.h"

struct VXEvent;
enum VXAPIVersion_enum : uint32_t;

namespace oxmira {

struct ScopeFrame {
  static constexpr size_t headerSize = 52;
  static constexpr size_t extendedHeaderSize = 76;

  uint32_t sequence = 0;
  uint8_t rate = 0;
  uint32_t totalFrames = 0;
  uint32_t frameNumber = 0;
  uint16_t control = 0;
  uint16_t segment = 0;
  uint16_t missedTriggers = 0;
  uint64_t triggerTS = 0;
  uint32_t length = 0;
  float gain0 = 0;
  float gain1 = 0;
  int32_t preTrigger = 0;
  uint32_t dataSizeInDWords = 0;
  uint64_t lastTS = 0;
  double channelOffset[2] = {0, 0};
  uint16_t totalSegments = 0;
  uint16_t extension = 0;
  uint16_t frameType = 0;

  // Reads the header of a frame of `frameType` (the packet's) at `bytes`.
  static ScopeFrame parse(const uint8_t* bytes, uint16_t frameType);
  static size_t headerSizeOf(uint16_t frameType) noexcept;
  static bool isExtended(uint16_t frameType) noexcept { return frameType >= 5 && frameType <= 7; }

  // The frame type with bit 2 cleared; 1, 2 and 3 are the known encodings.
  uint16_t encoding() const noexcept { return frameType & ~uint16_t{4}; }
  // Bits 0-1 of control; 0 counts as 1 (channel 1 alone).
  uint32_t channelMask() const noexcept { return (control & 3u) == 0 ? 1u : control & 3u; }
  uint32_t channelCount() const noexcept { return channelMask() == 3 ? 2 : 1; }
  // Samples (all channels) that dataSizeInDWords announces.
  uint64_t dataSizeInSamples() const noexcept;
  bool continuous() const noexcept { return totalFrames < 2; }
  // A known encoding and a rate that fits a 64-bit timestamp shift.
  bool valid() const noexcept;
  // "[sequence=..., totalFrames=..., ...]" for diagnostics.
  std::string dump() const;
};

struct ScopePacket {
  std::string path;
  uint32_t frameCount = 0;
  uint16_t frameType = 0;
  double clockBase = 0;
  uint32_t frameSize = 0;
  const uint8_t* frames = nullptr;
  // Bytes from the first frame to the end of the payload.
  size_t frameBytes = 0;

  // Nothing when the payload cannot hold the packet header.
  static std::optional<ScopePacket> parse(const SessionRawSequence& message);
  bool holdsAllFrames() const noexcept { return uint64_t{frameCount} * frameSize <= frameBytes; }
  ScopeFrame frame(size_t index) const { return ScopeFrame::parse(frames + index * frameSize, frameType); }
  const uint8_t* frameData(size_t index) const { return frames + index * frameSize; }
};

// The shot being received.
struct ShotState {
  ScopeFrame frame;
  bool frameValid = false;
  uint32_t frameSize = 0;
  uint32_t dataBytesPerFrame = 0;
  uint16_t frameType = 0;
  // Samples per channel delivered in the shot so far.
  uint64_t delivered = 0;
  // -1 before the first frame of a multi-frame shot.
  int64_t lastDecoded = -1;
  // Zero samples to put before the first sample, samples to drop from the start, samples cut at the end.
  uint64_t padding = 0;
  uint64_t skip = 0;
  uint64_t trimmed = 0;
  double clockBase = 0;
  // Samples (all channels) that fit one event.
  uint64_t maximum = 0;
  // The frame decoded last followed its predecessor.
  bool continuity = true;

  // Starts a shot at its first frame `first`; false when the frame cannot start one.
  bool newShot(const ScopeFrame& first, const ScopePacket& packet, VXAPIVersion_enum apiLevel);
  uint64_t samplesPerFrame() const noexcept { return frame.dataSizeInSamples(); }
};

// Samples (all channels) that fit one event of the API level for the encoding.
uint64_t maxScopeSamples(VXAPIVersion_enum apiLevel, uint16_t encoding) noexcept;

class ScopeFramesTracker {
 public:
  static constexpr std::chrono::milliseconds defaultContinuationTimeout{10000};

  ScopeFramesTracker(SessionRawSequenceQueue& queue, std::shared_ptr<TimeTracker> timeTracker, std::string path,
                     VXAPIVersion_enum apiLevel,
                     std::chrono::milliseconds continuationTimeout = defaultContinuationTimeout);

  // Called by the poll with the index just past the value message it found; true when `event` was filled.
  // The index may be stepped back by one, so the same message is looked at again by the next poll: only when
  // a block holding samples was handed out or a shot ended, so a message is taken or dropped within a few
  // looks.
  bool process(VXEvent& event, SessionRawSequenceQueueIndex& index);
  // Called on every poll pass; true when `event` was filled from a pending block (continuation time-out, or
  // pending samples of a continuous shot).
  bool hasTimeoutExpired(VXEvent& event);

  int state() const noexcept { return state_; }
  const ShotState& shot() const noexcept { return shot_; }

 private:
  enum Decision { wait = 0, ready = 1, drop = 2 };

  Decision checkScopeSeq(const SessionRawSequence& message, SessionRawSequenceQueueIndex& index);
  Decision startShot(const ScopePacket& packet, const ScopeFrame& first);
  // Plans zeros for the frames lost before the packet whose first frame is `first`.
  void fillGap(const ScopePacket& packet, const ScopeFrame& first);
  // Samples of planned zeros the block holds beside what it has and the packet's own samples.
  uint64_t zeroRoom(const ScopePacket& packet) const noexcept;
  // The block has samples planned or packets expected, so handing it out makes room.
  bool blockHoldsSamples() const noexcept { return filled_ > 0 || expected_ > 0; }
  Decision append(const ScopePacket& packet, const ScopeFrame& first, SessionRawSequenceQueueIndex& index);
  bool decodeScope(VXEvent& event);
  void decodePacket(const ScopePacket& packet, uint8_t* samples);
  bool acceptFrame(const ScopeFrame& frame, uint8_t* samples);
  bool updateLastDecodedFrame(uint32_t frameNumber);
  void storeFrameSamples(const uint8_t* data, size_t bytes, uint8_t* samples);
  void zeroSamples(uint8_t* samples, uint64_t from, uint64_t count) const;
  bool buildEvent(VXEvent& event);
  bool lastFrameDecoded() const noexcept;
  void readyBlock(SessionRawSequenceQueueIndex& index, bool includeCurrent);

  SessionRawSequenceQueue& queue_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::string path_;
  VXAPIVersion_enum apiLevel_;
  std::chrono::milliseconds continuationTimeout_;
  int state_ = 0;
  IntervalTimer continuation_;
  SessionRawSequenceQueueIndex blockStart_;
  SessionRawSequenceQueueIndex blockEnd_;
  ShotState shot_;
  std::string eventPath_;
  bool complete_ = true;
  uint32_t blockNumber_ = 0;
  // Samples placed in the current block (planned zeros first, then decoded samples).
  uint64_t filled_ = 0;
  uint64_t expected_ = 0;
  uint64_t skip_ = 0;
  // Timestamp of the last decoded frame of a continuous shot.
  uint64_t blockTimestamp_ = 0;
};

}  // namespace oxmira
