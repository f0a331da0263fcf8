/*
 * Builds synthetic scope shots in two forms: packets of frames from scopeShotPackets(), and one
 * block of header and samples from kvtScopeShot(). parseScopeOption() fills the options word by
 * word. scopeShotPackets() turns them into a ShotLayout, sorts frame numbers into packets, and
 * leaves out or distorts frames as the options ask. Samples are a ramp over their index in the
 * shot, so the expected value follows from the position alone.
 */
#include "scope_packets.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "text_util.h"
#include "value_records.h"

namespace oxmira::testpeer {

namespace {

constexpr double kScopeClockBase = 60e6;
constexpr size_t kShortHeader = 52;
constexpr size_t kLongHeader = 76;

// `dwords` counts the 4-byte words of sample data in one frame. `totalFrames` goes only into the
// headers and the length, while `frames` decides how many are built, so the two may differ.
struct ShotLayout {
  uint8_t type = 2;
  uint32_t dwords = 256;
  uint32_t totalFrames = 8;  // as the headers say (1 for continuous streaming)
  uint32_t frames = 8;       // frames built
  uint32_t channels = 1;
  uint32_t length = 0;
  int32_t preTrigger = 0;
  uint8_t rate = 0;
  uint32_t sequence = 0;
  uint64_t lastTs = 0;
  uint64_t triggerTs = 0;
  bool continuous = false;
  uint16_t segment = 0;
  uint16_t segments = 1;

  // The low two bits choose the sample format and the types from 5 add the long header: type 6
  // packs samples like type 2, behind 76 bytes.
  unsigned encoding() const { return type & 3u; }
  size_t headerSize() const { return type >= 5 ? kLongHeader : kShortHeader; }
  size_t frameSize() const { return headerSize() + 4ull * dwords; }
  // Samples of all channels together, at 12, 16 or 24 bits each. 255 dwords are 1020 bytes and
  // hold 680, 510 or 340 of them.
  uint32_t samplesPerFrame() const {
    switch (encoding()) {
      case 1:
        return dwords * 8 / 3;
      case 2:
        return dwords * 2;
      default:
        return dwords * 4 / 3;
    }
  }
  uint32_t control() const { return channels == 2 ? 3u : 1u; }
};

// Each ramp wraps before the sign bit of its format, so values stay non-negative: the 12-bit one
// goes from 2047 back to 0.
int32_t sampleValue(unsigned encoding, uint64_t i) {
  switch (encoding) {
    case 1:
      return static_cast<int32_t>(i % 2048);
    case 2:
      return static_cast<int32_t>(i % 32768);
    default:
      return static_cast<int32_t>(i % 8388608);
  }
}

void packSamples(LePacker& out, const ShotLayout& s, uint64_t first) {
  const size_t bytes = 4ull * s.dwords;
  const uint32_t n = s.samplesPerFrame();
  Bytes data;
  LePacker d(data);
  if (s.encoding() == 2) {
    for (uint32_t j = 0; j < n; ++j) d.u16(static_cast<uint16_t>(sampleValue(2, first + j)));
  } else if (s.encoding() == 1) {
    // Two 12-bit samples share three bytes, low byte first: 1 and 2 give 01 20 00. An odd last
    // sample is paired with zero.
    for (uint32_t j = 0; j < n; j += 2) {
      const auto a = static_cast<uint32_t>(sampleValue(1, first + j)) & 0xfff;
      const auto b = j + 1 < n ? static_cast<uint32_t>(sampleValue(1, first + j + 1)) & 0xfff : 0;
      const uint32_t group = a | b << 12;
      d.u8(static_cast<uint8_t>(group))
          .u8(static_cast<uint8_t>(group >> 8))
          .u8(static_cast<uint8_t>(group >> 16));
    }
  } else {
    for (uint32_t j = 0; j < n; ++j) {
      const auto v = static_cast<uint32_t>(sampleValue(3, first + j)) & 0xffffff;
      d.u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v >> 16));
    }
  }
  // Makes the data exactly as long as the header says. 256 dwords of 24-bit samples fill 1023
  // bytes and get one zero; 2 dwords of 12-bit samples make 9 bytes for 5 samples, and the cut
  // byte holds only padding.
  data.resize(bytes, 0);
  out.bytes(data);
}

