/*
 * Turns queued scope packets into scope wave events, one block of samples at a time. process
 * passes each packet to checkScopeSeq, a state machine over state_ that only plans sample counts
 * while the packets wait in the queue. Once a block is closed, or hasTimeoutExpired ends the
 * waiting, decodeScope walks the queue from blockStart_ to blockEnd_, unpacks the frames behind
 * the planned zeros and lets buildEvent fill the header. shot_ carries the position within the
 * shot across blocks. filled_ and skip_ count samples of all channels together, shot_.delivered
 * counts them per channel.
 */
#include "io/protocol/session/binmsg/client/scope_frames_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "api/common/vx_event.h"
#include "io/protocol/device/vxcom/byte_io.h"
#include "logging/log_record.h"
#include "logging/throttle.h"
#include "nodes/common/core_scope_wave.h"

namespace oxmira {

namespace {

constexpr uint32_t low24 = 0xFFFFFF;
constexpr uint64_t frameNumberModulo = uint64_t{1} << 24;
constexpr int64_t continuityThrottleSeconds = 10;

using vxcom::readLe;

void warn(const char* text, uint32_t frames, const char* tail) {
  logging::detail::LogRecord(logging::Severity::warning) << text << frames << tail;
}

// Bytes in front of the samples of the event record of the API level.
size_t scopeHeadSize(VXAPIVersion_enum apiLevel) {
  switch (static_cast<uint32_t>(apiLevel)) {
    case 1:
      return sizeof(ScopeWave);
    case 4:
      return sizeof(VXScopeWave);
    default:
      return sizeof(VXScopeWaveEx);
  }
}

uint64_t minU(uint64_t a, uint64_t b) {
  return a < b ? a : b;
}

// Input selection of a channel or the trigger: four control bits, or with extension bits set the wider
// encoding of the extended frames.
uint8_t inputSelection(uint16_t control, unsigned controlShift, uint16_t extension, unsigned extensionShift) {
  const unsigned plain = (control >> controlShift) & 0xFu;
  const unsigned extended = (extension >> extensionShift) & 0xFu;
  // The top bit of the extension nibble only selects the wider form and is not part of the result.
  // With plain 10 and extended 1 the result is 2 + 16 + 32 = 50; with extended 8 it is 18.
  if (extended == 0) {
    return static_cast<uint8_t>(plain);
  }
  return static_cast<uint8_t>((plain & 7u) | (((plain >> 3) & 1u) << 4) | ((extended & 7u) << 5));
}

}  // namespace

// ---- frames and packets ----

size_t ScopeFrame::headerSizeOf(uint16_t frameType) noexcept {
  return isExtended(frameType) ? extendedHeaderSize : headerSize;
}

// Reads 52 bytes, or 72 for an extended frame type, without any length check: the caller must have
// made sure that the frame is at least as long as its header.
ScopeFrame ScopeFrame::parse(const uint8_t* bytes, uint16_t frameType) {
  ScopeFrame frame;
  frame.frameType = frameType;
  const uint32_t word0 = readLe<uint32_t>(bytes);
  const uint32_t word1 = readLe<uint32_t>(bytes + 4);
  const uint32_t word2 = readLe<uint32_t>(bytes + 8);
  frame.sequence = word0 & low24;
  frame.rate = static_cast<uint8_t>(word0 >> 24);
  frame.totalFrames = word1 & low24;
  frame.frameNumber = word2 & low24;
  // The first three words carry 24-bit counters, and their top bytes hold other fields: the rate,
  // then the low and the high byte of control. The trigger timestamp is split as well, with its
  // upper half at offset 40.
  frame.control = static_cast<uint16_t>((word1 >> 24) | ((word2 >> 24) << 8));
  frame.segment = readLe<uint16_t>(bytes + 12);
  frame.missedTriggers = readLe<uint16_t>(bytes + 14);
  frame.triggerTS = readLe<uint32_t>(bytes + 16) | (uint64_t{readLe<uint32_t>(bytes + 40)} << 32);
  frame.length = readLe<uint32_t>(bytes + 20);
  frame.gain0 = readLe<float>(bytes + 24);
  frame.gain1 = readLe<float>(bytes + 28);
  frame.preTrigger = readLe<int32_t>(bytes + 32);
  frame.dataSizeInDWords = readLe<uint32_t>(bytes + 36);
  frame.lastTS = readLe<uint64_t>(bytes + 44);
  if (isExtended(frameType)) {
    frame.channelOffset[0] = readLe<double>(bytes + 52);
    frame.channelOffset[1] = readLe<double>(bytes + 60);
    frame.totalSegments = readLe<uint16_t>(bytes + 68);
    frame.extension = readLe<uint16_t>(bytes + 70);
  }
  return frame;
}

uint64_t ScopeFrame::dataSizeInSamples() const noexcept {
  // Widened to 64 bits so that the products cannot overflow. Encoding 1 packs two samples into 3
  // bytes and encoding 3 one sample into 3 bytes: 3 words are 12 bytes, hence 8 or 4 samples.
  // Encoding 2 takes 2 bytes a sample.
  const uint64_t words = dataSizeInDWords;
  switch (encoding()) {
    case 1:
      return words * 8 / 3;
    case 2:
      return words * 2;
    case 3:
      return words * 4 / 3;
    default:
      return 0;
  }
}

bool ScopeFrame::valid() const noexcept {
  const uint16_t code = encoding();
  // rate serves as a shift count on 64-bit values in newShot and buildEvent, where 64 or more
  // would be undefined behaviour.
  return code >= 1 && code <= 3 && rate < 64;
}

std::string ScopeFrame::dump() const {
  std::ostringstream out;
  out << "[sequence=" << sequence << ", totalFrames=" << totalFrames << ", frameNumber=" << frameNumber
      << ", control=" << control << ", channelCount=" << channelCount() << ", segment=" << segment
      << ", missedTriggers=" << missedTriggers << ", rate=" << unsigned{rate} << ", length=" << length
      << ", preTrigger=" << preTrigger << ", dataSizeInDWords=" << dataSizeInDWords
      << ", triggerTS=" << triggerTS << ", lastTS=" << lastTS << ", gain0=" << gain0 << ", gain1=" << gain1
      << ", dataSizeInSamples=" << dataSizeInSamples() << "]";
  return out.str();
}

std::optional<ScopePacket> ScopePacket::parse(const SessionRawSequence& message) {
  const uint8_t* at = message.start;
  const size_t size = message.length;
  if (size < 8) {
    return std::nullopt;
  }
  ScopePacket packet;
  packet.frameCount = readLe<uint32_t>(at + 2);
  const uint16_t pathSize = readLe<uint16_t>(at + 6);
  size_t offset = 8 + size_t{pathSize};
  if (size < offset + 2) {
    return std::nullopt;
  }
  packet.path.assign(reinterpret_cast<const char*>(at + 8), pathSize);
  const uint16_t v = readLe<uint16_t>(at + offset);
  offset += 2;
  // This field has two meanings. Below 8 it is the frame type, followed by the clock base and the
  // frame size; from 8 on it is the frame size itself, and type and clock base are derived from
  // it.
  if (v < 8) {
    if (size < offset + 10) {
      return std::nullopt;
    }
    packet.frameType = v;
    packet.clockBase = readLe<double>(at + offset);
    packet.frameSize = readLe<uint16_t>(at + offset + 8);
    offset += 10;
  } else {
    packet.frameSize = v;
    // Sizes that leave 52 modulo 64, such as 116, give type 1, other multiples of four type 2.
    // Anything else becomes type 0, which checkScopeSeq drops.
    if ((v & 0x3F) == 52) {
      packet.frameType = 1;
      packet.clockBase = 1.8e9;
    } else if (v % 4 == 0) {
      packet.frameType = 2;
      packet.clockBase = 6e7;
    } else {
      packet.frameType = 0;
    }
  }
  packet.frames = at + offset;
  packet.frameBytes = size - offset;
  return packet;
}

uint64_t maxScopeSamples(VXAPIVersion_enum apiLevel, uint16_t encoding) noexcept {
  // The result counts the samples of all channels together. Encoding 3 is stored in 4 bytes a
  // sample, the other encodings in 2.
  const uint64_t sampleSize = encoding == 3 ? 4 : 2;
  return (kNominalPayloadSize - scopeHeadSize(apiLevel)) / sampleSize;
}

bool ShotState::newShot(const ScopeFrame& first, const ScopePacket& packet, VXAPIVersion_enum apiLevel) {
  if (!first.valid()) {
    return false;
  }
  // A frame whose header announces other data than it carries, or a frame larger than an event, cannot be
  // planned for: such a shot would never leave the queue.
  const uint64_t dataBytes = packet.frameSize - ScopeFrame::headerSizeOf(packet.frameType);
  const uint64_t limit = maxScopeSamples(apiLevel, first.encoding());
  if (uint64_t{first.dataSizeInDWords} * 4 != dataBytes || first.dataSizeInSamples() == 0 ||
      first.dataSizeInSamples() > limit) {
    return false;
  }
  // Must be worked out before frame is overwritten in the next line. A lastDecoded of -1 makes
  // frame 0 the expected successor.
  const bool sameSequence = frameValid && frame.sequence == first.sequence;
  frame = first;
  frameValid = true;
  frameSize = packet.frameSize;
  dataBytesPerFrame = static_cast<uint32_t>(dataBytes);
  frameType = packet.frameType;
  delivered = 0;
  continuity = true;
  if (!first.continuous() || !sameSequence) {
    lastDecoded = -1;
  }
  // The unsigned difference of the two timestamps below would wrap if the trigger lay behind the
  // last sample.
  if (first.lastTS < first.triggerTS) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Trigger position is beyond the scope shot last sample! Considering frame as invalid.";
    return false;
  }
  const uint64_t channels = first.channelCount();
  using Wide = __int128;
  // Samples per channel from the trigger to the last one, both included, with the time difference
  // rounded to whole sample steps. With rate 2, lastTS 1000 and triggerTS 960 this is (42 >> 2) +
  // 1 = 11. The 128-bit type holds the large products and lets a negative preTrigger lower the sum
  // below.
  const Wide h = first.continuous()
                     ? Wide{0}
                     : Wide{((first.lastTS + ((uint64_t{1} << first.rate) / 2) - first.triggerTS) >> first.rate)} + 1;
  const Wide returned = Wide{first.dataSizeInSamples()} * first.totalFrames / channels;
  if (returned < first.length) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Requested scope shot length exceeds the number of actually returned samples!"
        << "Scope shot will be padded with 0.";
  }
  const Wide needed = h + first.preTrigger;
  // Compares what the shot returned with what the pre-trigger position asks for. With h 11 and
  // preTrigger 5, 16 samples per channel are needed: 12 returned ones lead to 4 zeros of padding
  // per channel, 20 returned ones to 4 skipped samples per channel. At most one of padding and
  // skip is above zero.
  if (returned < needed) {
    const Wide missing = Wide{channels} * (needed - returned);
    const uint64_t shown = missing > Wide{UINT64_MAX} ? UINT64_MAX : static_cast<uint64_t>(missing);
    logging::detail::LogRecord(logging::Severity::warning)
        << "(pre-)trigger position precedes the first returned sample by " << shown
        << " samples! LastTS=" << first.lastTS << ", trigTS=" << first.triggerTS
        << ". Scope shot will be padded with 0.";
    padding = minU(shown, channels * first.length);
    skip = 0;
  } else {
    padding = 0;
    skip = static_cast<uint64_t>((returned - needed) * Wide{channels});
  }
  trimmed = 0;
  clockBase = packet.clockBase;
  maximum = limit;
  return true;
}

