#pragma once
// What a timeline run needs of a simulated device whose AWG cores sit at raw/awgs/K/ (KVTEN, BLQEN and DXREN
// with the AWG option, sim_awg.h):
//   raw/timeline/sequence/data     a byte array; every client write streams to every subscriber of the node
//                                  as a timestamped byte array (value type 38 on binary messages, a text on
//                                  Cap'n Proto)
//   demods/N/trigger/triggeracq, demods/N/trigger/source, demods/N/burstlen, and the same below
//   pids/N/stream/ for the PID streams the device has; raw/awgs/K/gridsource, raw/awgs/K/demodgridrate,
//   raw/awgs/K/gain, raw/awgs/K/single, raw/awgs/K/modulation, raw/awgs/K/waveform/waves/W (W below 64, any
//   element type); trigouts/N/source (N below 4); scopes/N/trigger/enable, scopes/N/trigger/channel,
//   scopes/N/length, scopes/N/rate, scopes/N/single, scopes/N/enable (N below 2)
//                                  settings that keep what was written (`history PATH`, `blob PATH`)
//
// `burst DEV demod K N` makes demodulator K of DEV a triggered one: from then on its sample stream is silent
// except for one burst of N samples after every client write of 1 to an AWG core's enable node of DEV (N may
// be the word `burstlen`: then the value demods/K/burstlen holds at the enable, as a timeline writes it). The
// burst holds the N samples of the demodulator's grid from the tick the enable applied, goes out whole as one
// block once its last sample is due, and carries the next trigger index of the stream (numbered from 1 as
// `burst PATH start=1` numbers them; on binary messages the index travels with `vectors PATH`).
// `burst DEV demod K N|burstlen count=C every=T` gives C bursts per enable, the j-th from T device ticks after the
// one before (T must exceed a burst's span), as a program that measures C times after its start triggers them;
// they go out together, each in a block of its own, once the last of them is due, so that a client receives
// them in one batch as it would the quick measurements of one program.
// `burst DEV demod K off` lets the demodulator stream freely again; a new model does too.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace oxmira::testpeer {

class SimDevice;
class SimDevices;
struct Node;

// The bursts of a triggered stream.
struct SimBurstGate {
  struct Burst {
    uint64_t start;  // device tick from which it runs
    uint64_t samples;
    uint64_t lastStart;  // the start of the last burst of its enable: it goes out with that one
  };
  uint64_t samples = 0;       // per burst; 0: the demodulator's burstlen at the enable
  uint64_t count = 1;         // bursts per enable
  uint64_t every = 0;         // device ticks from one burst of an enable to the next
  std::vector<Burst> bursts;  // ascending

  // The burst whose samples (spaced `dt`) include `ts`; none when `ts` lies outside every burst.
  const Burst* burstOf(uint64_t ts, uint64_t dt) const;
  // The start of the first burst after `ts`; UINT64_MAX without one.
  uint64_t nextStartAfter(uint64_t ts) const;
};

class SimTimeline {
 public:
  // A burst holds at most this many samples; an enable gives at most this many bursts.
  static constexpr uint64_t kMaxBurstSamples = 1u << 16;
  static constexpr uint64_t kMaxBurstsPerEnable = 1u << 12;

  explicit SimTimeline(SimDevices& devices) : devices_(devices) {}

  // The device's enable nodes of `cores` AWG cores now take part in bursts (SimDevice::addTimelineNodes).
  void attachCores(SimDevice& device, uint32_t cores);
  // The bursts of a stream node; nullptr when it streams freely.
  const SimBurstGate* gate(const Node& stream) const;
  // `burst DEV demod K N|burstlen|off [count=C every=T]`; the reply.
  std::string command(const std::vector<std::string>& words);
  // The device was built anew: its bursts end.
  void forget(const SimDevice& device);

 private:
  void enabled(SimDevice& device);

  SimDevices& devices_;
  std::map<std::string, SimBurstGate> gates_;  // by lower-case stream path
};

}  // namespace oxmira::testpeer
