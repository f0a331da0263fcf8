// The simulated device: its node families, how its settings take values, its clock and its AWG.
// The samples it streams are computed in sim_streams.cpp.

#include "sim_device.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim_signal.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

constexpr double kMinRate = 1e-3;
constexpr double kMaxRate = kMaxDemodRate;
// Settings history older than this is forgotten (no subscriber lags that far behind).
constexpr uint64_t kHistoryTicks = 60 * DeviceClock::kTicksPerSecond;
// Not a cap: a longer list is pruned by age, so recent entries stay however many there are.
constexpr size_t kHistoryKeptFreely = 64;
// The AWG marks a point with its four trigger bits and the point index above bit 18.
constexpr uint32_t kAwgTriggerBits = 0xFu << 10;
constexpr uint32_t kAwgIndexShift = 18;
constexpr uint64_t kAwgIndexMask = (1u << (32 - kAwgIndexShift)) - 1;

double roundedClamp(double v, double lo, double hi) {
  return std::clamp(std::round(v), lo, hi);
}

}  // namespace

// ---- the device --------------------------------------------------------------------------------

SimDevice::SimDevice(SimDevices& devices, std::string serial, DeviceModel model)
    : devices_(devices), serial_(toLower(serial)), model_(std::move(model)), transient_(devices.transient()) {}

// The sum is signed because the offset may be negative. Results below 1 are raised to 1, so a
// device tick is never 0: peer tick 100 with offset -250 gives -150 and so 1.
uint64_t SimDevice::toDevice(uint64_t peerTick) const {
  const int64_t shifted = static_cast<int64_t>(peerTick) + offset_;
  return shifted < 1 ? 1 : static_cast<uint64_t>(shifted);
}

uint64_t SimDevice::now() const {
  return toDevice(devices_.clock().now());
}

// The tick at which a change takes effect. It lies strictly after frontier_, even when the clock
// is behind: now 500 with frontier 520 gives 521. With a settle time and no lag it moves on to the
// sample grid set by the rate history of demodulator 0, which therefore has to exist by then.
uint64_t SimDevice::applyTick() const {
  const uint64_t earliest = std::max(now(), frontier_ + 1);
  if (settle_ == 0 || lag_ > 0) return earliest;
  return gridTickAtOrAfter(settings_[demods_[0].rate].history, earliest);
}

// Held at or after the latest applied change, which applyTick may have put ahead of the clock;
// otherwise an answer could show a new value with a time before it took effect.
uint64_t SimDevice::answerTick(uint64_t peerTick) const {
  return std::max(toDevice(peerTick), lastApplied_);
}

// Creates the nodes together with the tables they point into. Slots are positions in settings_ and
// streams_, so both are emptied first and any slot kept from an earlier build is void. Later steps
// may use slots that earlier ones filled in.
void SimDevice::build() {
  settings_.clear();
  streams_.clear();
  triggers_.clear();
  shapes_.clear();
  daqPatterns_.clear();
  awgIndex_ = 0;
  // Taken before any setting is created, because each setting's history begins at this tick.
  origin_ = now();
  addIdentity();
  // published_ is not reset here, so the choice made through setProperties outlives a change of
  // model.
  if (published_) addProperties();
  addOscillators();
  addSignalPaths();
  addDemodulators();
  addImpedance();
  addImpedanceUnit();
  addBoxcars();
  addPids();
  addPidLoops();
  addAwgWaves();
  addCounters();
  addScopes();
  addAwg();
  addSettingKinds();
  addQaResults();
  addMds();
  addAwgCores();
  addTimelineNodes();
}

void SimDevice::setModel(DeviceModel model) {
  auto& tree = devices_.tree();
  // The old nodes have to go first: their slots refer to the tables that build clears and fills
  // anew. The new model has to be in place before build, since names, limits and initial values
  // come from it.
  for (const Node* node : tree.matchLeaves("/" + serial_)) tree.remove(node->path);
  model_ = std::move(model);
  build();
}