// ---- tracker ----

ScopeFramesTracker::ScopeFramesTracker(SessionRawSequenceQueue& queue, std::shared_ptr<TimeTracker> timeTracker,
                                       std::string path, VXAPIVersion_enum apiLevel,
                                       std::chrono::milliseconds continuationTimeout)
    : queue_(queue),
      timeTracker_(std::move(timeTracker)),
      path_(std::move(path)),
      apiLevel_(apiLevel),
      continuationTimeout_(continuationTimeout),
      continuation_(timeTracker_->startIntervalTimer(continuationTimeout, 0)) {
  // The timer rests until append restarts it for a waiting packet, so hasTimeoutExpired cannot
  // report a missing continuation before one is due.
  continuation_.stop();
}

bool ScopeFramesTracker::process(VXEvent& event, SessionRawSequenceQueueIndex& index) {
  SessionRawSequence& message = queue_.at(index() - 1);
  // decodeScope takes only messages with this mark. On wait the message keeps its data in the
  // queue for a later decode; on drop it is released at once. index is one past the message
  // examined.
  message.set(SessionRawSequence::scopeFrame);
  switch (checkScopeSeq(message, index)) {
    case wait:
      return false;
    case drop:
      message.set(SessionRawSequence::released);
      return false;
    case ready:
      continuation_.stop();
      return decodeScope(event);
  }
  return false;
}

