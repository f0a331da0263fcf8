#pragma once
// The simulated device (`--sim`): an instrument model behind the peer's node tree. Its settings
// keep a history of applied values, a set applies from tick max(now, last sample + 1), set replies
// answer the applied value (time constants on the model's filter codes, rates on whole tick
// spacings, frequencies exact within the model's limits), a subscribed setting streams its value
// and then every set applied to it, and its streams compute each sample from the settings in force
// at the sample's timestamp (sim_signal.h).
//
// The device's nodes are built per family of nodes in sim_device.cpp (`addDemodulators`,
// `addImpedance`, ...): a new family of nodes gets a function there, its settings through
// `setting()` and its streams through `stream()`.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "device_clock.h"
#include "node_tree.h"
#include "sim_awg.h"
#include "sim_daq_streams.h"
#include "sim_history.h"
#include "sim_mds.h"
#include "sim_models.h"
#include "sim_shapes.h"
#include "sim_streams.h"
#include "sim_timeline.h"

namespace oxmira::testpeer {

class SimDevices;

// How a setting takes a value.
enum class SimRole : uint8_t {
  Plain,          // as written
  Frequency,      // within the model's frequency limits, otherwise exact
  Rate,           // a whole number of ticks between samples: 6e7 / round(6e7 / rate)
  TimeConstant,   // the model's nearest filter time constant
  Order,          // 1 to 8
  Harmonic,       // 1 to 1023
  OscSelect,      // an oscillator index
  Index,          // a whole number, 0 or more
  AwgEnable,      // 0 or 1; switching it on restarts the AWG's point index
};

class SimDevice {
 public:
  static constexpr uint32_t kDemods = 4;
  static constexpr uint32_t kOscillators = 4;
  static constexpr uint32_t kImpedances = 2;
  static constexpr uint32_t kBoxcars = 2;
  static constexpr uint32_t kInputs = 2;  // multiband signal inputs and synthesizers
  static constexpr uint32_t kPids = 4;
  static constexpr uint32_t kPlls = 2;

  SimDevice(SimDevices& devices, std::string serial, DeviceModel model);

  const std::string& serial() const { return serial_; }
  const DeviceModel& model() const { return model_; }

  // Adds the device's nodes to the tree; a model change removes them and builds them anew, with
  // fresh histories.
  void build();
  void setModel(DeviceModel model);
  // The frequency and time-constant limits under system/properties, or none (an older server).
  void setProperties(bool published);
  void setTransient(uint64_t ticks) { transient_ = ticks; }
  // An instrument whose sets apply at its next sample (on the grid of demodulator 0) and whose samples from a
  // change up to the stream's first sample after it + `ticks` carry the marker (0: neither).
  void setSettle(uint64_t ticks) { settle_ = ticks; }
  // An instrument whose samples leave `ticks` after they were measured (its clock runs that far ahead of the
  // newest sample sent, and an echo or sync answers before the samples of those ticks), and whose sets apply
  // at its clock as they arrive, between two samples (0: neither).
  void setLag(uint64_t ticks) { lag_ = ticks; }
  // The device time node raw/stats/sync, or none (an instrument that gives no device time); kept across
  // model changes.
  void setDeviceTime(bool present);

  // Device time: the peer's clock moved by the device's offset.
  uint64_t toDevice(uint64_t peerTick) const;
  uint64_t now() const;
  void setOffset(int64_t ticks) { offset_ = ticks; }
  // The tick from which a set taken now applies.
  uint64_t applyTick() const;
  // What an answer given at `peerTick` reports as the device's time: never before a set applied.
  uint64_t answerTick(uint64_t peerTick) const;

  // A client or the control protocol wrote `node`, a node of this device: a setting takes the
  // instrument's rule for its value, its history takes it and its subscribers receive it.
  void taken(Node& node);
  // The history of a setting node; nullptr for other nodes.
  const SettingHistory* history(const Node& node) const;
  // What a new subscriber of a setting receives first: its current value at the answer tick.
  SettingUpdate current(const Node& node, uint64_t peerTick) const;

  // The AWG reports the next point: on a node sweep it first applies its value to its node; the
  // samples from then on carry the trigger bits with the point index (after `skip` points left
  // out). False when the AWG's sweeper is not enabled.
  bool awgPoint(uint64_t skip);

