// Streamed values of the binary-message server: subscriptions driven by the device clock, `emit`
// and the echo of NX4-family servers.

#include <algorithm>
#include <utility>

#include "binmsg_server.h"
#include "peer.h"
#include "sim_device.h"
#include "sim_qa.h"
#include "text_util.h"

namespace oxmira::testpeer {

using namespace binmsg;

namespace {

// At most this much value data per subscription and tick: a clock stepped far ahead catches up
// over several ticks instead of in one burst.
constexpr size_t kMaxDataPerTick = 4 * kMaxValueData;
// Streaming pauses while this much is still queued for a client that does not read.
constexpr size_t kMaxQueuedBytes = 256u << 20;
// A step streams in pieces of at most this much value data and stops between pieces when its time is up
// (Peer::stepTimeLeft), so one fast stream never holds the peer for long; after a step that ran over its
// time (the peer is behind its streams) the pieces are small.
constexpr size_t kStepPiece = kMaxValueData / 4;
constexpr size_t kBehindStepPiece = kMaxValueData / 64;

// Timestamps follow from the base, so they need no running sum: with baseTs 1000, baseK 5 and
// dtTicks 10, sample 8 is stamped 1030. `k` must not lie below `baseK`, since the unsigned
// difference would wrap. `sub` is `auto` because Subscription is a private type that this free
// function cannot name.
uint64_t sampleTs(const Node& node, const auto& sub, uint64_t k) {
  return sub.baseTs + (k - sub.baseK) * node.dtTicks;
}

}  // namespace

bool BinmsgConnection::isSubscribed(const Node& node) const {
  return subs_.contains(toLower(node.path));
}

void BinmsgConnection::streamFrame(const Bytes& payload) {
  // streamEcho has no phase check of its own and relies on this one. A payload that comes outside
  // the frame phase is dropped without telling the caller.
  if (gone_ || phase_ != Phase::Frames) return;
  if (heldFrames_) {
    heldFrames_->push_back(makeFrame(msg::kNodeValue, 0, payload));
    return;
  }
  outbox_->write(makeFrame(msg::kNodeValue, 0, payload));
}

// The cut counts bytes of the finished frame, header included. With three held frames and
// `bytesOfLast` 10, two go out whole, then the first 10 bytes of the third, then the FIN. A number
// beyond the last frame's size leaves it whole.
void BinmsgConnection::endWithHeldFrames(size_t bytesOfLast) {
  auto frames = std::exchange(heldFrames_, std::nullopt).value_or(std::vector<Bytes>{});
  if (!frames.empty()) {
    frames.back().resize(std::min(frames.back().size(), bytesOfLast));
  }
  for (auto& frame : frames) outbox_->write(std::move(frame));
  // From here streamFrame, tick and emit do nothing, so no later value can follow the cut frame.
  phase_ = Phase::Closing;
  outbox_->end(Outbox::End::Fin);
}

// Moves `sub.k` on by `count` and returns the number of frames. If 1000 records fit in one frame,
// a count of 2500 gives frames of 1000, 1000 and 500. Kinds without a stream format give 0 and
// leave the subscription as it was.
size_t BinmsgConnection::streamSamples(const Node& node, Subscription& sub, uint64_t count) {
  const auto format = streamFormat(node.kind);
  if (!format) return 0;
  // One frame never carries more value data than one event holds.
  const uint64_t perFrame = kMaxValueData / format->recordSize;
  size_t frames = 0;
  while (count > 0) {
    const uint64_t n = std::min(count, perFrame);
    Bytes data;
    data.reserve(n * format->recordSize);
    LePacker out(data);
    for (uint64_t i = 0; i < n; ++i, ++sub.k)
      packStreamSample(out, node.kind, sampleTs(node, sub, sub.k), sub.k);
    streamFrame(valueFramePayload(format->valueType, static_cast<uint32_t>(n), node.path, data));
    ++frames;
    count -= n;
  }
  return frames;
}

void BinmsgConnection::tick(uint64_t now) {
  if (gone_ || phase_ != Phase::Frames || outbox_->queuedBytes() > kMaxQueuedBytes) return;
  const size_t stepPiece = peer_.lastStepOverran() ? kBehindStepPiece : kStepPiece;
  for (auto& [key, sub] : subs_) {
    // Stopping here loses nothing: each subscription keeps its own place, and a later tick works
    // out again what is due from the clock.
    if (!peer_.stepTimeLeft()) return;
    const Node* node = peer_.tree().find(key);
    if (node && node->sim && node->isStream()) {
      const uint64_t piece = stepPiece / streamFormat(node->kind)->recordSize;
      // A simulated device counts in its own ticks, so the peer's time is converted before it is
      // compared with the stream's place.
      const uint64_t until = node->sim->toDevice(now);
      uint64_t left = kMaxDataPerTick / streamFormat(node->kind)->recordSize;
      while (left > 0) {
        const uint64_t n = std::min(left, piece);
        if (streamSim(*node, sub, until, n) == 0 || !peer_.stepTimeLeft()) break;
        left -= n;
      }
      continue;
    }
    if (!node || node->rate <= 0 || !node->hasRate()) continue;
    // rateChanged moves `baseTs` to the stamp of the next unsent sample, which can lie ahead of
    // `now`; the subtraction below would wrap then.
    if (now < sub.baseTs) continue;
    // `due` is one past the newest sample whose time has come. With baseTs 1000, baseK 0, dtTicks
    // 100 and now 1250 it is 0 + 2 + 1 = 3: samples 0, 1 and 2, stamped 1000, 1100 and 1200.
    const uint64_t due = sub.baseK + (now - sub.baseTs) / std::max<uint64_t>(node->dtTicks, 1) + 1;
    if (due <= sub.k) continue;
    // Skipped samples use up numbers and time but are not sent. With k 7, due 10 and a gap of 5, k
    // becomes 12 and the stream is silent until due reaches 13.
    sub.k += std::exchange(sub.pendingGap, 0);
    if (due <= sub.k) continue;
    if (node->kind == NodeKind::ScopeStream) {
      // At most four shots go out per tick; the rest stay due. The packets of one shot share its
      // sequence number and timestamp.
      for (uint64_t shots = std::min<uint64_t>(due - sub.k, 4); shots > 0; --shots, ++sub.k) {
        for (const auto& packet :
             scopeShotPackets(node->path, sub.scopeSequence++, sampleTs(*node, sub, sub.k), {})) {
          streamFrame(packet);
        }
      }
    } else {
      const uint64_t piece = stepPiece / streamFormat(node->kind)->recordSize;
      // The end is fixed before the loop because streamSamples moves `sub.k` itself. What lies
      // beyond the cap, or is left when the time runs out, is still due at the next tick.
      const uint64_t last =
          sub.k + std::min(due - sub.k, kMaxDataPerTick / streamFormat(node->kind)->recordSize);
      while (sub.k < last && peer_.stepTimeLeft()) streamSamples(*node, sub, std::min(last - sub.k, piece));
    }
  }
}

// Sends `count` items per subscribed node whether or not the clock has made them due, and returns
// the frames made. Nodes without a subscription here are skipped.
size_t BinmsgConnection::emit(const std::vector<Node*>& nodes, uint64_t count, const EmitOptions& options) {
  if (gone_ || phase_ != Phase::Frames) return 0;
  const uint64_t now = peer_.clock().now();
  size_t frames = 0;
  // While this is set, streamFrame collects instead of writing, because the frame to be cut is
  // known only once the last one is made.
  if (options.endInto) heldFrames_.emplace();
  std::vector<std::vector<Bytes>> scopePackets;
  for (const Node* node : nodes) {
    const auto it = subs_.find(toLower(node->path));
    if (it == subs_.end()) continue;
    auto& sub = it->second;
    if (node->sim && node->isStream()) {
      // No time limit applies to an emission, so `count` alone bounds it.
      frames += streamSim(*node, sub, UINT64_MAX, count);
      continue;
    }
    sub.k += std::exchange(sub.pendingGap, 0);
    switch (node->kind) {
      case NodeKind::DemodStream:
      case NodeKind::PidStream:
      case NodeKind::CounterStream:
        frames += streamSamples(*node, sub, count);
        break;
      case NodeKind::ScopeStream: {
        if (options.scope.asVector) {
          frames += streamScopeVectors(*node, count, now, options);
          break;
        }
        std::vector<Bytes> packets;
        for (uint64_t shot = 0; shot < count; ++shot) {
          for (auto& packet : scopeShotPackets(node->path, sub.scopeSequence++, now, options.scope)) {
            packets.push_back(std::move(packet));
          }
        }
        scopePackets.push_back(std::move(packets));
        break;
      }
      case NodeKind::PwaStream:
        for (uint64_t i = 0; i < count; ++i, ++sub.k) {
          Bytes data;
          LePacker out(data);
          packPwaWave(out, now, sub.k);
          streamFrame(valueFramePayload(vt::kPwaWave, 1, node->path, data));
          ++frames;
        }
        break;
      case NodeKind::QaResult:
        for (uint64_t i = 0; i < count; ++i, ++sub.k) {
          // Stamps rise strictly across all results of the connection, even within one tick: at
          // now 500, after an older stamp, three results get 500, 501 and 502.
          qaStamp_ = std::max(now, qaStamp_ + 1);
          for (const auto& payload : qaResultPayloads(*node, sub.k, qaStamp_)) {
            streamFrame(payload);
            ++frames;
          }
        }
        break;
      case NodeKind::Vector:
        for (uint64_t i = 0; i < count; ++i) {
          for (const auto& data :
               vectorFrames(now, options.vectorValue.value_or(node->vector), options.vector)) {
            streamFrame(valueFramePayload(vt::kVectorData, 1, node->path, data));
            ++frames;
          }
        }
        break;
      default:
        if (auto value = getValueOf(*node, now, true)) {
          for (uint64_t i = 0; i < count; ++i) {
            streamFrame(valueFramePayload(value->valueType, 1, node->path, value->data));
            ++frames;
          }
        }
        break;
    }
  }
  // Packets of several scope nodes interleave in the one stream.
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (const auto& packets : scopePackets) {
      if (round < packets.size()) {
        streamFrame(packets[round]);
        ++frames;
        any = true;
      }
    }
    if (!any) break;
  }
  if (options.endInto) {
    if (frames > 0) {
      endWithHeldFrames(*options.endInto);
    } else {
      heldFrames_.reset();  // nothing of it was for this connection
    }
  }
  return frames;
}