// Sets the exclusive end of the block to decode. Without the current packet index steps back by
// one, also for the caller, so that this packet can open the next block: for index 5 the block
// then ends at 4 and message 4 stays undecoded.
void ScopeFramesTracker::readyBlock(SessionRawSequenceQueueIndex& index, bool includeCurrent) {
  if (!includeCurrent) {
    --index;
  }
  blockEnd_ = index;
}

ScopeFramesTracker::Decision ScopeFramesTracker::checkScopeSeq(const SessionRawSequence& message,
                                                               SessionRawSequenceQueueIndex& index) {
  const auto parsed = ScopePacket::parse(message);
  if (!parsed) {
    warn("Scope packet shorter than its header. ", 0, " frames will be ignored.");
    return drop;
  }
  const ScopePacket& packet = *parsed;
  const size_t header = ScopeFrame::headerSizeOf(packet.frameType);
  const uint32_t n = packet.frameCount;
  if (packet.frameSize < header) {
    warn("Too short scope frame. ", n, " frames will be ignored.");
    return drop;
  }
  if (packet.frameSize == header) {
    warn("Detected empty scope frame. ", n, " frames will be ignored.");
    return drop;
  }
  if (packet.frameType == 0) {
    warn("Illegal length of scope frame. ", n, " frames will be ignored.");
    return drop;
  }
  // Nothing may be read beyond the payload: a packet without frames, or one too short for its frames, goes.
  if (n == 0 || !packet.holdsAllFrames()) {
    warn("Scope packet does not hold its frames. ", n, " frames will be ignored.");
    return drop;
  }
  const ScopeFrame first = packet.frame(0);
  // Frames are numbered from 0 within a shot: a packet beyond its own shot's frames belongs to none.
  if (!first.continuous() && first.frameNumber >= first.totalFrames) {
    warn("Scope packet lies beyond the frames of its shot. ", n, " frames will be ignored.");
    return drop;
  }
  // State 0 starts a shot, 1 plans its padding, 2 plans the gap in front of a block's first
  // packet, 3 collects packets, and 4 means that the last block was closed and the shot may be
  // over. The fallthroughs let one packet pass through several states in a single call.
  switch (state_) {
    case 4:
      if (shot_.delivered < shot_.frame.length) {
        // The shot ended short of its length: the rest becomes zeros, one block of them at most, and the shot
        // is over. A length far beyond what the shot returned must not yield block after block of nothing.
        filled_ = minU(shot_.maximum, (shot_.frame.length - shot_.delivered) * shot_.frame.channelCount());
        // decodeScope later adds the zeros to delivered, which must then land exactly on the
        // length. With one channel, maximum 1000, length 5000 and 1000 delivered, the value
        // becomes 4000 here and 5000 after decoding.
        shot_.delivered = shot_.frame.length - filled_ / shot_.frame.channelCount();
        skip_ = 0;
        expected_ = 0;
        complete_ = false;
        state_ = 0;
        readyBlock(index, false);
        return ready;
      }
      state_ = 0;
      [[fallthrough]];
    case 0:
      // startShot returns wait merely to say that the shot was accepted. The packet goes on to the
      // next states and is not left waiting by this result.
      if (startShot(packet, first) == drop) {
        return drop;
      }
      [[fallthrough]];
    case 1:
      // Also reached by fallthrough after startShot chose state 2, in which case there is no
      // padding to plan.
      if (state_ == 1) {
        // Zeros before the first returned sample, as far as the block holds them beside the packet's samples.
        filled_ = minU(shot_.padding, zeroRoom(packet));
        // Padding that finds no room counts as delivered. With one channel, padding 700, maximum
        // 1000 and a packet of 400 samples, 600 zeros are planned and 100 are given up.
        shot_.delivered += (shot_.padding - filled_) / shot_.frame.channelCount();
        complete_ = false;
        shot_.padding = 0;
        state_ = 2;
      }
      [[fallthrough]];
    case 2:
      fillGap(packet, first);
      state_ = 3;
      [[fallthrough]];
    case 3:
      return append(packet, first, index);
    default:
      logging::detail::LogRecord(logging::Severity::error)
          << "Scope decoding is in unknown state. Attempt to recover, some scope data may be dropped.";
      state_ = 0;
      return drop;
  }
}