void SimDevice::setProperties(bool published) {
  if (published == published_) return;
  published_ = published;
  if (published) {
    addProperties();
    return;
  }
  // These names have to match those in addProperties; one added there alone would remain in the
  // tree after the properties are withdrawn.
  for (const char* name : {"minfreq", "maxfreq", "negativefreq", "mintimeconstant", "maxtimeconstant"}) {
    devices_.tree().remove(path(std::string("system/properties/") + name));
  }
}

// Adds a node without a settings slot. A stream node is left without a device here; stream()
// attaches it afterwards, and a stream created through plain alone belongs to no simulated device.
Node& SimDevice::plain(std::string_view relative, NodeKind kind, unsigned access, std::string_view unit) {
  auto& node = devices_.tree().add(path(relative), kind, access, std::string(unit));
  // Answers about the device's nodes give its own time; its echo node stays the peer's.
  if (!node.isStream()) {
    node.sim = this;
    node.simIndex = kNoSlot;
  }
  return node;
}

// Returns the setting's slot in settings_, by which other members refer to it, so a rebuild makes
// it stale.
uint32_t SimDevice::setting(std::string_view relative, NodeKind kind, double initial, SimRole role,
                            std::string_view unit) {
  auto& node = plain(relative, kind, kSettingAccess, unit);
  const bool integer = kind != NodeKind::Double;
  // The initial value passes through the role like a written one, so a setting starts with a value
  // the device could have applied: a rate of 1000, for example, is fitted to whole ticks.
  const double v = applyRole(role, initial, initial);
  if (integer) {
    node.intValue = static_cast<int64_t>(v);
  } else {
    node.doubleValue = v;
  }
  node.sim = this;
  node.simIndex = static_cast<uint32_t>(settings_.size());
  settings_.push_back(Setting{node.path, role, integer, SettingHistory(origin_, v)});
  return node.simIndex;
}

// rate is the slot of the rate setting, not a rate in Hz, so that setting has to be created before
// its stream.
void SimDevice::stream(std::string_view relative, NodeKind kind, SimStreamKind streamKind, uint32_t channel,
                       uint32_t rate) {
  auto& node = plain(relative, kind, kStreamAccess);
  node.sim = this;
  node.simIndex = static_cast<uint32_t>(streams_.size());
  streams_.push_back(Stream{streamKind, channel, rate});
}

// ---- node families -----------------------------------------------------------------------------

void SimDevice::addIdentity() {
  plain("features/devtype", NodeKind::String, kRead).textValue = model_.name;
  plain("features/serial", NodeKind::String, kRead).textValue = serial_;
  plain("features/options", NodeKind::String, kRead).textValue = model_.options;
  plain("system/properties/timebase", NodeKind::Double, kRead, "s").doubleValue = 1.0 / kTickRate;
  plain("system/properties/maxdemodrate", NodeKind::Double, kRead, "1/s").doubleValue = kMaxRate;
  plain("system/properties/freqscaling", NodeKind::Double, kRead).doubleValue = 1.0;
  plain("system/properties/centerfreqstepsize", NodeKind::Double, kRead, "Hz").doubleValue = 1e8;
  plain("system/properties/sampleduration", NodeKind::Double, kRead, "s").doubleValue = 1.0 / kTickRate;
  plain("raw/system/sampleclk", NodeKind::Double, kRead, "Hz").doubleValue = model_.sampleClock;
  plain("status/echowrite", NodeKind::Int, kWrite).echoTarget = path("status/echoread");
  plain("status/echoread", NodeKind::EchoRead, kStreamAccess);
  // deviceTime_ is kept over a rebuild, so the node returns if it was present before.
  if (deviceTime_) plain("raw/stats/sync", NodeKind::SyncTick, kRead);
}

void SimDevice::setDeviceTime(bool present) {
  // Without this test a repeated call would add or remove the node a second time.
  if (present == deviceTime_) return;
  deviceTime_ = present;
  if (present) {
    plain("raw/stats/sync", NodeKind::SyncTick, kRead);
  } else {
    devices_.tree().remove(path("raw/stats/sync"));
  }
}

