// The simulated device on the binary-message front: its sample streams as value frames, and the
// values of its subscribed settings.

#include <cmath>

#include "binmsg_server.h"
#include "peer.h"
#include "sim_daq_bursts.h"
#include "sim_device.h"
#include "text_util.h"
#include "value_records.h"

namespace oxmira::testpeer {

using namespace binmsg;

// Sends what the node has ready up to `until` and returns the number of frames, 0 when there is
// nothing or the connection is not in its frame phase. Nodes with vector frames take the first
// path; the rest pack samples as fixed-size records.
size_t BinmsgConnection::streamSim(const Node& node, Subscription& sub, uint64_t until, uint64_t max) {
  if (gone_ || phase_ != Phase::Frames) return 0;
  auto& device = *node.sim;
  // A start of 0 means not yet set, so the subscription's base is converted to device time here.
  if (sub.sim.start == 0) sub.sim.start = device.toDevice(sub.baseTs);
  // The exchange zeroes the pending gap so that it is added to the skip once.
  sub.sim.skip += std::exchange(sub.pendingGap, 0);
  std::vector<SimBlock> blocks;
  if (device.take(node, sub.sim, until, max, blocks) == 0) return 0;
  const auto kind = device.streamKind(node);
  if (const auto frames = device.daqPatterns(node).vectorFrames) {
    // The newest family's vector transfers, one per block (`vectors`, sim_daq_streams.h).
    size_t sent = 0;
    for (const auto& block : blocks) {
      const auto vector = kvtVectorBlock(kind, block, nextBurstIndex(node.path));
      if (!vector) continue;
      VectorFrameOptions options;
      options.frames = *frames;
      for (const auto& data : vectorFrames(block.samples.front().ts, vector->value, options)) {
        streamFrame(valueFramePayload(vector->valueType, 1, node.path, data));
        ++sent;
      }
    }
    return sent;
  }
  const auto format = *streamFormat(node.kind);
  size_t frames = 0;
  Bytes data;
  uint32_t count = 0;
  const auto flush = [&]() {
    streamFrame(valueFramePayload(format.valueType, count, node.path, data));
    data.clear();
    count = 0;
    ++frames;
  };
  for (const auto& block : blocks) {
    for (const auto& sample : block.samples) {
      LePacker out(data);
      packSimSample(out, kind, sample);
      // One frame never carries more value data than one event holds.
      if (++count * format.recordSize + format.recordSize > kMaxValueData) flush();
    }
  }
  if (count > 0) flush();
  return frames;
}

// Needs a subscription under the lower-case path. The payload is the tick followed by a length and
// bytes, a rounded 64-bit integer or a double; bytes win over the integer flag.
void BinmsgConnection::streamSetting(const SettingUpdate& update) {
  if (gone_ || phase_ != Phase::Frames || !subs_.contains(toLower(update.path))) return;
  Bytes data;
  LePacker out(data);
  out.u64(update.tick);
  if (update.bytes) {
    out.u32(static_cast<uint32_t>(update.bytes->size())).bytes(*update.bytes);
    streamFrame(valueFramePayload(vt::kByteArrayTs, 1, update.path, data));
    return;
  }
  if (update.integer) {
    out.i64(static_cast<int64_t>(std::llround(update.value)));
  } else {
    out.f64(update.value);
  }
  streamFrame(valueFramePayload(update.integer ? vt::kIntegerTs : vt::kDoubleTs, 1, update.path, data));
}

void BinmsgConnection::streamSettingsOf(const std::vector<const Node*>& subscribed, uint64_t now) {
  // Only simulated settings with a history are sent from here; stream nodes are left out.
  for (const Node* node : subscribed) {
    if (node->sim && !node->isStream() && node->sim->history(*node)) streamSetting(node->sim->current(*node, now));
  }
}

}  // namespace oxmira::testpeer