ScopeFramesTracker::Decision ScopeFramesTracker::startShot(const ScopePacket& packet, const ScopeFrame& first) {
  if (!shot_.newShot(first, packet, apiLevel_)) {
    warn("Detected invalid scope frame. ", packet.frameCount, " frames will be ignored.");
    return drop;
  }
  // The counters start afresh for each shot. skip_ is a working copy that the planning and
  // decoding steps use up, while shot_.skip keeps the original number.
  eventPath_ = packet.path;
  complete_ = true;
  blockNumber_ = 0;
  filled_ = 0;
  expected_ = 0;
  skip_ = shot_.skip;
  state_ = shot_.padding > 0 ? 1 : 2;
  return wait;
}

// Room for zeros once the packet's own samples are set aside: with maximum 1000, 100 filled and 2
// frames of 300 samples it is 300. A full block gives 0 and not a wrapped difference.
uint64_t ScopeFramesTracker::zeroRoom(const ScopePacket& packet) const noexcept {
  const uint64_t taken = filled_ + uint64_t{packet.frameCount} * shot_.samplesPerFrame();
  return shot_.maximum > taken ? shot_.maximum - taken : 0;
}

void ScopeFramesTracker::fillGap(const ScopePacket& packet, const ScopeFrame& first) {
  // A continuous stream has no planned gap at the start of a block: numbering simply resumes at
  // the packet's first frame.
  if (shot_.frame.continuous()) {
    shot_.lastDecoded = int64_t{first.frameNumber} - 1;
    return;
  }
  const int64_t missingFrames = int64_t{first.frameNumber} - shot_.lastDecoded - 1;
  if (missingFrames <= 0) {
    return;
  }
  // A block too full for the packet is handed out first (append); the gap is planned into the next one.
  if (filled_ + uint64_t{packet.frameCount} * shot_.samplesPerFrame() > shot_.maximum) {
    return;
  }
  uint64_t missing = static_cast<uint64_t>(missingFrames) * shot_.samplesPerFrame();
  // Samples due to be skipped may be missing as well, so a gap uses up skip_ before it costs any
  // zeros. With skip_ 150 and 200 samples missing, only 50 remain to be filled.
  const uint64_t skipped = minU(missing, skip_);
  missing -= skipped;
  skip_ -= skipped;
  // Lost frames become zeros only as far as the block holds them beside the packet's own samples; the rest is
  // given up. Zeros never make a block alone, so a packet far behind its predecessor yields one block at most.
  const uint64_t zeros = minU(missing, zeroRoom(packet));
  if (missing > 0) {
    complete_ = false;
  }
  filled_ += zeros;
  // What is given up still counts as part of the shot, which so ends at its length without more zeros.
  shot_.delivered += (missing - zeros) / shot_.frame.channelCount();
  shot_.lastDecoded = int64_t{first.frameNumber} - 1;
}