void SimDevice::addProperties() {
  plain("system/properties/minfreq", NodeKind::Double, kRead, "Hz").doubleValue = model_.minFrequency;
  plain("system/properties/maxfreq", NodeKind::Double, kRead, "Hz").doubleValue = model_.maxFrequency;
  plain("system/properties/negativefreq", NodeKind::Int, kRead).intValue = model_.negativeFrequency ? 1 : 0;
  plain("system/properties/mintimeconstant", NodeKind::Double, kRead, "s").doubleValue = model_.minTimeConstant();
  plain("system/properties/maxtimeconstant", NodeKind::Double, kRead, "s").doubleValue = model_.maxTimeConstant();
}

void SimDevice::addOscillators() {
  for (uint32_t i = 0; i < kOscillators; ++i) {
    oscFrequency_[i] =
        setting("oscs/" + std::to_string(i) + "/freq", NodeKind::Double, kResonanceFrequency, SimRole::Frequency, "Hz");
  }
  // Stores the slot and not the frequency, so later changes of oscillator 0 can be followed.
  counterOscillator_ = oscFrequency_[0];
}

void SimDevice::addSignalPaths() {
  setting("sigouts/0/on", NodeKind::Bool, 1);
  amplitude_ = setting("sigouts/0/amplitude", NodeKind::Double, 1.0, SimRole::Plain, "V");
  setting("sigouts/0/offset", NodeKind::Double, 0.0, SimRole::Plain, "V");
  setting("sigouts/0/range", NodeKind::Double, 1.5, SimRole::Plain, "V");
  setting("sigins/0/range", NodeKind::Double, 1.0, SimRole::Plain, "V");
  setting("sigins/0/autorange", NodeKind::Int, 0, SimRole::Index);
  setting("sigins/0/rangestep/trigger", NodeKind::Int, 0, SimRole::Index);
  setting("currins/0/range", NodeKind::Double, 1e-3, SimRole::Plain, "A");
  setting("currins/0/autorange", NodeKind::Int, 0, SimRole::Index);
  setting("currins/0/rangestep/trigger", NodeKind::Int, 0, SimRole::Index);
  // Both tables are reset on every build, because slots left from a multiband model would point at
  // unrelated settings once the new model has fewer of them.
  inputRf_.fill(kNoSlot);
  centreFrequency_.fill(kNoSlot);
  if (!model_.multiband) return;
  for (uint32_t i = 0; i < kInputs; ++i) {
    const auto n = std::to_string(i);
    inputRf_[i] = setting("sigins/" + n + "/rfpath", NodeKind::Int, 0);
    setting("sigouts/" + n + "/rfpath", NodeKind::Int, 0);
    centreFrequency_[i] = setting("synthesizers/" + n + "/centerfreq", NodeKind::Double, 1e9, SimRole::Frequency, "Hz");
  }
}

void SimDevice::addDemodulators() {
  for (uint32_t i = 0; i < kDemods; ++i) {
    const auto base = "demods/" + std::to_string(i) + "/";
    // Keeps the slots that are looked up later. Enable and phaseshift take and report values like
    // the others, but their slots are not stored here.
    auto& d = demods_[i];
    setting(base + "enable", NodeKind::Bool, 1);
    d.rate = setting(base + "rate", NodeKind::Double, 1000, SimRole::Rate, "1/s");
    d.order = setting(base + "order", NodeKind::Int, 4, SimRole::Order);
    d.timeConstant = setting(base + "timeconstant", NodeKind::Double, 1e-3, SimRole::TimeConstant, "s");
    d.harmonic = setting(base + "harmonic", NodeKind::Int, 1, SimRole::Harmonic);
    d.oscSelect = setting(base + "oscselect", NodeKind::Int, 0, SimRole::OscSelect);
    d.adcSelect = setting(base + "adcselect", NodeKind::Int, 0, SimRole::Index);
    d.sinc = setting(base + "sinc", NodeKind::Bool, 0);
    setting(base + "phaseshift", NodeKind::Double, 0, SimRole::Plain, "deg");
    stream(base + "sample", NodeKind::DemodStream, SimStreamKind::Demod, i, d.rate);
  }
}