  // Streams (sim_streams.cpp). Samples after `cursor` with timestamps up to `until` (device ticks),
  // at most `max`, are appended to `out` as blocks; returns the samples taken.
  size_t take(const Node& node, SimCursor& cursor, uint64_t until, size_t max, std::vector<SimBlock>& out);
  // The newest sample at or before `tick`: what a get of the stream node answers.
  SimBlock sampleAt(const Node& node, uint64_t tick);
  SimStreamKind streamKind(const Node& node) const { return streams_[node.simIndex].kind; }
  // A shape over the x values of a stream node (sim_shapes.h); none restores the model's values.
  void setShape(const Node& node, std::optional<SimShape> shape);
  // The DIO, trigger and counter patterns of a stream node (sim_daq_streams.h).
  SimDaqPatterns daqPatterns(const Node& node) const;
  void setDaqPatterns(const Node& node, const SimDaqPatterns& patterns);

  // The reference mounted at the first impedance channel (sim_impedance.cpp): its impedance at a frequency.
  // With one mounted, imps/0/sample and the two demodulators imps/0 selects follow it instead of the
  // resonance.
  struct Standard {
    double r = 0;  // ohm; 0 with c = 0: a short
    double c = 0;  // farad, parallel to r
    std::complex<double> impedance(double frequency) const;
  };
  void mountStandard(std::optional<Standard> standard) { standard_ = standard; }
  // A vector written by a client: a user compensation becomes the instrument's valid one.
  void vectorTaken(Node& node);
  // Whether a client's vector of `elementType` may be written to `node` (sim_awg.cpp).
  bool acceptsVector(const Node& node, uint8_t elementType) const;

 private:
  struct Setting {
    std::string path;
    SimRole role = SimRole::Plain;
    bool integer = false;
    SettingHistory history;
  };
  struct Stream {
    SimStreamKind kind;
    uint32_t channel;
    uint32_t rate;  // setting slot of the rate that spaces the samples
  };
  struct DemodSlots {
    uint32_t rate, order, timeConstant, harmonic, oscSelect, adcSelect, sinc;
  };
  struct ImpedanceSlots {
    uint32_t rate, oscSelect, voltageDemod, currentDemod;
  };
  struct BoxcarSlots {
    uint32_t rate, oscSelect, periods;
  };
  struct PidSlots {
    uint32_t rate, setpoint, center;
  };
  // What a stream's samples show from one tick on: valid until `until`, marked until `markUntil`.
  struct StreamState {
    uint64_t until = UINT64_MAX;
    uint64_t markUntil = 0;
    SimBlock header;
    SimSample sample;  // content without timestamp and trigger bits
  };
  struct Trigger {
    uint64_t tick;
    uint32_t bits;
  };

  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // Node families.
  void addIdentity();
  void addProperties();
  void addOscillators();
  void addSignalPaths();
  void addDemodulators();
  void addImpedance();
  void addImpedanceUnit();  // sim_impedance.cpp
  void addBoxcars();
  void addPids();
  void addPidLoops();  // sim_pid_loops.cpp
  void addAwgWaves();  // sim_pid_loops.cpp
  void addCounters();
  void addScopes();
  void addAwg();
  void addSettingKinds();  // sim_settings.cpp
  void addQaResults();     // sim_qa.cpp
  void addMds();           // sim_mds.cpp
  void addAwgCores();      // sim_awg.cpp
  void addTimelineNodes();  // sim_timeline.cpp

  std::string path(std::string_view relative) const { return "/" + serial_ + "/" + std::string(relative); }
  Node& plain(std::string_view relative, NodeKind kind, unsigned access, std::string_view unit = {});
  uint32_t setting(std::string_view relative, NodeKind kind, double initial, SimRole role = SimRole::Plain,
                   std::string_view unit = {});
  void stream(std::string_view relative, NodeKind kind, SimStreamKind streamKind, uint32_t channel, uint32_t rate);
  double applyRole(SimRole role, double value, double current) const;
  void forgetOldHistory();
  double value(uint32_t slot) const { return settings_[slot].history.current(); }