ScopeFramesTracker::Decision ScopeFramesTracker::append(const ScopePacket& packet, const ScopeFrame& first,
                                                        SessionRawSequenceQueueIndex& index) {
  // A new sequence number ends the current shot. The packet stays out of the block and comes back
  // in state 4, where the rest of the old shot is settled before the new one starts.
  if (first.sequence != shot_.frame.sequence) {
    state_ = 4;
    readyBlock(index, false);
    return ready;
  }
  if (packet.frameType != shot_.frameType) {
    warn("Encoding type do not match between frames in one scope shot. ", packet.frameCount,
         " frames will be ignored.");
    return drop;
  }
  const uint64_t perFrame = shot_.samplesPerFrame();
  // A packet that no event can hold would stay at the head of the poll for ever.
  if (uint64_t{packet.frameCount} * perFrame > shot_.maximum) {
    warn("Packet is not fitting to the block. ", packet.frameCount, " frames will be ignored.");
    return drop;
  }
  const ScopeFrame last = packet.frame(packet.frameCount - 1);
  if (!shot_.frame.continuous()) {
    const uint64_t left = shot_.delivered < shot_.frame.length
                              ? (uint64_t{shot_.frame.length} - shot_.delivered) * shot_.frame.channelCount()
                              : 0;
    // lastDecoded moves on only when frames are decoded or a gap is planned, so this covers all
    // packets waiting in the block and not just this one. With lastDecoded -1, packets of frames 0
    // to 3 and 4 to 7 give 4 and then 8. That is why expected_ is assigned below and not added to.
    const int64_t frames = int64_t{last.frameNumber} - shot_.lastDecoded;
    const uint64_t pending = minU(left, frames > 0 ? static_cast<uint64_t>(frames) * perFrame : 0);
    if (filled_ + pending > shot_.maximum && blockHoldsSamples()) {
      // State 2 makes the returning packet plan its gap again, measured from the last frame this
      // block decodes.
      state_ = 2;
      readyBlock(index, false);
      return ready;
    }
    // Only handing out a block that holds samples makes room: an empty block takes the packet, whose frames
    // beyond the block are left out when it is decoded.
    expected_ = minU(pending, shot_.maximum);
    // Frames are still to come, so the block stays open and the timer limits the wait. readyBlock
    // is called all the same, because hasTimeoutExpired decodes up to the end it records.
    if (uint64_t{last.frameNumber} + 1 < shot_.frame.totalFrames) {
      continuation_.restart();
      readyBlock(index, true);
      return wait;
    }
    state_ = 4;
    readyBlock(index, true);
    return ready;
  }
  // The 24-bit frame counter wraps, and the modulo bridges that: from lastDecoded 16777214 to
  // frame 1 there are 3 frames, namely 16777215, 0 and 1. A lastDecoded of -1 also works, since
  // the unsigned conversion wraps consistently.
  uint64_t frames = (uint64_t{last.frameNumber} - static_cast<uint64_t>(shot_.lastDecoded)) % frameNumberModulo;
  // Lost frames become zeros only where a block holds them (acceptFrame); a gap wider than a block is given up
  // whichever block the packet lands in, so only the packet's own frames are planned for. Planning the gap
  // would hand out the block and meet the same packet again in the next one, shot after shot of zeros.
  if (frames * perFrame > shot_.maximum) {
    frames = packet.frameCount;
  }
  const uint64_t pending = frames * perFrame;
  if (filled_ + pending <= shot_.maximum || !blockHoldsSamples()) {
    expected_ = minU(pending, shot_.maximum);
    continuation_.restart();
    readyBlock(index, true);
    return wait;
  }
  state_ = 4;
  readyBlock(index, false);
  return ready;
}

bool ScopeFramesTracker::lastFrameDecoded() const noexcept {
  return shot_.lastDecoded + 1 == int64_t{shot_.frame.totalFrames};
}

// from and count are samples, turned into bytes only at the memset. The range is clipped to the
// block, so a caller's count cannot write past the event.
void ScopeFramesTracker::zeroSamples(uint8_t* samples, uint64_t from, uint64_t count) const {
  const uint64_t end = minU(from + count, shot_.maximum);
  if (from >= end) {
    return;
  }
  const size_t sampleSize = shot_.frame.encoding() == 3 ? 4 : 2;
  if (shot_.frame.encoding() == 3 && static_cast<uint32_t>(apiLevel_) == 1) {
    return;  // the old scope wave has no room for 24-bit samples: they are counted only
  }
  std::memset(samples + from * sampleSize, 0, (end - from) * sampleSize);
}