size_t BinmsgConnection::streamScopeVectors(const Node& node, uint64_t count, uint64_t now,
                                            const EmitOptions& options) {
  size_t frames = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto shot = kvtScopeShot(now, options.scope);
    const VectorValue value{shot.elementType, shot.data, shot.extraHeaderInfo};
    for (const auto& data : vectorFrames(now, value, options.vector)) {
      streamFrame(valueFramePayload(vt::kScopeVector, 1, node.path, data));
      ++frames;
    }
  }
  return frames;
}

// Gaps add up until the next tick with samples due, or the next emit, takes them: gaps of 3 and 4
// skip 7 samples.
bool BinmsgConnection::gap(const Node& node, uint64_t k) {
  const auto it = subs_.find(toLower(node.path));
  if (it == subs_.end()) return false;
  it->second.pendingGap += k;
  return true;
}

void BinmsgConnection::rateChanged(const Node& node, uint64_t oldDtTicks) {
  const auto it = subs_.find(toLower(node.path));
  if (it == subs_.end()) return;
  auto& sub = it->second;
  // The samples so far are counted at the old interval, and `baseTs` has to be worked out before
  // `baseK` moves. With baseTs 1000, baseK 0, k 5 and an old interval of 100, the base becomes
  // sample 5 at 1500, whatever the new rate is.
  sub.baseTs = sub.baseTs + (sub.k - sub.baseK) * oldDtTicks;
  sub.baseK = sub.k;
}

void BinmsgConnection::streamEcho(const Node& echoRead) {
  if (!isSubscribed(echoRead)) return;
  Bytes data;
  LePacker(data).i64(echoRead.intValue);
  streamFrame(valueFramePayload(vt::kInteger, 1, echoRead.path, data));
}

}  // namespace oxmira::testpeer