void packFrameHeader(LePacker& out, const ShotLayout& s, uint32_t frameNumber, uint64_t frameLastTs) {
  const uint32_t control = s.control();
  // The counters are masked to 24 bits because the top byte of each word carries another field,
  // which a larger number would overwrite. The trigger timestamp is split, with its high half
  // after the data size.
  out.u32((s.sequence & 0xffffff) | static_cast<uint32_t>(s.rate) << 24)
      .u32((s.totalFrames & 0xffffff) | (control & 0xff) << 24)
      .u32((frameNumber & 0xffffff) | ((control >> 8) & 0xff) << 24)
      .u16(s.segment)
      .u16(0)  // missed triggers
      .u32(static_cast<uint32_t>(s.triggerTs))
      .u32(s.length)
      .f32(1.0f)
      .f32(1.0f)
      .i32(s.preTrigger)
      .u32(s.dwords)
      .u32(static_cast<uint32_t>(s.triggerTs >> 32))
      .u64(frameLastTs);
  // The long header ends in 4 reserved bytes (72 to 75).
  if (s.headerSize() == kLongHeader) out.f64(0.0).f64(0.0).u16(s.segments).u16(0).u32(0);
}

Bytes buildFrame(const ShotLayout& s, uint32_t frameNumber) {
  Bytes frame;
  LePacker out(frame);
  const uint64_t perFrame = s.samplesPerFrame();
  // In continuous streaming every frame carries the timestamp of its own last sample.
  const uint64_t framesAfter = s.frames - 1 - std::min(frameNumber, s.frames - 1);
  // With 8 frames of 512 samples, one channel and rate 0, frame 5 has two frames after it and ends
  // 1024 ticks before the shot does. The shift turns samples into ticks, as one sample lasts
  // 2^rate ticks.
  const uint64_t lastTs =
      s.continuous ? s.lastTs - ((framesAfter * perFrame / s.channels) << s.rate) : s.lastTs;
  packFrameHeader(out, s, frameNumber, lastTs);
  // The ramp runs on across frames, so a lost frame shows as a jump in the values.
  packSamples(out, s, frameNumber * perFrame);
  return frame;
}

// With `frameSize`, `v` is the frame type, and the clock base and size follow. Without it both are
// left out and `v` itself stands as the frame size.
Bytes packetHeader(std::string_view path, uint32_t n, uint16_t v, std::optional<uint16_t> frameSize) {
  Bytes packet;
  LePacker out(packet);
  out.u16(vt::kScopeWave).u32(n).text(path).u16(v);
  if (frameSize) out.f64(kScopeClockBase).u16(*frameSize);
  return packet;
}