bool ScopeFramesTracker::decodeScope(VXEvent& event) {
  event.payload = event.inlinePayload;
  uint8_t* samples = event.inlinePayload + scopeHeadSize(apiLevel_);
  filled_ = minU(filled_, shot_.maximum);
  // The zeros planned by checkScopeSeq and fillGap existed only as a number until now; they fill
  // the front of the block, and decoded samples follow from filled_ on.
  zeroSamples(samples, 0, filled_);
  shot_.trimmed = 0;
  blockStart_.adjust(queue_);
  blockEnd_.adjust(queue_);
  for (size_t i = blockStart_(); i < blockEnd_() && i < queue_.size(); ++i) {
    SessionRawSequence& message = queue_[i];
    // The queue may hold other messages between the packets of this block, or scope packets of
    // another path. They are passed over and keep their marks.
    if (message.has(SessionRawSequence::released) || !message.has(SessionRawSequence::scopeFrame)) {
      continue;
    }
    const auto packet = ScopePacket::parse(message);
    if (!packet || packet->path != path_) {
      continue;
    }
    message.set(SessionRawSequence::released);
    if (packet->holdsAllFrames()) {
      decodePacket(*packet, samples);
    }
  }
  blockStart_ = blockEnd_;
  const uint64_t channels = shot_.frame.channelCount();
  shot_.delivered += filled_ / channels;
  // Frames may carry a shot past its requested length. With one channel, length 1000, 900
  // delivered before and 150 filled now, 50 are trimmed and 100 stay in the event. buildEvent
  // needs the trimmed count for the timestamp.
  if (!shot_.frame.continuous() && shot_.delivered > shot_.frame.length) {
    shot_.trimmed = (shot_.delivered - shot_.frame.length) * channels;
    filled_ -= minU(shot_.trimmed, filled_);
    shot_.delivered = shot_.frame.length;
  }
  // A block whose samples were all skipped or rejected yields no event and does not use up a block
  // number.
  if (filled_ == 0) {
    return false;
  }
  setPath(event, eventPath_);
  const bool built = buildEvent(event);
  // The reset has to follow buildEvent, which reads all of these except expected_ and skip_.
  // Clearing skip_ means that samples are left out only in the block for which they were planned.
  complete_ = true;
  ++blockNumber_;
  filled_ = 0;
  expected_ = 0;
  skip_ = 0;
  return built;
}

void ScopeFramesTracker::decodePacket(const ScopePacket& packet, uint8_t* samples) {
  const uint32_t n = packet.frameCount;
  if (packet.frameSize != shot_.frameSize) {
    warn("Non-matching frame size detected during scope block decoding. ", n, " frames will be ignored.");
    return;
  }
  // Counted before any skipping, and for the packet as a whole: a packet is decoded with all its
  // frames in reach of the block or not at all.
  if (filled_ + uint64_t{n} * shot_.samplesPerFrame() > shot_.maximum) {
    warn("Packet is not fitting to the block. ", n, " frames will be ignored.");
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const ScopeFrame frame = packet.frame(i);
    if (!acceptFrame(frame, samples)) {
      continue;
    }
    // Ends up as the lastTS of the last frame accepted into the block, which buildEvent uses as
    // the event's timestamp.
    if (shot_.frame.continuous()) {
      blockTimestamp_ = frame.lastTS;
    }
    const size_t header = ScopeFrame::headerSizeOf(packet.frameType);
    storeFrameSamples(packet.frameData(i) + header, packet.frameSize - header, samples);
  }
}

bool ScopeFramesTracker::acceptFrame(const ScopeFrame& frame, uint8_t* samples) {
  const ScopeFrame& shotFrame = shot_.frame;
  if (!frame.valid()) {
    logging::detail::LogRecord(logging::Severity::warning) << "Invalid frame will be ignored.";
    return false;
  }
  if (frame.sequence != shotFrame.sequence) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Detected scope frame from another scope shot (current " << shotFrame.sequence << ", got "
        << frame.sequence << "). Frame will be ignored.";
    return false;
  }
  if (frame.totalFrames != shotFrame.totalFrames) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Detected scope frame with not matching total frames count. Frame will be ignored.";
    return false;
  }
  // In a triggered shot all frames must share one lastTS, because newShot and buildEvent compute
  // sample positions from it.
  if (!shotFrame.continuous() && frame.lastTS != shotFrame.lastTS) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Detected scope frame within the shot with not matching timestamp. Frame will be ignored.";
    return false;
  }
  if (!shotFrame.continuous() && frame.frameNumber > shotFrame.totalFrames) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Detected scope frame counter overflow. Frame will be ignored.";
    return false;
  }
  // A frame lost inside the block: its samples were planned for, so they become zeros and the frames after
  // it are decoded in their places.
  const uint64_t perFrame = shot_.samplesPerFrame();
  const uint64_t previous = shot_.lastDecoded == int64_t{low24} ? UINT64_MAX : static_cast<uint64_t>(shot_.lastDecoded);
  // Frames lost between the last decoded one and this one, across the counter's wrap. With
  // lastDecoded 4 and frame 7 the gap is 2, and the block must hold 3 frames. lastDecoded then
  // becomes 6, so that the check at the end accepts frame 7. Without that room lastDecoded stays
  // at 4 and the frame is refused.
  const uint64_t gap = (uint64_t{frame.frameNumber} - previous - 1) % frameNumberModulo;
  const bool forward = shotFrame.continuous() || (frame.frameNumber < shotFrame.totalFrames &&
                                                  int64_t{frame.frameNumber} > shot_.lastDecoded);
  if (gap > 0 && forward &&
      filled_ + (gap + 1) * perFrame <= shot_.maximum) {
    uint64_t zeros = gap * perFrame;
    const uint64_t skipped = minU(zeros, skip_);
    zeros -= skipped;
    skip_ -= skipped;
    zeroSamples(samples, filled_, zeros);
    filled_ += zeros;
    complete_ = false;
    shot_.lastDecoded = int64_t{frame.frameNumber} - 1;
  }
  return updateLastDecodedFrame(frame.frameNumber);
}

