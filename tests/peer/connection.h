#pragma once
// What the control protocol asks of every client connection of the peer, whatever protocol it
// speaks: streaming steps, `emit`, `gap`, rate changes, `drop` and `release`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node_tree.h"
#include "scope_packets.h"
#include "value_records.h"

namespace oxmira::testpeer {

// Cap'n Proto forms that `emit` adds to a batch (every one replaces the node's own values).
struct CapnpEmitOptions {
  bool streamingError = false;  // a `streamingError` value
  bool none = false;            // a `none` value
  bool largeVector = false;     // the node's value as `largeVectorData`
  bool unknownKind = false;     // a Value whose discriminant (19) names no member
  bool parentPath = false;      // the node's value under the path of its parent
  bool counterSingles = false;  // counter samples as single `cntSample` values, not one list
  uint64_t batchSamples = 0;    // samples per streamed value (0: as many as one value takes)
  // the value as the decoded result record of this kind: scope, reslog, pid, boxcar or waveform
  std::string record;
};

// What `emit` sends of a node besides plain samples.
struct EmitOptions {
  ScopeShotOptions scope;
  VectorFrameOptions vector;
  std::optional<VectorValue> vectorValue;  // instead of the node's stored vector
  CapnpEmitOptions capnp;
  // `end=B`: the connection ends with the emission: its frames (Cap'n Proto: its message) go out whole but
  // the last, of which only the first B bytes are written, then the server closes with FIN. B = 0 closes right
  // after the frame before it.
  std::optional<size_t> endInto;
};
// Reads the option words of `emit`; raises std::invalid_argument for an unknown word.
EmitOptions parseEmitOptions(const std::vector<std::string>& words);

// A setting's value as its subscribers receive it: from `tick` on (device ticks).
struct SettingUpdate {
  std::string path;
  bool integer = false;
  double value = 0;
  uint64_t tick = 0;
  std::optional<std::string> bytes;  // a byte array's new content instead of a number (sim_timeline.h)
};

class PeerConnection {
 public:
  // Not noexcept: the connections are also kj task-set error handlers, whose destructor may throw.
  virtual ~PeerConnection() noexcept(false) = default;

  virtual uint64_t id() const = 0;
  // Streams what is due at `now` for every subscription driven by a rate.
  virtual void tick(uint64_t now) = 0;
  // Streams `count` samples (or shots, vectors, values) of the subscribed `nodes` now. Returns the
  // frames or batches written.
  virtual size_t emit(const std::vector<Node*>& nodes, uint64_t count, const EmitOptions& options) = 0;
  // Skips `k` sample indexes in the next emission of `node`; false when not subscribed.
  virtual bool gap(const Node& node, uint64_t k) = 0;
  // Keeps the timestamps of `node`'s subscriptions continuous across a change of its spacing.
  virtual void rateChanged(const Node& node, uint64_t oldDtTicks) = 0;
  // Streams the value of an echo-read node to this connection when it subscribed it.
  virtual void streamEcho(const Node& echoRead) = 0;
  // Streams a setting's new value when this connection subscribed it (simulated devices).
  virtual void streamSetting(const SettingUpdate& /*update*/) {}
  // Ends the connection now: FIN, or RST.
  virtual void drop(bool rst) = 0;
  // Lets the replies held by stall fault `faultId` go; returns how many.
  virtual size_t release(uint64_t faultId) = 0;
};

}  // namespace oxmira::testpeer