void SimDevice::addImpedance() {
  for (uint32_t i = 0; i < kImpedances; ++i) {
    const auto base = "imps/" + std::to_string(i) + "/";
    auto& imp = impedances_[i];
    setting(base + "enable", NodeKind::Bool, i == 0 ? 1 : 0);
    setting(base + "mode", NodeKind::Int, 0, SimRole::Index);
    imp.oscSelect = setting(base + "demod/oscselect", NodeKind::Int, 0, SimRole::OscSelect);
    imp.rate = setting(base + "demod/rate", NodeKind::Double, 1000, SimRole::Rate, "1/s");
    // Impedance i starts with demodulators 2i and 2i + 1 for voltage and current, so 0 and 1 for
    // the first, 2 and 3 for the second.
    imp.voltageDemod = setting(base + "voltage/demodselect", NodeKind::Int, 2 * i, SimRole::Index);
    imp.currentDemod = setting(base + "current/demodselect", NodeKind::Int, 2 * i + 1, SimRole::Index);
    setting(base + "voltage/inputselect", NodeKind::Int, 0, SimRole::Index);
    setting(base + "current/inputselect", NodeKind::Int, 0, SimRole::Index);
    setting(base + "auto/inputrange", NodeKind::Int, 0, SimRole::Index);
    setting(base + "auto/suppress", NodeKind::Bool, 0);
    setting(base + "oneperiod/enable", NodeKind::Bool, 0);
    stream(base + "sample", NodeKind::ImpedanceStream, SimStreamKind::Impedance, i, imp.rate);
  }
  setting("raw/impedance/minmaxreset", NodeKind::Bool, 0);
  setting("raw/impedance/rangesteptrigger", NodeKind::Bool, 0);
  for (const char* input : {"sigins", "currins"}) {
    const auto base = std::string("raw/") + input + "/0/rangestep/";
    setting(base + "invalidatetime", NodeKind::Double, 0.02, SimRole::Plain, "s");
    setting(base + "minacquisitiontime", NodeKind::Double, 0.02, SimRole::Plain, "s");
  }
  setting("raw/currins/0/rangestep/minrange", NodeKind::Double, 1e-7, SimRole::Plain, "A");
  // Frequency limits of the current ranges: range 10^-(2+i) up to 5e6 / 10^i Hz (twice that with
  // two terminals), the last three entries unused.
  for (const auto& [terminals, factor] : {std::pair{"freqlimit4T", 1.0}, std::pair{"freqlimit2T", 2.0}}) {
    // For i = 2 the range is 1e-4 A, with a limit of 5e4 Hz on four terminals and 1e5 Hz on two.
    // Entries 5 to 7 read 0 in both fields.
    for (int i = 0; i < 8; ++i) {
      const auto base = std::string("system/impedance/") + terminals + "/" + std::to_string(i) + "/";
      plain(base + "range", NodeKind::Double, kRead, "A").doubleValue = i < 5 ? std::pow(10.0, -2 - i) : 0.0;
      plain(base + "freq", NodeKind::Double, kRead, "Hz").doubleValue = i < 5 ? factor * 5e6 / std::pow(10.0, i) : 0.0;
    }
  }
}

void SimDevice::addBoxcars() {
  for (uint32_t i = 0; i < kBoxcars; ++i) {
    const auto base = "boxcars/" + std::to_string(i) + "/";
    auto& b = boxcars_[i];
    setting(base + "enable", NodeKind::Bool, 0);
    b.periods = setting(base + "periods", NodeKind::Int, 1, SimRole::Index);
    b.oscSelect = setting(base + "oscselect", NodeKind::Int, 0, SimRole::OscSelect);
    b.rate = setting(base + "rate", NodeKind::Double, 1000, SimRole::Rate, "1/s");
    // The node kind is the one the PID streams use; the stream kind tells a boxcar apart.
    stream(base + "sample", NodeKind::PidStream, SimStreamKind::Boxcar, i, b.rate);
  }
}