// Accepts only the direct successor of the last decoded frame, where 16777215 is followed by 0. A
// refused frame leaves lastDecoded unchanged, and the continuity flag limits the log to the first
// refusal of a run.
bool ScopeFramesTracker::updateLastDecodedFrame(uint32_t frameNumber) {
  const int64_t last = shot_.lastDecoded == int64_t{low24} ? -1 : shot_.lastDecoded;
  if (int64_t{frameNumber} != last + 1) {
    if (shot_.continuity) {
      logging::detail::ThrottledLogRecord({logging::Severity::error}, continuityThrottleSeconds)
          << "Detected scope frame counter continuity violation. Frames will be ignored.";
    }
    shot_.continuity = false;
    return false;
  }
  shot_.lastDecoded = frameNumber;
  shot_.continuity = true;
  return true;
}

void ScopeFramesTracker::storeFrameSamples(const uint8_t* data, size_t bytes, uint8_t* samples) {
  const uint16_t encoding = shot_.frame.encoding();
  const bool store = !(encoding == 3 && static_cast<uint32_t>(apiLevel_) == 1);
  // At most the samples the shot announced per frame, and never beyond the event.
  uint64_t budget = minU(shot_.samplesPerFrame(), shot_.maximum - minU(filled_, shot_.maximum));
  // A skipped sample uses up budget but takes no place in the event. Where the event has no room
  // for the encoding, the sample is still counted in filled_, so that lengths and delivered stay
  // right. memcpy asks for no alignment of the payload.
  auto put = [&](int32_t value) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (store) {
      if (encoding == 3) {
        std::memcpy(samples + filled_ * 4, &value, 4);
      } else {
        const auto sample = static_cast<int16_t>(value);
        std::memcpy(samples + filled_ * 2, &sample, 2);
      }
    }
    ++filled_;
  };
  switch (encoding) {
    case 1:
      // Two 12-bit samples per 3 bytes, low one first, shifted up so that their sign bit becomes
      // that of the 16-bit value. The bytes 34 12 AB (hex) give 0x2340 = 9024 and 0xAB10 = -21744.
      // An odd budget drops the second half of the last group.
      for (size_t at = 0; at + 3 <= bytes && budget > 0; at += 3) {
        const uint32_t group = data[at] | (uint32_t{data[at + 1]} << 8) | (uint32_t{data[at + 2]} << 16);
        put(static_cast<int16_t>(static_cast<uint16_t>((group & 0xFFFu) << 4)));
        if (--budget > 0) {
          put(static_cast<int16_t>(static_cast<uint16_t>(((group >> 12) & 0xFFFu) << 4)));
          --budget;
        }
      }
      break;
    case 2:
      for (size_t at = 0; at + 2 <= bytes && budget > 0; at += 2, --budget) {
        put(readLe<int16_t>(data + at));
      }
      break;
    case 3:
      for (size_t at = 0; at + 3 <= bytes && budget > 0; at += 3, --budget) {
        const uint32_t word = data[at] | (uint32_t{data[at + 1]} << 8) | (uint32_t{data[at + 2]} << 16);
        // The 24 bits move to the top of the 32-bit value to bring their sign into place, so the
        // smallest positive input 1 is stored as 256. The full scale in buildEvent matches this.
        put(static_cast<int32_t>(word << 8));
      }
      break;
    default:
      break;
  }
}

