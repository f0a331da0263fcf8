#pragma once
// The value records the peer streams and answers with, laid out byte by byte, and the
// deterministic content of stream samples.
//
// Sample k of a stream carries content derived from k only, so tests check order, continuity and
// loss without tolerance:
//   demodulator  x = k, y = -k, frequency = 1e6, phase = 0, dio = k & 0xff, trigger = 0,
//                auxin0 = 0.5, auxin1 = -0.5
//   pid          value = k * 0.5
//   counter      counter = k, trigger = 0

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "le_packer.h"
#include "node_tree.h"
#include "sim_streams.h"

namespace oxmira::testpeer {

// Value type codes the peer sends.
namespace vt {
inline constexpr uint16_t kDouble = 1;
inline constexpr uint16_t kInteger = 2;
inline constexpr uint16_t kDemodSample = 3;
inline constexpr uint16_t kByteArray = 7;
inline constexpr uint16_t kPwaWave = 8;
inline constexpr uint16_t kDoubleTs = 32;
inline constexpr uint16_t kIntegerTs = 33;
inline constexpr uint16_t kComplex = 34;
inline constexpr uint16_t kScopeWave = 35;
inline constexpr uint16_t kByteArrayTs = 38;
inline constexpr uint16_t kCounterSample = 46;
inline constexpr uint16_t kImpedanceSample = 68;
inline constexpr uint16_t kAsyncReply = 50;
inline constexpr uint16_t kVectorData = 67;
inline constexpr uint16_t kScopeVector = 71;
}  // namespace vt

// The value data of one streamed or answered event never exceeds this (one event's payload).
inline constexpr size_t kMaxValueData = 4194304;

// Record sizes.
inline constexpr size_t kDemodRecordSize = 64;    // u64 ts, f64 x, y, frequency, phase, u32 dio,
                                                  // u32 trigger, f64 auxin0, auxin1
inline constexpr size_t kTsValueRecordSize = 16;  // u64 ts, then an f64 or i64
inline constexpr size_t kCounterRecordSize = 16;  // u64 ts, i32 counter, u32 trigger
inline constexpr size_t kImpedanceRecordSize = 80;  // u64 ts, f64 realz, imagz, frequency, phase,
                                                    // u32 flags, u32 trigger, f64 param0, param1,
                                                    // drive, bias
inline constexpr size_t kAsyncReplySize = 24;     // u64 ts, u64 sample ts, u16 command, u16 result, u32 tag

// Asynchronous commands answered by a vt-50 record.
inline constexpr uint16_t kAsyncSubscribe = 4;
inline constexpr uint16_t kAsyncUnsubscribe = 5;
inline constexpr uint16_t kAsyncGetAsEvent = 6;

struct StreamFormat {
  uint16_t valueType;
  size_t recordSize;
};
// The streamed form of a sample stream node; nullopt for other kinds.
std::optional<StreamFormat> streamFormat(NodeKind kind);
// Appends sample k of a stream at timestamp `ts`.
void packStreamSample(LePacker& out, NodeKind kind, uint64_t ts, uint64_t k);
// Appends a sample of a simulated device's stream in the record of its node (phase, auxiliary inputs,
// flags and the impedance parameters are 0).
void packSimSample(LePacker& out, SimStreamKind kind, const SimSample& sample);
void packAsyncReply(LePacker& out, uint64_t ts, uint16_t command, uint16_t result, uint32_t tag);

// Wave k of a pulse-width analyser at `ts`: a 48-byte head (u64 ts, u64 samplecount 1000 + k,
// u32 inputselect 0, u32 oscselect 0, u32 harmonic 1, u32 bin count 8, f64 frequency 1e6, u8 type 0,
// u8 mode 0, u8 overflow 0, u8 commensurable 1, u32 reserved), then 8 bins of 32 bytes: bin i has
// binphase i / 8 (of a period), x = k + i, y = -(k + i), countbin i + 1 (u32), a reserved u32.
inline constexpr uint32_t kPwaBins = 8;
void packPwaWave(LePacker& out, uint64_t ts, uint64_t k);

// A value frame's payload: u16 value type, u32 count, u16 path length, path, value data.
Bytes valueFramePayload(uint16_t valueType, uint32_t count, std::string_view path, const Bytes& data);
// The same payload appended to `out` (a frame being built in place).
void appendValuePayload(Bytes& out, uint16_t valueType, uint32_t count, std::string_view path, const Bytes& data);

struct GetValue {
  uint16_t valueType;
  Bytes data;  // value data after the path
};
// What a get of `node` answers at `tick`: timestamped value types unless `plain`. Nullopt for
// nodes a get cannot read (scope streams). A simulated device answers at its own time, not before
// a set it applied.
std::optional<GetValue> getValueOf(const Node& node, uint64_t tick, bool plain);

// Vector frames (value type 67): value data of each frame of one vector value.
struct VectorFrameOptions {
  uint32_t frames = 0;           // split into this many frames (0: as few as the 16-bit N allows)
  std::optional<uint16_t> nack;  // error form N = 4 with this firmware code
  bool empty = false;            // error form N = 0
};
std::vector<Bytes> vectorFrames(uint64_t ts, const VectorValue& value, const VectorFrameOptions& options);

}  // namespace oxmira::testpeer