void SimDevice::addPids() {
  setting("pids/0/enable", NodeKind::Bool, 0);
  pid_.setpoint = setting("pids/0/setpoint", NodeKind::Double, 0);
  pid_.center = setting("pids/0/center", NodeKind::Double, 0);
  // One rate slot serves all three PID streams, so a write to it changes their spacing together.
  pid_.rate = setting("pids/0/stream/rate", NodeKind::Double, 1000, SimRole::Rate, "1/s");
  stream("pids/0/stream/value", NodeKind::PidStream, SimStreamKind::PidValue, 0, pid_.rate);
  stream("pids/0/stream/error", NodeKind::PidStream, SimStreamKind::PidError, 0, pid_.rate);
  stream("pids/0/stream/shift", NodeKind::PidStream, SimStreamKind::PidShift, 0, pid_.rate);
}

void SimDevice::addCounters() {
  setting("cnts/0/enable", NodeKind::Bool, 1);
  const auto rate = setting("cnts/0/rate", NodeKind::Double, 1000, SimRole::Rate, "1/s");
  stream("cnts/0/sample", NodeKind::CounterStream, SimStreamKind::Counter, 0, rate);
}

void SimDevice::addScopes() {
  // The fixture's scope shots (ramps, `rate` shots per second, 0 until a `rate` or `emit` asks for them): the
  // device's own stream is not simulated, so the node stays the peer's. Its enable is the setting a user turns on
  // first on an instrument; the fixture's shots do not wait for it.
  for (const char* scope : {"scopes/0/", "scopes/1/"}) {
    plain(std::string(scope) + "wave", NodeKind::ScopeStream, kStreamAccess);
    setting(std::string(scope) + "enable", NodeKind::Bool, 0);
  }
}

void SimDevice::addAwg() {
  setting("awgs/0/enable", NodeKind::Bool, 0);
  for (int i = 0; i < 4; ++i) setting("awgs/0/sweep/awgtrigs/" + std::to_string(i), NodeKind::Double, 0);
  const std::string base = "raw/awgs/0/sweeps/0/";
  awgEnable_ = setting(base + "enable", NodeKind::Int, 0, SimRole::AwgEnable);
  setting(base + "duration", NodeKind::Double, 0, SimRole::Plain, "s");
  awgMode_ = setting(base + "mode", NodeKind::Int, 0, SimRole::Index);
  setting(base + "count", NodeKind::Int, 0, SimRole::Index);
  awgValue_ = setting(base + "value", NodeKind::Double, 0);
  // A plain node because settings hold numbers and this one holds text: the path awgPoint looks up
  // when it makes a node sweep.
  plain(base + "node", NodeKind::String, kSettingAccess);
}

// ---- settings ----------------------------------------------------------------------------------

double SimDevice::applyRole(SimRole role, double v, double current) const {
  // Writing NaN keeps the value in force. It has to be caught first, as neither clamping nor
  // rounding would remove it.
  if (std::isnan(v)) return current;
  switch (role) {
    case SimRole::Plain:
      return v;
    case SimRole::Frequency:
      // The lower limit depends on the model: with negative frequencies the range is symmetric
      // about zero, otherwise it starts at the minimum frequency.
      return std::clamp(v, model_.negativeFrequency ? -model_.maxFrequency : model_.minFrequency, model_.maxFrequency);
    case SimRole::Rate: {
      // A rate is realised as a whole number of ticks between samples: one that would need 100.4
      // ticks gets 100, and the value reported is the tick rate divided by 100. Clamping first
      // also keeps zero and negative rates out of the division.
      const double ticks = std::max(1.0, std::round(kTickRate / std::clamp(v, kMinRate, kMaxRate)));
      return kTickRate / ticks;
    }
    case SimRole::TimeConstant:
      return model_.applyTimeConstant(v);
    case SimRole::Order:
      return roundedClamp(v, 1, 8);
    case SimRole::Harmonic:
      return roundedClamp(v, 1, 1023);
    case SimRole::OscSelect:
      return roundedClamp(v, 0, kOscillators - 1);
    case SimRole::Index:
      // The upper limit lies below 2^53, so every whole number in the range is exact as a double.
      return roundedClamp(v, 0, 9.0e15);
    case SimRole::AwgEnable:
      return v != 0 ? 1 : 0;
  }
  return v;
}

