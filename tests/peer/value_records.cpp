/*
 * Builds the binary records that answer gets and fill streams, writing fields in order through
 * LePacker. getValueOf chooses value type and layout by node kind, taking stream samples from
 * packStreamSample, or from packSimSample when a simulated device backs the node, and vectors from
 * vectorFrames. valueFramePayload then puts value type, count and path in front of such data.
 * Nothing is kept between calls: the content follows from the arguments and, for simulated nodes,
 * from the device.
 */
#include "value_records.h"

#include <algorithm>
#include <numeric>

#include "device_clock.h"
#include "sim_device.h"

namespace oxmira::testpeer {

namespace {

constexpr size_t kVectorHeaderSize = 32;
// Leaves 65503 bytes for data, so header plus data still fits the 16-bit N that vectorFrames
// writes.
constexpr size_t kMaxVectorFramePayload = 0xffff - kVectorHeaderSize;  // N is 16 bits

// The fields add up to the 64 bytes of kDemodRecordSize; order and widths are the wire format. The
// u32 after the four doubles wraps at 256, so k = 300 gives 44.
void packDemodSample(LePacker& out, uint64_t ts, uint64_t k) {
  out.u64(ts)
      .f64(static_cast<double>(k))
      .f64(-static_cast<double>(k))
      .f64(1e6)
      .f64(0.0)
      .u32(static_cast<uint32_t>(k & 0xff))
      .u32(0)
      .f64(0.5)
      .f64(-0.5);
}

}  // namespace

// The sizes given here must equal what the pack functions append for the same kind, since a reader
// steps through a block of samples by record size.
std::optional<StreamFormat> streamFormat(NodeKind kind) {
  switch (kind) {
    case NodeKind::DemodStream:
      return StreamFormat{vt::kDemodSample, kDemodRecordSize};
    case NodeKind::PidStream:
      return StreamFormat{vt::kDoubleTs, kTsValueRecordSize};
    case NodeKind::CounterStream:
      return StreamFormat{vt::kCounterSample, kCounterRecordSize};
    case NodeKind::ImpedanceStream:
      return StreamFormat{vt::kImpedanceSample, kImpedanceRecordSize};
    default:
      return std::nullopt;
  }
}

void packStreamSample(LePacker& out, NodeKind kind, uint64_t ts, uint64_t k) {
  switch (kind) {
    case NodeKind::DemodStream:
      packDemodSample(out, ts, k);
      break;
    case NodeKind::PidStream:
      out.u64(ts).f64(static_cast<double>(k) * 0.5);
      break;
    case NodeKind::CounterStream:
      out.u64(ts).i32(static_cast<int32_t>(k)).u32(0);
      break;
    // Appends nothing for other kinds. That includes ImpedanceStream, which streamFormat does
    // describe but whose records come from packSimSample.
    default:
      break;
  }
}

void packSimSample(LePacker& out, SimStreamKind kind, const SimSample& s) {
  switch (kind) {
    case SimStreamKind::Demod:
      out.u64(s.ts).f64(s.x).f64(s.y).f64(s.frequency).f64(0.0).u32(s.dio).u32(s.trigger).f64(0.0).f64(0.0);
      break;
    case SimStreamKind::Impedance:
      // The first line packs 48 bytes and the second 32, together the 80 of kImpedanceRecordSize.
      out.u64(s.ts).f64(s.x).f64(s.y).f64(s.frequency).f64(0.0).u32(0).u32(s.trigger);
      out.f64(0.0).f64(0.0).f64(0.0).f64(0.0);
      break;
    case SimStreamKind::Counter:
      out.u64(s.ts).i32(s.count).u32(s.trigger);
      break;
    // These four kinds share the 16-byte record of a timestamp and a double, and their value
    // travels in the sample's x.
    case SimStreamKind::Boxcar:
    case SimStreamKind::PidValue:
    case SimStreamKind::PidError:
    case SimStreamKind::PidShift:
      out.u64(s.ts).f64(s.x);
      break;
  }
}

// The same ts fills both the record's timestamp and the sample timestamp, for 24 bytes in all.
void packAsyncReply(LePacker& out, uint64_t ts, uint16_t command, uint16_t result, uint32_t tag) {
  out.u64(ts).u64(ts).u16(command).u16(result).u32(tag);
}

void appendValuePayload(Bytes& out, uint16_t valueType, uint32_t count, std::string_view path, const Bytes& data) {
  LePacker(out).u16(valueType).u32(count).text(path).bytes(data);
}

Bytes valueFramePayload(uint16_t valueType, uint32_t count, std::string_view path, const Bytes& data) {
  Bytes payload;
  // The 8 bytes are value type (2), count (4) and path length (2).
  payload.reserve(8 + path.size() + data.size());
  appendValuePayload(payload, valueType, count, path, data);
  return payload;
}

std::optional<GetValue> getValueOf(const Node& node, uint64_t tick, bool plain) {
  GetValue v{};
  // The packer writes straight into v.data, so each branch just packs its fields and v is returned
  // at the end.
  LePacker out(v.data);
  if (node.sim) {
    // Replaces the tick before anything is packed, so plain settings of a simulated device carry
    // its time as well as its streams.
    tick = node.sim->answerTick(tick);
    if (node.isStream()) {
      const auto block = node.sim->sampleAt(node, tick);
      v.valueType = streamFormat(node.kind)->valueType;
      packSimSample(out, node.sim->streamKind(node), block.samples.front());
      return v;
    }
  }
  // A stream read by a get answers with the sample that is due at `tick`.
  const uint64_t k =
      tick >= DeviceClock::kOrigin ? (tick - DeviceClock::kOrigin) / std::max<uint64_t>(node.dtTicks, 1) : 0;
  // The timestamped types differ from the plain ones by a leading tick, so the tick has to be
  // packed before the value.
  switch (node.kind) {
    case NodeKind::Int:
    case NodeKind::Bool:
    case NodeKind::EchoRead:
    case NodeKind::SyncTick: {
      // SyncTick has no stored value to report: it answers with the tick itself.
      const int64_t value = node.kind == NodeKind::SyncTick ? static_cast<int64_t>(tick) : node.intValue;
      if (plain) {
        v.valueType = vt::kInteger;
      } else {
        v.valueType = vt::kIntegerTs;
        out.u64(tick);
      }
      out.i64(value);
      break;
    }
    case NodeKind::Double:
      if (plain) {
        v.valueType = vt::kDouble;
      } else {
        v.valueType = vt::kDoubleTs;
        out.u64(tick);
      }
      out.f64(node.doubleValue);
      break;
    // Complex values carry the tick even when plain is set.
    case NodeKind::Complex:
      v.valueType = vt::kComplex;
      out.u64(tick).f64(node.complexValue.real()).f64(node.complexValue.imag());
      break;
    case NodeKind::String:
    case NodeKind::Bytes:
      if (plain) {
        v.valueType = vt::kByteArray;
      } else {
        v.valueType = vt::kByteArrayTs;
        out.u64(tick);
      }
      out.u32(static_cast<uint32_t>(node.textValue.size())).bytes(node.textValue);
      break;
    case NodeKind::Vector:
      v.valueType = vt::kVectorData;
      // With default options vectorFrames returns at least one frame, also for an empty vector, so
      // front() is valid. The first frame alone becomes the answer.
      v.data = vectorFrames(tick, node.vector, {}).front();
      break;
    case NodeKind::DemodStream:
    case NodeKind::PidStream:
    case NodeKind::CounterStream:
      v.valueType = streamFormat(node.kind)->valueType;
      // k counts whole sample periods since the origin: with dtTicks 60000, a tick 150000 past it
      // gives k = 2. Ticks before the origin give 0, and a dtTicks of 0 counts as 1 to avoid a
      // division by zero.
      packStreamSample(out, node.kind, tick, k);
      break;
    case NodeKind::ScopeStream:
    case NodeKind::PwaStream:
    case NodeKind::QaResult:
    case NodeKind::ImpedanceStream:  // only simulated devices have them
      return std::nullopt;
  }
  return v;
}

// The head takes 48 bytes and each bin 32, so a wave of 8 bins is 304 bytes long.
void packPwaWave(LePacker& out, uint64_t ts, uint64_t k) {
  out.u64(ts).u64(1000 + k).u32(0).u32(0).u32(1).u32(kPwaBins).f64(1e6).u8(0).u8(0).u8(0).u8(1).u32(0);
  for (uint32_t i = 0; i < kPwaBins; ++i) {
    const auto v = static_cast<double>(k + i);
    out.f64(i / static_cast<double>(kPwaBins)).f64(v).f64(-v).u32(i + 1).u32(0);
  }
}

std::vector<Bytes> vectorFrames(uint64_t ts, const VectorValue& value, const VectorFrameOptions& options) {
  // The error forms stop after the short header and ignore the value; nack wins if both are set.
  if (options.nack || options.empty) {
    Bytes data;
    LePacker out(data);
    out.u64(ts);
    if (options.nack) {
      out.u16(4).u16(*options.nack);
    } else {
      out.u16(0);
    }
    return {std::move(data)};
  }
  const size_t total = value.bytes.size();
  // At least 1, because an element size of 0 would make the unit 0 and the division below fail.
  const size_t element = std::max<size_t>(elementSize(value.elementType), 1);
  // Frame offsets count 32-bit words: every frame but the last carries whole words and elements.
  const size_t unit = std::lcm<size_t>(4, element);
  // Rounds the limit down to whole units: 65500 bytes for 4-byte elements, 65488 for 16-byte ones.
  size_t chunk = kMaxVectorFramePayload / unit * unit;
  if (options.frames > 1) {
    // Both divisions round up. 144 bytes in 3 frames of 4-byte units give chunks of 48. Rounding
    // to units can also give fewer frames than asked: 20 bytes in 4 frames of 8-byte units give a
    // chunk of 8 and so 3 frames. The clamp keeps a small request from exceeding the 16-bit limit.
    const size_t wanted = (total + options.frames - 1) / options.frames;
    chunk = std::clamp((wanted + unit - 1) / unit * unit, unit, chunk);
  }
  // An empty vector still gets one frame, with a header and no data.
  const size_t frames = std::max<size_t>(1, (total + chunk - 1) / chunk);
  std::vector<Bytes> out;
  for (size_t i = 0; i < frames; ++i) {
    // The offset is a multiple of the unit and therefore of 4, which makes the word offset in the
    // header exact.
    const size_t offset = i * chunk;
    const size_t n = std::min(chunk, total - offset);
    Bytes data;
    // N covers the eight 32-bit header words and the data, but neither the timestamp nor N itself.
    LePacker(data)
        .u64(ts)
        .u16(static_cast<uint16_t>(kVectorHeaderSize + n))
        .u32(static_cast<uint32_t>(frames))
        .u32(static_cast<uint32_t>(i))
        .u32(value.elementType)
        .u32(static_cast<uint32_t>(total))
        .u32(0)  // termination and error word
        .u32(static_cast<uint32_t>(offset / 4))
        .u32(0)  // extra information
        .u32(value.extraHeaderInfo)
        .bytes(value.bytes.data() + offset, n);
    out.push_back(std::move(data));
  }
  return out;
}

}  // namespace oxmira::testpeer