Bytes packet(std::string_view path, const ShotLayout& s, const std::vector<uint32_t>& frameNumbers,
             std::optional<uint32_t> claimed = std::nullopt) {
  // `claimed` overrides only the count in the header; the frames that follow are still those
  // listed.
  auto out = packetHeader(path, claimed.value_or(static_cast<uint32_t>(frameNumbers.size())), s.type,
                          static_cast<uint16_t>(s.frameSize()));
  for (auto f : frameNumbers) {
    const auto frame = buildFrame(s, f);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// A packet of `n` frames of `frameSize` bytes cut from whole headers: the receiver must drop it.
Bytes headerOnlyPacket(std::string_view path, const ShotLayout& s, uint32_t n, uint16_t v,
                       std::optional<uint16_t> frameSize, size_t bytesPerFrame) {
  auto out = packetHeader(path, n, v, frameSize);
  for (uint32_t f = 0; f < n; ++f) {
    Bytes frame;
    LePacker header(frame);
    packFrameHeader(header, s, f, s.lastTs);
    // With the short header, 52 bytes keep it whole with no samples behind it, and 40 cut off the
    // high half of the trigger timestamp and the last timestamp.
    frame.resize(bytesPerFrame, 0);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

template <typename T>
T optionNumber(std::string_view key, std::string_view value) {
  const auto n = parseInt(value);
  // The range is checked before the cast, so "rate=300" is refused for an 8-bit option instead of
  // turning into 44.
  if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
    throw std::invalid_argument("bad value for " + std::string(key) + ": " + std::string(value));
  }
  return static_cast<T>(*n);
}

}  // namespace

// Returns false for an unknown key and throws for a bad value. Flag words such as `big` take
// effect by being present; a value behind them is not read. Some options are stored before their
// check, so after an exception `o` may hold the refused value.
bool parseScopeOption(std::string_view word, ScopeShotOptions& o) {
  const auto eq = word.find('=');
  const auto key = word.substr(0, eq);
  const auto value = eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1);
  if (key == "frames") {
    o.frames = optionNumber<uint32_t>(key, value);
  } else if (key == "perpacket") {
    o.perPacket = std::max<uint32_t>(1, optionNumber<uint32_t>(key, value));
  } else if (key == "channels") {
    o.channels = optionNumber<uint32_t>(key, value) == 2 ? 2 : 1;
  } else if (key == "type") {
    o.frameType = optionNumber<uint8_t>(key, value);
    if ((o.frameType & 3u) == 0 || o.frameType > 7)
      throw std::invalid_argument("scope frame type is 1-3 or 5-7");
  } else if (key == "rate") {
    o.rate = optionNumber<uint8_t>(key, value);
    if (o.rate > 30) throw std::invalid_argument("scope rate exponent above 30");
  } else if (key == "pretrigger") {
    o.preTrigger = optionNumber<int32_t>(key, value);
  } else if (key == "dwords") {
    // The largest frame is 76 + 4 * 16364 = 65532 bytes; one dword more would make 65536, beyond
    // 16 bits.
    o.dwords = optionNumber<uint32_t>(key, value);
    // The 16-bit frame size must hold the longest header and the data.
    if (*o.dwords == 0 || *o.dwords > 16364) throw std::invalid_argument("dwords is 1 to 16364");
  } else if (key == "length") {
    o.length = optionNumber<uint32_t>(key, value);
  } else if (key == "continuous") {
    o.continuous = true;
  } else if (key == "big") {
    o.big = true;
  } else if (key == "segment") {
    o.segment = optionNumber<uint16_t>(key, value);
  } else if (key == "segments") {
    o.segments = optionNumber<uint16_t>(key, value);
  } else if (key == "subsample") {
    o.subSample = optionNumber<uint32_t>(key, value);
  } else if (key == "complex") {
    o.complexSamples = true;
  } else if (key == "vector") {
    o.asVector = true;
  } else if (key == "missing") {
    o.missingFrame = optionNumber<uint32_t>(key, value);
  } else if (key == "lost") {
    o.lostFrames = optionNumber<uint32_t>(key, value);
  } else if (key == "nocontinuation") {
    o.noContinuation = true;
  } else if (key == "sizechange") {
    o.sizeChange = true;
  } else if (key == "empty") {
    o.emptyFrame = true;
  } else if (key == "short") {
    o.shortFrame = true;
  } else if (key == "mixtypes") {
    o.mixedTypes = true;
  } else if (key == "foreign") {
    o.foreign = true;
  } else if (key == "shortpacket") {
    o.shortPacket = true;
  } else {
    return false;
  }
  return true;
}

std::vector<Bytes> scopeShotPackets(std::string_view path, uint32_t sequence, uint64_t lastTs,
                                    const ScopeShotOptions& o) {
  ShotLayout s;
  s.type = o.frameType;
  // 255 is divisible by 3, so 12-bit and 24-bit samples fill the frame without padding; 16-bit
  // samples fit a frame of 256 as well.
  s.dwords = o.dwords.value_or(o.big ? 16000u : ((o.frameType & 3u) == 2 ? 256u : 255u));
  s.frames = std::max<uint32_t>(1, o.frames.value_or(o.big ? 72u : 8u));
  s.totalFrames = o.continuous ? 1 : s.frames;
  s.channels = o.channels;
  s.rate = o.rate;
  s.sequence = sequence;
  s.lastTs = lastTs;
  s.continuous = o.continuous;
  s.segment = o.segment;
  s.segments = o.segments;
  // The samples per channel the receiver counts for the shot (continuous streaming: per frame).
  const uint64_t returned = static_cast<uint64_t>(s.samplesPerFrame()) * s.totalFrames / s.channels;
  s.length = o.length.value_or(static_cast<uint32_t>(returned));
  if (s.continuous) {
    // No trigger in continuous streaming: a pre-trigger of all returned samples keeps the receiver
    // from skipping or padding, and the trigger lies on the first frame's last sample.
    s.preTrigger = o.preTrigger.value_or(static_cast<int32_t>(returned));
    // Equals the last timestamp that buildFrame() gives frame 0, so the two formulas must change
    // together.
    s.triggerTs =
        lastTs - ((static_cast<uint64_t>(s.frames - 1) * s.samplesPerFrame() / s.channels) << s.rate);
  } else {
    s.preTrigger = o.preTrigger.value_or(1024);
    // A pre-trigger beyond the returned samples puts the trigger on the last sample: the receiver
    // then pads the front of the shot.
    const int64_t back = std::max<int64_t>(0, static_cast<int64_t>(returned) - s.preTrigger - 1);
    // The default shot returns 8 * 512 = 4096 samples; with a pre-trigger of 1024 the trigger lies
    // 3071 samples before the last, so 1024 samples come before it. `subSample` shifts it by
    // single ticks.
    s.triggerTs = lastTs - (static_cast<uint64_t>(back) << s.rate) + o.subSample;
  }

  // These two cases return before any grouping, so the options for lost frames or altered packets
  // have no effect on them.
  if (o.emptyFrame) return {headerOnlyPacket(path, s, o.perPacket, 52, std::nullopt, kShortHeader)};
  if (o.shortFrame) return {headerOnlyPacket(path, s, o.perPacket, s.type, 40, 40)};

  std::vector<std::vector<uint32_t>> groups;
  // `perPacket` must be at least 1, as parseScopeOption() ensures, or `f` would not advance. With
  // 8 frames, 3 per packet, 2 lost and frame 4 missing, the groups are {2}, {3, 5} and {6, 7}.
  for (uint32_t f = 0; f < s.frames; f += o.perPacket) {
    std::vector<uint32_t> group;
    for (uint32_t g = f; g < std::min(s.frames, f + o.perPacket); ++g) {
      if (g >= o.lostFrames && (!o.missingFrame || *o.missingFrame != g)) group.push_back(g);
    }
    // A group with no frame left is skipped, so position 0 below is the first packet really sent.
    // If all frames are lost the result is empty.
    if (!group.empty()) groups.push_back(std::move(group));
  }
  if (o.noContinuation && groups.size() > 1) groups.pop_back();

  std::vector<Bytes> packets;
  for (size_t p = 0; p < groups.size(); ++p) {
    ShotLayout layout = s;
    // Only the layout of this packet changes: the length in its headers still describes the whole
    // shot at the first size.
    if (p > 0 && o.sizeChange) layout.dwords = std::max<uint32_t>(1, s.dwords / 2);
    if (p == 1 && o.mixedTypes) layout.type = (s.type & 3u) == 1 ? 2 : 1;
    // Announces the whole group but carries only its first frame, so it needs a group of at least
    // two to differ from a normal packet.
    if (p == 0 && o.shortPacket && groups[p].size() > 1) {
      packets.push_back(packet(path, layout, {groups[p].front()}, static_cast<uint32_t>(groups[p].size())));
    } else {
      packets.push_back(packet(path, layout, groups[p]));
    }
    if (p == 0 && o.foreign) {
      // A frame of another shot, told apart by its sequence number alone, put between the first
      // packet and the rest. The mask keeps the number within the header's 24 bits.
      ShotLayout other = s;
      other.sequence = (s.sequence + 1000) & 0xffffff;
      packets.push_back(packet(path, other, {1}));
    }
  }
  return packets;
}

// The header is 16 words of 4 bytes, and `kHeaderWords` must match what is written below, since it
// goes into `extraHeaderInfo` and sets the room left for samples. A longer `length` is cut to that
// room, where a complex sample takes two words.
KvtScopeShot kvtScopeShot(uint64_t timestamp, const ScopeShotOptions& options) {
  constexpr uint32_t kHeaderWords = 16;
  constexpr uint32_t kHeaderMinor = 2;
  constexpr uint8_t kElementUint32 = 2;
  const uint32_t wordsPerSample = options.complexSamples ? 2 : 1;
  // One shot stays within one event's payload.
  const uint32_t samples = std::min<uint32_t>(
      options.length.value_or(4096), (static_cast<uint32_t>(kMaxValueData / 4) - kHeaderWords) / wordsPerSample);
  const int32_t preTrigger = options.preTrigger.value_or(1024);
  const uint32_t diff = 1u << std::min<uint8_t>(options.rate, 31);
  KvtScopeShot shot;
  shot.extraHeaderInfo = kHeaderWords | kHeaderMinor << 16;
  shot.elementType = kElementUint32;
  shot.data.reserve(4ull * (kHeaderWords + uint64_t{samples} * wordsPerSample));
  LePacker out(shot.data);
  out.u64(timestamp).u32(diff).u32(options.complexSamples ? 1 : 0).f64(kKvtScopeScaling).f64(0);
  // The trigger lies `preTrigger` samples after the first one: 1024 at rate 3 is 8192 ticks later.
  // The signed product lets a negative pre-trigger place it before the first sample.
  out.u64(timestamp + static_cast<uint64_t>(static_cast<int64_t>(preTrigger) * diff) + options.subSample);
  out.u32(0).u32(1).u32(options.segments).u32(options.segments).u32(0).u32(0);
  for (uint32_t i = 0; i < samples; ++i) {
    const auto word = static_cast<int32_t>(i);
    out.i32(word);
    // The imaginary part is the negated ramp, so a swap of the two parts shows in the sign.
    if (options.complexSamples) out.i32(-word);
  }
  return shot;
}

}  // namespace oxmira::testpeer