// Expects the node to hold the value just written. That value is fitted to the setting's role,
// written back, entered in the history and announced, so the node, the history and the subscribers
// all show what was applied and not what was asked for.
void SimDevice::taken(Node& node) {
  if (node.simIndex >= settings_.size()) return;  // not a setting
  auto& s = settings_[node.simIndex];
  const double written = s.integer ? static_cast<double>(node.intValue) : node.doubleValue;
  const double v = applyRole(s.role, written, s.history.current());
  if (s.integer) {
    node.intValue = static_cast<int64_t>(v);
  } else {
    node.doubleValue = v;
  }
  const uint64_t tick = applyTick();
  // The call to apply stands first so that it runs for every setting, whatever its role. The point
  // index starts again at 0 when apply returns true and the sweep enable has taken a nonzero
  // value.
  if (s.history.apply(tick, v, settle_ > 0) && s.role == SimRole::AwgEnable && v != 0) awgIndex_ = 0;
  lastApplied_ = std::max(lastApplied_, tick);
  // The length of this one history decides, but the pruning then covers all settings and the
  // triggers.
  if (s.history.entries().size() > kHistoryKeptFreely) forgetOldHistory();
  devices_.notify(SettingUpdate{s.path, s.integer, v, tick, std::nullopt});
}

void SimDevice::forgetOldHistory() {
  const uint64_t n = now();
  // Within the first minute of device time the subtraction below would wrap round to a huge tick
  // and everything would be forgotten.
  if (n <= kHistoryTicks) return;
  const uint64_t before = n - kHistoryTicks;
  for (auto& s : settings_) s.history.forgetBefore(before);
  // Finds the first trigger to keep, which relies on triggers_ being ordered by tick, as
  // triggerBits does. If none is recent enough, the whole list is erased.
  const auto old = std::find_if(triggers_.begin(), triggers_.end(), [before](const Trigger& t) { return t.tick >= before; });
  triggers_.erase(triggers_.begin(), old);
}

// Null for a node of another device, a stream, or a node without a settings slot.
const SettingHistory* SimDevice::history(const Node& node) const {
  if (node.sim != this || node.isStream() || node.simIndex >= settings_.size()) return nullptr;
  return &settings_[node.simIndex].history;
}

// Uses the slot unchecked, so node has to be one for which history returns a pointer.
SettingUpdate SimDevice::current(const Node& node, uint64_t peerTick) const {
  const auto& s = settings_[node.simIndex];
  return SettingUpdate{s.path, s.integer, s.history.current(), answerTick(peerTick), std::nullopt};
}

// Records one point of the sweep and returns false, changing nothing, while the sweep is disabled.
// A nonzero skip leaves a gap in the indexes: with index 5 and skip 2 the point carries 7 and the
// next one 8.
bool SimDevice::awgPoint(uint64_t skip) {
  if (value(awgEnable_) == 0) return false;
  auto& tree = devices_.tree();
  if (value(awgMode_) == 1) {
    // A node sweep: the AWG writes its sweep value to its node, then reports the point.
    const Node* target = tree.find(path("raw/awgs/0/sweeps/0/node"));
    Node* node = target ? tree.find(target->textValue) : nullptr;
    // A node that is missing, a stream or on another device is passed over, but the point is still
    // recorded.
    if (node && node->sim == this && !node->isStream()) tree.setNumeric(*node, value(awgValue_));
  }
  awgIndex_ += skip;
  const uint64_t tick = applyTick();
  // The index sits above the four marker bits and wraps after 16384 points. Index 3 gives 3 << 18
  // | 0xF << 10, which is 801792.
  triggers_.push_back(Trigger{tick, kAwgTriggerBits | static_cast<uint32_t>((awgIndex_ & kAwgIndexMask) << kAwgIndexShift)});
  ++awgIndex_;
  lastApplied_ = std::max(lastApplied_, tick);
  if (triggers_.size() > kHistoryKeptFreely) forgetOldHistory();
  return true;
}

