#pragma once
// Scope shots split into frames and packets, as the oldest streaming encoding sends them.
//
// Packet = payload of a streamed value frame of value type 35:
//   u16 35, u32 n frames, u16 P, path, u16 v = frame type (v < 8), f64 clock base 6e7,
//   u16 frame size, then n frames back to back.
// Frame = header (52 bytes for types 1-3, 76 for 5-7) + 4 * D data bytes:
//   0  u32 sequence | rate << 24         4  u32 totalFrames | (control & 0xff) << 24
//   8  u32 frameNumber | (control >> 8) << 24
//   12 u16 segment   14 u16 missedTriggers   16 u32 triggerTS low   20 u32 length
//   24 f32 gain0     28 f32 gain1            32 i32 preTrigger      36 u32 D
//   40 u32 triggerTS high                    44 u64 lastTS
//   types 5-7: 52 f64 ch1 offset, 60 f64 ch2 offset, 68 u16 total segments, 70 u16 extension bits,
//              72 u32 reserved
// Control: bits 0-1 channel mask, 2-3 trigger enable, 4-7 / 8-11 channel inputs, 12-15 trigger input.
//
// Sample i of a shot (both channels interleaved) is i modulo the encoding's positive range
// (2048 for 12-bit, 32768 for 16-bit, 8388608 for 24-bit samples). triggerTS is placed so that the
// receiver neither skips nor pads: lastTS - ((l - preTrigger - 1) << rate), l the samples per
// channel the shot returns.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "le_packer.h"

namespace oxmira::testpeer {

struct ScopeShotOptions {
  std::optional<uint32_t> frames;  // totalFrames (default 8; `big`: 72)
  uint32_t perPacket = 2;
  uint32_t channels = 1;
  uint8_t frameType = 2;  // 1, 2, 3 (52-byte header) or 5, 6, 7 (76-byte header)
  uint8_t rate = 0;
  std::optional<int32_t> preTrigger;  // default 1024
  std::optional<uint32_t> dwords;     // D per frame (default 256 for 16-bit, 255 otherwise)
  std::optional<uint32_t> length;     // requested samples per channel (default: those returned)
  bool continuous = false;            // totalFrames 1, frame numbers counting up
  bool big = false;                   // larger than one event
  uint16_t segment = 0;               // segment number of the shot (offset 12)
  uint16_t segments = 1;              // segments of the record (offset 68, frame types 5-7 only; vector
                                      // shots: numSegments, 0 a fault)
  uint32_t subSample = 0;             // the trigger lies this many ticks after the sample it would fall on
  bool complexSamples = false;        // vector shots: complex samples, (re, im) word pairs
  bool asVector = false;              // over binary messages: the vector shot as value type 71 frames
  // Faults of the shot.
  std::optional<uint32_t> missingFrame;  // this frame is never sent
  uint32_t lostFrames = 0;               // the first K frames are never sent (lost before the client saw any)
  bool noContinuation = false;           // the last packet is never sent
  bool sizeChange = false;               // packets after the first carry frames of another size
  bool emptyFrame = false;               // one packet of header-only frames, v = 52 form
  bool shortFrame = false;               // one packet whose frame size is below the header size
  bool mixedTypes = false;               // the second packet has another frame type
  bool foreign = false;                  // a packet of another sequence inside the shot
  bool shortPacket = false;              // the first packet holds fewer frames than it says
};

// Reads one `emit` word (`frames=8`, `continuous`, `missing=3`, ...); false for an unknown word,
// std::invalid_argument for a bad value.
bool parseScopeOption(std::string_view word, ScopeShotOptions& options);

// The packets of one shot, each the payload of a streamed value frame.
std::vector<Bytes> scopeShotPackets(std::string_view path, uint32_t sequence, uint64_t lastTs,
                                    const ScopeShotOptions& options);

// A shot as a kernel of the newest device family streams it over Cap'n Proto: vector data of value
// type 71 whose bytes begin with the device's scope extra header (version 0.2, 64 bytes), followed
// by the samples as signed 32-bit words (element type uint32). Extra header (LE):
//   0  u64 timestamp (the first sample)   8  u32 timestampDiff (ticks per sample, 1 << rate)
//   12 u32 flags (0: real samples)        16 f64 scaling (1 / 32768)   24 f64 centerFrequency (0)
//   32 u64 triggerTimestamp                40 u32 inputSelect     44 u32 averageCount (1)
//   48 u32 numSegments (1)   52 u32 numTotalSegments (1)   56 u32 firstSegmentIndex   60 u32 missed
// Word i of a shot of l samples (option `length=`, default 4096, all segments together) is i, so
// the reader's value i is i / 32768 V: the ramp of the older encoding's 16-bit frames at gain 1
// (scopeShotPackets), so that a shot reads the same volts on both fronts (0 to 0.125 V for the
// default 4096 samples). triggerTimestamp = timestamp + preTrigger (default 1024) * timestampDiff +
// subSample. With `complex` (flags 1) sample i is the word pair (i, -i); `segments=S` sets
// numSegments and numTotalSegments to S (the l samples split evenly; 0 is a fault the reader drops).
struct KvtScopeShot {
  uint32_t extraHeaderInfo = 0;  // length in words | minor << 16 | major << 21
  uint8_t elementType = 0;
  Bytes data;  // extra header, then the samples
};
// The volts of one word: the older encoding's 16-bit full scale at gain 1.
inline constexpr double kKvtScopeScaling = 1.0 / 32768.0;
KvtScopeShot kvtScopeShot(uint64_t timestamp, const ScopeShotOptions& options);

}  // namespace oxmira::testpeer