  // sim_streams.cpp
  StreamState streamState(const Stream& stream, uint64_t ts, uint64_t dt) const;
  SimSample sampleOf(const Stream& stream, const StreamState& state, uint64_t ts, uint64_t dt) const;
  uint64_t nextSample(const Stream& stream, const SimCursor& cursor) const;
  // The first sample tick at or after `tick` on the grid of the rate history `rate`.
  static uint64_t gridTickAtOrAfter(const SettingHistory& rate, uint64_t tick);
  uint32_t triggerBits(uint64_t ts, uint64_t dt) const;

  SimDevices& devices_;
  std::string serial_;
  DeviceModel model_;
  bool published_ = true;
  uint64_t transient_ = 0;
  uint64_t settle_ = 0;
  uint64_t lag_ = 0;
  bool deviceTime_ = true;
  int64_t offset_ = 0;
  uint64_t origin_ = 0;       // device tick of the histories' first values
  uint64_t frontier_ = 0;     // timestamp of the newest sample taken by any subscriber
  uint64_t lastApplied_ = 0;  // tick of the newest set
  std::vector<Setting> settings_;
  std::vector<Stream> streams_;
  std::array<DemodSlots, kDemods> demods_{};
  std::array<uint32_t, kOscillators> oscFrequency_{};
  std::array<ImpedanceSlots, kImpedances> impedances_{};
  std::array<BoxcarSlots, kBoxcars> boxcars_{};
  PidSlots pid_{};
  uint32_t pidP_ = kNoSlot;  // the gains the PID plant follows (sim_pid_loops.h)
  uint32_t pidI_ = kNoSlot;
  uint32_t amplitude_ = kNoSlot;
  uint32_t counterOscillator_ = kNoSlot;
  std::array<uint32_t, kInputs> inputRf_{kNoSlot, kNoSlot};
  std::array<uint32_t, kInputs> centreFrequency_{kNoSlot, kNoSlot};
  uint32_t awgEnable_ = kNoSlot;
  uint32_t awgMode_ = kNoSlot;
  uint32_t awgValue_ = kNoSlot;
  uint64_t awgIndex_ = 0;
  std::vector<Trigger> triggers_;
  std::map<uint32_t, SimShape> shapes_;  // by stream index
  std::map<uint32_t, SimDaqPatterns> daqPatterns_;  // by stream index
  std::optional<Standard> standard_;
};

// The simulated devices of the peer.
class SimDevices {
 public:
  using Notify = std::function<void(const SettingUpdate&)>;

  SimDevices(NodeTree& tree, DeviceClock& clock, Notify notify);

  SimDevice& add(std::string_view serial, std::string_view model);
  // By serial in any case; nullptr when unknown.
  SimDevice* find(std::string_view serial);
  std::vector<SimDevice*> all();
  void setTransient(uint64_t ticks);

  NodeTree& tree() { return tree_; }
  const DeviceClock& clock() const { return clock_; }
  SimMds& mds() { return mds_; }
  SimAwg& awg() { return awg_; }
  SimTimeline& timeline() { return timeline_; }
  void notify(const SettingUpdate& update) { notify_(update); }
  uint64_t transient() const { return transient_; }

 private:
  NodeTree& tree_;
  DeviceClock& clock_;
  Notify notify_;
  uint64_t transient_ = 0;
  std::vector<std::unique_ptr<SimDevice>> devices_;
  SimMds mds_{*this};
  SimAwg awg_{*this};
  SimTimeline timeline_{*this};
};

// The device tick an answer about `node` reports at peer tick `peerTick` (the peer tick for nodes
// of no simulated device).
uint64_t answerTickOf(const Node& node, uint64_t peerTick);

// `settle DEV TICKS [devicetime=on|off] [lag=TICKS]` of the control protocol.
std::string settleCommand(const std::vector<SimDevice*>& devices, const std::vector<std::string>& words);

// `blob PATH` of the control protocol (sim_impedance.cpp).
std::string impedanceBlobCommand(NodeTree& tree, const std::vector<std::string>& words);
// `standard DEV short|open|none|R C` of the control protocol (sim_impedance.cpp).
std::string impedanceStandardCommand(const std::vector<SimDevice*>& devices, const std::vector<std::string>& words);

}  // namespace oxmira::testpeer