uint32_t SimDevice::triggerBits(uint64_t ts, uint64_t dt) const {
  // Each point marks the first sample at or after it.
  const uint64_t after = ts > dt ? ts - dt : 0;
  // The window leaves out the previous sample's tick and includes this one's, so with a steady
  // spacing no point is counted twice: ts 1000 and dt 100 cover ticks 901 to 1000. Points that
  // share a window are joined by OR, and so are their indexes.
  auto it = std::upper_bound(triggers_.begin(), triggers_.end(), after,
                             [](uint64_t t, const Trigger& trigger) { return t < trigger.tick; });
  uint32_t bits = 0;
  for (; it != triggers_.end() && it->tick <= ts; ++it) bits |= it->bits;
  return bits;
}

// ---- the devices -------------------------------------------------------------------------------

SimDevices::SimDevices(NodeTree& tree, DeviceClock& clock, Notify notify)
    : tree_(tree), clock_(clock), notify_(std::move(notify)) {
  mds_.addGroups(tree_);
}

SimDevice& SimDevices::add(std::string_view serial, std::string_view model) {
  // Devices are held by pointer because nodes keep the address of their device, which must not
  // move when the list grows.
  devices_.push_back(std::make_unique<SimDevice>(*this, std::string(serial), modelOf(model)));
  auto& device = *devices_.back();
  device.build();
  return device;
}

// The case of serial does not matter, since each device stores its own in lower case.
SimDevice* SimDevices::find(std::string_view serial) {
  const auto lower = toLower(serial);
  for (auto& d : devices_) {
    if (d->serial() == lower) return d.get();
  }
  return nullptr;
}

std::vector<SimDevice*> SimDevices::all() {
  std::vector<SimDevice*> out;
  for (auto& d : devices_) out.push_back(d.get());
  return out;
}

void SimDevices::setTransient(uint64_t ticks) {
  // Kept here as well as in the devices, because the constructor of a device added later reads it
  // from here.
  transient_ = ticks;
  for (auto& d : devices_) d->setTransient(ticks);
}

// All words are parsed before any device is touched, so a refused command changes nothing. Leaving
// out lag sets it to 0, whereas leaving out devicetime keeps the present choice. A lag above 0
// also turns off the alignment to the sample grid in applyTick.
std::string settleCommand(const std::vector<SimDevice*>& devices, const std::vector<std::string>& words) {
  const auto usage = [] { return controlError("usage: settle DEV TICKS [devicetime=on|off] [lag=TICKS]"); };
  const auto ticks = words.size() >= 3 ? parseUnsigned(words[2]) : std::nullopt;
  if (!ticks || words.size() > 5) return usage();
  std::optional<bool> deviceTime;
  uint64_t lag = 0;
  for (size_t i = 3; i < words.size(); ++i) {
    if (words[i] == "devicetime=on" || words[i] == "devicetime=off") {
      deviceTime = words[i] == "devicetime=on";
    } else if (words[i].starts_with("lag=")) {
      const auto parsed = parseUnsigned(words[i].substr(4));
      if (!parsed) return usage();
      lag = *parsed;
    } else {
      return usage();
    }
  }
  for (auto* device : devices) {
    device->setSettle(*ticks);
    device->setLag(lag);
    if (deviceTime) device->setDeviceTime(*deviceTime);
  }
  return controlOk();
}

// Nodes without a simulated device keep the peer's own time.
uint64_t answerTickOf(const Node& node, uint64_t peerTick) {
  return node.sim ? node.sim->answerTick(peerTick) : peerTick;
}

}  // namespace oxmira::testpeer