bool ScopeFramesTracker::buildEvent(VXEvent& event) {
  const ScopeFrame& frame = shot_.frame;
  const uint32_t mask = frame.channelMask();
  const uint64_t channels = frame.channelCount();
  // Seconds between samples: each step of rate doubles the interval. With rate 3 and clock base
  // 6e7 it is 8 / 6e7, about 133 ns.
  const double dt = std::ldexp(1.0, frame.rate) / shot_.clockBase;
  const bool continuous = frame.continuous();
  const bool lastDecoded = lastFrameDecoded();
  const bool shotContinues = !lastDecoded && shot_.delivered < frame.length;
  event.count = 1;
  event.payload = event.inlinePayload;

  if (static_cast<uint32_t>(apiLevel_) == 1) {
    // Only the first block of a shot becomes an event at this level. Later ones are decoded, and
    // their packets released, but return false.
    if (blockNumber_ > 0) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "API v1 doesn't support block transfer, not fitting scope data discarded.";
      return false;
    }
    if (!continuous && shotContinues) {
      complete_ = false;
    }
    auto& wave = *reinterpret_cast<ScopeWave*>(event.inlinePayload);
    event.valueType = VX_VALUE_TYPE_SCOPE_WAVE_OLD;
    wave.dt = dt;
    wave.scopechannel = mask == 2 ? 1 : 0;
    wave.triggerchannel = inputSelection(frame.control, 12, frame.extension, 8);
    // This record has no flags field in use here, so an incomplete block is marked by 0xFFFF in
    // place of the bandwidth limit bit.
    wave.bwlimit = complete_ ? (frame.extension >> 12) & 1u : 0xFFFFu;
    wave.samplecount = static_cast<uint32_t>(filled_ / channels);
    // Samples of two channels alternate, and only the first channel is kept: sample 2i moves to
    // place i. Going upwards, a write never reaches a sample that is still to be read.
    // scopechannel is 0 in this case, which fits the channel kept.
    if (channels == 2 && frame.encoding() != 3) {
      auto* samples = event.inlinePayload + sizeof(ScopeWave);
      for (uint64_t i = 0; i < filled_ / 2; ++i) {
        std::memmove(samples + i * 2, samples + i * 4, 2);
      }
    }
    return true;
  }

  const bool enabled[2] = {mask != 2, (mask & 2u) != 0};
  const auto head = [&](auto& wave) {
    // Clearing first gives zero to every field that is not set later, such as those of a disabled
    // channel or the offsets of plain frames.
    std::memset(&wave, 0, sizeof(wave));
    const uint64_t remaining = (uint64_t{frame.totalFrames} - 1 - static_cast<uint64_t>(shot_.lastDecoded)) *
                                   shot_.samplesPerFrame() +
                               shot_.trimmed;
    // For a triggered shot this is one sample step behind the block's last sample, counted back
    // from lastTS. With rate 2 and 200 samples per channel remaining it is lastTS - 796; with none
    // remaining the unsigned arithmetic wraps to lastTS + 4. Trimmed samples count as remaining,
    // since they lie behind the end of the block.
    wave.timestamp =
        continuous ? blockTimestamp_ : frame.lastTS - ((remaining / channels - 1) << frame.rate);
    wave.triggertimestamp = frame.triggerTS;
    wave.dt = dt;
    wave.channelenable[0] = enabled[0] ? 1 : 0;
    wave.channelenable[1] = enabled[1] ? 1 : 0;
    if (enabled[0]) {
      wave.channelinput[0] = inputSelection(frame.control, 4, frame.extension, 0);
      wave.channelbwlimit[0] = static_cast<uint8_t>((frame.extension >> 12) & 1u);
    }
    if (enabled[1]) {
      wave.channelinput[1] = inputSelection(frame.control, 8, frame.extension, 4);
      wave.channelbwlimit[1] = static_cast<uint8_t>((frame.extension >> 13) & 1u);
    }
    wave.triggerenable = static_cast<uint8_t>((frame.control >> 2) & 3u);
    wave.triggerinput = inputSelection(frame.control, 12, frame.extension, 8);
    // Scaling refers to the stored values, not the received ones. Encoding 1 was shifted up to 16
    // bits and so shares 32768 with encoding 2.
    const double fullScale = frame.encoding() == 3 ? 2147483648.0 : 32768.0;
    const float gains[2] = {frame.gain0, frame.gain1};
    for (int i = 0; i < 2; ++i) {
      if (enabled[i]) {
        wave.channelscaling[i] = static_cast<float>(gains[i] / fullScale);
      }
    }
    wave.sequencenumber = frame.sequence;
    wave.segmentnumber = frame.segment;
    wave.blocknumber = blockNumber_;
    wave.totalsamples = frame.length;
    // A triggered shot that fits one event gets 0, and each block of a longer one gets 1, the last
    // included because its block number is above 0.
    wave.datatransfermode = continuous ? 3 : (blockNumber_ > 0 || shotContinues ? 1 : 0);
    wave.blockmarker = continuous || lastDecoded || shot_.delivered >= frame.length ? 1 : 0;
    wave.flags = complete_ ? 0 : 1;
    wave.sampleformat = frame.encoding() == 3 ? 5 : 4;
    wave.samplecount = static_cast<uint32_t>(filled_ / channels);
  };

  if (static_cast<uint32_t>(apiLevel_) == 4) {
    event.valueType = VX_VALUE_TYPE_SCOPE_WAVE;
    auto& wave = *reinterpret_cast<VXScopeWave*>(event.inlinePayload);
    head(wave);
    return true;
  }
  event.valueType = VX_VALUE_TYPE_SCOPE_WAVE_EX;
  auto& wave = *reinterpret_cast<VXScopeWaveEx*>(event.inlinePayload);
  head(wave);
  // Plain frames carry neither offsets nor a segment total, so these fields keep the zeros set by
  // head.
  if (ScopeFrame::isExtended(shot_.frameType)) {
    for (int i = 0; i < 2; ++i) {
      if (enabled[i]) {
        wave.channeloffset[i] = frame.channelOffset[i];
      }
    }
    wave.totalsegments = frame.totalSegments;
  }
  return true;
}

bool ScopeFramesTracker::hasTimeoutExpired(VXEvent& event) {
  // Two cases yield an event: a continuation that failed to arrive in time, and a continuous
  // stream with samples waiting, which is handed out without an error and without waiting for the
  // timer. Otherwise nothing changes.
  if (!continuation_.stopped() && continuation_.expired()) {
    logging::detail::LogRecord(logging::Severity::error)
        << "Scope continuation was not received within timeout (" << toString(toHigherRep(continuationTimeout_))
        << "), returning pending samples.";
  } else if (!(shot_.frame.continuous() && expected_ > 0)) {
    return false;
  }
  continuation_.stop();
  const bool produced = decodeScope(event);
  // Whatever arrives next goes through startShot, even a packet of the same sequence; the rest of
  // an interrupted shot is not filled with zeros by state 4.
  state_ = 0;
  return produced;
}

}  // namespace oxmira
